// SPDX-License-Identifier: ISC
// The deferred save: a background process that holds the log text of a run
// whose log could not be opened, and writes it once the log can be opened.
#ifndef OUTCATCH_SAVER_H
#define OUTCATCH_SAVER_H

#include <signal.h>

#include "relay.h"

// The signals that end the saver after one last attempt. They must be
// blocked from before the saver is forked, so that none is lost on the way.
void saver_signals(sigset_t *set);

// Nothing that reads the run's output may wait for the saver: standard
// input and output go to /dev/null, and standard error too when it is a
// pipe or a socket (a terminal or a file stays, for the saver's messages).
void detach_standard_descriptors();

// The saver's work, in the forked process: makes a relative log path
// absolute, moves to "/", closes every descriptor above 2 and detaches
// from the standard descriptors and the session, so that it holds nothing
// of its caller's; then tries to open the log once a second, pausing one
// more second after the attempt that succeeds, and writes the held text.
// A refused path, a failed write or one of the saver signals while the log
// still cannot be opened ends it without the log; a saver signal during
// the write ends it at once. Returns status, or 1 for a lost log when
// status is 0.
int save_held_text(relay *r, const char *log_path, int open_flags, int status);

#endif
