// SPDX-License-Identifier: ISC
// Feeds arbitrary header bytes through the decoding and the figures derived
// from it; liblzma's allocation must be released on every path.
#include <cstdint>
#include <cstring>

#include "../header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < lzma_header_size)
        return 0;
    std::uint8_t bytes[lzma_header_size];
    std::memcpy(bytes, data, sizeof bytes);
    lzma_header header;
    if (decode_lzma_header(bytes, &header) != LZMA_OK)
        return 0;
    if (header.lc > 8 || header.lp > 4 || header.pb > 4)
        __builtin_trap();
    volatile std::uint64_t sink = dict_megabytes(header.dict_size) +
                                  dict_exponent(header.dict_size) +
                                  size_megabytes(header.uncompressed_size);
    (void)sink;
    return 0;
}
