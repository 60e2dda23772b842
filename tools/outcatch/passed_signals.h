// SPDX-License-Identifier: ISC
// The signals that a service manager or a user sends to end a run: the
// runner passes them on to the program, and they end the saver.
#ifndef OUTCATCH_PASSED_SIGNALS_H
#define OUTCATCH_PASSED_SIGNALS_H

#include <signal.h>

inline constexpr int passed_on_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

#endif
