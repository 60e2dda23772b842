// SPDX-License-Identifier: ISC
// Free-extent scans over the kernel's free-space map and the block bitmap.
#include "scan.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/ioctl.h>

static int fsmap_ioctl(int fd, fsmap_head *head)
{
    return ioctl(fd, FS_IOC_GETFSMAP, head);
}

static fsmap_request_fn fsmap_request = fsmap_ioctl;

void set_fsmap_request(fsmap_request_fn request)
{
    fsmap_request = request != nullptr ? request : fsmap_ioctl;
}

static void *fsmap_calloc(std::size_t bytes)
{
    return std::calloc(1, bytes);
}

static fsmap_alloc_fn fsmap_alloc = fsmap_calloc;

void set_fsmap_alloc(fsmap_alloc_fn alloc)
{
    fsmap_alloc = alloc != nullptr ? alloc : fsmap_calloc;
}

static std::size_t request_bytes(std::uint32_t records)
{
    return sizeof(fsmap_head) + std::size_t{records} * sizeof(fsmap);
}

fs_geometry geometry_of(ext2_filsys fs)
{
    return fs_geometry{fs->blocksize, ext2fs_blocks_count(fs->super),
                       fs->super->s_first_data_block};
}

// Whole free blocks of a free record, counting none at or past the block
// count read at the start: only a filesystem grown while the map is read
// has them, and the report's figures must not exceed its total.
static std::uint64_t record_blocks(const fs_geometry &geometry, const fsmap &record)
{
    std::uint64_t size = geometry.block_size;
    std::uint64_t limit = geometry.total_blocks <= UINT64_MAX / size
                              ? geometry.total_blocks * size : UINT64_MAX;
    if (record.fmr_physical >= limit)
        return 0;
    std::uint64_t length = std::min<std::uint64_t>(record.fmr_length, limit - record.fmr_physical);
    return length / size;
}

// Wholly free full-size chunks under one free record. Only whole blocks
// count, and never those below the first data block, as in the bitmap scan.
static std::uint64_t record_chunks(const fs_geometry &geometry, const extent_stats &stats,
                                   const fsmap &record)
{
    std::uint64_t size = geometry.block_size;
    std::uint64_t start = record.fmr_physical / size + (record.fmr_physical % size != 0 ? 1 : 0);
    std::uint64_t end_byte = record.fmr_physical + record.fmr_length;
    if (end_byte < record.fmr_physical)
        end_byte = UINT64_MAX;
    std::uint64_t end = end_byte / size;
    start = std::max(start, geometry.first_data_block);
    if (end <= start)
        return 0;
    return chunks_inside(stats, start, end, geometry.total_blocks);
}

// Room for the next request after a full answer: what lies beyond the
// answers so far, at the density of the last answer or of all of them
// (whichever is higher), with a margin; at least twice the present room, at
// most the cap. The answers cover the device from its start to covered, the
// last one from last_start.
static std::uint32_t next_room(const fs_geometry &geometry, std::uint64_t records_seen,
                               std::uint32_t last_records, double last_start, double covered,
                               std::uint32_t room)
{
    double device_bytes = static_cast<double>(geometry.total_blocks) * geometry.block_size;
    double wanted = 2.0 * room;
    if (covered > last_start && device_bytes > covered) {
        double density = std::max(static_cast<double>(records_seen) / covered,
                                  last_records / (covered - last_start));
        wanted = std::max(wanted, density * (device_bytes - covered) * 1.25 + fsmap_batch_records);
    }
    if (wanted >= fsmap_max_records)
        return fsmap_max_records;
    return static_cast<std::uint32_t>(wanted);
}

// Moves the request into a buffer with room for wanted records, or as many
// as can be had above the present room; failing that, the request stays as
// it is and the map is read on in batches of the present size.
static fsmap_head *grow_request(fsmap_head *head, std::uint32_t *room, std::uint32_t wanted)
{
    for (std::uint32_t size = wanted; size > *room; size /= 2) {
        auto *grown = static_cast<fsmap_head *>(fsmap_alloc(request_bytes(size)));
        if (grown == nullptr)
            continue;
        std::memcpy(grown, head, sizeof *head);
        std::free(head);
        *room = size;
        return grown;
    }
    return head;
}

fsmap_result scan_fsmap(int mount_fd, const fs_geometry &geometry, extent_stats *stats)
{
    std::uint32_t room = fsmap_batch_records;
    auto *head = static_cast<fsmap_head *>(fsmap_alloc(request_bytes(room)));
    if (head == nullptr)
        return fsmap_result{fsmap_alloc_failed, errno != 0 ? errno : ENOMEM, 0};
    head->fmh_keys[1].fmr_device = UINT32_MAX;
    head->fmh_keys[1].fmr_flags = UINT32_MAX;
    head->fmh_keys[1].fmr_physical = UINT64_MAX;
    head->fmh_keys[1].fmr_owner = UINT64_MAX;
    head->fmh_keys[1].fmr_offset = UINT64_MAX;

    std::uint64_t total = 0;
    std::uint64_t chunks = 0;
    std::uint64_t records_seen = 0;
    double covered = 0; // bytes from the device's start to the end of the last answer
    fsmap_result result{fsmap_done, 0, 0};
    for (;;) {
        head->fmh_count = room;
        if (fsmap_request(mount_fd, head) < 0) {
            result = fsmap_result{fsmap_request_failed, errno, 0};
            break;
        }
        std::uint32_t entries = head->fmh_entries;
        if (entries == 0)
            break;
        // More records than there is room for cannot be read safely.
        if (entries > room) {
            result = fsmap_result{fsmap_request_failed, EPROTO, 0};
            break;
        }
        for (std::uint32_t i = 0; i < entries; i++) {
            const fsmap &record = head->fmh_recs[i];
            if ((record.fmr_flags & FMR_OF_SPECIAL_OWNER) == 0 || record.fmr_owner != FMR_OWN_FREE)
                continue;
            std::uint64_t length = record_blocks(geometry, record);
            // Less than a block of free space holds no free block.
            if (length == 0)
                continue;
            stats_add_extent(stats, length);
            total += length;
            chunks += record_chunks(geometry, *stats, record);
        }
        const fsmap &last = head->fmh_recs[entries - 1];
        if ((last.fmr_flags & FMR_OF_LAST) != 0)
            break;
        std::memcpy(&head->fmh_keys[0], &last, sizeof last);
        records_seen += entries;
        double last_start = covered;
        covered = static_cast<double>(last.fmr_physical) + static_cast<double>(last.fmr_length);
        // A partial answer is all the kernel could give; a full one may
        // have had to stop short.
        if (entries == room && room < fsmap_max_records)
            head = grow_request(head, &room, next_room(geometry, records_seen, entries,
                                                       last_start, covered, room));
    }
    std::free(head);
    if (result.status == fsmap_done) {
        stats->free_chunk_count = chunks;
        result.free_blocks = total;
    }
    return result;
}

// The first block in [from, last] whose bit is clear (want_set false) or
// set (want_set true); last + 1 when there is none.
static errcode_t find_bit(ext2fs_block_bitmap map, bool want_set, blk64_t from, blk64_t last,
                          blk64_t *found)
{
    errcode_t err = want_set ? ext2fs_find_first_set_block_bitmap2(map, from, last, found)
                             : ext2fs_find_first_zero_block_bitmap2(map, from, last, found);
    if (err == ENOENT) {
        // The red-black-tree bitmap answers ENOENT to a search for a clear
        // bit when no bit at all is set; a clear first bit exposes that.
        bool quirk = !want_set && ext2fs_test_block_bitmap2(map, from) == 0;
        *found = quirk ? from : last + 1;
        return 0;
    }
    return err;
}

errcode_t walk_block_bitmap(ext2_filsys fs, extent_stats *stats)
{
    std::uint64_t total = ext2fs_blocks_count(fs->super);
    std::uint64_t first = fs->super->s_first_data_block;
    stats->free_chunk_count = 0;
    if (total == 0 || first >= total)
        return 0;
    blk64_t last = total - 1;
    blk64_t pos = first;
    while (pos <= last) {
        blk64_t run_start;
        errcode_t err = find_bit(fs->block_map, false, pos, last, &run_start);
        if (err != 0)
            return err;
        if (run_start > last)
            break;
        blk64_t run_end;
        err = find_bit(fs->block_map, true, run_start, last, &run_end);
        if (err != 0)
            return err;
        // A cluster found in use may start before run_start on bigalloc
        // filesystems; the run always covers at least its first block.
        run_end = std::clamp<blk64_t>(run_end, run_start + 1, last + 1);
        stats_add_extent(stats, run_end - run_start);
        stats->free_chunk_count += chunks_inside(*stats, run_start, run_end, total);
        pos = run_end + 1;
    }
    return 0;
}

// The library reads a block bitmap whose recorded place lies outside the
// filesystem, or is block 0 (which never holds one), as all free: a damaged
// descriptor would pass for free space.
// (The library's full descriptor check costs more than reading the bitmaps.)
static errcode_t check_bitmap_places(ext2_filsys fs)
{
    blk64_t first = fs->super->s_first_data_block;
    blk64_t total = ext2fs_blocks_count(fs->super);
    for (dgrp_t group = 0; group < fs->group_desc_count; group++) {
        blk64_t place = ext2fs_block_bitmap_loc(fs, group);
        if (place == 0 || place < first || place >= total)
            return EXT2_ET_GDESC_BAD_BLOCK_MAP;
    }
    return 0;
}

errcode_t scan_bitmap(ext2_filsys fs, extent_stats *stats, std::uint64_t *free_blocks)
{
    errcode_t err = check_bitmap_places(fs);
    if (err != 0)
        return err;
    err = ext2fs_read_block_bitmap(fs);
    if (err != 0)
        return err;
    err = walk_block_bitmap(fs, stats);
    if (err != 0)
        return err;
    *free_blocks = stats->extent_block_sum;
    return 0;
}
