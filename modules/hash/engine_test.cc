// SPDX-License-Identifier: ISC
// The block engines, MD5 and SHA-1 (each of SHA-1's compressions), against
// the published examples and OpenSSL's digests; SHA-1's two compressions
// against each other.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "md5.h"
#include "sha1.h"

namespace {

// Each byte becomes two lowercase digits, high nibble first, so the byte 0xa5 becomes "a5" and the
// text is always twice as long as the input.
std::string to_hex(const std::vector<std::uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The message of n bytes whose digests the tables hold (worked out with
// OpenSSL's dgst command).
std::vector<std::uint8_t> pattern(std::size_t n)
{
    // Byte i is (i * 31 + 7) mod 256, so bytes 0, 1 and 2 are 7, 38 and 69; 31 is odd, so any 256
    // consecutive bytes are all different and a dropped or misplaced byte changes the message.
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; i++)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return bytes;
}

std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Digests of pattern(n) for the lengths around the padding boundaries.
struct length_vector {
    std::size_t length;
    const char *md5;
    const char *sha1;
};

// 55 bytes is the longest tail that still fits the 0x80 marker and the 8-byte length in one block
// (55 + 1 + 8 = 64), so 56 and 57 need an extra block; 63, 64 and 65 sit around a whole block, and
// 119, 120 and 128 repeat the same edges one block further on.
const length_vector boundary_vectors[] = {
    {55, "c9e512626618c9980ef21a96597af94c", "749bbefb28edc4638b28b2b9a9e03ab9a4032b90"},
    {56, "ecde7caa08e9f5657c863df107cac60a", "a5b6e9c29d201c774753ff8e7fb64931656f5e63"},
    {57, "b17b1a018dd6a4d1edda8aca15f17846", "eb0737bed5451790722b2df351829ce117e3d9dd"},
    {63, "2f0301069e1c40af7f6c8f843b1b13f2", "d1a454409359fc372b4d22b3cea6488d6ba1be00"},
    {64, "b6bf87c24b1bc334e2541387a92b981b", "39a0d8b645ad85f1f976731ed112ac9455e28b78"},
    {65, "f168246f08b6134d66bd2a10343fa9f1", "d0c96e18890114a14716e9686528d2e3fdba8d9e"},
    {119, "d5dc3d8264de3aa24dee105910ee27fe", "562ecf8a430f8e1056e3619bae33628e9a1d0a4e"},
    {120, "bcc139b3848923904860d1eefd6e5923", "353f6d2bf0e91aa91b74a2e0b3f297510f7d825f"},
    {128, "3e85b70ffc8df5c735ecf2a8f14f1bee", "0060f2a7e34b6e4d459f560197ef93243732a400"},
};

// Cuts of a message into runs, as lengths; the last run takes the rest.
const std::vector<std::vector<std::size_t>> splits = {
    {10, 54, 70}, {150, 2, 3}, {0, 63, 1, 64, 0, 65}, {1, 1, 1, 61}, {64, 64}, {127, 1},
};

struct example {
    std::string_view message;
    const char *digest;
};

// PublishedExamples feeds it in a single call, so one feed spans 1000000 / 64 = 15625 whole
// blocks.
const std::string million_a(1000000, 'a');

// Each entry pairs a message with its expected lowercase hex digest; the empty message checks the
// digest when nothing at all has been fed.
const example rfc1321_suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890"
     "1234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {million_a, "7707d6ae4e027c70eea2a935c2296f21"},
};

const example fips180_examples[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {million_a, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

// Feeds the message to an engine in runs of the given lengths, the rest
// last, and returns the digest.
template <typename State, std::size_t DigestSize, void (*init)(State *),
          void (*feed)(State *, const void *, std::int64_t),
          void (*finish)(State *, std::uint8_t *)>
std::vector<std::uint8_t> engine_digest(const std::vector<std::uint8_t> &message,
                                        const std::vector<std::size_t> &runs)
{
    State s;
    init(&s);
    std::size_t at = 0;
    for (std::size_t run : runs) {
        // A run longer than what is left is cut to the rest by std::min, so at never passes
        // message.size() and the subtraction cannot wrap; the split {150, 2, 3} on a 55-byte
        // message feeds 55, 0 and 0, which exercises empty feeds as well.
        std::size_t n = std::min(run, message.size() - at);
        feed(&s, message.data() + at, static_cast<std::int64_t>(n));
        at += n;
    }
    // The final feed takes whatever the runs left, possibly nothing, so every split ends with the
    // whole message absorbed.
    feed(&s, message.data() + at, static_cast<std::int64_t>(message.size() - at));
    std::vector<std::uint8_t> out(DigestSize);
    finish(&s, out.data());
    return out;
}

// Empty and negative feeds leave the computation as it was: counters,
// chain and the pending bytes themselves (the rest of pending_block is left
// over from earlier blocks).
template <typename State, void (*init)(State *), void (*feed)(State *, const void *, std::int64_t)>
testing::AssertionResult idle_feeds_change_nothing()
{
    State s;
    init(&s);
    std::vector<std::uint8_t> message = pattern(70);
    // After 70 bytes one block has been compressed and 6 bytes are pending, so the idle feeds are
    // checked against a state with a non-empty tail.
    feed(&s, message.data(), 70);
    // A plain struct copy snapshots the whole computation for the comparison below.
    State before = s;
    feed(&s, message.data(), 0);
    feed(&s, message.data(), -1);
    feed(&s, message.data(), -5);
    // The test passes only if a null pointer with zero length is never read.
    feed(&s, nullptr, 0);
    if (s.message_bits == before.message_bits && s.chain == before.chain &&
        s.pending_len == before.pending_len &&
        std::memcmp(s.pending_block, before.pending_block, s.pending_len) == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the state changed";
}

// 150 bytes are two whole blocks, counted, and a tail of 22, kept.
template <typename State, void (*init)(State *), void (*feed)(State *, const void *, std::int64_t)>
testing::AssertionResult whole_blocks_counted_tail_kept()
{
    State s;
    init(&s);
    std::vector<std::uint8_t> message = pattern(150);
    feed(&s, message.data(), 150);
    if (s.message_bits != 2u * 512u)
        return testing::AssertionFailure() << "message_bits " << s.message_bits;
    if (s.pending_len != 22u)
        return testing::AssertionFailure() << "pending_len " << s.pending_len;
    // The kept tail must be the message's last 22 bytes, which start at offset 128 = 2 * 64.
    if (std::memcmp(s.pending_block, message.data() + 128, 22) != 0)
        return testing::AssertionFailure() << "the tail is not kept";
    return testing::AssertionSuccess();
}

// One engine as the parameterised suite drives it.
struct engine {
    const char *name;
    bool is_sha1;
    // Read only when is_sha1 is set, by SetUp, which makes it the process-wide selection before
    // each test.
    sha1::compression compression;  // SHA-1 only
    // Both SHA-1 entries hold the same function here, so which compression runs depends on the
    // selection in force at call time, not on the compression field.
    std::vector<std::uint8_t> (*digest)(const std::vector<std::uint8_t> &,
                                        const std::vector<std::size_t> &);
    // Member pointer that picks this engine's column of boundary_vectors; the tests read it as
    // v.*expected.
    const char *length_vector::*expected;
    // The digest of the concatenated binary digests of pattern(55) to
    // pattern(128): every length in between checked at once.
    const char *digest_of_digests_55_to_128;
    const example *examples;
    std::size_t example_count;
    // Instantiations of the two state checks for this engine's State type and its init and feed.
    testing::AssertionResult (*idle_feeds)();
    testing::AssertionResult (*blocks_and_tail)();
};

// How gtest names an engine in its messages.
void PrintTo(const engine &e, std::ostream *out)
{
    *out << e.name;
}

// SHA-1 with one of its compressions.
engine sha1_engine(const char *name, sha1::compression compression)
{
    // The two SHA-1 entries share digest function, tables and checks, and differ only in name and
    // compression.
    return {name, true, compression,
            engine_digest<sha1::DigestState, sha1::digest_size, sha1::state_init,
                          sha1::state_feed, sha1::state_finish>,
            &length_vector::sha1, "12fa204e927e074ded836a573866653ddaf572ce", fips180_examples,
            std::size(fips180_examples),
            idle_feeds_change_nothing<sha1::DigestState, sha1::state_init, sha1::state_feed>,
            whole_blocks_counted_tail_kept<sha1::DigestState, sha1::state_init, sha1::state_feed>};
}

// Order matters: sha1_hex reads engines[1], the portable SHA-1 entry, for its digest function.
const engine engines[] = {
    {"Md5", false, sha1::compression::portable,
     engine_digest<md5::DigestState, md5::digest_size, md5::state_init, md5::state_feed,
                   md5::state_finish>,
     &length_vector::md5, "0f8399e5a19a275cf98b8fd918ade42f", rfc1321_suite,
     std::size(rfc1321_suite),
     idle_feeds_change_nothing<md5::DigestState, md5::state_init, md5::state_feed>,
     whole_blocks_counted_tail_kept<md5::DigestState, md5::state_init, md5::state_feed>},
    sha1_engine("Sha1Portable", sha1::compression::portable),
    sha1_engine("Sha1ShaExtensions", sha1::compression::sha_extensions),
};

// Restores the process-wide choice to the fastest compression this CPU offers, so a test's own
// selection does not carry over into later tests.
void select_best_sha1_compression()
{
    sha1::select_compression(sha1::cpu_has_sha_extensions() ? sha1::compression::sha_extensions
                                                             : sha1::compression::portable);
}

// Every engine, SHA-1 once per compression this CPU offers.
class Engines : public testing::TestWithParam<engine> {
protected:
    void SetUp() override
    {
        // The selection is global state; when select_compression refuses this entry's compression
        // the test is skipped, so the extensions entry never quietly measures the portable code.
        if (GetParam().is_sha1 && !sha1::select_compression(GetParam().compression))
            GTEST_SKIP() << "this CPU has no SHA extensions";
    }
    void TearDown() override { select_best_sha1_compression(); }

    // With no runs the message goes in one feed.
    std::string hex(const std::vector<std::uint8_t> &message,
                    const std::vector<std::size_t> &runs = {})
    {
        return to_hex(GetParam().digest(message, runs));
    }
};

TEST_P(Engines, PublishedExamples)
{
    const engine &e = GetParam();
    // Failure messages show at most the first 20 characters, which keeps the million-byte message
    // out of the output.
    for (std::size_t i = 0; i < e.example_count; i++)
        EXPECT_EQ(hex(bytes_of(e.examples[i].message)), e.examples[i].digest)
            << e.examples[i].message.substr(0, 20);
}

TEST_P(Engines, LengthsAroundThePadding)
{
    const engine &e = GetParam();
    for (const length_vector &v : boundary_vectors)
        EXPECT_EQ(hex(pattern(v.length)), v.*e.expected) << "length " << v.length;

    // Lengths 55 to 128 inclusive give 74 digests, 1184 bytes for MD5 or 1480 for SHA-1, hashed
    // again in one call; a wrong digest at any single length changes the final value.
    std::vector<std::uint8_t> digests;
    for (std::size_t n = 55; n <= 128; n++) {
        std::vector<std::uint8_t> digest = e.digest(pattern(n), {});
        digests.insert(digests.end(), digest.begin(), digest.end());
    }
    EXPECT_EQ(hex(digests), e.digest_of_digests_55_to_128);
}

TEST_P(Engines, SplitsGiveTheWholeMessageDigest)
{
    const engine &e = GetParam();
    for (const length_vector &v : boundary_vectors) {
        std::vector<std::uint8_t> message = pattern(v.length);
        for (const std::vector<std::size_t> &runs : splits)
            EXPECT_EQ(hex(message, runs), v.*e.expected) << "length " << v.length;
        // v.length runs of one byte each: every byte is fed alone and the trailing rest feed is
        // empty.
        std::vector<std::size_t> bytewise(v.length, 1);
        EXPECT_EQ(hex(message, bytewise), v.*e.expected) << "length " << v.length;
    }
}

TEST_P(Engines, EmptyAndNegativeFeedsChangeNothing)
{
    EXPECT_TRUE(GetParam().idle_feeds());
}

TEST_P(Engines, StateCountsWholeBlocksAndKeepsTheTail)
{
    EXPECT_TRUE(GetParam().blocks_and_tail());
}

// The name generator gives tests such as All/Engines.PublishedExamples/Md5; gtest needs the names
// unique and made only of letters, digits and underscores, which the engine names are.
INSTANTIATE_TEST_SUITE_P(All, Engines, testing::ValuesIn(engines),
                         [](const testing::TestParamInfo<engine> &info) {
                             return std::string(info.param.name);
                         });

std::string sha1_hex(const std::vector<std::uint8_t> &message,
                     const std::vector<std::size_t> &runs)
{
    // The digest runs through whichever SHA-1 compression is selected, so callers choose it with
    // select_compression first.
    return to_hex(engines[1].digest(message, runs));
}

TEST(Sha1Compressions, AgreeOnRandomBlockRuns)
{
    if (!sha1::cpu_has_sha_extensions())
        GTEST_SKIP() << "this CPU has no SHA extensions";
    // A fixed seed makes every round reproducible from its round number.
    std::mt19937_64 random(20240601);
    // Room for 40 blocks, the most a round asks for, since blocks is 1 plus a value from 0 to 39.
    std::vector<std::uint8_t> data(64 * 40);
    for (int round = 0; round < 300; round++) {
        for (std::uint8_t &b : data)
            b = static_cast<std::uint8_t>(random());
        std::uint32_t portable[5], fast[5];
        // Both chains start from the same random words rather than the usual initial values, so
        // the two compressions are compared on arbitrary chaining input.
        for (int i = 0; i < 5; i++)
            portable[i] = fast[i] = static_cast<std::uint32_t>(random());
        std::size_t blocks = 1 + random() % 40;
        sha1::compress_blocks_portable(portable, data.data(), blocks);
        sha1::compress_blocks_shani(fast, data.data(), blocks);
        // ASSERT stops at the first mismatching round, which the message names.
        ASSERT_EQ(std::memcmp(portable, fast, sizeof fast), 0) << "round " << round;
    }
}

TEST(Sha1Compressions, AgreeOnRandomLengthsAndSplits)
{
    if (!sha1::cpu_has_sha_extensions())
        GTEST_SKIP() << "this CPU has no SHA extensions";
    std::mt19937_64 random(77);
    for (int round = 0; round < 200; round++) {
        // Lengths of 0 to 4999 bytes are cut into up to 7 runs of 0 to 299 bytes with the rest fed
        // last, so the whole buffered path is compared, not only the block function.
        std::vector<std::uint8_t> message(random() % 5000);
        for (std::uint8_t &b : message)
            b = static_cast<std::uint8_t>(random());
        std::vector<std::size_t> runs(random() % 8);
        for (std::size_t &run : runs)
            run = random() % 300;
        // Same message and runs under each selection; only the compression differs between the two
        // digests.
        sha1::select_compression(sha1::compression::portable);
        std::string portable = sha1_hex(message, runs);
        sha1::select_compression(sha1::compression::sha_extensions);
        std::string fast = sha1_hex(message, runs);
        ASSERT_EQ(portable, fast) << "length " << message.size() << " round " << round;
    }
    // Leaves the best selection in force for the tests that follow.
    select_best_sha1_compression();
}

TEST(Sha1Compressions, CpuidAgreesWithTheKernel)
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    // Reads until a line starting with "flags"; if there is none, the last failed read leaves line
    // empty, as it stays when the file cannot be opened.
    while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
    }
    if (line.empty())
        GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    std::istringstream words(line);
    std::set<std::string> flags{std::istream_iterator<std::string>(words), {}};
    // The kernel's view counts as having the extensions only when it lists sha_ni together with
    // sse4_1 and ssse3, and cpu_has_sha_extensions must agree with that exactly.
    bool kernel_says = flags.count("sha_ni") && flags.count("sse4_1") && flags.count("ssse3");
    EXPECT_EQ(sha1::cpu_has_sha_extensions(), kernel_says);
}

TEST(Sha1Compressions, SelectionFollowsTheCpu)
{
    sha1::select_compression(sha1::compression::portable);
    EXPECT_EQ(sha1::selected_compression(), sha1::compression::portable);
    // select_compression returns whether the extensions were taken; when they were not, the
    // selection must still read portable.
    bool fast = sha1::select_compression(sha1::compression::sha_extensions);
    EXPECT_EQ(fast, sha1::cpu_has_sha_extensions());
    EXPECT_EQ(sha1::selected_compression(), fast ? sha1::compression::sha_extensions
                                                 : sha1::compression::portable);
    select_best_sha1_compression();
}

}  // namespace
