// SPDX-License-Identifier: ISC
// The program runner: the end line and status for each way a program
// ends, the signal state that the program starts with and that the caller
// gets back, and a program that cannot be started.
#include "runner.h"

#include <gtest/gtest.h>

#include "held.h"
#include "test_files.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct run {
    int status;
    std::string console;
    std::string log;
};

run run_words(std::vector<const char *> words)
{
    relay r = relay_init;
    r.console_fd = memfd_create("console", 0);
    r.log_fd = memfd_create("log", 0);
    words.push_back(nullptr);
    const char *failed_call = nullptr;
    int status = run_program(&r, const_cast<char **>(words.data()), &failed_call);
    run result = {status, contents(r.console_fd), contents(r.log_fd)};
    close(r.console_fd);
    close(r.log_fd);
    return result;
}

// The mask bits of one line of /proc/self/status ("SigIgn:", "SigBlk:").
unsigned long long mask_of(const std::string &status_text)
{
    return std::strtoull(status_text.substr(status_text.find(':') + 1).c_str(), nullptr, 16);
}

bool has(unsigned long long mask, int sig)
{
    return (mask >> (sig - 1)) & 1;
}

TEST(Runner, EndLineAndStatusForEachEnd)
{
    run exited = run_words({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(exited.status, 3);
    EXPECT_EQ(exited.log, "out\nerr\nsh exited with status code 3\n");
    EXPECT_EQ(exited.console, exited.log);

    run killed = run_words({"sh", "-c", "echo bye; kill -TERM $$"});
    EXPECT_EQ(killed.status, 1);
    EXPECT_EQ(killed.log, "bye\nsh died with signal 15\n");

    run fine = run_words({"true"});
    EXPECT_EQ(fine.status, 0);
    EXPECT_EQ(fine.log, "");

    run missing = run_words({"/nonexistent/program"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.log, "/nonexistent/program: No such file or directory\n"
                           "/nonexistent/program exited with status code 1\n");
}

TEST(Runner, ProgramStartsWithTheCallersSignalStateAndTheCallerGetsItBack)
{
    sigset_t blocked, before, after;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, &before);
    struct sigaction ignore = {}, old_hup = {}, old_child = {}, now_child = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &old_hup);
    sigaction(SIGCHLD, nullptr, &old_child);
    struct sigaction deflt = {}, old_pipe = {};
    deflt.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &deflt, &old_pipe);

    ignore_write_signals();
    run seen = run_words({"grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"});
    ASSERT_EQ(seen.status, 0);
    std::string blk = seen.log.substr(seen.log.find("SigBlk:"));
    std::string ign = seen.log.substr(seen.log.find("SigIgn:"));
    EXPECT_TRUE(has(mask_of(blk), SIGUSR1));
    EXPECT_FALSE(has(mask_of(blk), SIGCHLD));
    EXPECT_FALSE(has(mask_of(blk), SIGTERM));
    EXPECT_TRUE(has(mask_of(ign), SIGHUP));
    // Ignored by outcatch itself, not by the program.
    EXPECT_FALSE(has(mask_of(ign), SIGPIPE));
    EXPECT_FALSE(has(mask_of(ign), SIGINT));

    sigprocmask(SIG_SETMASK, nullptr, &after);
    for (int sig = 1; sig < 32; sig++)
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig) || sig == SIGUSR1) << sig;
    sigaction(SIGCHLD, nullptr, &now_child);
    EXPECT_EQ(now_child.sa_handler, old_child.sa_handler);

    sigaction(SIGHUP, &old_hup, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

TEST(Runner, ChildThatCannotSetUpItsDescriptorsSaysSo)
{
    pid_t pid = fork();
    if (pid == 0) {
        int bad[2] = {-1, -1};
        errno = 0;
        bool refused = set_up_child(bad) == -1 && errno == EBADF;
        int fds[2];
        struct stat out, err;
        bool done = pipe(fds) == 0 && set_up_child(fds) == 0 && fstat(1, &out) == 0 &&
                    fstat(2, &err) == 0 && S_ISFIFO(out.st_mode) && out.st_ino == err.st_ino &&
                    fcntl(fds[0], F_GETFD) == -1 && fcntl(fds[1], F_GETFD) == -1;
        // exit, not _exit: a coverage build writes its counts at exit.
        std::exit(refused && done ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Runs run_program in a child with descriptors closed from close_from to 2
// and no more than limit descriptors, or one free descriptor when fill is
// set; returns what it named as failed.
std::string failed_call_with(int close_from, rlim_t limit, bool fill)
{
    int report[2];
    if (pipe(report) < 0)
        return "no pipe for the report";
    pid_t pid = fork();
    if (pid == 0) {
        int out = fcntl(report[1], F_DUPFD, 10);
        for (int fd = close_from; fd <= 2; fd++)
            close(fd);
        rlimit old, few;
        getrlimit(RLIMIT_NOFILE, &old);
        few = {limit, old.rlim_max};
        setrlimit(RLIMIT_NOFILE, &few);
        if (fill) {
            // One free descriptor: too few for a pipe.
            int lowest_free = fcntl(0, F_DUPFD, 3);
            close(lowest_free);
            few.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
            setrlimit(RLIMIT_NOFILE, &few);
        }
        relay r = relay_init;
        const char *words[] = {"true", nullptr};
        const char *failed_call = "";
        if (run_program(&r, const_cast<char **>(words), &failed_call) != -1)
            failed_call = "nothing";
        // The leak checker at exit needs descriptors of its own.
        setrlimit(RLIMIT_NOFILE, &old);
        ssize_t ignored = write(out, failed_call, std::strlen(failed_call));
        (void)ignored;
        // exit, not _exit: a coverage build writes its counts at exit.
        std::exit(0);
    }
    close(report[1]);
    std::string named = contents(report[0]);
    close(report[0]);
    waitpid(pid, nullptr, 0);
    return named;
}

TEST(Runner, PipeThatCannotBeMadeIsNamed)
{
    // No descriptor left for the pipe.
    EXPECT_EQ(failed_call_with(3, 64, true), "pipe");
    // A pipe on descriptors 0 and 1 that cannot be moved above 2.
    EXPECT_EQ(failed_call_with(0, 3, false), "pipe");
}

} // namespace
