// SPDX-License-Identifier: ISC
// The C library's own streams give up on EAGAIN, and a failed write drops
// whatever was still in the buffer, so the wait has to happen below stdio:
// in the read and write functions of a stream of our own.
#include "standard_streams.h"

#include <cerrno>
#include <cstdio>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

// Sleeps until the descriptor is ready for events; false, with errno set,
// if that cannot be waited for.
static bool wait_until_ready(int fd, short events)
{
    pollfd ready = {fd, events, 0};
    for (;;) {
        if (poll(&ready, 1, -1) >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

static bool would_block(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

static ssize_t read_waiting(void *, char *buffer, std::size_t size)
{
    for (;;) {
        ssize_t got = read(STDIN_FILENO, buffer, size);
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        if (!would_block(errno) || !wait_until_ready(STDIN_FILENO, POLLIN))
            return -1;
    }
}

// Writes everything or says how much went out before the error, never -1:
// the C library takes a short count as the error (errno is kept) but would
// take -1 as a count and run past the caller's buffer.
static ssize_t write_waiting(void *, const char *buffer, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t put = write(STDOUT_FILENO, buffer + done, size - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && would_block(errno) && wait_until_ready(STDOUT_FILENO, POLLOUT))
            continue;
        break;
    }
    return static_cast<ssize_t>(done);
}

static int close_output(void *)
{
    return close(STDOUT_FILENO);
}

// The buffer size and mode the C library gives a stream on fd: the
// descriptor's block size up to BUFSIZ, lines on a terminal.
static void buffer_like_stdio(std::FILE *stream, int fd, char (&buffer)[BUFSIZ])
{
    struct stat st;
    std::size_t size = BUFSIZ;
    if (fstat(fd, &st) == 0 && st.st_blksize > 0 && st.st_blksize < BUFSIZ)
        size = static_cast<std::size_t>(st.st_blksize);
    int mode = isatty(fd) ? _IOLBF : _IOFBF;
    setvbuf(stream, buffer, mode, size);
}

static char input_buffer[BUFSIZ];
static char output_buffer[BUFSIZ];

void wait_on_standard_streams()
{
    cookie_io_functions_t input_io{};
    input_io.read = read_waiting;
    if (std::FILE *input = fopencookie(nullptr, "rb", input_io)) {
        buffer_like_stdio(input, STDIN_FILENO, input_buffer);
        stdin = input;
    }
    cookie_io_functions_t output_io{};
    output_io.write = write_waiting;
    output_io.close = close_output;
    if (std::FILE *output = fopencookie(nullptr, "wb", output_io)) {
        buffer_like_stdio(output, STDOUT_FILENO, output_buffer);
        stdout = output;
    }
}
