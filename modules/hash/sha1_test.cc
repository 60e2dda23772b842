// SPDX-License-Identifier: ISC
// The SHA-1 engine against FIPS 180-1's examples and OpenSSL's digests, and
// its two compressions against each other.
#include "sha1.h"

#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "engine_test_util.h"

namespace {

// Runs the message through init, feed and finish with whichever compression is selected at the
// time.
std::vector<std::uint8_t> sha1_digest(const std::vector<std::uint8_t> &message,
                                      const std::vector<std::size_t> &runs = {})
{
    return engine_digest<sha1::DigestState, sha1::digest_size>(
        sha1::state_init, sha1::state_feed, sha1::state_finish, message, runs);
}

std::string sha1_hex(const std::vector<std::uint8_t> &message,
                    const std::vector<std::size_t> &runs = {})
{
    return to_hex(sha1_digest(message, runs));
}

// Runs every test of the engine once per compression this CPU offers.
class Sha1 : public testing::TestWithParam<sha1::compression> {
protected:
    // When select_compression refuses the SHA extensions, the test is skipped rather than run on
    // the portable path.
    void SetUp() override
    {
        if (!sha1::select_compression(GetParam()))
            GTEST_SKIP() << "this CPU has no SHA extensions";
    }
    // Restores the CPUID-based choice, so tests that follow are not left on a forced path.
    void TearDown() override
    {
        sha1::select_compression(sha1::cpu_has_sha_extensions()
                                     ? sha1::compression::sha_extensions
                                     : sha1::compression::portable);
    }
};

TEST_P(Sha1, FipsExamples)
{
    EXPECT_EQ(sha1_hex(bytes_of("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // This message is 56 bytes, one past the 55 that fit with padding, so finish compresses two
    // blocks.
    EXPECT_EQ(sha1_hex(bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(sha1_hex(std::vector<std::uint8_t>(1000000, 'a')),
              "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(sha1_hex(bytes_of("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST_P(Sha1, LengthsAroundThePadding)
{
    for (const length_vector &v : boundary_vectors)
        EXPECT_EQ(sha1_hex(pattern(v.length)), v.sha1) << "length " << v.length;

    std::vector<std::uint8_t> digests;
    // 55 to 128 crosses the one-block padding limit and two full blocks; the 74 digests of 20
    // bytes are hashed once against one expected value.
    for (std::size_t n = 55; n <= 128; n++) {
        std::vector<std::uint8_t> digest = sha1_digest(pattern(n));
        digests.insert(digests.end(), digest.begin(), digest.end());
    }
    EXPECT_EQ(sha1_hex(digests), sha1_of_sha1s_55_to_128);
}

TEST_P(Sha1, SplitsGiveTheWholeMessageDigest)
{
    for (const length_vector &v : boundary_vectors) {
        std::vector<std::uint8_t> message = pattern(v.length);
        for (const std::vector<std::size_t> &runs : splits)
            EXPECT_EQ(sha1_hex(message, runs), v.sha1) << "length " << v.length;
        std::vector<std::size_t> bytewise(v.length, 1);
        // Byte-by-byte feeding sends every byte through the pending block.
        EXPECT_EQ(sha1_hex(message, bytewise), v.sha1) << "length " << v.length;
    }
}

TEST_P(Sha1, EmptyAndNegativeFeedsChangeNothing)
{
    sha1::DigestState s;
    sha1::state_init(&s);
    std::vector<std::uint8_t> message = pattern(70);
    // 70 bytes compress one block and leave 6 pending before the no-op feeds.
    sha1::state_feed(&s, message.data(), 70);
    sha1::DigestState before = s;
    sha1::state_feed(&s, message.data(), 0);
    sha1::state_feed(&s, message.data(), -5);
    sha1::state_feed(&s, nullptr, 0);
    EXPECT_TRUE(same_state(s, before));
}

// Each test above runs once per compression; the lambda names the two instances.
INSTANTIATE_TEST_SUITE_P(Compressions, Sha1,
                         testing::Values(sha1::compression::portable,
                                         sha1::compression::sha_extensions),
                         [](const testing::TestParamInfo<sha1::compression> &info) {
                             return info.param == sha1::compression::portable
                                        ? "Portable" : "ShaExtensions";
                         });

TEST(Sha1Compressions, AgreeOnRandomBlockRuns)
{
    if (!sha1::cpu_has_sha_extensions())
        GTEST_SKIP() << "this CPU has no SHA extensions";
    // A fixed seed makes any failing round reproducible.
    std::mt19937_64 random(20240601);
    // The buffer holds 40 blocks, enough for the largest run of 1 + 39.
    std::vector<std::uint8_t> data(64 * 40);
    for (int round = 0; round < 300; round++) {
        for (std::uint8_t &b : data)
            b = static_cast<std::uint8_t>(random());
        std::uint32_t portable[5], fast[5];
        // A random starting chain, not the initial value, tests the compressions on arbitrary
        // chains.
        for (int i = 0; i < 5; i++)
            portable[i] = fast[i] = static_cast<std::uint32_t>(random());
        std::size_t blocks = 1 + random() % 40;
        sha1::compress_blocks_portable(portable, data.data(), blocks);
        sha1::compress_blocks_shani(fast, data.data(), blocks);
        // ASSERT stops at the first differing round.
        ASSERT_EQ(std::memcmp(portable, fast, sizeof fast), 0) << "round " << round;
    }
}

TEST(Sha1Compressions, AgreeOnRandomLengthsAndSplits)
{
    if (!sha1::cpu_has_sha_extensions())
        GTEST_SKIP() << "this CPU has no SHA extensions";
    std::mt19937_64 random(77);
    for (int round = 0; round < 200; round++) {
        // Lengths run from 0 to 4999; up to 7 runs of 0 to 299 bytes each split the feeds.
        std::vector<std::uint8_t> message(random() % 5000);
        for (std::uint8_t &b : message)
            b = static_cast<std::uint8_t>(random());
        std::vector<std::size_t> runs(random() % 8);
        for (std::size_t &run : runs)
            run = random() % 300;
        // The same message and runs are hashed once under each selection.
        sha1::select_compression(sha1::compression::portable);
        std::string portable = sha1_hex(message, runs);
        sha1::select_compression(sha1::compression::sha_extensions);
        std::string fast = sha1_hex(message, runs);
        ASSERT_EQ(portable, fast) << "length " << message.size() << " round " << round;
    }
}

TEST(Sha1Compressions, CpuidAgreesWithTheKernel)
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    // rfind with position 0 tests for the prefix "flags"; the loop stops at the first such line.
    while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
    }
    // When the file does not open or has no flags line, the final failed getline leaves line
    // empty.
    if (line.empty())
        GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    std::istringstream words(line);
    std::set<std::string> flags{std::istream_iterator<std::string>(words), {}};
    // The kernel's names for the three features that cpu_has_sha_extensions reads from CPUID.
    bool kernel_says = flags.count("sha_ni") && flags.count("sse4_1") && flags.count("ssse3");
    EXPECT_EQ(sha1::cpu_has_sha_extensions(), kernel_says);
}

TEST(Sha1Compressions, SelectionFollowsTheCpu)
{
    sha1::select_compression(sha1::compression::portable);
    EXPECT_EQ(sha1::selected_compression(), sha1::compression::portable);
    // The request succeeds only where the CPU has the extensions, so fast must equal
    // cpu_has_sha_extensions.
    bool fast = sha1::select_compression(sha1::compression::sha_extensions);
    EXPECT_EQ(fast, sha1::cpu_has_sha_extensions());
    EXPECT_EQ(sha1::selected_compression(), fast ? sha1::compression::sha_extensions
                                                 : sha1::compression::portable);
}

}  // namespace
