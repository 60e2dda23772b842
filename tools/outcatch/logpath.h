// SPDX-License-Identifier: ISC
// Where outcatch's descriptors may live and how it opens the log. It runs as
// root early at boot, in directories that other users may be able to write:
// the log path must not be turned into a way to make root write elsewhere,
// and no open may hang a boot script.
#ifndef OUTCATCH_LOGPATH_H
#define OUTCATCH_LOGPATH_H

#include <sys/types.h>

// open_log's result for a log path that must not be used, now or later.
inline constexpr int log_refused = -2;

// Why a log path was refused.
enum log_refusal_reason {
    REFUSED_LINK_OWNER,  // a symbolic link of another user on the way
    REFUSED_LINK_COUNT,  // a symbolic link with more than one name
    REFUSED_HARD_LINKS,  // a regular file with more than one name
    REFUSED_FIFO_OWNER,  // a FIFO of another user
    REFUSED_FILE_TYPE,   // a device, a socket or a directory
    REFUSED_ERROR,       // an error that no later attempt can clear
};

struct log_refusal {
    log_refusal_reason reason;
    uid_t owner;          // REFUSED_LINK_OWNER, REFUSED_FIFO_OWNER
    unsigned long links;  // REFUSED_LINK_COUNT, REFUSED_HARD_LINKS
    mode_t type;          // REFUSED_FILE_TYPE: the S_IFMT bits
    int error;            // REFUSED_ERROR
};

// Puts /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// nothing opened later lands there and is taken for standard input, the
// console or the error output.
void fill_standard_descriptors();

// Moves fd above 2 unless it is there already. Returns the descriptor, or
// -1 with errno set (fd is closed then).
int above_standard(int fd);

// Opens the log with flags (O_WRONLY, O_CREAT and O_TRUNC or O_APPEND) and
// mode 0644. The path is resolved one component at a time, and a symbolic
// link anywhere on the way is followed only when it belongs to root or to
// the running user and has one name. What is opened must be a regular file
// with one name (truncated only once that is known) or a FIFO of root or
// of the running user; a FIFO is opened and kept non-blocking, so that
// neither a missing reader (ENXIO) nor one that does not read can hold the
// run. Returns a descriptor above 2; -1 with errno set for a log that may
// open later (ENOENT, EACCES, EROFS, ENXIO...); log_refused with *why
// filled for a path that must not be used.
int open_log(const char *path, int flags, log_refusal *why);

// Says on standard error that the log path was refused, and why.
void report_refused_log(const char *tool_name, const char *path, const log_refusal *why);

#endif
