// SPDX-License-Identifier: ISC
// The cost of each entry, the walk that adds them up, and the estimate.
#include "weigh.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <ftw.h>

u64 parse_size(const char *text)
{
    char *end;
    // A negative number keeps its two's complement: "-1" is 2^64 - 1.
    u64 value = static_cast<u64>(std::strtoll(text, &end, 0));
    if (end == text)
        return 0;
    if (*end == '\0')
        return value;
    if (end[1] != '\0')
        return 0;
    switch (*end) {
    case 'k':
        return value << 10;
    case 'm':
        return value << 20;
    case 'g':
        return value << 30;
    default:
        return 0;
    }
}

void count_entry(weigh_counters *counters, u64 blocksize, std::size_t path_length,
                 const struct stat64 &status)
{
    counters->isize += inode_size;
    counters->dirsize += path_length + dirent_overhead;
    switch (status.st_mode & S_IFMT) {
    case S_IFREG: {
        u64 bytes = static_cast<u64>(status.st_blocks) * 512;
        counters->fullblocks += (bytes + blocksize - 1) / blocksize;
        // A file with holes: the copy may need them filled, so one more.
        if (bytes < static_cast<u64>(status.st_size))
            counters->fullblocks += 1;
        counters->regular_count++;
        break;
    }
    case S_IFLNK: {
        u64 size = static_cast<u64>(status.st_size);
        if (size > inline_symlink_max)
            counters->fullblocks += (size + blocksize - 1) / blocksize;
        counters->symlink_count++;
        break;
    }
    case S_IFDIR:
        counters->dirsize += blocksize;
        if (static_cast<u64>(status.st_size) >= blocksize)
            counters->dirsize += blocksize;
        counters->directory_count++;
        break;
    case S_IFIFO:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFSOCK:
        counters->special_count++;
        break;
    default:
        break;
    }
}

void count_unreadable_entry(weigh_counters *counters, std::size_t path_length)
{
    counters->isize += inode_size;
    counters->dirsize += path_length + dirent_overhead;
}

u64 estimate_blocks(const weigh_counters &counters, u64 blocksize, bool internal_log,
                    u64 logsize)
{
    u64 entries = counters.isize / inode_size;
    u64 blocks = counters.isize / blocksize + counters.fullblocks
                 + counters.dirsize / blocksize + fixed_overhead_blocks + entries / blocksize;
    if (internal_log)
        blocks += logsize / blocksize;
    return blocks;
}

double estimate_megabytes(u64 blocks, u64 blocksize)
{
    return static_cast<double>(blocks) * static_cast<double>(blocksize) * 9.5367431640625e-07;
}

double bytes_megabytes(u64 bytes)
{
    return static_cast<double>(bytes) * 9.5367431640625e-07;
}

// nftw64 passes no pointer of ours to its callback, so the walk in progress
// lives here.
static struct {
    weigh_counters *counters;
    u64 blocksize;
    unreadable_fn *report;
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
            walk.report(path, error);
        return 0;
    }
    count_entry(walk.counters, walk.blocksize, length, *status);
    if (where->level == 0 && flag != FTW_D)
        walk.error = ENOTDIR;
    return 0;
}

int weigh_tree(const char *path, u64 blocksize, weigh_counters *counters,
               unreadable_fn *report)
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
