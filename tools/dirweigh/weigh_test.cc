// SPDX-License-Identifier: ISC
// Size arguments, entry costs, the estimate, and a walk deeper than the
// descriptors it may hold.
#include "walk.h"
#include "weigh.h"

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
    for (const char *text : {"4kb", "4K", "4M", "x", "", "k", "4 ", "4kk", "08", "0x", "1.5k"})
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

TEST(CountEntry, RegularFiles)
{
    weigh_counters c{};
    count_entry(&c, 4096, 10, entry(S_IFREG, 4096, 8));
    EXPECT_EQ(c.fullblocks, 1u);
    c = {};
    count_entry(&c, 1024, 10, entry(S_IFREG, 4096, 8));
    EXPECT_EQ(c.fullblocks, 4u);
    // Nothing allocated for 10000 bytes: no whole block, one for the holes.
    c = {};
    count_entry(&c, 4096, 10, entry(S_IFREG, 10000, 0));
    EXPECT_EQ(c.fullblocks, 1u);
    // 4097 bytes in 16 units (8192 bytes) at 4096: two blocks, no holes.
    c = {};
    count_entry(&c, 4096, 10, entry(S_IFREG, 4097, 16));
    EXPECT_EQ(c.fullblocks, 2u);
    // 3 units are 1536 bytes: ceiling(1536 / 1000) = 2, plus 1 as 1536 < 5000.
    c = {};
    count_entry(&c, 1000, 10, entry(S_IFREG, 5000, 3));
    EXPECT_EQ(c.fullblocks, 3u);
    EXPECT_EQ(c.regular_count, 1u);
    EXPECT_EQ(c.isize, 256u);
    EXPECT_EQ(c.dirsize, 34u);
}

TEST(CountEntry, SymbolicLinks)
{
    weigh_counters c{};
    count_entry(&c, 4096, 5, entry(S_IFLNK, 75, 0));
    EXPECT_EQ(c.fullblocks, 0u);
    count_entry(&c, 4096, 5, entry(S_IFLNK, 76, 0));
    EXPECT_EQ(c.fullblocks, 1u);
    count_entry(&c, 76, 5, entry(S_IFLNK, 76, 0));
    EXPECT_EQ(c.fullblocks, 2u);
    count_entry(&c, 75, 5, entry(S_IFLNK, 76, 0));
    EXPECT_EQ(c.fullblocks, 4u);
    EXPECT_EQ(c.symlink_count, 4u);
    EXPECT_EQ(c.regular_count, 0u);
    EXPECT_EQ(c.isize, 4 * 256u);
    EXPECT_EQ(c.dirsize, 4 * 29u);
}

TEST(CountEntry, DirectoriesAndSpecialFiles)
{
    weigh_counters c{};
    count_entry(&c, 4096, 1, entry(S_IFDIR, 4096, 8));
    EXPECT_EQ(c.dirsize, 1 + 24 + 4096 + 4096u);
    c = {};
    count_entry(&c, 4096, 1, entry(S_IFDIR, 4095, 8));
    EXPECT_EQ(c.dirsize, 1 + 24 + 4096u);
    EXPECT_EQ(c.directory_count, 1u);

    c = {};
    for (mode_t type : {S_IFIFO, S_IFCHR, S_IFBLK, S_IFSOCK})
        count_entry(&c, 4096, 3, entry(type, 123456, 800));
    EXPECT_EQ(c.special_count, 4u);
    EXPECT_EQ(c.fullblocks, 0u);
    EXPECT_EQ(c.dirsize, 4 * 27u);
    // A type bit pattern no file has: name and inode only.
    count_entry(&c, 4096, 3, entry(0, 999, 9));
    EXPECT_EQ(c.special_count + c.regular_count + c.symlink_count + c.directory_count, 4u);
    EXPECT_EQ(c.isize, 5 * 256u);
}

TEST(Estimate, EmptyDirectoryWithDefaults)
{
    // "d", its own size 4096: 8217 directory bytes, 1139 blocks, 4.4 MiB.
    weigh_counters c{};
    count_entry(&c, 4096, 1, entry(S_IFDIR, 4096, 8));
    ASSERT_EQ(c.dirsize, 8217u);
    EXPECT_EQ(estimate_blocks(c, 4096, true, 4096000), 1139u);
    EXPECT_NEAR(estimate_megabytes(1139, 4096), 4.449, 0.001);
    c.dirsize = 4121;
    EXPECT_EQ(estimate_blocks(c, 4096, true, 4096000), 1138u);
    // An external log adds nothing.
    EXPECT_EQ(estimate_blocks(c, 4096, false, 4096000), 138u);
}

TEST(Estimate, EveryTermTruncatesOnItsOwn)
{
    weigh_counters c{};
    c.isize = 256 * 7;     // 7 entries
    c.dirsize = 2 * 5 - 1;
    c.fullblocks = 11;
    // At block size 5: 1792/5 = 358, 11, 9/5 = 1, 137, 7/5 = 1, log 23/5 = 4.
    EXPECT_EQ(estimate_blocks(c, 5, true, 23), 358 + 11 + 1 + 137 + 1 + 4u);
    // At block size 1 nothing is lost.
    EXPECT_EQ(estimate_blocks(c, 1, true, 23), 1792 + 11 + 9 + 137 + 7 + 23u);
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
class Walk : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/weigh_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + root + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string path(const char *name) { return root + "/" + name; }

    std::string root;
};

std::vector<std::string> reported;

void record(const char *path, int error, walk_failure)
{
    reported.push_back(std::string(path) + ": " + std::strerror(error));
}

TEST_F(Walk, DeepTreesNeedNoMoreDescriptors)
{
    // Deeper than the 40 directories the walk may hold open.
    std::string deep = root;
    for (int i = 0; i < 60; i++) {
        deep += "/d";
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    weigh_counters c;
    reported.clear();
    ASSERT_EQ(weigh_tree(root.c_str(), 65536, &c, record), 0);
    EXPECT_EQ(c.directory_count, 61u);
    EXPECT_TRUE(reported.empty());
}

}  // namespace
