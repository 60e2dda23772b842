// SPDX-License-Identifier: ISC
// The copying core of outcatch: where each piece of text goes (the console,
// the log, or memory while the log cannot be opened yet), what a failed
// write means for each, and the skip-mode filter that keeps marked stretches
// of the program's output out of the log.
#ifndef OUTCATCH_RELAY_H
#define OUTCATCH_RELAY_H

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

// Destination bits.
inline constexpr int to_log = 1;
inline constexpr int to_console = 2;

// In skip mode a stretch from mark_start to the next mark_end is kept out
// of the log, the two marker bytes included.
inline constexpr char mark_start = '\x01';
inline constexpr char mark_end = '\x02';

// Largest read from the program or from standard input. The size shows in
// no output: the skip-mode state carries from one chunk to the next.
inline constexpr std::size_t chunk_size = 65536;

struct relay {
    int console_fd = 1;                 // descriptor 1 in the program
    int log_fd = -1;                    // -1 while the log is not open
    bool strip_marked = false;          // skip mode
    bool inside_marked = false;         // after a mark_start, before the next mark_end
    bool console_gone = false;          // the console's reader has gone: nothing more is shown
    bool console_failed = false;        // another console write failure: said once, fails
    bool log_failed = false;            // log refused or a write failed: no more log text
    char *held_text = nullptr;          // log text held while the log is not open
    std::size_t held_len = 0;           // bytes in held_text
    std::size_t held_room = 0;          // bytes allocated for held_text
    std::size_t held_limit = SIZE_MAX;  // most bytes held_text may grow to
    char *tail = nullptr;               // once held_text cannot grow: the latest log text, a ring
    std::size_t tail_start = 0;         // where the ring's oldest byte is
    std::size_t tail_len = 0;           // bytes in the ring
    std::size_t dropped = 0;            // log text lost between held_text and the ring
    bool drop_reported = false;         // text was lost: said once, and the run fails
    const char *tool_name = "outcatch"; // for the message about a failed log write
    const char *log_name = "log";
};

inline constexpr relay relay_init = {};

// How long a log that cannot take more (a FIFO whose reader does not read)
// is waited for before it counts as failed.
inline constexpr int full_log_wait_ms = 5000;

// Writes all count bytes, retrying after EINTR and, once the descriptor is
// writable again, after EAGAIN; with wait_ms not negative, a descriptor
// that stays full that long fails with EAGAIN. Returns 0, or the errno of
// the failure that left the rest unwritten.
int write_fully(int fd, const char *data, std::size_t count, int wait_ms = -1);

// Writes text to the open log. The first failure is reported on standard
// error and ends the log: a log with a gap would pass for a complete one.
void write_log(relay *r, const char *text, std::size_t length);

// Gives up the log after a write failed with error, saying so on standard
// error.
void fail_log(relay *r, int error);

// Sends length bytes to the destinations. Log text goes to the held text
// while the log is not open (see held.h). After EPIPE the console is given
// up, the log goes on; another failed console write drops that text and is
// said once on standard error.
void emit(relay *r, const char *text, std::size_t length, int destinations);
void emit_text(relay *r, const char *text, int destinations);

// Distributes n bytes of the program's output. Without skip mode both
// destinations get them unchanged. In skip mode the console gets every byte
// but mark_start and mark_end, and the log every byte outside marked
// stretches (NUL bytes included); a mark_end outside a stretch is an
// ordinary byte for the log, and marks do not nest.
void relay_chunk(relay *r, const char *chunk, std::size_t n);

// Reads up to chunk_size bytes (and no more than limit) from fd and
// distributes them. Returns the read result: bytes read (a chunk that ends
// inside a marked stretch counts as data too), 0 at end of input, -1 with
// errno set.
ssize_t pump_chunk(relay *r, int fd, std::size_t limit = chunk_size);

#endif
