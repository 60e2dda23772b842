// SPDX-License-Identifier: ISC
// Opening the fingerprints file as root beside other users: no wait on a
// FIFO, nothing but a regular file, and no symbolic link of another user
// followed anywhere on the way.
#ifndef FINGERLOAD_OPENFILE_H
#define FINGERLOAD_OPENFILE_H

#include <sys/types.h>

enum open_status {
    open_done,        // fd is the file, open for reading
    open_failed,      // error holds the system error
    open_not_regular, // the path names a directory, FIFO, device or socket
    open_link_refused // a link on the way belongs to link_owner
};

struct open_result {
    open_status status;
    int fd;
    int error;
    uid_t link_owner;
};

// Opens path for reading, resolving it one component at a time. A symbolic
// link is followed only when it belongs to root or to the effective user
// and has a single name (a hard link to root's link is someone else's).
open_result open_fingerprints(const char *path);

#endif
