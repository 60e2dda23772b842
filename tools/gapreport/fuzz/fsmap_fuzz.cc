// SPDX-License-Identifier: ISC
// The free-space map scan fed canned batches of any records: it ends, never
// reads past the records answered, resumes after the last record of each
// batch, refuses a count larger than the room it gave, and what it records
// holds together: no extent longer than the filesystem, the free block
// count equal to the extents' sum.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "../extent_stats.h"
#include "../scan.h"

extern "C" {
#include <et/com_err.h>
}

#include "fuzz_input.h"

namespace {

bool have_last;         // a batch has been answered: the next key must be its last record
fsmap last_answered;
bool claimed_too_many;

// One record: a kind byte (bit 0 free space, bit 1 last, bit 2 a special
// owner that is not free space, bits 3-7 scale the owner), then the
// physical start and the length in bytes.
fsmap next_record()
{
    fsmap record{};
    unsigned kind = static_cast<unsigned>(take(1));
    if ((kind & 1) != 0) {
        record.fmr_flags = FMR_OF_SPECIAL_OWNER;
        record.fmr_owner = FMR_OWN_FREE;
    } else if ((kind & 4) != 0) {
        record.fmr_flags = FMR_OF_SPECIAL_OWNER;
        record.fmr_owner = FMR_OWNER('X', kind >> 3);
    } else {
        record.fmr_owner = kind >> 3; // an inode; 1 without the flag is no free space
    }
    if ((kind & 2) != 0)
        record.fmr_flags |= FMR_OF_LAST;
    record.fmr_physical = take(8);
    record.fmr_length = take(8);
    return record;
}

// A batch: a byte that says how many records follow (bit 7: the request
// fails; 0x7f: the answer claims more records than there is room for).
int fuzz_request(int, fsmap_head *head)
{
    if (head->fmh_keys[1].fmr_physical != UINT64_MAX || head->fmh_keys[1].fmr_owner != UINT64_MAX ||
        head->fmh_keys[1].fmr_offset != UINT64_MAX || head->fmh_keys[1].fmr_flags != UINT32_MAX ||
        head->fmh_keys[1].fmr_device != UINT32_MAX)
        __builtin_trap();
    if (have_last ? std::memcmp(&head->fmh_keys[0], &last_answered, sizeof last_answered) != 0
                  : head->fmh_keys[0].fmr_physical != 0 || head->fmh_keys[0].fmr_owner != 0)
        __builtin_trap();
    if (input_left == 0) {
        errno = ENOTTY;
        return -1;
    }
    unsigned control = static_cast<unsigned>(take(1));
    if (control == 0x7f) {
        head->fmh_entries = head->fmh_count + 1;
        claimed_too_many = true;
        return 0;
    }
    if ((control & 0x80) != 0) {
        errno = EIO;
        return -1;
    }
    std::uint32_t entries = control % 9;
    if (entries > head->fmh_count)
        entries = head->fmh_count;
    for (std::uint32_t i = 0; i < entries; i++)
        head->fmh_recs[i] = next_record();
    head->fmh_entries = entries;
    if (entries != 0) {
        last_answered = head->fmh_recs[entries - 1];
        have_last = true;
    }
    return 0;
}

void quiet(const char *, errcode_t, const char *, va_list)
{
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    input = data;
    input_left = size;
    have_last = false;
    claimed_too_many = false;
    set_fsmap_request(fuzz_request);
    set_com_err_hook(quiet);

    int block_shift = 10 + static_cast<int>(take(1) % 7);
    fs_geometry geometry{std::uint32_t{1} << block_shift,
                         take(6) % (std::uint64_t{1} << 40) + 1, take(1) & 1};
    extent_stats stats{};
    unsigned chunk = static_cast<unsigned>(take(1));
    if (chunk % 40 != 0)
        stats.chunk_bytes = std::uint64_t{1} << (block_shift + chunk % 40 - 1);
    stats_reset(geometry.block_size, &stats);

    std::uint64_t free_blocks = 0;
    fsmap_result result = scan_fsmap(3, geometry, &stats);
    bool ok = result.status == fsmap_done;
    if (ok)
        free_blocks = result.free_blocks;
    else if (result.error == 0)
        __builtin_trap();
    if (ok && claimed_too_many)
        __builtin_trap();
    if (ok) {
        if (free_blocks != stats.extent_block_sum)
            __builtin_trap();
        if (stats.extent_count != 0 &&
            (stats.max_extent > geometry.total_blocks || stats.min_extent == 0))
            __builtin_trap();
    }
    std::uint64_t extents = 0, blocks = 0;
    for (int i = 0; i < histogram_buckets; i++) {
        extents += stats.bucket_extents[i];
        blocks += stats.bucket_blocks[i];
    }
    if (extents != stats.extent_count || blocks != stats.extent_block_sum ||
        stats.bucket_extents[0] != 0)
        __builtin_trap();
    set_fsmap_request(nullptr);
    reset_com_err_hook();
    return 0;
}
