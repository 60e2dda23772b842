// SPDX-License-Identifier: ISC
// The fragmentation report: totals, chunk counts, extent sizes, histogram.
#include "report.h"

#include <cinttypes>

static double percent(std::uint64_t part, std::uint64_t whole)
{
    // Both values become double before the multiply, so part * 100 cannot wrap around in 64 bits.
    return static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

// One row per non-empty bucket. Bucket i ends at 2^i blocks, shown in the
// largest unit that keeps the number at or below 1024; the unit moves on
// only after a row that ended at 1024, so both ends of a row share it.
static void print_histogram(std::FILE *out, const extent_stats &stats, std::uint64_t free_blocks)
{
    static const char units[] = "KMGTPEZY";
    const char *unit = units;
    int unit_shift = 10;
    std::uint64_t row_start = 0;
    for (int i = 0; i < histogram_buckets; i++) {
        // shift is the base-2 exponent of the bucket's end in the current unit; with block_shift
        // 12 and i 8 it is 10, giving an end of 1024K.
        int shift = stats.block_shift + i - unit_shift;
        // An exponent outside 0 to 31 gives an end of 0 rather than an undefined shift.
        std::uint32_t end = shift >= 0 && shift < 32 ? std::uint32_t{1} << shift : 0;
        if (stats.bucket_extents[i] != 0) {
            char end_label[32];
            if (i == histogram_buckets - 1)
                std::snprintf(end_label, sizeof end_label, "max ");
            else
                std::snprintf(end_label, sizeof end_label, "%5" PRIu32 "%c-", end, *unit);
            std::fprintf(out, "%5" PRIu64 "%c...%7s  :  %12" PRIu64 "  %12" PRIu64 "  %6.2f%%\n",
                         row_start, *unit, end_label, stats.bucket_extents[i],
                         stats.bucket_blocks[i], percent(stats.bucket_blocks[i], free_blocks));
        }
        row_start = end;
        // After a row ending at 1024K the next one starts at 1M, which is the same size; at the
        // last unit, Y, the unit no longer moves on.
        if (row_start == 1024 && unit[1] != '\0') {
            unit++;
            row_start = 1;
            unit_shift += 10;
        }
    }
}

void print_report(std::FILE *out, std::uint64_t total_blocks, std::uint32_t block_size,
                  const extent_stats &stats, std::uint64_t free_blocks)
{
    std::fprintf(out, "Total blocks: %" PRIu64 "\nFree blocks: %" PRIu64 " (%0.1f%%)\n",
                 total_blocks, free_blocks, percent(free_blocks, total_blocks));
    if (stats.chunk_bytes != 0) {
        std::uint64_t chunks = chunk_count(stats, total_blocks);
        std::fprintf(out, "\nChunksize: %" PRIu64 " bytes (%" PRIu64 " blocks)\n",
                     stats.chunk_bytes, stats.blocks_per_chunk);
        std::fprintf(out, "Total chunks: %" PRIu64 "\nFree chunks: %" PRIu64 " (%0.1f%%)\n",
                     chunks, stats.free_chunk_count, percent(stats.free_chunk_count, chunks));
    }
    // This is the number of kilobytes per block; it is 0 for blocks smaller than 1024 bytes.
    std::uint64_t kilobytes = block_size >> 10;
    std::uint64_t min = 0, max = 0, avg = 0;
    // With no extents, all three sizes print as 0, and the average never divides by zero.
    if (stats.extent_count != 0) {
        min = stats.min_extent * kilobytes;
        max = stats.max_extent * kilobytes;
        // The division happens in whole blocks before the conversion to KB, so the result is
        // truncated: extents of 1 and 2 blocks of 4096 bytes give 3 / 2 = 1 block, or 4 KB.
        avg = stats.extent_block_sum / stats.extent_count * kilobytes;
    }
    std::fprintf(out, "\nMin. free extent: %" PRIu64 " KB \nMax. free extent: %" PRIu64
                      " KB\nAvg. free extent: %" PRIu64 " KB\n",
                 min, max, avg);
    std::fprintf(out, "Num. free extent: %" PRIu64 "\n", stats.extent_count);
    std::fprintf(out, "\nHISTOGRAM OF FREE EXTENT SIZES:\n");
    std::fprintf(out, "%s :  %12s  %12s  %7s\n", "Extent Size Range", "Free extents",
                 "Free Blocks", "Percent");
    print_histogram(out, stats, free_blocks);
}
