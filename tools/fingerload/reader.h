// SPDX-License-Identifier: ISC
// Reading the fingerprints file one physical line at a time.
#ifndef FINGERLOAD_READER_H
#define FINGERLOAD_READER_H

#include <cstdio>

#include "fingerprint.h"

// What one read brought.
enum line_read {
    line_end,      // end of file or a read error: no line
    line_whole,    // the whole line is in the buffer
    line_overlong, // more than the buffer holds: its start is in the buffer,
                   // the rest up to its line feed was read and dropped
};

// Reads the next line, its line feed included, into line (NUL-terminated).
// A line of up to line_buffer_size - 1 characters before its line feed is
// whole (the line feed of one of exactly that length is read but not kept).
// A longer one is overlong: the tail of a line is never handed out as a line
// of its own, so that the end of a comment cannot pass for a fingerprint.
// Line ends are found by bytes, so a NUL inside a line does not end it.
line_read read_line(std::FILE *file, char (&line)[line_buffer_size]);

#endif
