// SPDX-License-Identifier: ISC
// Where outcatch's descriptors may live and how it opens the log. It runs as
// root early at boot, in directories that other users may be able to write:
// the log path must not be turned into a way to make root write elsewhere,
// and no open may hang a boot script.
#ifndef OUTCATCH_LOGPATH_H
#define OUTCATCH_LOGPATH_H

#include <sys/types.h>

// open_log's result for a log path that must not be used, now or later.
inline constexpr int LOG_REFUSED = -2;

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// nothing opened later lands there and is taken for standard input, the
// console or the error output.
void fill_standard_descriptors();

// Moves fd above 2 unless it is there already. Returns the descriptor, or
// -1 with errno set (fd is closed then).
int above_standard(int fd);

// Opens the log with flags (O_WRONLY, O_CREAT and O_TRUNC or O_APPEND) and
// mode 0644. A symbolic link in the last component is followed only when it
// belongs to root or to the running user; a link of anyone else refuses the
// path (LOG_REFUSED, the link's owner in *link_owner). A FIFO is opened
// without waiting for a reader: one without a reader fails with ENXIO, like
// any log that cannot be opened yet. Returns a blocking descriptor above 2,
// or -1 with errno set.
int open_log(const char *path, int flags, uid_t *link_owner);

// Says on standard error that the log path was refused, and why.
void report_refused_log(const char *tool_name, const char *path, uid_t link_owner);

#endif
