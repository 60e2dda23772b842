// SPDX-License-Identifier: ISC
// Running the program: the signal window in which signals are passed on to
// it, fork and exec, the copy of its output and the drain of the pipe.
#include "runner.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "logpath.h"
#include "passed_signals.h"

static_assert(sizeof(sig_atomic_t) >= sizeof(pid_t), "runner_pid must hold a process id");

// How often a read of output known to be in the pipe is made again.
static constexpr int drain_retries = 100;

// The running program, for the signal handler; -1 outside the window in
// which it runs.
static volatile sig_atomic_t runner_pid = -1;

// What the program inherits: the mask and dispositions outcatch was
// started with, which may ignore signals (nohup, a background job). See
// runner.h for when they are saved and restored.
static sigset_t saved_mask;
static struct sigaction saved_child_action;
static struct sigaction saved_pipe_action;
static struct sigaction saved_fsize_action;
static struct sigaction saved_passed_on_actions[std::size(passed_on_signals)];

static void pass_signal_on(int sig)
{
    int saved_errno = errno;
    if (runner_pid > 0)
        kill(static_cast<pid_t>(runner_pid), sig);
    errno = saved_errno;
}

// SIGCHLD is taken only while waiting for output; its arrival just ends
// that wait.
static void note_child(int)
{
}

static void set_handler(int sig, void (*handler)(int), int flags, struct sigaction *old)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(sig, &action, old);
}

void ignore_write_signals()
{
    set_handler(SIGPIPE, SIG_IGN, 0, &saved_pipe_action);
    set_handler(SIGXFSZ, SIG_IGN, 0, &saved_fsize_action);
}

int set_up_child(const int fds[2])
{
    for (std::size_t i = 0; i < std::size(passed_on_signals); i++)
        sigaction(passed_on_signals[i], &saved_passed_on_actions[i], nullptr);
    sigaction(SIGCHLD, &saved_child_action, nullptr);
    sigaction(SIGPIPE, &saved_pipe_action, nullptr);
    sigaction(SIGXFSZ, &saved_fsize_action, nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    if (dup2(fds[1], STDOUT_FILENO) < 0 || dup2(fds[1], STDERR_FILENO) < 0)
        return -1;
    for (int i = 0; i < 2; i++)
        if (fds[i] != STDOUT_FILENO && fds[i] != STDERR_FILENO)
            close(fds[i]);
    return 0;
}

// The child side of the fork. A program started on the wrong descriptors
// would write past the log, so it is not started then.
[[noreturn]] static void become_program(char **words, const int fds[2])
{
    if (set_up_child(fds) < 0) {
        perror("dup2");
    } else {
        execvp(words[0], words);
        perror(words[0]);
    }
    // No exit handlers: they belong to the parent.
    _exit(1);
}

// Starts the program on a new pipe. Returns the pipe's read end, or -1 with
// errno set and *failed_call naming the call to report.
static int start_program(char **words, const char **failed_call)
{
    int fds[2];
    if (pipe(fds) < 0) {
        *failed_call = "pipe";
        return -1;
    }
    for (int &fd : fds) {
        fd = above_standard(fd);
        if (fd < 0) {
            *failed_call = "pipe";
            return -1;
        }
    }
    // Passed on to the program while it runs, absorbed outside that window.
    for (std::size_t i = 0; i < std::size(passed_on_signals); i++)
        set_handler(passed_on_signals[i], pass_signal_on, SA_RESTART,
                    &saved_passed_on_actions[i]);
    set_handler(SIGCHLD, note_child, SA_RESTART | SA_NOCLDSTOP, &saved_child_action);

    // Signals that arrive during the fork wait until runner_pid is set.
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, nullptr, &saved_mask);
    blocked = saved_mask;
    for (int sig : passed_on_signals)
        sigaddset(&blocked, sig);
    sigaddset(&blocked, SIGCHLD);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        int fork_errno = errno;
        sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
        errno = fork_errno;
        // "vfork", although the call is fork: the required text, not a typo.
        *failed_call = "vfork";
        return -1;
    }
    if (pid == 0)
        become_program(words, fds);
    runner_pid = pid;
    close(fds[1]);
    // SIGCHLD stays blocked except while waiting for output, so that the
    // wait cannot miss it.
    sigset_t running = saved_mask;
    sigaddset(&running, SIGCHLD);
    sigprocmask(SIG_SETMASK, &running, nullptr);
    return fds[0];
}

// Errors that say "not now": the call is made again after a pause.
static bool passing(int error)
{
    return error == EINTR || error == EAGAIN || error == ENOMEM;
}

static void pause_briefly()
{
    timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

static pid_t wait_blocking(pid_t pid, int *wait_status)
{
    pid_t reaped;
    while ((reaped = waitpid(pid, wait_status, 0)) < 0 && passing(errno))
        if (errno != EINTR)
            pause_briefly();
    return reaped;
}

// Why the copy of the program's output stopped before the pipe's end.
struct copy_failure {
    const char *call;  // null while the copy goes on
    int error;
};

// Copies the program's output until the program ends, and returns
// waitpid's result. It sleeps until there is output or the program has
// changed state; once the pipe has reached its end (the program closed its
// output) it just waits for the program. A background process that keeps
// the pipe open cannot hold it here after the program has ended: the
// program is asked after every read, as ppoll does not let the pending
// SIGCHLD in while the pipe is ready. A call that fails for a moment is
// made again; one that fails for good ends the copy and closes the pipe
// (*read_fd becomes -1), so that the program is not left writing into a
// full pipe that nobody empties.
static pid_t copy_until_program_ends(relay *r, pid_t pid, int *read_fd, int *wait_status,
                                     copy_failure *failure)
{
    sigset_t waiting = saved_mask;
    sigdelset(&waiting, SIGCHLD);
    bool pipe_open = true;
    for (;;) {
        pid_t reaped = waitpid(pid, wait_status, WNOHANG);
        if (reaped < 0 && passing(errno)) {
            pause_briefly();
            continue;
        }
        if (reaped != 0)
            return reaped;
        if (!pipe_open)
            return wait_blocking(pid, wait_status);
        pollfd p = {*read_fd, POLLIN, 0};
        const char *failed = nullptr;
        if (ppoll(&p, 1, nullptr, &waiting) < 0)
            failed = "ppoll";
        else if (ssize_t n = pump_chunk(r, *read_fd); n == 0)
            pipe_open = false;
        else if (n < 0)
            failed = "read";
        if (failed == nullptr || errno == EINTR)
            continue;
        if (passing(errno)) {
            pause_briefly();
            continue;
        }
        *failure = {failed, errno};
        close(*read_fd);
        *read_fd = -1;
        pipe_open = false;
    }
}

// Copies what is still in the pipe once the program has ended: everything
// that is there now, up to the pipe's end. A background process that goes
// on writing could otherwise keep the pipe full for ever. The reads ask
// for no more than is there, so they cannot block even where the pipe
// could not be made non-blocking. Returns 0, or the failure that left
// output in the pipe.
static copy_failure drain_pipe(relay *r, int read_fd)
{
    int flags = fcntl(read_fd, F_GETFL);
    if (flags >= 0)
        fcntl(read_fd, F_SETFL, flags | O_NONBLOCK);
    int pending = 0;
    if (ioctl(read_fd, FIONREAD, &pending) < 0)
        return {"ioctl", errno};
    std::size_t left = static_cast<std::size_t>(pending > 0 ? pending : 0);
    // The output counted is there: a read that finds nothing for a moment
    // is made again, a few times.
    for (int tries = 0; left > 0;) {
        ssize_t n = pump_chunk(r, read_fd, left);
        if (n > 0)
            left -= static_cast<std::size_t>(n);
        else if (n == 0)
            break;
        else if (errno == EINTR)
            continue;
        else if (!passing(errno) || ++tries > drain_retries)
            return {"read", errno};
        else
            pause_briefly();
    }
    return {nullptr, 0};
}

// Writes the end line for the program's wait status and returns the exit
// status of the run.
static int report_end(relay *r, const char *program, int wait_status)
{
    char line[80];
    if (WIFSIGNALED(wait_status)) {
        emit_text(r, program, to_log | to_console);
        emit_text(r, " ", to_log | to_console);
        std::snprintf(line, sizeof line, "died with signal %d\n", WTERMSIG(wait_status));
        emit_text(r, line, to_log | to_console);
        return 1;
    }
    int code = WEXITSTATUS(wait_status);
    if (code != 0) {
        emit_text(r, program, to_log | to_console);
        std::snprintf(line, sizeof line, " exited with status code %d\n", code);
        emit_text(r, line, to_log | to_console);
    }
    return code;
}

int run_program(relay *r, char **words, const char **failed_call)
{
    int read_fd = start_program(words, failed_call);
    if (read_fd < 0)
        return -1;
    int wait_status = 0;
    copy_failure failure = {nullptr, 0};
    pid_t reaped = copy_until_program_ends(r, static_cast<pid_t>(runner_pid), &read_fd,
                                           &wait_status, &failure);
    int wait_errno = errno;
    runner_pid = -1;
    sigaction(SIGCHLD, &saved_child_action, nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    if (read_fd >= 0) {
        if (failure.call == nullptr)
            failure = drain_pipe(r, read_fd);
        close(read_fd);
    }
    // The program's output is not all there: said, and the run fails.
    if (failure.call != nullptr) {
        errno = failure.error;
        perror(failure.call);
    }
    if (reaped < 0) {
        errno = wait_errno;
        perror("waitpid");
        return 1;
    }
    int status = report_end(r, words[0], wait_status);
    return failure.call != nullptr && status == 0 ? 1 : status;
}

