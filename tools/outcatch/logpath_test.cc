// SPDX-License-Identifier: ISC
// The log path rules: which symbolic links are followed anywhere on the
// path, what may be the log, FIFOs without a reader, and descriptors that
// never land on 0, 1 or 2.
#include "logpath.h"

#include <gtest/gtest.h>

#include "test_files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A uid that no test process runs as.
constexpr uid_t stranger_uid = 4242;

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
             log_refusal *why = nullptr)
{
    log_refusal ignored = {};
    int fd = open_log(path.c_str(), flags, why ? why : &ignored);
    if (fd >= 0) {
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        struct stat st;
        EXPECT_EQ(fstat(fd, &st), 0);
        // Only a FIFO stays non-blocking.
        EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, S_ISFIFO(st.st_mode));
        close(fd);
    }
    return fd;
}

// The reason of a refusal, or -1 when the path was not refused.
int refusal_of(const std::string &path, log_refusal *why = nullptr,
               int flags = O_WRONLY | O_CREAT | O_TRUNC)
{
    log_refusal ignored = {};
    why = why ? why : &ignored;
    int fd = open_log(path.c_str(), flags, why);
    if (fd >= 0)
        close(fd);
    return fd == log_refused ? why->reason : -1;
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

    // Links in the directory part, relative, absolute and through "..".
    ASSERT_EQ(symlink("sub", (dir / "dirlink").c_str()), 0);
    EXPECT_GT(log_into(dir / "dirlink/plain", "in sub\n"), 2);
    EXPECT_EQ(read_file(dir / "sub/plain"), "in sub\n");
    ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "sub/back").c_str()), 0);
    ASSERT_EQ(symlink("../dirlink", (dir / "sub/up").c_str()), 0);
    // ".." is the parent of the folder reached, as in the kernel's walk.
    EXPECT_GT(log_into(dir / "dirlink/back//up/./back/../plain", "winding\n"), 2);
    EXPECT_EQ(read_file(dir / "plain"), "winding\n");

    // A relative log path starts from the working directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    int fd = log_into("dirlink/relative", "relative\n");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_GT(fd, 2);
    EXPECT_EQ(read_file(dir / "sub/relative"), "relative\n");
}

TEST(OpenLog, RefusesAStrangersLinkAboveTheLog)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a link to another user";
    scratch_dir dir;
    ASSERT_EQ(mkdir((dir / "secret").c_str(), 0700), 0);
    write_file(dir / "secret/boot.log", "precious\n");
    // The stranger's link, at the start, in the middle and behind a
    // trusted link of root.
    ASSERT_EQ(symlink((dir / "secret").c_str(), (dir / "logs").c_str()), 0);
    ASSERT_EQ(lchown((dir / "logs").c_str(), stranger_uid, stranger_uid), 0);
    ASSERT_EQ(symlink("logs", (dir / "roots").c_str()), 0);
    for (const char *path : {"logs/boot.log", "logs/./boot.log", "roots/boot.log", "logs/"}) {
        SCOPED_TRACE(path);
        log_refusal why = {};
        EXPECT_EQ(refusal_of(dir / path, &why), REFUSED_LINK_OWNER);
        EXPECT_EQ(why.owner, stranger_uid);
    }
    EXPECT_EQ(read_file(dir / "secret/boot.log"), "precious\n");
    // Once the link is root's, the same paths lead to the log.
    ASSERT_EQ(lchown((dir / "logs").c_str(), 0, 0), 0);
    EXPECT_GT(log_into(dir / "roots/boot.log", "root's own\n"), 2);
    EXPECT_EQ(read_file(dir / "secret/boot.log"), "root's own\n");
}

TEST(OpenLog, RefusesASecondNameAndTruncatesOnlyAfterTheCheck)
{
    scratch_dir dir;
    write_file(dir / "only", "precious\n");
    ASSERT_EQ(link((dir / "only").c_str(), (dir / "second").c_str()), 0);
    for (int flags : {O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_APPEND}) {
        log_refusal why = {};
        EXPECT_EQ(refusal_of(dir / "second", &why, flags), REFUSED_HARD_LINKS);
        EXPECT_EQ(why.links, 2u);
    }
    EXPECT_EQ(read_file(dir / "only"), "precious\n");

    // A second name of a link passes off its owner's link as one's own.
    ASSERT_EQ(symlink("only", (dir / "link").c_str()), 0);
    ASSERT_EQ(linkat(AT_FDCWD, (dir / "link").c_str(), AT_FDCWD, (dir / "link2").c_str(), 0), 0);
    log_refusal why = {};
    EXPECT_EQ(refusal_of(dir / "link2", &why), REFUSED_LINK_COUNT);
    EXPECT_EQ(why.links, 2u);
    EXPECT_EQ(refusal_of(dir / "link2/", &why), REFUSED_LINK_COUNT);
    EXPECT_EQ(read_file(dir / "only"), "precious\n");
}

TEST(OpenLog, RefusesWhatIsNotAFileOrAFifo)
{
    scratch_dir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string socket_path = dir / "socket";
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    struct {
        std::string path;
        mode_t type;
    } cases[] = {{dir / "sub", S_IFDIR}, {socket_path, S_IFSOCK}, {"/dev/null", S_IFCHR}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        log_refusal why = {};
        EXPECT_EQ(refusal_of(c.path, &why), REFUSED_FILE_TYPE);
        EXPECT_EQ(why.type, c.type);
    }
    close(sock);
}

TEST(OpenLog, ErrorsThatNeverClearAreRefusals)
{
    scratch_dir dir;
    write_file(dir / "file", "precious\n");
    std::string long_name(300, 'x');
    std::string long_path(5000, '/');
    struct {
        std::string path;
        int error;
    } cases[] = {{dir / "file/", ENOTDIR},        {dir / "missing/", EISDIR},
                 {dir / "sub/", EISDIR},          {dir / "file/log", ENOTDIR},
                 {dir / long_name, ENAMETOOLONG}, {long_path + "x", ENAMETOOLONG},
                 {"/", EISDIR},                   {"", ENOENT}};
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.substr(0, 80));
        log_refusal why = {};
        EXPECT_EQ(refusal_of(c.path, &why), REFUSED_ERROR);
        EXPECT_EQ(why.error, c.error);
    }
    EXPECT_EQ(read_file(dir / "file"), "precious\n");
    EXPECT_EQ(access((dir / "missing").c_str(), F_OK), -1);

    // A path that grows too long only once a link's target is put in.
    std::string deep;
    for (int i = 0; i < 15; i++)
        deep += std::string(200, 'd') + "/";
    ASSERT_EQ(symlink(deep.c_str(), (dir / "long").c_str()), 0);
    log_refusal why = {};
    EXPECT_EQ(refusal_of(dir / "long" + "/" + deep + "log", &why), REFUSED_ERROR);
    EXPECT_EQ(why.error, ENAMETOOLONG);
}

TEST(OpenLog, RefusesALinkOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a link to another user";
    scratch_dir dir;
    write_file(dir / "victim", "precious\n");
    ASSERT_EQ(symlink("victim", (dir / "planted").c_str()), 0);
    ASSERT_EQ(lchown((dir / "planted").c_str(), stranger_uid, stranger_uid), 0);
    log_refusal why = {};
    EXPECT_EQ(log_into(dir / "planted", "overwritten\n", O_WRONLY | O_CREAT | O_TRUNC, &why),
              log_refused);
    EXPECT_EQ(why.reason, REFUSED_LINK_OWNER);
    EXPECT_EQ(why.owner, stranger_uid);
    EXPECT_EQ(read_file(dir / "victim"), "precious\n");

    // Also when the stranger's link is the second of a chain, and when it
    // would only create a file.
    ASSERT_EQ(symlink("planted", (dir / "trusted").c_str()), 0);
    why = {};
    EXPECT_EQ(log_into(dir / "trusted", "overwritten\n", O_WRONLY | O_CREAT | O_APPEND, &why),
              log_refused);
    EXPECT_EQ(why.owner, stranger_uid);
    EXPECT_EQ(read_file(dir / "victim"), "precious\n");
    ASSERT_EQ(symlink("new-file", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(lchown((dir / "dangling").c_str(), stranger_uid, stranger_uid), 0);
    EXPECT_EQ(log_into(dir / "dangling", "x"), log_refused);
    EXPECT_EQ(access((dir / "new-file").c_str(), F_OK), -1);

    // In a sticky directory the kernel may answer EACCES before ELOOP.
    ASSERT_EQ(mkdir((dir / "sticky").c_str(), 01777), 0);
    ASSERT_EQ(chmod((dir / "sticky").c_str(), 01777), 0);
    ASSERT_EQ(symlink("../victim", (dir / "sticky/log").c_str()), 0);
    ASSERT_EQ(lchown((dir / "sticky/log").c_str(), stranger_uid, stranger_uid), 0);
    EXPECT_EQ(log_into(dir / "sticky/log", "overwritten\n"), log_refused);
    EXPECT_EQ(read_file(dir / "victim"), "precious\n");

    // A link of root is followed for any user.
    ASSERT_EQ(lchown((dir / "planted").c_str(), 0, 0), 0);
    EXPECT_GT(log_into(dir / "trusted", "root's link\n"), 2);
    EXPECT_EQ(read_file(dir / "victim"), "root's link\n");
}

TEST(OpenLog, LinkLoopIsRefused)
{
    scratch_dir dir;
    ASSERT_EQ(symlink("b", (dir / "a").c_str()), 0);
    ASSERT_EQ(symlink("a", (dir / "b").c_str()), 0);
    ASSERT_EQ(symlink("c/", (dir / "c").c_str()), 0);
    for (const char *name : {"a", "c/log"}) {
        log_refusal why = {};
        EXPECT_EQ(refusal_of(dir / name, &why), REFUSED_ERROR);
        EXPECT_EQ(why.error, ELOOP);
    }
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

    // Another user's FIFO is refused, reader or not.
    if (geteuid() != 0)
        return;
    ASSERT_EQ(chown(fifo.c_str(), stranger_uid, stranger_uid), 0);
    log_refusal why = {};
    EXPECT_EQ(refusal_of(fifo, &why), REFUSED_FIFO_OWNER);
    EXPECT_EQ(why.owner, stranger_uid);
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
        // exit, not _exit: a coverage build writes its counts at exit.
        std::exit(body());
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
                  log_refusal why;
                  int fd = open_log(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, &why);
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
