// SPDX-License-Identifier: ISC
// The statistics record that both free-space scans fill: extent counts and
// lengths, a size histogram and the count of wholly free chunks.
#ifndef GAPREPORT_EXTENT_STATS_H
#define GAPREPORT_EXTENT_STATS_H

#include <cstdint>

inline constexpr int histogram_buckets = 32;

// The chunk size used for the walk when none was asked for.
inline constexpr int default_chunk_shift = 20;

struct extent_stats {
    std::uint64_t chunk_bytes;      // from -c; 0 when none was given
    std::int32_t chunk_shift;       // log2 of the chunk size in bytes
    std::uint64_t free_chunk_count; // full-size chunks found wholly free
    std::uint64_t extent_count;
    std::int32_t block_shift;       // log2 of the block size
    // 64 bits, so that any power-of-two chunk up to the filesystem's size fits.
    std::uint64_t blocks_per_chunk;
    std::uint64_t min_extent;       // blocks; all ones until an extent is seen
    std::uint64_t max_extent;       // blocks
    std::uint64_t extent_block_sum; // blocks
    std::uint64_t bucket_extents[histogram_buckets];
    std::uint64_t bucket_blocks[histogram_buckets];
};

// log2 rounded down; 0 for 0 and 1.
int floor_log2(std::uint64_t value);

// Histogram bucket of an extent: log2 of its length rounded down plus one,
// capped at 31. Bucket 0 is for the empty extent, which is never recorded.
int extent_bucket(std::uint64_t length);

// Recomputes the geometry for the block size and clears the extent counters;
// chunk_bytes and free_chunk_count are left alone.
void stats_reset(std::uint32_t block_size, extent_stats *stats);

// Records one free extent of the given length in blocks.
void stats_add_extent(extent_stats *stats, std::uint64_t length);

// The number of chunks that cover a filesystem of total_blocks blocks, the
// last one possibly short.
std::uint64_t chunk_count(const extent_stats &stats, std::uint64_t total_blocks);

// How many full-size chunks lie wholly inside the free run of blocks
// [start, end), on a filesystem of total_blocks blocks.
std::uint64_t chunks_inside(const extent_stats &stats, std::uint64_t start, std::uint64_t end,
                            std::uint64_t total_blocks);

#endif
