// SPDX-License-Identifier: ISC
// The cost of each entry and the estimate made from the costs.
#include "weigh.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

// Newer C libraries also read "0b" as a binary prefix. The size syntax has
// none: there "0b..." is a 0 followed by other text, so it means 0 on every
// system.
static bool binary_prefix(const char *text)
{
    while (std::isspace(static_cast<unsigned char>(*text)))
        text++;
    if (*text == '+' || *text == '-')
        text++;
    return text[0] == '0' && (text[1] == 'b' || text[1] == 'B');
}

u64 parse_size(const char *text)
{
    if (binary_prefix(text))
        return 0;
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

void add_counters(weigh_counters *sum, const weigh_counters &part)
{
    sum->dirsize += part.dirsize;
    sum->fullblocks += part.fullblocks;
    sum->isize += part.isize;
    sum->regular_count += part.regular_count;
    sum->symlink_count += part.symlink_count;
    sum->directory_count += part.directory_count;
    sum->special_count += part.special_count;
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
