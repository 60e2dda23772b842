// SPDX-License-Identifier: ISC
// Files for the tests of outcatch's parts: a scratch folder removed after
// the test, and what a descriptor or a file holds.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

struct scratch_dir {
    std::string path;
    scratch_dir()
    {
        char name[] = "/tmp/outcatch-test-XXXXXX";
        const char *made = mkdtemp(name);
        path = made != nullptr ? made : "/nonexistent";
    }
    ~scratch_dir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Everything fd holds, read from its start.
inline std::string contents(int fd)
{
    std::string text;
    char buffer[65536];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// The file at path, or "<missing>" when it cannot be opened.
inline std::string read_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<missing>";
    std::string text = contents(fd);
    close(fd);
    return text;
}
