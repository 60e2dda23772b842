// SPDX-License-Identifier: ISC
// The report printed from the statistics record.
#ifndef GAPREPORT_REPORT_H
#define GAPREPORT_REPORT_H

#include <cstdint>
#include <cstdio>

#include "extent_stats.h"

// Prints totals, chunk counts (when a chunk size was given), extent sizes
// and the histogram of free extent sizes. free_blocks is the base of every
// percentage but the chunks'.
void print_report(std::FILE *out, std::uint64_t total_blocks, std::uint32_t block_size,
                  const extent_stats &stats, std::uint64_t free_blocks);

#endif
