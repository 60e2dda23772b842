// SPDX-License-Identifier: ISC
// Buckets, geometry and chunk arithmetic of the statistics record.
#include "extent_stats.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(ExtentStats, BucketEdges)
{
    // The bucket is the bit width of the length: 4 to 7 share bucket 3, 8 starts bucket 4, and
    // from 2^30 on everything lands in 31.
    const std::pair<std::uint64_t, int> cases[] = {
        {1, 1}, {2, 2}, {3, 2}, {4, 3}, {7, 3}, {8, 4}, {255, 8}, {256, 9},
        {(1ULL << 30) - 1, 30}, {1ULL << 30, 31}, {(1ULL << 31) + 5, 31}, {UINT64_MAX, 31}};
    // Zeroed, so chunk_bytes is 0 and the default chunk size applies.
    extent_stats stats{};
    stats_reset(4096, &stats);
    // Adding UINT64_MAX wraps the sum modulo 2^64, as it wraps extent_block_sum, so the two still
    // agree.
    std::uint64_t sum = 0;
    for (auto [length, bucket] : cases) {
        EXPECT_EQ(extent_bucket(length), bucket) << length;
        stats_add_extent(&stats, length);
        sum += length;
    }
    EXPECT_EQ(stats.bucket_extents[0], 0u);
    // Bucket 2 holds the extents 2 and 3: two of them, five blocks.
    EXPECT_EQ(stats.bucket_extents[2], 2u);
    EXPECT_EQ(stats.bucket_blocks[2], 5u);
    EXPECT_EQ(stats.bucket_extents[31], 3u);
    std::uint64_t extents = 0, blocks = 0;
    for (int i = 0; i < histogram_buckets; i++) {
        extents += stats.bucket_extents[i];
        blocks += stats.bucket_blocks[i];
    }
    EXPECT_EQ(extents, stats.extent_count);
    EXPECT_EQ(blocks, stats.extent_block_sum);
    EXPECT_EQ(stats.extent_block_sum, sum);
    EXPECT_EQ(stats.min_extent, 1u);
    EXPECT_EQ(stats.max_extent, UINT64_MAX);
}

TEST(ExtentStats, ResetGeometryAndCounters)
{
    extent_stats stats{};
    stats.free_chunk_count = 7;
    // Added before the reset, to show that the reset clears it while free_chunk_count keeps its 7.
    stats_add_extent(&stats, 5);
    stats_reset(4096, &stats);
    EXPECT_EQ(stats.block_shift, 12);
    EXPECT_EQ(stats.chunk_shift, 20);
    // A 2^20-byte default chunk over 2^12-byte blocks is 2^8 = 256 blocks.
    EXPECT_EQ(stats.blocks_per_chunk, 256u);
    EXPECT_EQ(stats.min_extent, UINT64_MAX);
    EXPECT_EQ(stats.max_extent, 0u);
    EXPECT_EQ(stats.extent_count, 0u);
    EXPECT_EQ(stats.extent_block_sum, 0u);
    EXPECT_EQ(stats.bucket_extents[3], 0u);
    EXPECT_EQ(stats.free_chunk_count, 7u);
    EXPECT_EQ(stats.chunk_bytes, 0u);

    stats_reset(1024, &stats);
    EXPECT_EQ(stats.block_shift, 10);
    EXPECT_EQ(stats.blocks_per_chunk, 1024u);
    stats_reset(65536, &stats);
    EXPECT_EQ(stats.block_shift, 16);
    EXPECT_EQ(stats.blocks_per_chunk, 16u);

    stats.chunk_bytes = 64 << 10;
    stats_reset(4096, &stats);
    EXPECT_EQ(stats.chunk_shift, 16);
    EXPECT_EQ(stats.blocks_per_chunk, 16u);
    EXPECT_EQ(stats.chunk_bytes, 64u << 10);

    // Chunks of 2^31 blocks and more need the 64-bit field.
    stats.chunk_bytes = 1ULL << 45;
    stats_reset(4096, &stats);
    EXPECT_EQ(stats.blocks_per_chunk, 1ULL << 33);
}

TEST(ExtentStats, ChunkCount)
{
    extent_stats stats{};
    stats.chunk_bytes = 1 << 20;
    stats_reset(4096, &stats);
    // 256 blocks per chunk: 1024 blocks are 4 chunks, 1000 still need 4 with a short last one, and
    // 1025 need a fifth.
    EXPECT_EQ(chunk_count(stats, 1024), 4u);
    EXPECT_EQ(chunk_count(stats, 1000), 4u);
    EXPECT_EQ(chunk_count(stats, 1025), 5u);
    EXPECT_EQ(chunk_count(stats, 0), 0u);
    // Adding 255 to UINT64_MAX first would overflow; its low bits are not all zero, so the result
    // is the shifted value plus one.
    EXPECT_EQ(chunk_count(stats, UINT64_MAX), (UINT64_MAX >> 8) + 1);

    // Against the plain ceiling division, for many sizes and geometries.
    std::mt19937_64 random(4);
    for (int round = 0; round < 2000; round++) {
        // Blocks of 1 KiB to 64 KiB and chunks of 2^0 to 2^39 blocks; the shifted total spreads
        // sizes over all magnitudes, and the 128-bit reference cannot overflow.
        std::uint32_t block_size = 1024u << (random() % 7);
        stats.chunk_bytes = std::uint64_t{block_size} << (random() % 40);
        stats_reset(block_size, &stats);
        std::uint64_t total = random() >> (random() % 64);
        unsigned __int128 expected =
            (static_cast<unsigned __int128>(total) + stats.blocks_per_chunk - 1) /
            stats.blocks_per_chunk;
        ASSERT_EQ(chunk_count(stats, total), static_cast<std::uint64_t>(expected))
            << total << " " << stats.blocks_per_chunk;
    }
}

TEST(ExtentStats, ChunksInsideAFreeRun)
{
    extent_stats stats{};
    stats.chunk_bytes = 4 * 4096;
    stats_reset(4096, &stats);
    ASSERT_EQ(stats.blocks_per_chunk, 4u);
    EXPECT_EQ(chunks_inside(stats, 0, 4, 1000), 1u);
    // With 4 blocks per chunk, [1, 8) holds only [4, 8), [1, 7) no whole chunk, and [3, 13) both
    // [4, 8) and [8, 12).
    EXPECT_EQ(chunks_inside(stats, 1, 8, 1000), 1u);
    EXPECT_EQ(chunks_inside(stats, 1, 7, 1000), 0u);
    EXPECT_EQ(chunks_inside(stats, 3, 13, 1000), 2u);
    // The short last chunk of a 1002-block filesystem never counts.
    EXPECT_EQ(chunks_inside(stats, 992, 1002, 1002), 2u);
    // Against a block-by-block count of small cases.
    for (std::uint64_t total = 1; total < 40; total++)
        for (std::uint64_t start = 0; start < total; start++)
            for (std::uint64_t end = start + 1; end <= total; end++) {
                std::uint64_t expected = 0;
                // Chunk c covers blocks [4c, 4c + 4); it counts only when it fits in the
                // filesystem and in the run.
                for (std::uint64_t c = 0; (c + 1) * 4 <= total; c++)
                    if (c * 4 >= start && (c + 1) * 4 <= end)
                        expected++;
                ASSERT_EQ(chunks_inside(stats, start, end, total), expected)
                    << start << " " << end << " " << total;
            }
}

} // namespace
