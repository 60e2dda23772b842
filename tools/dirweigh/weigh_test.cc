// SPDX-License-Identifier: ISC
// Size arguments, entry costs, the estimate, and a walk deeper than the
// descriptors it may hold.
#include "scratch_test.h"
#include "walk.h"
#include "walk_size.h"
#include "weigh.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(ParseSize, NumbersAndSuffixes)
{
    EXPECT_EQ(parse_size("4096"), 4096u);
    EXPECT_EQ(parse_size("4k"), 4096u);
    EXPECT_EQ(parse_size("0x1000"), 4096u);
    EXPECT_EQ(parse_size("010"), 8u);
    EXPECT_EQ(parse_size("64k"), 65536u);
    EXPECT_EQ(parse_size("10m"), 10485760u);
    EXPECT_EQ(parse_size("1g"), 1073741824u);
    EXPECT_EQ(parse_size("0x10k"), 16384u);
    EXPECT_EQ(parse_size("1"), 1u);
    EXPECT_EQ(parse_size("0"), 0u);
}

TEST(ParseSize, AnythingElseIsZero)
{
    for (const char *text : {"4kb", "4K", "4M", "x", "", "k", "4 ", "4kk", "08", "0x", "1.5k",
                             "0b1", "0B1", " -0b1", "0b"})
        EXPECT_EQ(parse_size(text), 0u) << '"' << text << '"';
}

TEST(ParseSize, NegativeAndOutOfRangeNumbers)
{
    EXPECT_EQ(parse_size("-1"), 18446744073709551615u);
    EXPECT_EQ(parse_size("-1k"), 18446744073709550592u);
    // Out of the signed range the conversion stops at its limit.
    EXPECT_EQ(parse_size("99999999999999999999"), 9223372036854775807u);
    // The suffix shifts within 64 bits.
    EXPECT_EQ(parse_size("0x400000000g"), 0u);
}

struct stat64 entry(mode_t type, long long size, long long blocks)
{
    struct stat64 status {};
    status.st_mode = type | 0644;
    status.st_size = size;
    status.st_blocks = blocks;
    return status;
}

// dirsize, fullblocks, isize and the four counts, in the order of the debug
// lines.
std::array<u64, 7> figures(const weigh_counters &c)
{
    return {c.dirsize,       c.fullblocks,      c.isize,        c.regular_count,
            c.symlink_count, c.directory_count, c.special_count};
}

// What one entry adds to empty counters: worked out by hand from the costs
// in the manual, at their edges.
struct entry_case {
    const char *what;
    mode_t type;
    long long size, units;  // units of 512 bytes allocated
    u64 blocksize;
    std::size_t path_length;
    std::array<u64, 7> adds;
};

const entry_case entry_cases[] = {
    {"file filling its block", S_IFREG, 4096, 8, 4096, 10, {34, 1, 256, 1, 0, 0, 0}},
    {"same file, small blocks", S_IFREG, 4096, 8, 1024, 10, {34, 4, 256, 1, 0, 0, 0}},
    {"nothing allocated: holes", S_IFREG, 10000, 0, 4096, 10, {34, 1, 256, 1, 0, 0, 0}},
    {"more allocated than held", S_IFREG, 4097, 16, 4096, 10, {34, 2, 256, 1, 0, 0, 0}},
    {"rounded up, then holes", S_IFREG, 5000, 3, 1000, 10, {34, 3, 256, 1, 0, 0, 0}},
    {"75-byte target", S_IFLNK, 75, 0, 4096, 5, {29, 0, 256, 0, 1, 0, 0}},
    {"76-byte target", S_IFLNK, 76, 0, 4096, 5, {29, 1, 256, 0, 1, 0, 0}},
    {"target of one block", S_IFLNK, 76, 0, 76, 5, {29, 1, 256, 0, 1, 0, 0}},
    {"target past one block", S_IFLNK, 76, 0, 75, 5, {29, 2, 256, 0, 1, 0, 0}},
    {"directory of a block", S_IFDIR, 4096, 8, 4096, 1, {8217, 0, 256, 0, 0, 1, 0}},
    {"directory below a block", S_IFDIR, 4095, 8, 4096, 1, {4121, 0, 256, 0, 0, 1, 0}},
    {"FIFO", S_IFIFO, 123456, 800, 4096, 3, {27, 0, 256, 0, 0, 0, 1}},
    {"character device", S_IFCHR, 123456, 800, 4096, 3, {27, 0, 256, 0, 0, 0, 1}},
    {"block device", S_IFBLK, 123456, 800, 4096, 3, {27, 0, 256, 0, 0, 0, 1}},
    {"socket", S_IFSOCK, 123456, 800, 4096, 3, {27, 0, 256, 0, 0, 0, 1}},
    {"type no file has", 0, 999, 9, 4096, 3, {27, 0, 256, 0, 0, 0, 0}},
};

TEST(CountEntry, EveryTypeAtItsEdges)
{
    for (const entry_case &t : entry_cases) {
        weigh_counters c{};
        count_entry(&c, t.blocksize, t.path_length, entry(t.type, t.size, t.units));
        EXPECT_EQ(figures(c), t.adds) << t.what;
    }
    // Unreadable: the name and the inode, nothing else.
    weigh_counters c{};
    count_unreadable_entry(&c, 7);
    EXPECT_EQ(figures(c), (std::array<u64, 7>{31, 0, 256, 0, 0, 0, 0}));
}

struct estimate_case {
    const char *what;
    u64 dirsize, fullblocks, isize;
    u64 blocksize;
    bool internal_log;
    u64 logsize;
    u64 blocks;
};

const estimate_case estimate_cases[] = {
    // The manual's example: an empty "d" at the defaults.
    {"empty directory of a block", 8217, 0, 256, 4096, true, 4096000, 1139},
    {"empty directory below a block", 4121, 0, 256, 4096, true, 4096000, 1138},
    {"external log adds nothing", 4121, 0, 256, 4096, false, 4096000, 138},
    // Each term truncates on its own: 358 + 11 + 1 + 137 + 1 + 4.
    {"seven entries at block size 5", 9, 11, 7 * 256, 5, true, 23, 512},
    {"nothing lost at block size 1", 9, 11, 7 * 256, 1, true, 23, 1979},
};

TEST(Estimate, EveryTermTruncatesOnItsOwn)
{
    for (const estimate_case &t : estimate_cases) {
        weigh_counters c{};
        c.dirsize = t.dirsize;
        c.fullblocks = t.fullblocks;
        c.isize = t.isize;
        EXPECT_EQ(estimate_blocks(c, t.blocksize, t.internal_log, t.logsize), t.blocks)
            << t.what;
    }
    EXPECT_NEAR(estimate_megabytes(1139, 4096), 4.449, 0.001);
}

TEST(Estimate, Megabytes)
{
    EXPECT_EQ(estimate_megabytes(256, 4096), 1.0);
    EXPECT_EQ(estimate_megabytes(1, 1), 1.0 / 1048576);
    EXPECT_EQ(bytes_megabytes(10485760), 10.0);
    EXPECT_EQ(bytes_megabytes(0), 0.0);
    // Products beyond 2^64 stay right in floating point.
    EXPECT_EQ(estimate_megabytes(1ull << 60, 65536), 0x1p60 * 0x1p16 / 0x1p20);
}

// A tree in a fresh temporary directory, removed at the end.
using Walk = ScratchDir;

std::vector<std::string> reported;

void record(const char *path, int error, walk_failure)
{
    reported.push_back(std::string(path) + ": " + std::strerror(error));
}

TEST_F(Walk, DeepTreesNeedNoMoreDescriptors)
{
    // Deeper than the most descriptors the walk holds open, whatever the
    // limit, so that it must close and reopen on the way.
    constexpr unsigned depth = max_open + 20;
    std::string deep = root;
    for (unsigned i = 0; i < depth; i++) {
        deep += "/d";
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    weigh_counters c;
    reported.clear();
    ASSERT_EQ(weigh_tree(root.c_str(), 65536, &c, record), 0);
    EXPECT_EQ(c.directory_count, depth + 1);
    EXPECT_TRUE(reported.empty());
}

TEST(AddCounters, EveryCounterIsSummed)
{
    weigh_counters sum{1, 2, 3, 4, 5, 6, 7};
    add_counters(&sum, weigh_counters{10, 20, 30, 40, 50, 60, 70});
    EXPECT_EQ(figures(sum), (std::array<u64, 7>{11, 22, 33, 44, 55, 66, 77}));
    // The counters are all there is to a part: a new one must be summed too.
    static_assert(sizeof(weigh_counters) == 7 * sizeof(u64));
}

}  // namespace
