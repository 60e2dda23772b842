// SPDX-License-Identifier: ISC
// Feeds arbitrary lines through the line selection and the parser: no
// crash, never more than forty option entries, every name NUL-terminated.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "../fingerprint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // One read of the file: at most 1023 characters and a NUL.
    char line[line_buffer_size];
    if (size > sizeof line - 1)
        size = sizeof line - 1;
    std::memcpy(line, data, size);
    line[size] = '\0';
    if (!select_line(line))
        return 0;

    osf_record record;
    std::memset(&record, 0, sizeof record);
    char option_text[option_text_size];
    parse_report report;
    parse_status status = parse_line(line, &record, option_text, &report);

    if (record.opt_num > osf_max_options)
        __builtin_trap();
    if (status == parse_ok && report.options != record.opt_num)
        __builtin_trap();
    if (status == parse_too_many_options && report.options <= osf_max_options)
        __builtin_trap();
    if (status == parse_wrong_colon_count &&
        (report.colons == fields_per_line - 1 || report.examined != report.length))
        __builtin_trap();
    for (const char *name : {record.genre, record.version, record.subtype}) {
        if (std::memchr(name, '\0', osf_name_size) == nullptr)
            __builtin_trap();
    }
    // Entries past opt_num are never written.
    static const osf_option unused{};
    for (int i = record.opt_num; i < osf_max_options; i++) {
        if (std::memcmp(&record.opt[i], &unused, sizeof unused) != 0)
            __builtin_trap();
    }
    return 0;
}
