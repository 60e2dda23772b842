// SPDX-License-Identifier: ISC
// Running the program whose output outcatch copies.
//
// The signal contract: ignore_write_signals(), at the start, saves the
// dispositions of SIGPIPE and SIGXFSZ before ignoring them, and
// run_program() saves the signal mask and the dispositions of SIGCHLD and
// of the passed-on signals before it changes them. The child restores all
// of them before its exec, so that the program starts with the signal
// state outcatch was started with (ignored signals stay ignored). When
// run_program() returns, the mask and SIGCHLD are restored too; the
// passed-on signals keep a handler that absorbs them, so that a late one
// does not end outcatch before the trailer is written.
#ifndef OUTCATCH_RUNNER_H
#define OUTCATCH_RUNNER_H

#include "relay.h"

// Ignores SIGPIPE and SIGXFSZ: failed writes are answered by their errors,
// which say what happened.
void ignore_write_signals();

// Runs words[0] with its arguments on a new pipe, copies its output
// through r until it ends and then what is left in the pipe, and writes
// the end line. A copy that fails is said on standard error and fails a
// run that succeeded. Returns the exit status of the run (the program's
// code, 1 for a death by signal or a failed wait), or -1 with errno set
// and *failed_call naming the call when the program could not start.
int run_program(relay *r, char **words, const char **failed_call);

// The child's side before its exec: restores the signal state saved by
// ignore_write_signals() and run_program(), puts the pipe's write end
// fds[1] on descriptors 1 and 2 and closes both pipe descriptors. Returns
// 0, or -1 with errno set when dup2 failed; the program must not run then.
int set_up_child(const int fds[2]);

#endif
