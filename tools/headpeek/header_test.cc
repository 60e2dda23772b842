// SPDX-License-Identifier: ISC
// Header decoding and the rounding rules of the report.
#include "header.h"

#include <gtest/gtest.h>

namespace {

// Builds the 13 header bytes: props in byte 0, dict little-endian in bytes 1 to 4, size
// little-endian in bytes 5 to 12.
lzma_ret decode(std::uint8_t props, std::uint32_t dict, std::uint64_t size, lzma_header *h)
{
    // Only byte 0 is given here; the others start at zero and the loops below overwrite them.
    std::uint8_t bytes[lzma_header_size] = {props};
    for (int i = 0; i < 4; i++)
        bytes[1 + i] = static_cast<std::uint8_t>(dict >> (8 * i));
    for (int i = 0; i < 8; i++)
        bytes[5 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    return decode_lzma_header(bytes, h);
}

TEST(DecodeHeader, ReadsEveryField)
{
    lzma_header h{};
    // 0x5d = (pb * 5 + lp) * 9 + lc with lc 3, lp 0, pb 2.
    ASSERT_EQ(decode(0x5d, 1u << 23, 0x0102030405060708, &h), LZMA_OK);
    EXPECT_EQ(h.lc, 3u);
    EXPECT_EQ(h.lp, 0u);
    EXPECT_EQ(h.pb, 2u);
    EXPECT_EQ(h.dict_size, 1u << 23);
    EXPECT_EQ(h.uncompressed_size, 0x0102030405060708u);

    // (4 * 5 + 0) * 9 + 4 = 184 gives lc 4, lp 0, pb 4, checked with the largest dictionary and
    // the unknown size.
    ASSERT_EQ(decode((4 * 5 + 0) * 9 + 4, 0xffffffff, unknown_size, &h), LZMA_OK);
    EXPECT_EQ(h.lc, 4u);
    EXPECT_EQ(h.lp, 0u);
    EXPECT_EQ(h.pb, 4u);
    EXPECT_EQ(h.dict_size, 0xffffffffu);
    EXPECT_EQ(h.uncompressed_size, unknown_size);
}

TEST(DecodeHeader, LeavesThePropertyVerdictToLiblzma)
{
    lzma_header h{};
    // 225 is one past the formula's largest value, (4 * 5 + 4) * 9 + 8 = 224.
    EXPECT_EQ(decode(225, 1u << 16, 0, &h), LZMA_OPTIONS_ERROR);
    EXPECT_EQ(decode(255, 1u << 16, 0, &h), LZMA_OPTIONS_ERROR);
    // Any dictionary size passes: only the property byte is judged.
    EXPECT_EQ(decode(0x5d, 0, 0, &h), LZMA_OK);
    EXPECT_EQ(decode(0x5d, 3, 0, &h), LZMA_OK);
}

TEST(Figures, DictionaryExponentIsLog2RoundedDown)
{
    EXPECT_EQ(dict_exponent(0), 0u);
    EXPECT_EQ(dict_exponent(1), 0u);
    EXPECT_EQ(dict_exponent(2), 1u);
    EXPECT_EQ(dict_exponent(3), 1u);
    EXPECT_EQ(dict_exponent(65536), 16u);
    // 12582912 is 3 * 2^22, between 2^23 and 2^24.
    EXPECT_EQ(dict_exponent(12582912), 23u);
    EXPECT_EQ(dict_exponent(0xffffffff), 31u);
}

TEST(Figures, MegabytesRoundHalvesUp)
{
    EXPECT_EQ(dict_megabytes(0), 0u);
    EXPECT_EQ(dict_megabytes(1), 0u);
    EXPECT_EQ(dict_megabytes(524287), 0u);
    // 524288 is exactly half a MiB, so it rounds up.
    EXPECT_EQ(dict_megabytes(524288), 1u);
    EXPECT_EQ(dict_megabytes(12582912), 12u);
    // 0xffffffff + 524288 exceeds 2^32; only the 64-bit sum gives 4096.
    EXPECT_EQ(dict_megabytes(0xffffffff), 4096u);

    EXPECT_EQ(size_megabytes(0), 0u);
    EXPECT_EQ(size_megabytes(524287), 0u);
    EXPECT_EQ(size_megabytes(524288), 1u);
    // 1572864 is 1.5 MiB, a half, so it rounds up to 2.
    EXPECT_EQ(size_megabytes(1572864), 2u);
    // The addition wraps for sizes within half a MiB of 2^64.
    EXPECT_EQ(size_megabytes(UINT64_MAX - 1), 0u);
}

}  // namespace
