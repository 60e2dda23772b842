// SPDX-License-Identifier: ISC
// The log text held in memory while the log cannot be opened. When memory
// runs short, the text that follows is not given up: the latest of it is
// kept in a ring of tail_size bytes, and what falls out of the ring is
// counted, so that the saved log shows the start, a line that says how
// many bytes are missing at that place, and the end of the run.
#ifndef OUTCATCH_HELD_H
#define OUTCATCH_HELD_H

#include <cstddef>

#include "relay.h"

inline constexpr std::size_t tail_size = 65536;

// Holds length bytes of log text. The first time text is lost that is said
// on standard error, and drop_reported is set.
void hold(relay *r, const char *text, std::size_t length);

// Writes all held text to the open log: held_text, the line about the
// hole if text was lost, and the ring.
void write_held_text(relay *r);

// Frees the held text.
void release_held_text(relay *r);

#endif
