// SPDX-License-Identifier: ISC
// Standard input and output that wait for a non-blocking descriptor instead
// of failing with EAGAIN.
#ifndef HEADPEEK_STANDARD_STREAMS_H
#define HEADPEEK_STANDARD_STREAMS_H

// Replaces stdin and stdout with streams over descriptors 0 and 1 that wait
// (poll) whenever the descriptor would block, so that a parent that left a
// pipe non-blocking sees the output and status of a blocking run. Buffering
// stays what the C library would have chosen. A stream that cannot be
// made is left as it was: the run then behaves as on any plain stream.
void wait_on_standard_streams();

#endif
