// SPDX-License-Identifier: ISC
// Copying text to the console and the log, and the skip-mode filter.
#include "relay.h"

#include "held.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <unistd.h>

static char chunk_buffer[chunk_size];

// A descriptor in non-blocking mode reports EAGAIN when full; retrying at
// once would spin, so wait until it can take more. Returns false when it
// is still full after wait_ms.
static bool wait_writable(int fd, int wait_ms)
{
    pollfd p = {fd, POLLOUT, 0};
    int ready;
    while ((ready = poll(&p, 1, wait_ms)) < 0 && errno == EINTR) {
    }
    return ready != 0;
}

int write_fully(int fd, const char *data, std::size_t count, int wait_ms)
{
    while (count > 0) {
        ssize_t n = write(fd, data, count);
        if (n > 0) {
            data += n;
            count -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (!wait_writable(fd, wait_ms))
                return EAGAIN;
        } else {
            // A write of 0 bytes for a non-zero count makes no progress.
            return n < 0 ? errno : EIO;
        }
    }
    return 0;
}

void fail_log(relay *r, int error)
{
    r->log_failed = true;
    std::fprintf(stderr, "%s: cannot write the log %s: %s\n", r->tool_name, r->log_name,
                 std::strerror(error));
}

void write_log(relay *r, const char *text, std::size_t length)
{
    if (r->log_failed)
        return;
    int error = write_fully(r->log_fd, text, length, full_log_wait_ms);
    if (error != 0)
        fail_log(r, error);
}

// A reader that has gone (a pager that quit) does not come back; the log
// still gets the rest. Any other failure may pass (a terminal that was
// busy), so it drops just this text; it is said once, as the console copy
// is not whole.
static void show(relay *r, const char *text, std::size_t length)
{
    if (r->console_gone)
        return;
    int error = write_fully(r->console_fd, text, length);
    if (error == EPIPE) {
        r->console_gone = true;
    } else if (error != 0 && !r->console_failed) {
        r->console_failed = true;
        std::fprintf(stderr, "%s: cannot write to standard output: %s\n", r->tool_name,
                     std::strerror(error));
    }
}

void emit(relay *r, const char *text, std::size_t length, int destinations)
{
    if (destinations & to_console)
        show(r, text, length);
    if ((destinations & to_log) && !r->log_failed) {
        if (r->log_fd != -1)
            write_log(r, text, length);
        else
            hold(r, text, length);
    }
}

void emit_text(relay *r, const char *text, int destinations)
{
    emit(r, text, std::strlen(text), destinations);
}

static bool is_mark(char c)
{
    return c == mark_start || c == mark_end;
}

// The console copy drops every marker byte whatever the state, so that what
// the console shows never depends on where a chunk happened to end.
static void show_without_marks(relay *r, const char *chunk, std::size_t n)
{
    std::size_t run = 0;
    for (std::size_t i = 0; i < n; i++) {
        if (!is_mark(chunk[i]))
            continue;
        if (i > run)
            show(r, chunk + run, i - run);
        run = i + 1;
    }
    if (n > run)
        show(r, chunk + run, n - run);
}

static void log_unmarked(relay *r, const char *chunk, std::size_t n)
{
    std::size_t pos = 0;
    while (pos < n) {
        if (r->inside_marked) {
            const void *end = std::memchr(chunk + pos, mark_end, n - pos);
            if (end == nullptr)
                return;
            r->inside_marked = false;
            pos = static_cast<std::size_t>(static_cast<const char *>(end) - chunk) + 1;
        } else {
            const void *start = std::memchr(chunk + pos, mark_start, n - pos);
            std::size_t stop =
                start ? static_cast<std::size_t>(static_cast<const char *>(start) - chunk) : n;
            if (stop > pos)
                emit(r, chunk + pos, stop - pos, to_log);
            if (start == nullptr)
                return;
            r->inside_marked = true;
            pos = stop + 1;
        }
    }
}

void relay_chunk(relay *r, const char *chunk, std::size_t n)
{
    if (!r->strip_marked) {
        emit(r, chunk, n, to_log | to_console);
        return;
    }
    show_without_marks(r, chunk, n);
    log_unmarked(r, chunk, n);
}

ssize_t pump_chunk(relay *r, int fd, std::size_t limit)
{
    ssize_t n = read(fd, chunk_buffer, std::min(limit, sizeof chunk_buffer));
    if (n > 0)
        relay_chunk(r, chunk_buffer, static_cast<std::size_t>(n));
    return n;
}
