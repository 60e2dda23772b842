// SPDX-License-Identifier: ISC
// Decoding of the .lzma header and the figures derived from it.
#include "header.h"

#include <cstdlib>

lzma_ret decode_lzma_header(const std::uint8_t (&bytes)[lzma_header_size], lzma_header *header)
{
    lzma_filter filter = {LZMA_FILTER_LZMA1, nullptr};
    lzma_ret ret = lzma_properties_decode(&filter, nullptr, bytes, 5);
    if (ret != LZMA_OK)
        return ret;
    auto *options = static_cast<lzma_options_lzma *>(filter.options);
    header->dict_size = options->dict_size;
    header->lc = options->lc;
    header->lp = options->lp;
    header->pb = options->pb;
    // liblzma allocated the options with the default allocator.
    std::free(options);

    std::uint64_t size = 0;
    for (std::size_t i = lzma_header_size; i > 5; i--)
        size = (size << 8) | bytes[i - 1];
    header->uncompressed_size = size;
    return LZMA_OK;
}

std::uint32_t dict_exponent(std::uint32_t dict_size)
{
    std::uint32_t exponent = 0;
    while (dict_size > 1) {
        dict_size >>= 1;
        exponent++;
    }
    return exponent;
}

std::uint64_t dict_megabytes(std::uint32_t dict_size)
{
    if (dict_size <= 1)
        return 0;
    // Widened so that sizes near 2^32 round up without wrapping.
    return (std::uint64_t{dict_size} + 524288) >> 20;
}

std::uint64_t size_megabytes(std::uint64_t size)
{
    return (size + 524288) >> 20;
}
