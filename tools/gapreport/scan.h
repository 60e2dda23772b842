// SPDX-License-Identifier: ISC
// The two free-space scans: the kernel's free-space map of a mounted
// filesystem, and the block bitmap read through libext2fs.
#ifndef GAPREPORT_SCAN_H
#define GAPREPORT_SCAN_H

#include <cstddef>
#include <cstdint>

#include <ext2fs/ext2fs.h>
// Newer versions of the header define a clamp macro, which would break any
// standard header (<algorithm>'s std::clamp) included after it.
#undef clamp
#include <linux/fsmap.h>
#include <sys/ioctl.h>

#include "extent_stats.h"

// The map is read in batches, each resuming after the last record of the
// one before. The first request has room for this many records; every
// request costs the kernel time in proportion to the filesystem's size, so
// a full answer makes the next one room for about all that the first
// answers suggest remains, up to the cap (64 MiB of records).
inline constexpr std::uint32_t fsmap_batch_records = 1024;
inline constexpr std::uint32_t fsmap_max_records = 1U << 20;
inline constexpr std::size_t fsmap_buffer_size =
    sizeof(fsmap_head) + fsmap_batch_records * sizeof(fsmap);

static_assert(sizeof(fsmap) == 64);
static_assert(sizeof(fsmap_head) == 192);
static_assert(offsetof(fsmap_head, fmh_keys) == 64);
static_assert(offsetof(fsmap, fmr_physical) == 8);
static_assert(offsetof(fsmap, fmr_length) == 32);
static_assert(fsmap_buffer_size == 65728);
static_assert(FS_IOC_GETFSMAP == 0xc0c0583b);

// What the free-space map scan needs to know of the filesystem.
struct fs_geometry {
    std::uint32_t block_size;
    std::uint64_t total_blocks;
    std::uint64_t first_data_block;
};

// Issues one free-space map request; returns a negative value with errno
// set on failure, as ioctl does. Replaceable so that tests can answer.
using fsmap_request_fn = int (*)(int fd, fsmap_head *head);

// Installs the function that answers free-space map requests; nullptr puts
// the real FS_IOC_GETFSMAP request back.
void set_fsmap_request(fsmap_request_fn request);

// Allocates a zeroed request buffer of the given size that free releases,
// or returns nullptr.
// Replaceable so that tests can refuse; nullptr puts calloc back.
using fsmap_alloc_fn = void *(*)(std::size_t bytes);
void set_fsmap_alloc(fsmap_alloc_fn alloc);

fs_geometry geometry_of(ext2_filsys fs);

// How a free-space map scan ended.
enum fsmap_status {
    fsmap_done,           // the whole map was read
    fsmap_alloc_failed,   // no request buffer
    fsmap_request_failed, // a request failed, or was answered with more
                          // records than it had room for (EPROTO)
};

struct fsmap_result {
    fsmap_status status;
    int error;                 // the system error, unless done
    std::uint64_t free_blocks; // the sum of the free extents, when done
};

// Reads the free-space map of the filesystem mounted where mount_fd was
// opened, recording every free extent and, by the bitmap scan's rule, the
// full-size chunks lying wholly in free space. Prints nothing. On failure
// free_chunk_count is left alone, and the extents recorded so far are for
// the caller to discard.
fsmap_result scan_fsmap(int mount_fd, const fs_geometry &geometry, extent_stats *stats);

// Records the free extents and wholly free chunks of the block bitmap
// already loaded on the handle. The cost grows with the number of free
// extents, not of blocks: the library's bitmap searches jump over runs.
// Blocks below the first data block are never free, and a run that crosses
// a chunk boundary is one extent. Returns 0 or a library error code.
errcode_t walk_block_bitmap(ext2_filsys fs, extent_stats *stats);

// Checks the group descriptors, reads the block bitmap and walks it, and
// stores the number of free blocks found in free_blocks (the superblock's
// own count is not consulted). Expects stats freshly reset for the
// filesystem's block size. Returns 0 or the library's error code.
errcode_t scan_bitmap(ext2_filsys fs, extent_stats *stats, std::uint64_t *free_blocks);

#endif
