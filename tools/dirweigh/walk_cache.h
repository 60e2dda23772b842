// SPDX-License-Identifier: ISC
// The walk's directories and the cache of their descriptors: a directory
// is opened relative to its parent, its descriptor stays open while it is
// in use and after, until the bound on open descriptors needs its slot;
// a closed directory is reopened from its nearest open ancestor down.
//
// Lock rule: every function declared here but new_dir and cache_start is
// called with walk_lock held, and returns with it held. borrow_fd alone
// drops it inside, around the system calls that open a directory; the
// directories the caller keeps stay allocated meanwhile, but any other
// state may change. new_dir makes a directory that is its caller's alone
// until it is queued; cache_start runs before the walk's threads do.
#ifndef DIRWEIGH_WALK_CACHE_H
#define DIRWEIGH_WALK_CACHE_H

#include <cstddef>

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

// A directory met by the walk. It stays allocated while it waits to be
// listed, while it is listed and while any directory below it does, since
// those are reopened through it and named after it.
struct walk_dir {
    walk_dir *parent;
    walk_dir *unused_prev, *unused_next;  // in the list of unused descriptors
    char *name;                           // below the parent; the start's path at the top
    std::size_t path_length;              // of the path the counting step sees
    dev_t dev;                            // what the entry was when examined,
    ino64_t ino;                          // so that a reopen finds the same one
    off64_t size;
    int fd;                               // -1 while closed
    unsigned fd_users;                    // borrowers of fd; unused at 0
    unsigned keep_count;                  // its own listing to come, and directories below
    bool told;                            // that it could not be reopened
};

extern pthread_mutex_t walk_lock;

// Starts an empty cache for a walk of the directory at root (a path kept
// by the caller) holding at most open_limit descriptors (2 or more).
void cache_start(const char *root, unsigned open_limit);

// A directory examined with status, named name inside parent (nullptr for
// the start), closed, kept once (for its own listing); nullptr when there
// is no memory for it.
walk_dir *new_dir(walk_dir *parent, const char *name, std::size_t path_length,
                  const struct stat64 &status);

// Keeps dir allocated once more, for a directory found below it.
void keep_dir(walk_dir *dir);

// Drops one keep of dir; a directory nobody keeps any more is closed and
// freed, and with it its keep on its parent.
void release_dir(walk_dir *dir);

// Returns an open descriptor of dir for the caller's use until put_fd, or
// -1 with the error and the directory that failed: dir itself, or the
// ancestor it is reopened through. Each directory below an ancestor that
// cannot be reopened tries again (the failure may pass), but the
// ancestor's failure is to be told only once: *fresh says whether this is
// the first time. Drops walk_lock inside.
int borrow_fd(walk_dir *dir, int *error, walk_dir **failed, bool *fresh);

// Ends one use of dir's descriptor.
void put_fd(walk_dir *dir);

#endif
