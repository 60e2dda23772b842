// SPDX-License-Identifier: ISC
// The fingerprints file, opened by a walk of our own: the kernel would
// follow any link and wait for a FIFO's writer.
#include "openfile.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// As many links as the kernel follows in one lookup.
static constexpr int max_links = 40;

// The walk's position: the directory reached and the path still to walk.
struct walk_state {
    int dir;
    char rest[PATH_MAX];
};

static void set_dir(walk_state *walk, int dir)
{
    if (walk->dir != AT_FDCWD)
        close(walk->dir);
    walk->dir = dir;
}

static open_result failed(walk_state *walk, open_status status, int error)
{
    set_dir(walk, AT_FDCWD);
    return open_result{status, -1, error, 0};
}

// Puts the target of the link opened as link in front of the path still to
// walk (after), starting again from "/" for an absolute target.
static int follow(walk_state *walk, int link, const char *after)
{
    char target[PATH_MAX];
    ssize_t n = readlinkat(link, "", target, sizeof target);
    if (n < 0)
        return errno;
    std::size_t length = static_cast<std::size_t>(n);
    std::size_t tail = std::strlen(after);
    std::size_t separator = tail != 0 ? 1 : 0;
    if (length >= sizeof target || length + separator + tail >= sizeof walk->rest)
        return ENAMETOOLONG;
    if (target[0] == '/') {
        int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0)
            return errno;
        set_dir(walk, root);
    }
    // after may point into rest: move it first.
    std::memmove(walk->rest + length + separator, after, tail + 1);
    std::memcpy(walk->rest, target, length);
    if (separator != 0)
        walk->rest[length] = '/';
    return 0;
}

static bool allowed_link(const struct stat &st)
{
    return (st.st_uid == 0 || st.st_uid == geteuid()) && st.st_nlink == 1;
}

open_result open_fingerprints(const char *path)
{
    walk_state walk{AT_FDCWD, ""};
    std::size_t length = std::strlen(path);
    if (length == 0)
        return failed(&walk, open_failed, ENOENT);
    if (length >= sizeof walk.rest)
        return failed(&walk, open_failed, ENAMETOOLONG);
    std::memcpy(walk.rest, path, length + 1);
    if (path[0] == '/') {
        int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0)
            return failed(&walk, open_failed, errno);
        walk.dir = root;
    }

    int links = 0;
    char *name = walk.rest;
    for (;;) {
        while (*name == '/')
            name++;
        // A path that ends in a slash (or is "/") names a directory.
        if (*name == '\0')
            return failed(&walk, open_not_regular, 0);
        char *end = std::strchr(name, '/');
        char *after = end;
        if (end != nullptr) {
            *end = '\0';
            while (*++after == '/')
                ;
        }
        bool last = end == nullptr || *after == '\0';

        int fd = -1;
        int open_errno = 0;
        if (last && end == nullptr) {
            fd = openat(walk.dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0) {
                struct stat st;
                int error = fstat(fd, &st) < 0 ? errno : 0;
                if (error != 0 || !S_ISREG(st.st_mode)) {
                    close(fd);
                    return failed(&walk, error != 0 ? open_failed : open_not_regular, error);
                }
                set_dir(&walk, AT_FDCWD);
                return open_result{open_done, fd, 0, 0};
            }
            open_errno = errno;
        }
        // A directory on the way, or a last component that would not open:
        // look at the name itself.
        int node = openat(walk.dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (node < 0)
            return failed(&walk, open_failed, errno);
        struct stat st;
        if (fstat(node, &st) < 0) {
            int error = errno;
            close(node);
            return failed(&walk, open_failed, error);
        }
        if (S_ISLNK(st.st_mode)) {
            if (!allowed_link(st)) {
                close(node);
                set_dir(&walk, AT_FDCWD);
                return open_result{open_link_refused, -1, 0, st.st_uid};
            }
            if (++links > max_links) {
                close(node);
                return failed(&walk, open_failed, ELOOP);
            }
            // A trailing slash stays behind the target: it must be a directory.
            const char *remaining = end == nullptr ? "" : *after != '\0' ? after : "/";
            int error = follow(&walk, node, remaining);
            close(node);
            if (error != 0)
                return failed(&walk, open_failed, error);
            name = walk.rest;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            close(node);
            if (last && end == nullptr)
                return failed(&walk, S_ISREG(st.st_mode) ? open_failed : open_not_regular,
                              S_ISREG(st.st_mode) ? open_errno : 0);
            return failed(&walk, open_failed, ENOTDIR);
        }
        if (last) {
            close(node);
            return failed(&walk, open_not_regular, 0);
        }
        set_dir(&walk, node);
        name = after;
    }
}
