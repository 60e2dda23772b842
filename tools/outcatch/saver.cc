// SPDX-License-Identifier: ISC
// The deferred save.
#include "saver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logpath.h"

void saver_signals(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGQUIT);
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

int save_held_text(relay *r, const char *log_path, int open_flags, int status)
{
    sigset_t signals;
    saver_signals(&signals);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    setsid();
    detach_standard_descriptors();

    bool stopping = false;
    for (;;) {
        uid_t link_owner = 0;
        int fd = open_log(log_path, open_flags, &link_owner);
        if (fd == LOG_REFUSED) {
            report_refused_log(r->tool_name, log_path, link_owner);
            release_held_text(r);
            return lost(status);
        }
        if (fd >= 0) {
            r->log_fd = fd;
            if (!stopping)
                pause_one_second(&signals);
            break;
        }
        if (stopping) {
            std::fprintf(stderr, "%s: log %s not saved: %s\n", r->tool_name, log_path,
                         std::strerror(errno));
            release_held_text(r);
            return lost(status);
        }
        stopping = pause_one_second(&signals);
    }
    write_log(r, r->held_text, r->held_len);
    release_held_text(r);
    close(r->log_fd);
    r->log_fd = -1;
    return r->log_failed ? lost(status) : status;
}
