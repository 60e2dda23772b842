// SPDX-License-Identifier: ISC
// The MD5 engine against RFC 1321's suite and OpenSSL's digests.
#include "md5.h"

#include <gtest/gtest.h>

#include "engine_test_util.h"

namespace {

// Runs the message through init, feed and finish; runs, when given, is passed on to engine_digest.
std::vector<std::uint8_t> md5_digest(const std::vector<std::uint8_t> &message,
                                      const std::vector<std::size_t> &runs = {})
{
    return engine_digest<md5::DigestState, md5::digest_size>(
        md5::state_init, md5::state_feed, md5::state_finish, message, runs);
}

std::string md5_hex(const std::vector<std::uint8_t> &message,
                    const std::vector<std::size_t> &runs = {})
{
    return to_hex(md5_digest(message, runs));
}

TEST(Md5, RfcSuite)
{
    EXPECT_EQ(md5_hex(bytes_of("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex(bytes_of("a")), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(md5_hex(bytes_of("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_hex(bytes_of("message digest")), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(md5_hex(bytes_of("abcdefghijklmnopqrstuvwxyz")),
              "c3fcd3d76192e4007dfb496cca67e13b");
    // At 62 bytes, 1 marker byte and 8 length bytes no longer fit after the data (62 + 9 > 64), so
    // padding adds a second block.
    EXPECT_EQ(md5_hex(bytes_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")),
              "d174ab98d277d9f5a5611c2c9f419d9f");
    // At 80 bytes, one full block is compressed and 16 bytes wait in the pending block.
    EXPECT_EQ(md5_hex(bytes_of("1234567890123456789012345678901234567890"
                               "1234567890123456789012345678901234567890")),
              "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(Md5, MillionA)
{
    // 1,000,000 = 15625 * 64 exactly, so nothing is pending at finish and the padding fills a
    // block of its own.
    EXPECT_EQ(md5_hex(std::vector<std::uint8_t>(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, LengthsAroundThePadding)
{
    for (const length_vector &v : boundary_vectors)
        EXPECT_EQ(md5_hex(pattern(v.length)), v.md5) << "length " << v.length;

    std::vector<std::uint8_t> digests;
    // At 55 bytes the padding just fits (55 + 1 + 8 = 64); from 56 on it spills over. The range
    // runs to two full blocks at 128. The 74 digests of 16 bytes (1184 bytes) are hashed once, so
    // one expected value checks them all.
    for (std::size_t n = 55; n <= 128; n++) {
        std::vector<std::uint8_t> digest = md5_digest(pattern(n));
        digests.insert(digests.end(), digest.begin(), digest.end());
    }
    EXPECT_EQ(md5_hex(digests), md5_of_md5s_55_to_128);
}

TEST(Md5, SplitsGiveTheWholeMessageDigest)
{
    for (const length_vector &v : boundary_vectors) {
        std::vector<std::uint8_t> message = pattern(v.length);
        for (const std::vector<std::size_t> &runs : splits)
            EXPECT_EQ(md5_hex(message, runs), v.md5) << "length " << v.length;
        // One-byte runs push every byte through the pending block.
        std::vector<std::size_t> bytewise(v.length, 1);
        EXPECT_EQ(md5_hex(message, bytewise), v.md5) << "length " << v.length;
    }
}

TEST(Md5, EmptyAndNegativeFeedsChangeNothing)
{
    md5::DigestState s;
    md5::state_init(&s);
    std::vector<std::uint8_t> message = pattern(70);
    // Feeding 70 bytes first compresses one block and leaves 6 pending, so a feed that wrongly
    // acted would have state to change.
    md5::state_feed(&s, message.data(), 70);
    md5::DigestState before = s;
    md5::state_feed(&s, message.data(), 0);
    md5::state_feed(&s, message.data(), -1);
    // With length 0, a null pointer must not be read.
    md5::state_feed(&s, nullptr, 0);
    EXPECT_TRUE(same_state(s, before));
}

TEST(Md5, StateCountsWholeBlocksAndKeepsTheTail)
{
    md5::DigestState s;
    md5::state_init(&s);
    std::vector<std::uint8_t> message = pattern(150);
    md5::state_feed(&s, message.data(), 150);
    // 150 = 2 * 64 + 22. message_bits counts only the 2 compressed blocks (1024 bits), and the
    // 22-byte tail from offset 128 waits uncompressed.
    EXPECT_EQ(s.message_bits, 2u * 512u);
    EXPECT_EQ(s.pending_len, 22u);
    EXPECT_EQ(std::memcmp(s.pending_block, message.data() + 128, 22), 0);
}

}  // namespace
