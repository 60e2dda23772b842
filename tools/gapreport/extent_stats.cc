// SPDX-License-Identifier: ISC
// Extent statistics: constant work per extent, no allocation.
#include "extent_stats.h"

#include <algorithm>
#include <bit>
#include <iterator>

int floor_log2(std::uint64_t value)
{
    return value == 0 ? 0 : std::bit_width(value) - 1;
}

int extent_bucket(std::uint64_t length)
{
    return std::min(static_cast<int>(std::bit_width(length)), histogram_buckets - 1);
}

void stats_reset(std::uint32_t block_size, extent_stats *stats)
{
    stats->block_shift = floor_log2(block_size);
    if (stats->chunk_bytes != 0) {
        stats->chunk_shift = floor_log2(stats->chunk_bytes);
        stats->blocks_per_chunk = stats->chunk_bytes >> stats->block_shift;
    } else {
        stats->chunk_shift = default_chunk_shift;
        stats->blocks_per_chunk = (std::uint64_t{1} << default_chunk_shift) >> stats->block_shift;
    }
    // A chunk is never smaller than a block; the command line makes sure of
    // that, and a zero here would only make every chunk count meaningless.
    if (stats->blocks_per_chunk == 0) {
        stats->blocks_per_chunk = 1;
        stats->chunk_shift = stats->block_shift;
    }
    stats->min_extent = UINT64_MAX;
    stats->max_extent = 0;
    stats->extent_block_sum = 0;
    stats->extent_count = 0;
    std::fill(std::begin(stats->bucket_extents), std::end(stats->bucket_extents), 0);
    std::fill(std::begin(stats->bucket_blocks), std::end(stats->bucket_blocks), 0);
}

void stats_add_extent(extent_stats *stats, std::uint64_t length)
{
    int bucket = extent_bucket(length);
    stats->bucket_extents[bucket] += 1;
    stats->bucket_blocks[bucket] += length;
    if (length > stats->max_extent)
        stats->max_extent = length;
    if (length < stats->min_extent)
        stats->min_extent = length;
    stats->extent_block_sum += length;
    stats->extent_count += 1;
}

std::uint64_t chunk_count(const extent_stats &stats, std::uint64_t total_blocks)
{
    // (total + per_chunk - 1) >> shift, written so that it cannot overflow.
    int shift = stats.chunk_shift - stats.block_shift;
    std::uint64_t partial = (total_blocks & (stats.blocks_per_chunk - 1)) != 0 ? 1 : 0;
    return (total_blocks >> shift) + partial;
}

std::uint64_t chunks_inside(const extent_stats &stats, std::uint64_t start, std::uint64_t end,
                            std::uint64_t total_blocks)
{
    int shift = stats.chunk_shift - stats.block_shift;
    // Only chunks of the full size count: the short last one never does.
    std::uint64_t limit = std::min(end, total_blocks);
    std::uint64_t first = (start >> shift) + ((start & (stats.blocks_per_chunk - 1)) != 0 ? 1 : 0);
    std::uint64_t past_last = limit >> shift;
    return past_last > first ? past_last - first : 0;
}
