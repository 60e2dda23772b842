// SPDX-License-Identifier: ISC
// A walk on the C library's nftw64, built for the tests only: the program's
// own walk must count what this one counts wherever this one gets through.
// The program does not use it because it stops at a directory that fails
// for any reason but permission, and cannot pass the limit on descriptors
// or on the length of paths.
#include "walk.h"

#include <cerrno>
#include <cstring>

#include <ftw.h>

// Directories the walk may keep open at once.
constexpr int open_directories = 40;

// nftw64 passes no pointer of ours to its callback, so the walk in progress
// lives here.
static struct {
    weigh_counters *counters;
    u64 blocksize;
    failure_fn *report;
    int error;  // why the starting entry cannot be walked, or 0
} walk;

static int weigh_entry(const char *path, const struct stat64 *status, int flag,
                       struct FTW *where)
{
    std::size_t length = std::strlen(path);
    if (flag == FTW_NS || flag == FTW_DNR) {
        // The walk calls us straight after the failed stat or open. It
        // reports only permission and vanished-entry failures this way.
        int error = errno != 0 ? errno : EACCES;
        count_unreadable_entry(walk.counters, length);
        if (where->level == 0)
            walk.error = error;
        else
            walk.report(path, error, failure_unreadable);
        return 0;
    }
    count_entry(walk.counters, walk.blocksize, length, *status);
    if (where->level == 0 && flag != FTW_D)
        walk.error = ENOTDIR;
    return 0;
}

int weigh_tree(const char *path, u64 blocksize, weigh_counters *counters,
               failure_fn *report)
{
    *counters = weigh_counters{};
    walk.counters = counters;
    walk.blocksize = blocksize;
    walk.report = report;
    walk.error = 0;
    errno = 0;
    // The callback never stops the walk, so a nonzero result is the walk's
    // own failure: a missing start, or a directory that vanished or could
    // not be opened for a reason other than permission.
    if (nftw64(path, weigh_entry, open_directories, FTW_PHYS | FTW_MOUNT) != 0
        && walk.error == 0)
        walk.error = errno != 0 ? errno : EIO;
    return walk.error;
}
