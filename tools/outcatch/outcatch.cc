// SPDX-License-Identifier: ISC
// outcatch: runs a program (or copies standard input), passes its output
// through to the console and saves a framed copy in a log file. A log that
// cannot be opened yet is held in memory and written later by a detached
// saver that retries once a second. Nothing is lost quietly: a console
// reader that goes away stops only the console copy, and a log that cannot
// be written is reported and fails the run.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "held.h"
#include "logpath.h"
#include "relay.h"
#include "runner.h"
#include "saver.h"

// A run of empty reads this long ends the copy of standard input.
static constexpr int empty_reads_to_stop = 5;

// The one relay of the run: console, log and held text.
static relay log_relay = relay_init;
static int verbosity;

static void emit_time(int destinations)
{
    std::time_t now = std::time(nullptr);
    const char *text = std::ctime(&now);
    emit_text(&log_relay, text != nullptr ? text : "\n", destinations);
}

static void write_header(char *const *words, bool copy_stdin, int destinations)
{
    emit_text(&log_relay, "Log of ", destinations);
    if (copy_stdin) {
        emit_text(&log_relay, "stdin", destinations);
    } else {
        for (char *const *word = words; *word != nullptr; word++) {
            emit_text(&log_relay, *word, destinations);
            emit_text(&log_relay, " ", destinations);
        }
    }
    emit_text(&log_relay, "\n", destinations);
    emit_time(destinations);
    emit_text(&log_relay, "\n", destinations);
}

static void write_trailer(int destinations)
{
    emit_text(&log_relay, "\n", destinations);
    emit_time(destinations);
    emit_text(&log_relay, "----------------\n", destinations);
}

// Waits until a non-blocking descriptor has something to read (or its end).
static void wait_readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// Copies standard input until five reads in a row bring nothing. An input
// in non-blocking mode that has nothing yet is waited for: EAGAIN is not
// its end. Returns 0, or -1 with errno set when a read fails for good.
static int copy_standard_input()
{
    int empty_reads = 0;
    while (empty_reads < empty_reads_to_stop) {
        ssize_t n = pump_chunk(&log_relay, STDIN_FILENO);
        if (n > 0)
            empty_reads = 0;
        else if (n < 0 && errno == EAGAIN)
            wait_readable(STDIN_FILENO);
        else if (n == 0 || errno == EINTR)
            empty_reads++;
        else
            return -1;
    }
    return 0;
}
// Hands the held log text to a detached saver and ends the foreground.
[[noreturn]] static void save_later(const char *log_path, int open_flags, int status)
{
    // Blocked before the fork, so that a signal meant for the saver waits
    // for it instead of meeting the foreground's handler.
    sigset_t signals;
    saver_signals(&signals);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    pid_t saver = fork();
    if (saver < 0) {
        perror("fork");
        std::exit(1);
    }
    if (saver > 0) {
        // Through the relay like the program's output: not after the
        // console's reader has gone, and a failed write is said and fails
        // the run.
        if (verbosity) {
            emit_text(&log_relay, "Backgrounding to save ", to_console);
            emit_text(&log_relay, log_path, to_console);
            emit_text(&log_relay, " later\n", to_console);
            if (log_relay.console_failed && status == 0)
                status = 1;
        }
        release_held_text(&log_relay);
        std::exit(status);
    }
    std::exit(save_held_text(&log_relay, log_path, open_flags, status));
}

// The log is opened at once or held for the saver; a path that is not safe
// to follow is refused for good.
static void open_log_or_hold(const char *log_path, int open_flags)
{
    log_refusal why = {};
    int fd = open_log(log_path, open_flags, &why);
    if (fd == log_refused) {
        report_refused_log(log_relay.tool_name, log_path, &why);
        log_relay.log_failed = true;
    } else {
        log_relay.log_fd = fd;
    }
}

int main(int argc, char **argv)
{
    fill_standard_descriptors();
    ignore_write_signals();

    int open_flags = O_WRONLY | O_CREAT | O_TRUNC;
    int header_destinations = to_log;
    int option;
    while ((option = getopt(argc, argv, "+asv")) != -1) {
        switch (option) {
        case 'a':
            open_flags = O_WRONLY | O_CREAT | O_APPEND;
            break;
        case 's':
            log_relay.strip_marked = true;
            break;
        case 'v':
            verbosity++;
            header_destinations = to_log | to_console;
            break;
        default:
            // getopt has said what was wrong; the run goes on.
            break;
        }
    }
    if (argc - optind < 2) {
        std::printf("Usage: %s [-asv] logfile program\n", argv[0]);
        std::exit(1);
    }
    const char *log_path = argv[optind];
    char **words = argv + optind + 1;
    bool copy_stdin = std::strcmp(words[0], "-") == 0;

    log_relay.tool_name = argv[0];
    log_relay.log_name = log_path;
    // A log that cannot be opened now is held in memory; no complaint.
    open_log_or_hold(log_path, open_flags);
    write_header(words, copy_stdin, header_destinations);

    int status = 0;
    if (copy_stdin) {
        if (copy_standard_input() < 0) {
            perror("read");
            std::exit(1);
        }
    } else {
        const char *failed_call = nullptr;
        status = run_program(&log_relay, words, &failed_call);
        if (status < 0) {
            perror(failed_call);
            std::exit(1);
        }
    }

    write_trailer(header_destinations);
    // Text dropped from the held log fails a run that succeeded; a failed
    // program says more.
    if (log_relay.drop_reported && status == 0)
        status = 1;
    if (log_relay.log_fd == -1 && !log_relay.log_failed)
        save_later(log_path, open_flags, status);
    if (log_relay.log_fd != -1 && close(log_relay.log_fd) < 0 && !log_relay.log_failed)
        fail_log(&log_relay, errno);
    // So does a lost log or console copy.
    if ((log_relay.log_failed || log_relay.console_failed) && status == 0)
        status = 1;
    return status;
}
