// SPDX-License-Identifier: ISC
// The log path rules: which symbolic links are followed, FIFOs without a
// reader, and descriptors that never land on 0, 1 or 2.
#include "logpath.h"

#include <gtest/gtest.h>

#include "test_files.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A uid that no test process runs as.
constexpr uid_t STRANGER = 4242;

void write_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

// Opens, writes and closes; returns open_log's result (the descriptor is
// closed) or -1 with errno.
int log_into(const std::string &path, const std::string &text, int flags = O_WRONLY | O_CREAT | O_TRUNC,
             uid_t *owner = nullptr)
{
    uid_t ignored = 0;
    int fd = open_log(path.c_str(), flags, owner ? owner : &ignored);
    if (fd >= 0) {
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        close(fd);
    }
    return fd;
}

TEST(OpenLog, TruncatesOrAppendsLikeAPlainOpen)
{
    scratch_dir dir;
    write_file(dir / "log", "old\n");
    EXPECT_GT(log_into(dir / "log", "new\n"), 2);
    EXPECT_EQ(read_file(dir / "log"), "new\n");
    EXPECT_GT(log_into(dir / "log", "more\n", O_WRONLY | O_CREAT | O_APPEND), 2);
    EXPECT_EQ(read_file(dir / "log"), "new\nmore\n");

    errno = 0;
    EXPECT_EQ(log_into(dir / "missing/log", "x"), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(OpenLog, FollowsLinksOfTheRunningUser)
{
    scratch_dir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    // A relative target is taken from the link's own directory, also along
    // a chain, and a dangling link creates its target.
    ASSERT_EQ(symlink("sub/second", (dir / "first").c_str()), 0);
    ASSERT_EQ(symlink("../target", (dir / "sub/second").c_str()), 0);
    EXPECT_GT(log_into(dir / "first", "through two links\n"), 2);
    EXPECT_EQ(read_file(dir / "target"), "through two links\n");

    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "absolute").c_str()), 0);
    EXPECT_GT(log_into(dir / "absolute", "absolute\n"), 2);
    EXPECT_EQ(read_file(dir / "target"), "absolute\n");

    // Links in the directory part are followed as usual.
    ASSERT_EQ(symlink("sub", (dir / "dirlink").c_str()), 0);
    EXPECT_GT(log_into(dir / "dirlink/plain", "in sub\n"), 2);
    EXPECT_EQ(read_file(dir / "sub/plain"), "in sub\n");
}

TEST(OpenLog, RefusesALinkOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a link to another user";
    scratch_dir dir;
    write_file(dir / "victim", "precious\n");
    ASSERT_EQ(symlink("victim", (dir / "planted").c_str()), 0);
    ASSERT_EQ(lchown((dir / "planted").c_str(), STRANGER, STRANGER), 0);
    uid_t owner = 0;
    EXPECT_EQ(log_into(dir / "planted", "overwritten\n", O_WRONLY | O_CREAT | O_TRUNC, &owner),
              LOG_REFUSED);
    EXPECT_EQ(owner, STRANGER);
    EXPECT_EQ(read_file(dir / "victim"), "precious\n");

    // Also when the stranger's link is the second of a chain, and when it
    // would only create a file.
    ASSERT_EQ(symlink("planted", (dir / "trusted").c_str()), 0);
    owner = 0;
    EXPECT_EQ(log_into(dir / "trusted", "overwritten\n", O_WRONLY | O_CREAT | O_APPEND, &owner),
              LOG_REFUSED);
    EXPECT_EQ(owner, STRANGER);
    EXPECT_EQ(read_file(dir / "victim"), "precious\n");
    ASSERT_EQ(symlink("new-file", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(lchown((dir / "dangling").c_str(), STRANGER, STRANGER), 0);
    EXPECT_EQ(log_into(dir / "dangling", "x"), LOG_REFUSED);
    EXPECT_EQ(access((dir / "new-file").c_str(), F_OK), -1);

    // In a sticky directory the kernel may answer EACCES before ELOOP.
    ASSERT_EQ(mkdir((dir / "sticky").c_str(), 01777), 0);
    ASSERT_EQ(chmod((dir / "sticky").c_str(), 01777), 0);
    ASSERT_EQ(symlink("../victim", (dir / "sticky/log").c_str()), 0);
    ASSERT_EQ(lchown((dir / "sticky/log").c_str(), STRANGER, STRANGER), 0);
    EXPECT_EQ(log_into(dir / "sticky/log", "overwritten\n"), LOG_REFUSED);
    EXPECT_EQ(read_file(dir / "victim"), "precious\n");

    // A link of root is followed for any user.
    ASSERT_EQ(lchown((dir / "planted").c_str(), 0, 0), 0);
    EXPECT_GT(log_into(dir / "trusted", "root's link\n"), 2);
    EXPECT_EQ(read_file(dir / "victim"), "root's link\n");
}

TEST(OpenLog, LinkLoopCannotBeOpenedYet)
{
    scratch_dir dir;
    ASSERT_EQ(symlink("b", (dir / "a").c_str()), 0);
    ASSERT_EQ(symlink("a", (dir / "b").c_str()), 0);
    errno = 0;
    EXPECT_EQ(log_into(dir / "a", "x"), -1);
    EXPECT_EQ(errno, ELOOP);
}

TEST(OpenLog, FifoWaitsForNobody)
{
    scratch_dir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    errno = 0;
    EXPECT_EQ(log_into(fifo, "x"), -1);
    EXPECT_EQ(errno, ENXIO);

    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_GT(log_into(fifo, "through the fifo\n"), 2);
    char buffer[64] = {};
    EXPECT_EQ(read(reader, buffer, sizeof buffer), 17);
    EXPECT_STREQ(buffer, "through the fifo\n");
    close(reader);
}

int open_descriptors()
{
    DIR *fds = opendir("/proc/self/fd");
    int count = 0;
    while (readdir(fds) != nullptr)
        count++;
    closedir(fds);
    return count;
}

// Runs body in a child with descriptors 0, 1 and 2 closed; the child's exit
// code is body's result.
template <typename Body>
int without_standard_descriptors(Body body)
{
    pid_t pid = fork();
    if (pid == 0) {
        close(0);
        close(1);
        close(2);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(Descriptors, LogNeverLandsOnAStandardDescriptor)
{
    scratch_dir dir;
    std::string log = dir / "log";
    EXPECT_EQ(without_standard_descriptors([&] {
                  uid_t owner;
                  int fd = open_log(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, &owner);
                  return fd > 2 && fcntl(0, F_GETFD) == -1 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(without_standard_descriptors([] {
                  int fds[2];
                  if (pipe(fds) < 0 || fds[0] > 2)
                      return 1;
                  int moved = above_standard(fds[0]);
                  return moved > 2 && fcntl(fds[0], F_GETFD) == -1 ? 0 : 2;
              }),
              0);
}

TEST(Descriptors, ClosedStandardDescriptorsGetDevNull)
{
    EXPECT_EQ(without_standard_descriptors([] {
                  int kept = open("/dev/zero", O_RDONLY);  // lands on 0
                  int open_before = open_descriptors();
                  fill_standard_descriptors();
                  struct stat null_st, st;
                  if (stat("/dev/null", &null_st) < 0)
                      return 1;
                  for (int fd = 1; fd <= 2; fd++)
                      if (fstat(fd, &st) < 0 || st.st_rdev != null_st.st_rdev ||
                          (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR)
                          return 2;
                  if (kept != 0 || fstat(0, &st) < 0 || st.st_rdev == null_st.st_rdev)
                      return 3;
                  // Nothing else is left open.
                  return open_descriptors() == open_before + 2 ? 0 : 4;
              }),
              0);
}

} // namespace
