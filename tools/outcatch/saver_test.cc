// SPDX-License-Identifier: ISC
// The deferred save, run in a forked child as outcatch runs it: it lets go
// of its caller's pipes, saves the held text once the log opens, and ends
// on a signal after one last attempt.
#include "saver.h"

#include <gtest/gtest.h>

#include "test_files.h"

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Exit code of the saver, or 100 + the signal that killed it; -1 when it
// has not ended within a minute (it is killed then).
int wait_for(pid_t pid)
{
    int status = 0;
    for (int i = 0; i < 6000; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

struct saver_setup {
    std::string held = "Log of x \nheld text\n";
    int status = 0;
    int out = -1;  // standard output and error of the saver; -1 keeps the test's
    int err = -1;
    int close_in_saver = -1;
};

// Starts the saver as outcatch does, with the saver signals blocked from
// before the fork.
pid_t start_saver(const std::string &log, const saver_setup &setup)
{
    sigset_t signals, old;
    saver_signals(&signals);
    sigprocmask(SIG_BLOCK, &signals, &old);
    pid_t pid = fork();
    if (pid == 0) {
        if (setup.out >= 0)
            dup2(setup.out, STDOUT_FILENO);
        if (setup.err >= 0)
            dup2(setup.err, STDERR_FILENO);
        // Only descriptors 1 and 2 may hold what the caller reads.
        for (int fd : {setup.out, setup.err, setup.close_in_saver})
            if (fd > 2)
                close(fd);
        relay r = relay_init;
        r.log_name = log.c_str();
        r.held_text = static_cast<char *>(std::malloc(setup.held.size()));
        std::memcpy(r.held_text, setup.held.data(), setup.held.size());
        r.held_len = r.held_room = setup.held.size();
        // exit, not _exit: a coverage build writes its counts at exit.
        std::exit(save_held_text(&r, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, setup.status));
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

TEST(Saver, LetsGoOfPipesAndSavesOnceTheLogOpens)
{
    scratch_dir dir;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    saver_setup setup;
    setup.out = setup.err = fds[1];
    setup.close_in_saver = fds[0];
    setup.status = 3;
    pid_t saver = start_saver(dir / "later/log", setup);
    close(fds[1]);
    // The pipe's end comes while the saver still waits for the log.
    char byte;
    EXPECT_EQ(read(fds[0], &byte, 1), 0);
    close(fds[0]);
    int status;
    EXPECT_EQ(waitpid(saver, &status, WNOHANG), 0);
    char fd0[64];
    ssize_t n = readlink(("/proc/" + std::to_string(saver) + "/fd/0").c_str(), fd0, sizeof fd0);
    EXPECT_EQ(std::string(fd0, n > 0 ? static_cast<std::size_t>(n) : 0), "/dev/null");
    EXPECT_EQ(getsid(saver), saver);

    ASSERT_EQ(mkdir((dir / "later").c_str(), 0755), 0);
    EXPECT_EQ(wait_for(saver), 3);
    EXPECT_EQ(read_file(dir / "later/log"), setup.held);
}

TEST(Saver, SignalEndsItAfterOneLastAttempt)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        scratch_dir dir;
        // A file stays the saver's standard error, for its messages.
        saver_setup setup;
        setup.err = memfd_create("errors", 0);
        pid_t saver = start_saver(dir / "never/log", setup);
        kill(saver, sig);
        EXPECT_EQ(wait_for(saver), 1);
        EXPECT_EQ(contents(setup.err),
                  "outcatch: log " + (dir / "never/log") + " not saved: No such file or directory\n");
        close(setup.err);

        // The program's own status stays, and a log that opens on the last
        // attempt is saved.
        setup.err = -1;
        setup.status = 5;
        saver = start_saver(dir / "soon/log", setup);
        ASSERT_EQ(mkdir((dir / "soon").c_str(), 0755), 0);
        kill(saver, sig);
        EXPECT_EQ(wait_for(saver), 5);
        EXPECT_EQ(read_file(dir / "soon/log"), setup.held);
    }
}

} // namespace
