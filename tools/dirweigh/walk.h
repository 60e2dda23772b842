// SPDX-License-Identifier: ISC
// The walk of one directory tree, adding every entry to the counters.
#ifndef DIRWEIGH_WALK_H
#define DIRWEIGH_WALK_H

#include "weigh.h"

// What went wrong inside a tree: an entry that could not be examined, or a
// directory that could not be opened (nothing below it is counted); or a
// directory whose listing broke off (the entries read before stay counted);
// or a directory listed before that could not be opened again to reach a
// directory found in it (that one counts its name and inode only; told once
// however many directories below it are lost).
enum walk_failure { failure_unreadable, failure_listing_cut, failure_reopen };

// Receives each failure inside a tree with the entry's path and the
// system's error number. Calls are never concurrent, but may come from any
// thread of the walk and in any order.
using failure_fn = void(const char *path, int error, walk_failure failure);

// Sets the counters to zero and adds every entry of the tree at path to
// them, staying on path's filesystem and following no symbolic link; every
// failure inside the tree goes to report and the walk goes on. Returns 0
// when path was walked as a directory, otherwise the error number that says
// why not (ENOTDIR for a path that is not a directory); the counters then
// hold what could be counted of path itself.
int weigh_tree(const char *path, u64 blocksize, weigh_counters *counters,
               failure_fn *report);

#endif
