// SPDX-License-Identifier: ISC
// Directories removed or swapped between the walk's closing of their
// descriptors and its reopening of them. The walk runs in a child process
// with so few descriptors that it holds two and walks on one thread, which
// makes the order of its opens fixed; this file's own openat changes the
// tree just before the walk opens a directory for the second time.
#include "scratch_test.h"
#include "walk.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What the tree undergoes when its directory "x" is opened again.
enum change { change_none, change_link, change_removed, change_replaced };

change armed = change_none;
int x_opens;
int changes_made;

void change_tree(int dir_fd, const char *name)
{
    if (renameat(dir_fd, name, dir_fd, "x.moved") != 0)
        return;
    if (armed == change_link && symlinkat("x.moved", dir_fd, name) != 0)
        return;
    if (armed == change_replaced && mkdirat(dir_fd, name, 0755) != 0)
        return;
    changes_made++;
}

}  // namespace

// The walk's openat calls come here before they reach the kernel.
extern "C" int openat(int dir_fd, const char *name, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    if (armed != change_none && std::strcmp(name, "x") == 0 && ++x_opens == 2)
        change_tree(dir_fd, name);
    return static_cast<int>(syscall(SYS_openat, dir_fd, name, flags, mode));
}

namespace {

std::string reports;

void record(const char *path, int error, walk_failure failure)
{
    static const char *const kinds[] = {"read", "list", "reopen"};
    reports += std::string(kinds[failure]) + " " + path + ": " + std::strerror(error) + "\n";
}

struct outcome {
    int status;
    weigh_counters counters;
    int changes;
    char reports[4096];
};

// Walks root in a child with descriptors for two directories, after arming
// the change; the child's findings come back through a pipe.
outcome walk_in_child(const std::string &root, change what)
{
    outcome result{};
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return result;
    pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        // The standard streams and the pipe, nothing else: a limit of 8
        // leaves the walk two descriptors, and one thread for two.
        if (dup2(pipe_fds[1], 3) < 0)
            _exit(2);
        for (int fd = 4; fd < 1024; fd++)
            close(fd);
        struct rlimit limit = {8, 8};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(2);
        armed = what;
        outcome found{};
        found.status = weigh_tree(root.c_str(), 4096, &found.counters, record);
        found.changes = changes_made;
        std::snprintf(found.reports, sizeof found.reports, "%s", reports.c_str());
        _exit(write(3, &found, sizeof found) == static_cast<ssize_t>(sizeof found) ? 0 : 2);
    }
    close(pipe_fds[1]);
    ssize_t got = read(pipe_fds[0], &result, sizeof result);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != static_cast<ssize_t>(sizeof result) || status != 0)
        result.status = -1;
    return result;
}

class Reopen : public ScratchDir {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        if (HasFatalFailure())
            return;
        // x holds six chains, each deeper than the two descriptors: the
        // first one listed closes x, the other five need it reopened.
        ASSERT_EQ(mkdir((root + "/x").c_str(), 0755), 0);
        for (int chain = 0; chain < 6; chain++) {
            std::string dir = root + "/x/c" + std::to_string(chain);
            for (int level = 0; level < 4; level++) {
                ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
                std::FILE *file = std::fopen((dir + "/f").c_str(), "w");
                ASSERT_NE(file, nullptr);
                std::fputs("data", file);
                std::fclose(file);
                dir += "/d";
            }
        }
    }
};

TEST_F(Reopen, UnchangedTreeIsCountedWhole)
{
    outcome result = walk_in_child(root, change_none);
    ASSERT_EQ(result.status, 0);
    EXPECT_STREQ(result.reports, "");
    // The top, x, and six chains of four directories with a file each.
    EXPECT_EQ(result.counters.directory_count, 2u + 6 * 4);
    EXPECT_EQ(result.counters.regular_count, 6u * 4);
}

// A lost x is told once, under its own name and error; of the five chains
// that waited for it only the names and inodes of their tops are counted.
void expect_lost(const outcome &result, const std::string &root, const char *error)
{
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.changes, 1);
    EXPECT_EQ(result.reports, "reopen " + root + "/x: " + error + "\n");
    EXPECT_EQ(result.counters.directory_count, 2u + 4);
    EXPECT_EQ(result.counters.regular_count, 4u);
    EXPECT_EQ(result.counters.isize / 256, 2u + 8 + 5);
}

TEST_F(Reopen, AncestorSwappedForALink)
{
    expect_lost(walk_in_child(root, change_link), root, std::strerror(ENOTDIR));
}

TEST_F(Reopen, AncestorRemoved)
{
    expect_lost(walk_in_child(root, change_removed), root, std::strerror(ENOENT));
}

TEST_F(Reopen, AncestorReplacedByAnotherDirectory)
{
    expect_lost(walk_in_child(root, change_replaced), root, std::strerror(ENOENT));
}

}  // namespace
