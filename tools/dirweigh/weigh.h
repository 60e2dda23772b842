// SPDX-License-Identifier: ISC
// What the entries of a directory tree would cost on the target filesystem,
// and the estimate made from those costs.
#ifndef DIRWEIGH_WEIGH_H
#define DIRWEIGH_WEIGH_H

#include <cstddef>

#include <sys/stat.h>

// The type behind the %llu of the output formats; 64 bits on x86-64.
using u64 = unsigned long long;
static_assert(sizeof(u64) == 8);

inline constexpr u64 inode_size = 256;
inline constexpr u64 dirent_overhead = 24;
// Targets up to this length fit in the inode and cost no block.
inline constexpr u64 inline_symlink_max = 75;
inline constexpr u64 fixed_overhead_blocks = 137;
inline constexpr u64 default_log_blocks = 1000;
inline constexpr u64 default_blocksize = 4096;
inline constexpr u64 max_blocksize = 65536;

// Sums for one tree; all zero before its walk.
struct weigh_counters {
    u64 dirsize;          // bytes of directory contents
    u64 fullblocks;       // data blocks of files and long symbolic links
    u64 isize;            // bytes of inodes
    u64 regular_count;
    u64 symlink_count;
    u64 directory_count;  // the starting directory included
    u64 special_count;    // FIFOs, devices, sockets
};

// Adds the counters of a part of a tree to those of the whole.
void add_counters(weigh_counters *sum, const weigh_counters &part);

// Reads a size argument: a number in C notation (decimal, 0x hexadecimal,
// 0 octal, optionally signed, kept as its 64-bit two's complement),
// optionally followed by one of k, m or g (times 2^10, 2^20, 2^30). Any other
// text after the number, or after the suffix, gives 0; so does no number.
u64 parse_size(const char *text);

// Adds one entry with a readable status: its inode, its name's directory
// space (the full path as the walk built it) and what its type costs.
void count_entry(weigh_counters *counters, u64 blocksize, std::size_t path_length,
                 const struct stat64 &status);

// Adds an entry whose status or contents could not be read: only its inode
// and its name's directory space are known.
void count_unreadable_entry(weigh_counters *counters, std::size_t path_length);

// Blocks the target filesystem needs for the counted tree, the fixed
// overhead, and the log when it lives inside the filesystem. blocksize > 0.
u64 estimate_blocks(const weigh_counters &counters, u64 blocksize, bool internal_log,
                    u64 logsize);

// blocks * blocksize in MiB, as a double.
double estimate_megabytes(u64 blocks, u64 blocksize);

// A byte count in MiB, as a double.
double bytes_megabytes(u64 bytes);

#endif
