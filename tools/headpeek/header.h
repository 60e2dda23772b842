// SPDX-License-Identifier: ISC
// The 13-byte header at the start of a legacy .lzma file.
#ifndef HEADPEEK_HEADER_H
#define HEADPEEK_HEADER_H

#include <cstddef>
#include <cstdint>

#include <lzma.h>

inline constexpr std::size_t lzma_header_size = 13;

// An uncompressed size of all ones means the size is not stored.
inline constexpr std::uint64_t unknown_size = UINT64_MAX;

struct lzma_header {
    std::uint64_t uncompressed_size;
    std::uint32_t dict_size;
    std::uint32_t lc;
    std::uint32_t lp;
    std::uint32_t pb;
};

// Hands bytes 0 to 4 to liblzma as the LZMA1 property block and reads the
// little-endian size from bytes 5 to 12. Returns liblzma's verdict; the
// header is filled in only when it is LZMA_OK.
lzma_ret decode_lzma_header(const std::uint8_t (&bytes)[lzma_header_size], lzma_header *header);

// log2 of the dictionary size rounded down; 0 for sizes 0 and 1.
std::uint32_t dict_exponent(std::uint32_t dict_size);

// The dictionary size in MiB rounded to nearest, halves up; 0 for 0 and 1.
std::uint64_t dict_megabytes(std::uint32_t dict_size);

// The uncompressed size in MiB rounded to nearest, halves up, modulo 2^64.
std::uint64_t size_megabytes(std::uint64_t size);

#endif
