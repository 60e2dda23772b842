// SPDX-License-Identifier: ISC
// The extent statistics and the report fed any extents: the record agrees
// with a plain model of it (buckets by bit length, sums, extremes, chunks
// wholly inside a run), and a report of extents that fit the filesystem
// shows no percentage above 100.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../extent_stats.h"
#include "../report.h"

#include "fuzz_input.h"

namespace {

int bit_length(std::uint64_t value)
{
    int bits = 0;
    for (; value != 0; value >>= 1)
        bits++;
    return bits;
}

// Every percentage printed, as a number, must be at most 100.
void check_percentages(const char *text, std::size_t size)
{
    for (std::size_t i = 0; i < size; i++) {
        if (text[i] != '%')
            continue;
        std::size_t start = i;
        while (start > 0 && (text[start - 1] == '.' ||
                             (text[start - 1] >= '0' && text[start - 1] <= '9')))
            start--;
        if (start == i)
            __builtin_trap();
        if (std::strtod(text + start, nullptr) > 100.0)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    input = data;
    input_left = size;
    int block_shift = 10 + static_cast<int>(take(1) % 7);
    std::uint32_t block_size = std::uint32_t{1} << block_shift;
    extent_stats stats{};
    unsigned chunk = static_cast<unsigned>(take(1));
    if (chunk % 48 != 0)
        stats.chunk_bytes = std::uint64_t{1} << (block_shift + chunk % 48 - 1);
    stats_reset(block_size, &stats);
    std::uint64_t per_chunk = stats.blocks_per_chunk;
    if (per_chunk == 0 || (per_chunk & (per_chunk - 1)) != 0 ||
        (stats.chunk_bytes != 0 && per_chunk << block_shift != stats.chunk_bytes))
        __builtin_trap();

    // Extents laid end to end with gaps, on a filesystem as large as they need.
    std::uint64_t at = take(2), sum = 0, count = 0, min = UINT64_MAX, max = 0;
    std::uint64_t model_extents[histogram_buckets] = {}, model_blocks[histogram_buckets] = {};
    std::uint64_t total = std::uint64_t{1} << 50;
    bool fits = true;
    while (input_left != 0) {
        int width = static_cast<int>(take(1) % 9);
        std::uint64_t length = take(static_cast<std::size_t>(width));
        if (length == 0)
            continue;
        stats_add_extent(&stats, length);
        int bucket = bit_length(length) < histogram_buckets ? bit_length(length)
                                                           : histogram_buckets - 1;
        model_extents[bucket]++;
        model_blocks[bucket] += length;
        sum += length;
        count++;
        min = length < min ? length : min;
        max = length > max ? length : max;
        if (length > total || at > total - length) {
            fits = false;
        } else {
            // Full chunks inside [at, at + length), counted one by one from
            // the first chunk boundary at or after the start.
            std::uint64_t first = (at + per_chunk - 1) / per_chunk;
            std::uint64_t counted = 0;
            for (std::uint64_t c = first; (c + 1) * per_chunk <= at + length; c++) {
                if (++counted == 64)
                    break;
            }
            if (counted < 64 && chunks_inside(stats, at, at + length, total) != counted)
                __builtin_trap();
            at += length + 1 + take(1);
        }
    }
    if (stats.extent_count != count || stats.extent_block_sum != sum ||
        stats.min_extent != min || stats.max_extent != max)
        __builtin_trap();
    for (int i = 0; i < histogram_buckets; i++) {
        if (stats.bucket_extents[i] != model_extents[i] ||
            stats.bucket_blocks[i] != model_blocks[i])
            __builtin_trap();
    }
    std::uint64_t covering = chunk_count(stats, total);
    if (covering * per_chunk < total || (covering - 1) * per_chunk >= total)
        __builtin_trap();

    if (fits && at != 0 && sum <= at) {
        char *text = nullptr;
        std::size_t text_size = 0;
        std::FILE *out = open_memstream(&text, &text_size);
        if (out == nullptr)
            return 0;
        stats.free_chunk_count = 0;
        print_report(out, at, block_size, stats, sum);
        std::fclose(out);
        check_percentages(text, text_size);
        std::free(text);
    }
    return 0;
}
