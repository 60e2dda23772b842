// SPDX-License-Identifier: ISC
// Feeds arbitrary files through the line reader, the line selection and the
// parser: every physical line is read once, whole or marked overlong, never
// in parts; no crash, never more than forty option entries, every name
// NUL-terminated.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "../fingerprint.h"
#include "../reader.h"

namespace {

void check_parse(char *line)
{
    if (!select_line(line))
        return;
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
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::FILE *file = fmemopen(const_cast<std::uint8_t *>(data), size, "r");
    if (file == nullptr)
        return 0;
    const std::size_t room = line_buffer_size - 1;
    std::size_t at = 0;
    char line[line_buffer_size];
    line_read kind;
    while ((kind = read_line(file, line)) != line_end) {
        // The same line found by looking for its line feed in the input.
        if (at >= size)
            __builtin_trap();
        const void *feed = std::memchr(data + at, '\n', size - at);
        std::size_t end = feed != nullptr ? static_cast<const std::uint8_t *>(feed) - data : size;
        std::size_t characters = end - at;
        if ((kind == line_overlong) != (characters > room))
            __builtin_trap();
        std::size_t kept = characters > room ? room : characters + (feed != nullptr ? 1 : 0);
        if (kept > room)
            kept = room;
        if (std::memcmp(line, data + at, kept) != 0 || line[kept] != '\0')
            __builtin_trap();
        at = feed != nullptr ? end + 1 : size;
        check_parse(line);
    }
    if (at != size)
        __builtin_trap();
    std::fclose(file);
    return 0;
}
