// SPDX-License-Identifier: ISC
// The deferred save.
#include "saver.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "held.h"
#include "logpath.h"
#include "passed_signals.h"

// Said and returned when a signal ends the saver in the middle of the
// write; made before the signals are let in.
static char cut_message[PATH_MAX + 128];
static std::size_t cut_message_length;
static int cut_status;

void saver_signals(sigset_t *set)
{
    sigemptyset(set);
    for (int sig : passed_on_signals)
        sigaddset(set, sig);
}

void detach_standard_descriptors()
{
    int null = open("/dev/null", O_RDWR);
    if (null < 0)
        return;
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    struct stat st;
    if (fstat(STDERR_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO)
        close(null);
}

// The pause between attempts. Returns true when a saver signal came.
static bool pause_one_second(const sigset_t *signals)
{
    timespec second = {1, 0};
    int sig;
    do
        sig = sigtimedwait(signals, nullptr, &second);
    while (sig < 0 && errno == EINTR);
    return sig > 0;
}

static int lost(int status)
{
    return status != 0 ? status : 1;
}

// A caller's descriptor held open keeps its reader waiting (a pipe's end
// never comes); the working directory keeps its filesystem busy. A log
// path relative to it is made absolute first.
static bool let_go_of_caller(char *absolute, std::size_t size, const char *log_path)
{
    std::size_t length = 0;
    if (log_path[0] != '/') {
        if (getcwd(absolute, size) == nullptr)
            return false;
        length = std::strlen(absolute);
    }
    int n = std::snprintf(absolute + length, size - length, length > 0 ? "/%s" : "%s", log_path);
    if (n < 0 || static_cast<std::size_t>(n) >= size - length) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (chdir("/") < 0)
        return false;
    // Before close_range (Linux 5.9), one descriptor at a time.
    if (close_range(3, ~0U, 0) < 0)
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
    return true;
}

static void cut_short(int)
{
    ssize_t ignored = write(STDERR_FILENO, cut_message, cut_message_length);
    (void)ignored;
    _exit(cut_status);
}

// From here on a saver signal ends the saver at once: the write may block
// (a FIFO whose reader does not read), and the signal must still end it.
static void let_signals_cut_the_write(const relay *r, const char *log_path, int status,
                                      const sigset_t *signals)
{
    int n = std::snprintf(cut_message, sizeof cut_message,
                          "%s: log %s not saved in full: ended by a signal\n", r->tool_name,
                          log_path);
    cut_message_length = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof cut_message - 1);
    cut_status = lost(status);
    struct sigaction action = {};
    action.sa_handler = cut_short;
    sigfillset(&action.sa_mask);
    for (int sig : passed_on_signals)
        sigaction(sig, &action, nullptr);
    sigprocmask(SIG_UNBLOCK, signals, nullptr);
}

static int give_up(relay *r, const char *log_path, int status)
{
    std::fprintf(stderr, "%s: log %s not saved: %s\n", r->tool_name, log_path,
                 std::strerror(errno));
    release_held_text(r);
    return lost(status);
}

int save_held_text(relay *r, const char *log_path, int open_flags, int status)
{
    sigset_t signals;
    saver_signals(&signals);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    setsid();
    detach_standard_descriptors();
    static char absolute[PATH_MAX];
    if (!let_go_of_caller(absolute, sizeof absolute, log_path))
        return give_up(r, log_path, status);

    bool stopping = false;
    for (;;) {
        log_refusal why = {};
        int fd = open_log(absolute, open_flags, &why);
        if (fd == log_refused) {
            report_refused_log(r->tool_name, log_path, &why);
            release_held_text(r);
            return lost(status);
        }
        if (fd >= 0) {
            r->log_fd = fd;
            if (!stopping)
                pause_one_second(&signals);
            break;
        }
        if (stopping)
            return give_up(r, log_path, status);
        stopping = pause_one_second(&signals);
    }
    let_signals_cut_the_write(r, log_path, status, &signals);
    write_held_text(r);
    release_held_text(r);
    close(r->log_fd);
    r->log_fd = -1;
    return r->log_failed ? lost(status) : status;
}
