// SPDX-License-Identifier: ISC
// The bitmap walk against a block-by-block reference walk, and the
// free-space map scan fed canned answers.
#include "scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

// The header declares no C linkage of its own.
extern "C" {
#include <et/com_err.h>
}
#include <unistd.h>

namespace {

// ---- bitmap walk ----

// The plainest walk there is, simple enough to trust: every block tested
// once, in order, through the library, chunk by chunk. The bitmap walk,
// which jumps over runs, must agree with it exactly.
void reference_walk(ext2_filsys fs, extent_stats *stats)
{
    std::uint64_t total = ext2fs_blocks_count(fs->super);
    std::uint64_t per_chunk = stats->blocks_per_chunk;
    std::uint64_t chunks = total / per_chunk + (total % per_chunk != 0 ? 1 : 0);
    std::uint64_t blk = 0, run = 0;
    for (std::uint64_t c = 0; c < chunks; c++) {
        std::uint64_t size = per_chunk;
        if (total - blk < size)
            size = total - blk;
        std::uint64_t free_in_chunk = 0;
        std::uint64_t i = 0;
        if (c == 0)
            i = blk = fs->super->s_first_data_block;
        for (; i < size; i++, blk++) {
            if (ext2fs_test_generic_bmap(fs->block_map, blk >> fs->cluster_ratio_bits)) {
                if (run != 0)
                    stats_add_extent(stats, run);
                run = 0;
            } else {
                free_in_chunk++;
                run++;
            }
        }
        if (free_in_chunk == per_chunk)
            stats->free_chunk_count++;
    }
    if (run != 0)
        stats_add_extent(stats, run);
}

void expect_same_stats(const extent_stats &a, const extent_stats &b, const std::string &where)
{
    EXPECT_EQ(a.free_chunk_count, b.free_chunk_count) << where;
    EXPECT_EQ(a.extent_count, b.extent_count) << where;
    EXPECT_EQ(a.min_extent, b.min_extent) << where;
    EXPECT_EQ(a.max_extent, b.max_extent) << where;
    EXPECT_EQ(a.extent_block_sum, b.extent_block_sum) << where;
    EXPECT_EQ(a.blocks_per_chunk, b.blocks_per_chunk) << where;
    for (int i = 0; i < histogram_buckets; i++) {
        EXPECT_EQ(a.bucket_extents[i], b.bucket_extents[i]) << where << " bucket " << i;
        EXPECT_EQ(a.bucket_blocks[i], b.bucket_blocks[i]) << where << " bucket " << i;
    }
}

// A filesystem handle made in memory over a scratch file; nothing is ever
// written to it. Its block bitmap is replaced by one that starts at the
// requested first data block.
struct scratch_fs {
    ext2_filsys fs = nullptr;
};

scratch_fs make_fs(std::uint64_t blocks, std::uint32_t log_block_size, std::uint32_t first_data,
                   int bitmap_type)
{
    scratch_fs scratch;
    char path[] = "/tmp/gapreport-scan-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return scratch;
    close(fd);
    ext2_super_block param{};
    ext2fs_blocks_count_set(&param, blocks);
    param.s_log_block_size = log_block_size;
    errcode_t err = ext2fs_initialize(path, EXT2_FLAG_64BITS, &param, unix_io_manager, &scratch.fs);
    // The handle keeps the file open; nothing is left behind if a check fails.
    unlink(path);
    if (err != 0) {
        ADD_FAILURE() << "ext2fs_initialize: " << error_message(err);
        scratch.fs = nullptr;
        return scratch;
    }
    ext2_filsys fs = scratch.fs;
    fs->super->s_first_data_block = first_data;
    ext2fs_free_block_bitmap(fs->block_map);
    fs->block_map = nullptr;
    fs->default_bitmap_type = bitmap_type;
    err = ext2fs_allocate_block_bitmap(fs, "scratch", &fs->block_map);
    if (err != 0)
        ADD_FAILURE() << "ext2fs_allocate_block_bitmap: " << error_message(err);
    return scratch;
}

void drop_fs(scratch_fs *scratch)
{
    if (scratch->fs != nullptr)
        ext2fs_free(scratch->fs);
}

// Marks blocks in use by a pattern: alternating runs whose lengths are
// drawn around the chunk size, so that runs start, end and cross at chunk
// boundaries; shape picks the ends (free or in use at the last block).
void fill_bitmap(ext2_filsys fs, std::uint64_t per_chunk, std::mt19937_64 &random, int shape)
{
    std::uint64_t total = ext2fs_blocks_count(fs->super);
    std::uint64_t first = fs->super->s_first_data_block;
    ext2fs_block_bitmap map = fs->block_map;
    switch (shape) {
    case 0: // all free
        return;
    case 1: // all in use
        ext2fs_mark_block_bitmap_range2(map, first, total - first);
        return;
    case 2: // only the last block free
        ext2fs_mark_block_bitmap_range2(map, first, total - first - 1);
        return;
    case 3: // only the first data block free
        ext2fs_mark_block_bitmap_range2(map, first + 1, total - first - 1);
        return;
    default:
        break;
    }
    bool in_use = random() % 2 == 0;
    for (std::uint64_t blk = first; blk < total;) {
        std::uint64_t length;
        switch (random() % 6) {
        case 0: length = 1; break;
        case 1: length = 1 + random() % 4; break;
        case 2: length = per_chunk; break;
        case 3: length = per_chunk + (random() % 3) - 1; break;
        case 4: length = 1 + random() % (3 * per_chunk); break;
        default: length = 1 + random() % 64; break;
        }
        if (length == 0)
            length = 1;
        length = std::min(length, total - blk);
        if (in_use)
            ext2fs_mark_block_bitmap_range2(map, blk, length);
        in_use = !in_use;
        blk += length;
    }
    // Shape 5 and up: the last block's state as the runs left it; shape 4
    // forces a free run up to the last block.
    if (shape == 4)
        ext2fs_unmark_block_bitmap_range2(map, total - 5, 5);
}

struct geometry_case {
    std::uint32_t log_block_size; // 0: 1 KiB, 2: 4 KiB, 6: 64 KiB
    std::uint32_t first_data;
    std::uint64_t blocks;
};

TEST(BitmapWalk, MatchesTheBlockByBlockWalk)
{
    const geometry_case geometries[] = {
        {0, 1, 20011}, {0, 0, 16384}, {0, 1, 8192 * 3 + 1000},
        {2, 0, 9000}, {2, 1, 8447}, {2, 0, 32768 + 777},
        {6, 0, 3001}, {6, 1, 4096}, {6, 0, 1537},
    };
    std::mt19937_64 random(2024);
    int compared = 0;
    for (const geometry_case &geometry : geometries) {
        for (int bitmap_type : {EXT2FS_BMAP64_RBTREE, EXT2FS_BMAP64_BITARRAY}) {
            scratch_fs scratch = make_fs(geometry.blocks, geometry.log_block_size,
                                         geometry.first_data, bitmap_type);
            ASSERT_NE(scratch.fs, nullptr);
            ext2_filsys fs = scratch.fs;
            std::uint32_t block_size = fs->blocksize;
            std::uint64_t total = ext2fs_blocks_count(fs->super);
            const std::uint64_t chunk_sizes[] = {
                0, block_size, 2ULL * block_size, 8ULL * block_size, 64ULL * block_size,
                1ULL << 20, 1ULL << 24, std::bit_ceil(total) * block_size * 2};
            for (std::uint64_t chunk_bytes : chunk_sizes) {
                for (int shape = 0; shape < 9; shape++) {
                    ext2fs_clear_block_bitmap(fs->block_map);
                    extent_stats fast{}, slow{};
                    fast.chunk_bytes = slow.chunk_bytes = chunk_bytes;
                    stats_reset(block_size, &fast);
                    stats_reset(block_size, &slow);
                    fill_bitmap(fs, fast.blocks_per_chunk, random, shape);
                    ASSERT_EQ(walk_block_bitmap(fs, &fast), 0);
                    reference_walk(fs, &slow);
                    std::string where = "block size " + std::to_string(block_size) +
                                        " first " + std::to_string(geometry.first_data) +
                                        " blocks " + std::to_string(total) + " chunk " +
                                        std::to_string(chunk_bytes) + " shape " +
                                        std::to_string(shape);
                    expect_same_stats(fast, slow, where);
                    compared++;
                }
            }
            drop_fs(&scratch);
        }
    }
    EXPECT_EQ(compared, 9 * 2 * 8 * 9);
}

TEST(BitmapWalk, KnownLayout)
{
    // 1 KiB blocks, first data block 1, 4-block chunks: block 0 is never
    // free, so chunk 0 never counts; a run over a chunk boundary is one
    // extent; the short last chunk never counts.
    scratch_fs scratch = make_fs(8192 + 1022, 0, 1, EXT2FS_BMAP64_RBTREE);
    ASSERT_NE(scratch.fs, nullptr);
    ext2_filsys fs = scratch.fs;
    std::uint64_t total = ext2fs_blocks_count(fs->super);
    ASSERT_EQ(total % 4, 2u);
    ext2fs_mark_block_bitmap_range2(fs->block_map, 4, 2);          // free 1-3
    ext2fs_mark_block_bitmap_range2(fs->block_map, 14, total - 16); // free 6-13, last 2
    extent_stats stats{};
    stats.chunk_bytes = 4096;
    stats_reset(1024, &stats);
    ASSERT_EQ(walk_block_bitmap(fs, &stats), 0);
    EXPECT_EQ(stats.extent_count, 3u);
    EXPECT_EQ(stats.extent_block_sum, 3u + 8u + 2u);
    EXPECT_EQ(stats.min_extent, 2u);
    EXPECT_EQ(stats.max_extent, 8u);
    EXPECT_EQ(stats.free_chunk_count, 1u); // blocks 8-11 only
    drop_fs(&scratch);
}

// ---- free-space map scan ----

struct canned_batch {
    std::vector<fsmap> records;
    int error; // non-zero: the request fails with this errno
};

std::vector<canned_batch> canned;
std::size_t requests_made;
std::vector<fsmap_head> heads_seen;

int canned_request(int, fsmap_head *head)
{
    heads_seen.push_back(*head);
    if (requests_made >= canned.size()) {
        errno = ENOTTY;
        return -1;
    }
    const canned_batch &batch = canned[requests_made++];
    if (batch.error != 0) {
        errno = batch.error;
        return -1;
    }
    head->fmh_entries = static_cast<std::uint32_t>(batch.records.size());
    std::copy(batch.records.begin(), batch.records.end(), head->fmh_recs);
    return 0;
}

fsmap free_record(std::uint64_t physical, std::uint64_t length, std::uint32_t extra_flags = 0)
{
    fsmap record{};
    record.fmr_flags = FMR_OF_SPECIAL_OWNER | extra_flags;
    record.fmr_owner = FMR_OWN_FREE;
    record.fmr_physical = physical;
    record.fmr_length = length;
    return record;
}

fsmap owned_record(std::uint64_t physical, std::uint64_t length, std::uint64_t owner,
                   std::uint32_t flags)
{
    fsmap record{};
    record.fmr_flags = flags;
    record.fmr_owner = owner;
    record.fmr_physical = physical;
    record.fmr_length = length;
    return record;
}

class FsmapScan : public ::testing::Test {
protected:
    void SetUp() override
    {
        canned.clear();
        heads_seen.clear();
        requests_made = 0;
        set_fsmap_request(canned_request);
        stats = extent_stats{};
        stats.chunk_bytes = 64 << 10; // 16 blocks of 4 KiB
        stats_reset(4096, &stats);
    }
    void TearDown() override
    {
        set_fsmap_request(nullptr);
    }
    fs_geometry geometry{4096, 100000, 0};
    fsmap_result result{};

    // Runs the scan; true when it read the whole map, whose free block
    // count then goes to *free_blocks.
    bool scan_map(extent_stats *into, std::uint64_t *free_blocks)
    {
        result = scan_fsmap(3, geometry, into);
        if (result.status == fsmap_done)
            *free_blocks = result.free_blocks;
        return result.status == fsmap_done;
    }
    extent_stats stats{};
};

TEST_F(FsmapScan, FullBatchEndingWithLastFlagEndsTheScan)
{
    canned_batch batch{{}, 0};
    for (std::uint32_t i = 0; i < fsmap_batch_records; i++) {
        std::uint64_t at = (i / 2) * 40ULL * 4096;
        // Alternately 3 blocks of metadata and 37 free ones.
        batch.records.push_back(owned_record(at, 3 * 4096, FMR_OWN_METADATA, FMR_OF_SPECIAL_OWNER));
        if (++i == fsmap_batch_records)
            break;
        batch.records.push_back(free_record(at + 3 * 4096, 37 * 4096));
    }
    batch.records.back().fmr_flags |= FMR_OF_LAST;
    canned.push_back(batch);
    std::uint64_t free_blocks = 0;
    ASSERT_TRUE(scan_map(&stats, &free_blocks));
    EXPECT_EQ(requests_made, 1u);
    EXPECT_EQ(stats.extent_count, 512u);
    EXPECT_EQ(free_blocks, 512u * 37);
    EXPECT_EQ(stats.extent_block_sum, 512u * 37);
    // Each free run [40k+3, 40k+40) holds chunks wholly only where aligned:
    // checked against a block-by-block count.
    std::uint64_t expected_chunks = 0;
    for (std::uint64_t c = 0; c < 512 * 40 / 16; c++) {
        bool all_free = true;
        for (std::uint64_t b = c * 16; b < c * 16 + 16; b++)
            if (b % 40 < 3)
                all_free = false;
        expected_chunks += all_free ? 1 : 0;
    }
    EXPECT_EQ(stats.free_chunk_count, expected_chunks);

    // The request as sent: 1024 records asked for, the whole device.
    const fsmap_head &head = heads_seen.at(0);
    EXPECT_EQ(head.fmh_count, fsmap_batch_records);
    EXPECT_EQ(head.fmh_keys[0].fmr_physical, 0u);
    EXPECT_EQ(head.fmh_keys[1].fmr_device, UINT32_MAX);
    EXPECT_EQ(head.fmh_keys[1].fmr_flags, UINT32_MAX);
    EXPECT_EQ(head.fmh_keys[1].fmr_physical, UINT64_MAX);
    EXPECT_EQ(head.fmh_keys[1].fmr_owner, UINT64_MAX);
    EXPECT_EQ(head.fmh_keys[1].fmr_offset, UINT64_MAX);
    EXPECT_EQ(head.fmh_keys[1].fmr_length, 0u);
}

TEST_F(FsmapScan, BatchesResumeAfterTheLastRecord)
{
    canned.push_back({{free_record(0, 4096 * 16), owned_record(4096 * 16, 4096, 12, 0)}, 0});
    canned.push_back({{free_record(4096 * 17, 4096 * 40)}, 0});
    canned.push_back({{}, 0});
    std::uint64_t free_blocks = 0;
    ASSERT_TRUE(scan_map(&stats, &free_blocks));
    ASSERT_EQ(requests_made, 3u);
    EXPECT_EQ(free_blocks, 56u);
    EXPECT_EQ(stats.extent_count, 2u);
    // Chunk 0 (blocks 0-15), and chunk 2 (32-47) inside blocks 17-56.
    EXPECT_EQ(stats.free_chunk_count, 2u);
    EXPECT_EQ(heads_seen[1].fmh_keys[0].fmr_physical, 4096u * 16);
    EXPECT_EQ(heads_seen[1].fmh_keys[0].fmr_owner, 12u);
    EXPECT_EQ(heads_seen[2].fmh_keys[0].fmr_physical, 4096u * 17);
    EXPECT_EQ(heads_seen[2].fmh_keys[1].fmr_physical, UINT64_MAX);
    EXPECT_EQ(heads_seen[2].fmh_count, fsmap_batch_records);
}

TEST_F(FsmapScan, EmptyAnswerIsAnEmptyMap)
{
    canned.push_back({{}, 0});
    std::uint64_t free_blocks = 99;
    ASSERT_TRUE(scan_map(&stats, &free_blocks));
    EXPECT_EQ(free_blocks, 0u);
    EXPECT_EQ(stats.extent_count, 0u);
    EXPECT_EQ(stats.min_extent, UINT64_MAX);
    EXPECT_EQ(stats.free_chunk_count, 0u);
}

TEST_F(FsmapScan, FailureAfterGoodBatchesFailsTheScan)
{
    canned.push_back({{free_record(0, 4096 * 32)}, 0});
    canned.push_back({{free_record(4096 * 40, 4096 * 32)}, 0});
    canned.push_back({{}, EOPNOTSUPP});
    stats.free_chunk_count = 0;
    std::uint64_t free_blocks = 99;
    EXPECT_FALSE(scan_map(&stats, &free_blocks));
    EXPECT_EQ(requests_made, 3u);
    EXPECT_EQ(result.free_blocks, 0u);
    EXPECT_EQ(stats.free_chunk_count, 0u);
    EXPECT_EQ(result.status, fsmap_request_failed);
    EXPECT_EQ(result.error, EOPNOTSUPP);
}

TEST_F(FsmapScan, FirstRequestRefused)
{
    canned.push_back({{}, ENOTTY});
    std::uint64_t free_blocks = 0;
    EXPECT_FALSE(scan_map(&stats, &free_blocks));
    EXPECT_EQ(result.status, fsmap_request_failed);
    EXPECT_EQ(result.error, ENOTTY);
}

TEST_F(FsmapScan, OnlyFreeSpaceCountsInWholeBlocks)
{
    canned.push_back({{
        owned_record(0, 4096 * 10, FMR_OWN_UNKNOWN, FMR_OF_SPECIAL_OWNER),
        owned_record(4096 * 10, 4096 * 10, FMR_OWNER('f', 2), FMR_OF_SPECIAL_OWNER),
        owned_record(4096 * 20, 4096 * 10, FMR_OWNER('f', 5), FMR_OF_SPECIAL_OWNER),
        owned_record(4096 * 30, 4096 * 10, FMR_OWN_FREE, 0), // inode 1, not free space
        free_record(4096 * 40, 4096 * 3 + 4095),
        free_record(4096 * 50, 100),
        free_record(4096 * 64, 4096 * 16 + 1, FMR_OF_LAST),
    }, 0});
    std::uint64_t free_blocks = 0;
    ASSERT_TRUE(scan_map(&stats, &free_blocks));
    EXPECT_EQ(free_blocks, 3u + 0u + 16u);
    // A free record shorter than a block holds no free block: no extent.
    EXPECT_EQ(stats.extent_count, 2u);
    EXPECT_EQ(stats.bucket_extents[0], 0u);
    EXPECT_EQ(stats.min_extent, 3u);
    EXPECT_EQ(stats.free_chunk_count, 1u);
}

TEST_F(FsmapScan, NothingCountsPastTheBlockCount)
{
    // Free space the kernel maps beyond the block count read at the start
    // (a filesystem grown meanwhile) would make more free blocks than blocks.
    geometry.total_blocks = 1000;
    canned.push_back({{free_record(4096 * 900, 4096 * 200), free_record(4096 * 1000, 4096 * 50),
                       free_record(4096 * 2000, 4096, FMR_OF_LAST)}, 0});
    std::uint64_t free_blocks = 0;
    ASSERT_TRUE(scan_map(&stats, &free_blocks));
    EXPECT_EQ(free_blocks, 100u);
    EXPECT_EQ(stats.extent_count, 1u);
    EXPECT_EQ(stats.max_extent, 100u);
}

TEST_F(FsmapScan, ChunksFollowTheBitmapRule)
{
    // 1000 blocks, chunks of 256: the short last chunk and, with the first
    // data block at 1, chunk 0 never count.
    stats.chunk_bytes = 1 << 20;
    stats_reset(4096, &stats);
    geometry.total_blocks = 1000;
    canned.push_back({{free_record(0, 4096 * 1000, FMR_OF_LAST)}, 0});
    std::uint64_t free_blocks = 0;
    ASSERT_TRUE(scan_map(&stats, &free_blocks));
    EXPECT_EQ(stats.free_chunk_count, 3u);
    requests_made = 0;
    geometry.first_data_block = 1;
    ASSERT_TRUE(scan_map(&stats, &free_blocks));
    EXPECT_EQ(stats.free_chunk_count, 2u);
}

int com_err_calls;

void count_com_err(const char *, errcode_t, const char *, va_list)
{
    com_err_calls++;
}

TEST_F(FsmapScan, FailuresAreReturnedNotPrinted)
{
    // The caller prints, in its own order: the scan says nothing.
    com_err_calls = 0;
    set_com_err_hook(count_com_err);
    canned.push_back({{free_record(0, 4096 * 32)}, 0});
    canned.push_back({{}, EIO});
    std::uint64_t free_blocks = 0;
    EXPECT_FALSE(scan_map(&stats, &free_blocks));
    EXPECT_EQ(result.status, fsmap_request_failed);
    EXPECT_EQ(result.error, EIO);
    set_fsmap_alloc([](std::size_t) -> void * {
        errno = 0;
        return nullptr;
    });
    EXPECT_FALSE(scan_map(&stats, &free_blocks));
    set_fsmap_alloc(nullptr);
    // An allocator that fails without saying why still fails for memory.
    EXPECT_EQ(result.status, fsmap_alloc_failed);
    EXPECT_EQ(result.error, ENOMEM);
    reset_com_err_hook();
    EXPECT_EQ(com_err_calls, 0);
}

TEST_F(FsmapScan, TooManyEntriesIsAFailure)
{
    // A count larger than the buffer's room must not be believed.
    set_fsmap_request([](int, fsmap_head *head) {
        head->fmh_entries = fsmap_batch_records + 1;
        return 0;
    });
    std::uint64_t free_blocks = 0;
    EXPECT_FALSE(scan_map(&stats, &free_blocks));
    EXPECT_EQ(result.status, fsmap_request_failed);
    EXPECT_EQ(result.error, EPROTO);
}


// ---- free-space map scan with growing requests ----

// A kernel in miniature: answers requests from one map, resuming after the
// low key's record, never with more records than the request has room for
// nor than the buffer holding it can take, and at most answer_cap at once.
std::vector<fsmap> fake_map;
std::uint32_t answer_cap;
std::size_t alloc_limit;                     // larger allocations fail
std::vector<std::pair<void *, std::size_t>> blocks_given;
std::vector<std::uint32_t> rooms_asked;

std::size_t bytes_for(std::uint32_t records)
{
    return sizeof(fsmap_head) + std::size_t{records} * sizeof(fsmap);
}

void *limited_alloc(std::size_t bytes)
{
    if (bytes > alloc_limit) {
        errno = ENOMEM;
        return nullptr;
    }
    void *block = std::calloc(1, bytes);
    if (block != nullptr)
        blocks_given.emplace_back(block, bytes);
    return block;
}

int fake_kernel(int, fsmap_head *head)
{
    rooms_asked.push_back(head->fmh_count);
    // The newest block at this address is the one in use.
    std::size_t held = 0;
    for (const auto &[block, bytes] : blocks_given)
        if (block == head)
            held = bytes;
    if (held < bytes_for(head->fmh_count)) {
        ADD_FAILURE() << "room for " << head->fmh_count << " records in " << held << " bytes";
        errno = EFAULT;
        return -1;
    }
    const fsmap &low = head->fmh_keys[0];
    std::uint64_t from = low.fmr_physical + low.fmr_length;
    auto next = std::lower_bound(fake_map.begin(), fake_map.end(), from,
                                 [](const fsmap &r, std::uint64_t at) { return r.fmr_physical < at; });
    std::size_t left = static_cast<std::size_t>(fake_map.end() - next);
    std::size_t count = std::min<std::size_t>({left, head->fmh_count, answer_cap});
    std::copy(next, next + static_cast<std::ptrdiff_t>(count), head->fmh_recs);
    head->fmh_entries = static_cast<std::uint32_t>(count);
    return 0;
}

enum class layout { even, front, back };

// Alternating free and used records from block 0 on; `layout` puts the
// fragmented part over the whole device, at its start or at its end, the
// rest being one free extent. Returns the device's size in blocks.
std::uint64_t make_map(std::size_t records, layout where, std::mt19937_64 &random)
{
    fake_map.clear();
    std::uint64_t at = 0;
    auto add = [&](bool is_free, std::uint64_t blocks) {
        fsmap record = is_free ? free_record(at * 4096, blocks * 4096)
                               : owned_record(at * 4096, blocks * 4096, FMR_OWN_UNKNOWN,
                                              FMR_OF_SPECIAL_OWNER);
        fake_map.push_back(record);
        at += blocks;
    };
    std::uint64_t spread = where == layout::even ? 4096 : 24;
    if (where == layout::back)
        add(true, std::uint64_t{records} * spread * 40);
    bool is_free = random() % 2 == 0;
    while (fake_map.size() < records) {
        add(is_free, 1 + random() % (random() % 8 == 0 ? spread : 3));
        is_free = !is_free;
    }
    if (where == layout::front)
        add(true, std::uint64_t{records} * spread * 40);
    if (!fake_map.empty())
        fake_map.back().fmr_flags |= FMR_OF_LAST;
    return at;
}

// Free extents and free blocks in the fake map.
std::pair<std::uint64_t, std::uint64_t> free_in_map()
{
    std::uint64_t extents = 0, blocks = 0;
    for (const fsmap &record : fake_map)
        if (record.fmr_owner == FMR_OWN_FREE) {
            extents++;
            blocks += record.fmr_length / 4096;
        }
    return {extents, blocks};
}

class FsmapGrowth : public FsmapScan {
protected:
    void SetUp() override
    {
        FsmapScan::SetUp();
        blocks_given.clear();
        rooms_asked.clear();
        answer_cap = UINT32_MAX;
        alloc_limit = SIZE_MAX;
        set_fsmap_request(fake_kernel);
        set_fsmap_alloc(limited_alloc);
    }
    void TearDown() override
    {
        set_fsmap_alloc(nullptr);
        FsmapScan::TearDown();
    }
    // One scan of the fake map; the statistics and the free count go to
    // the arguments, the requests' rooms to rooms_asked.
    void scan(extent_stats *out, std::uint64_t *free_blocks)
    {
        rooms_asked.clear();
        *out = stats;
        ASSERT_TRUE(scan_map(out, free_blocks));
    }
};

TEST_F(FsmapGrowth, GrowingRequestsGiveTheFixedBatchStatistics)
{
    std::mt19937_64 random(11);
    int compared = 0;
    for (layout where : {layout::even, layout::front, layout::back}) {
        for (std::size_t records : {1u, 1023u, 1024u, 1025u, 5000u, 70000u}) {
            for (std::uint32_t cap : {UINT32_MAX, 1000u, 3333u}) {
                geometry.total_blocks = make_map(records, where, random);
                answer_cap = cap;
                std::string where_text = "layout " + std::to_string(static_cast<int>(where)) +
                                         " records " + std::to_string(records) + " answers " +
                                         std::to_string(cap);
                // The reference: no buffer beyond the first can be had.
                alloc_limit = bytes_for(fsmap_batch_records);
                extent_stats fixed{};
                std::uint64_t fixed_free = 0;
                scan(&fixed, &fixed_free);
                for (std::uint32_t room : rooms_asked)
                    ASSERT_EQ(room, fsmap_batch_records) << where_text;
                std::size_t fixed_requests = rooms_asked.size();

                alloc_limit = SIZE_MAX;
                extent_stats grown{};
                std::uint64_t grown_free = 0;
                scan(&grown, &grown_free);
                expect_same_stats(grown, fixed, where_text);
                EXPECT_EQ(grown_free, fixed_free) << where_text;
                EXPECT_LE(rooms_asked.size(), fixed_requests) << where_text;

                // Both against the map itself.
                EXPECT_EQ(grown.extent_count, free_in_map().first) << where_text;
                EXPECT_EQ(grown_free, free_in_map().second) << where_text;
                compared++;
            }
        }
    }
    EXPECT_EQ(compared, 3 * 6 * 3);
}

TEST_F(FsmapGrowth, LargeMapsTakeFewRequests)
{
    // About the map of a fragmented terabyte: with 1024-record batches it
    // took 440 requests.
    std::mt19937_64 random(12);
    for (layout where : {layout::even, layout::front, layout::back}) {
        geometry.total_blocks = make_map(450000, where, random);
        extent_stats out{};
        std::uint64_t free_blocks = 0;
        scan(&out, &free_blocks);
        EXPECT_LE(rooms_asked.size(), 3u) << "layout " << static_cast<int>(where);
        EXPECT_EQ(rooms_asked.front(), fsmap_batch_records);
        for (std::uint32_t room : rooms_asked)
            EXPECT_LE(room, fsmap_max_records);
    }
    // Beyond the cap the map is read in batches of the cap.
    geometry.total_blocks = make_map(2 * fsmap_max_records + 5, layout::even, random);
    extent_stats out{};
    std::uint64_t free_blocks = 0;
    scan(&out, &free_blocks);
    EXPECT_LE(rooms_asked.size(), 5u);
    EXPECT_EQ(*std::max_element(rooms_asked.begin(), rooms_asked.end()), fsmap_max_records);
    EXPECT_EQ(out.extent_count, free_in_map().first);
    EXPECT_EQ(free_blocks, free_in_map().second);
}

TEST_F(FsmapGrowth, RefusedMemoryMeansSmallerBatchesNotAnotherReport)
{
    std::mt19937_64 random(13);
    geometry.total_blocks = make_map(200000, layout::even, random);
    extent_stats full{};
    std::uint64_t full_free = 0;
    scan(&full, &full_free);

    // Nothing above 5000 records: the growth settles below that, by halving.
    alloc_limit = bytes_for(5000);
    extent_stats limited{};
    std::uint64_t limited_free = 0;
    scan(&limited, &limited_free);
    expect_same_stats(limited, full, "limited");
    EXPECT_EQ(limited_free, full_free);
    std::uint32_t largest = *std::max_element(rooms_asked.begin(), rooms_asked.end());
    EXPECT_GT(largest, fsmap_batch_records);
    EXPECT_LE(largest, 5000u);

    // Not even the first buffer: the scan fails and says why.
    alloc_limit = 0;
    errno = ENOMEM;
    extent_stats none = stats;
    std::uint64_t none_free = 0;
    EXPECT_FALSE(scan_map(&none, &none_free));
    EXPECT_EQ(result.status, fsmap_alloc_failed);
    EXPECT_EQ(result.error, ENOMEM);
}

} // namespace
