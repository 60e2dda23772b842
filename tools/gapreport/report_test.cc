// SPDX-License-Identifier: ISC
// The report's text in the cases that the test images do not pin down:
// the histogram label of every bucket and block size, the average truncated
// in blocks, chunks wider than 32 bits. Whole reports are checked against
// dumpe2fs in the black-box tests.
#include "report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string report_text(std::uint64_t total, std::uint32_t block_size, const extent_stats &stats,
                        std::uint64_t free_blocks)
{
    char *buffer = nullptr;
    std::size_t size = 0;
    std::FILE *out = open_memstream(&buffer, &size);
    print_report(out, total, block_size, stats, free_blocks);
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

// The histogram row label of every bucket, one extent in each.
std::vector<std::string> row_labels(std::uint32_t block_size)
{
    extent_stats stats{};
    stats_reset(block_size, &stats);
    for (int bucket = 1; bucket < histogram_buckets; bucket++)
        stats_add_extent(&stats, 1ULL << (bucket - 1));
    std::string text = report_text(1ULL << 40, block_size, stats, stats.extent_block_sum);
    std::size_t at = text.find("Percent\n");
    std::vector<std::string> labels{""};
    for (at += 8; at < text.size(); at = text.find('\n', at) + 1)
        labels.push_back(text.substr(at, 16));
    return labels;
}

// Labels worked out from byte sizes: a bucket spans 2^(i-1) to 2^i blocks.
// The start of a row is below 1024 of its unit, the end may reach 1024.
std::string human(std::uint64_t bytes, std::uint64_t limit)
{
    const char *units = "KMGTPE";
    int unit = 0;
    std::uint64_t value = bytes >> 10;
    while (value > limit) {
        value >>= 10;
        unit++;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%5llu%c", static_cast<unsigned long long>(value),
                  units[unit]);
    return text;
}

TEST(Report, HistogramLabels)
{
    for (std::uint32_t block_size : {1024u, 4096u, 65536u}) {
        std::vector<std::string> labels = row_labels(block_size);
        ASSERT_EQ(labels.size(), 32u) << block_size;
        for (int i = 1; i < 31; i++) {
            std::uint64_t start = std::uint64_t{block_size} << (i - 1);
            std::uint64_t end = std::uint64_t{block_size} << i;
            std::string start_text = human(start, 1023);
            std::string end_text = human(end, 1024);
            EXPECT_EQ(labels[i], start_text + "..." + end_text + "-") << block_size << " " << i;
        }
    }
    EXPECT_EQ(row_labels(4096)[1], "    4K...    8K-");
    EXPECT_EQ(row_labels(4096)[8], "  512K... 1024K-");
    EXPECT_EQ(row_labels(4096)[9], "    1M...    2M-");
    EXPECT_EQ(row_labels(4096)[18], "  512M... 1024M-");
    EXPECT_EQ(row_labels(4096)[19], "    1G...    2G-");
    EXPECT_EQ(row_labels(4096)[29], "    1T...    2T-");
    EXPECT_EQ(row_labels(4096)[30], "    2T...    4T-");
    EXPECT_EQ(row_labels(4096)[31], "    4T...   max ");
    EXPECT_EQ(row_labels(1024)[1], "    1K...    2K-");
    EXPECT_EQ(row_labels(1024)[31], "    1T...   max ");
    EXPECT_EQ(row_labels(65536)[1], "   64K...  128K-");
    EXPECT_EQ(row_labels(65536)[31], "   64T...   max ");
}

TEST(Report, AverageTruncatedInBlocks)
{
    extent_stats stats{};
    stats_reset(4096, &stats);
    stats_add_extent(&stats, 1);
    stats_add_extent(&stats, 2);
    std::string text = report_text(100, 4096, stats, 3);
    EXPECT_NE(text.find("Avg. free extent: 4 KB\n"), std::string::npos) << text;
}

TEST(Report, WideChunks)
{
    // A chunk of 2^33 blocks is printed whole.
    extent_stats stats{};
    stats.chunk_bytes = 1ULL << 45;
    stats_reset(4096, &stats);
    std::string text = report_text(1ULL << 34, 4096, stats, 0);
    EXPECT_NE(text.find("Chunksize: 35184372088832 bytes (8589934592 blocks)\n"
                        "Total chunks: 2\n"
                        "Free chunks: 0 (0.0%)\n"),
              std::string::npos)
        << text;
}

} // namespace
