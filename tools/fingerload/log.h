// SPDX-License-Identifier: ISC
// The run's log: every line goes to standard output and is flushed at once,
// so that a log read while the run goes on is complete up to its last line.
#ifndef FINGERLOAD_LOG_H
#define FINGERLOAD_LOG_H

#include <cstddef>

#include <sys/time.h>

inline constexpr std::size_t log_time_size = 64;

// Writes the prefix of a stamped line into prefix: local date and time, the
// microseconds unpadded, the thread id, and a space. Returns what snprintf
// returns.
int format_log_prefix(char *prefix, std::size_t size, const timeval &when, long thread_id);

// The message with the time-stamp prefix.
void log_stamped(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The message alone.
void log_plain(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Closes the log at the end of the run. Returns 0 when every line was
// written, otherwise the error of the first write (or of the close) that
// failed.
int log_finish();

#endif
