// SPDX-License-Identifier: ISC
// The fingerprint line format: which lines count, how each of the nine
// colon-separated fields converts, and the record the line becomes.
#include "fingerprint.h"

#include <cstdlib>
#include <cstring>

namespace {

struct tcp_option_row {
    std::uint16_t kind;
    std::uint16_t length;
};

// Indexed by TCP option kind; a length of 0 marks a variable length.
static constexpr tcp_option_row tcp_option_table[] = {
    {0, 1},   // end of option list
    {1, 1},   // no-operation
    {2, 4},   // maximum segment size
    {3, 3},   // window scale
    {4, 2},   // SACK permitted
    {5, 0},   // SACK
    {6, 6},   // echo
    {7, 6},   // echo reply
    {8, 10},  // timestamp
};

// The white space of the C locale, whatever locale the process runs in.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Numbers accept what strtoul accepts and stop at the first non-digit; the
// caller keeps the low bits that fit its field. Bad numbers are not errors.
unsigned long decimal(const char *text)
{
    return std::strtoul(text, nullptr, 10);
}

// Ends the field that starts at *cursor and moves the cursor past the
// separator and the white space after it. The colon count made sure that
// the separator is there.
char *next_field(char **cursor, char separator)
{
    char *field = *cursor;
    char *end = cut_field(field, separator);
    *end = '\0';
    *cursor = end + 1;
    return field;
}

osf_wc window_size(const char *field)
{
    switch (field[0]) {
    case 'S':
        if (field[1] == '%')
            return {osf_wss_mss, static_cast<std::uint32_t>(decimal(field + 2))};
        return {osf_wss_mss, static_cast<std::uint32_t>(decimal(field + 1))};
    case 'T':
        if (field[1] == '%')
            return {osf_wss_mtu, static_cast<std::uint32_t>(decimal(field + 2))};
        return {osf_wss_mtu, static_cast<std::uint32_t>(decimal(field + 1))};
    case '%':
        return {osf_wss_modulo, static_cast<std::uint32_t>(decimal(field + 1))};
    default:
        if (field[0] >= '0' && field[0] <= '9')
            return {osf_wss_plain, static_cast<std::uint32_t>(decimal(field))};
        return {osf_wss_plain, 0};
    }
}

// Reads one option token. Returns false for a token that names no option.
bool option_entry(const char *token, osf_option *entry)
{
    int kind;
    osf_wc wc = {osf_wss_plain, 0};
    const char *value = token + 1;
    switch (token[0]) {
    case 'E':
        kind = 0;
        break;
    case 'N':
        kind = 1;
        break;
    case 'M':
        kind = 2;
        if (token[1] == '%') {
            wc.wc = osf_wss_modulo;
            value++;
        }
        wc.val = static_cast<std::uint32_t>(decimal(value));
        break;
    case 'W':
        kind = 3;
        if (token[1] == 'S' || token[1] == 'T' || token[1] == '%') {
            wc.wc = token[1] == 'S' ? osf_wss_mss : token[1] == 'T' ? osf_wss_mtu
                                                                    : osf_wss_modulo;
            value++;
        }
        wc.val = static_cast<std::uint32_t>(decimal(value));
        break;
    case 'S':
        kind = 4;
        break;
    case 'T':
        kind = 8;
        break;
    default:
        return false;
    }
    entry->kind = tcp_option_table[kind].kind;
    entry->length = tcp_option_table[kind].length;
    entry->wc = wc;
    return true;
}

// Fills the option entries from the options field. Returns the number of
// recognised tokens, which may exceed the entries written.
int parse_options(const char *field, osf_record *record,
                  char (&option_text)[option_text_size])
{
    // The text always ends with "," so that every token, the last one
    // included, is closed by a separator.
    std::memset(option_text, 0, sizeof option_text);
    std::size_t n = strnlen(field, option_text_size - 2);
    std::memcpy(option_text, field, n);
    option_text[n] = ',';

    int recognised = 0;
    char *cursor = option_text;
    while (*cursor != '\0') {
        const char *token = next_field(&cursor, ',');
        osf_option entry;
        if (!option_entry(token, &entry))
            continue;
        // The record has room for forty entries; more are only counted.
        if (recognised < osf_max_options)
            record->opt[recognised] = entry;
        recognised++;
    }
    record->opt_num = static_cast<std::uint16_t>(
        recognised < osf_max_options ? recognised : osf_max_options);
    return recognised;
}

void copy_name(char (&name)[osf_name_size], const char *text)
{
    std::size_t n = strnlen(text, osf_name_size - 1);
    std::memcpy(name, text, n);
    name[n] = '\0';
}

}  // namespace

char *cut_field(char *text, char separator)
{
    char *end = std::strchr(text, separator);
    if (end == nullptr)
        return nullptr;
    *end = '\0';
    while (is_space(end[1]))
        end++;
    return end;
}

bool select_line(char *line)
{
    if (line[0] == '#' || line[0] == '\r' || line[0] == '\n')
        return false;
    std::size_t length = std::strlen(line);
    if (length < 2)
        return false;
    if (line[length - 1] == '\n')
        line[length - 1] = '\0';
    return true;
}

parse_status parse_line(char *line, osf_record *record,
                        char (&option_text)[option_text_size], parse_report *report)
{
    int colons = 0;
    int examined = 0;
    for (; line[examined] != '\0'; examined++) {
        if (line[examined] == ':')
            colons++;
    }
    report->colons = colons;
    report->examined = examined;
    report->length = static_cast<int>(std::strlen(line));
    report->options = 0;
    if (colons != fields_per_line - 1)
        return parse_wrong_colon_count;

    char *cursor = line;
    record->wss = window_size(next_field(&cursor, ':'));
    record->ttl = static_cast<std::uint8_t>(decimal(next_field(&cursor, ':')));
    record->df = static_cast<std::uint8_t>(decimal(next_field(&cursor, ':')));
    record->ss = static_cast<std::uint16_t>(decimal(next_field(&cursor, ':')));
    report->options = parse_options(next_field(&cursor, ':'), record, option_text);

    const char *genre = next_field(&cursor, ':');
    if (genre[0] == '@' || genre[0] == '*')
        genre++;
    copy_name(record->genre, genre);
    copy_name(record->version, next_field(&cursor, ':'));
    copy_name(record->subtype, next_field(&cursor, ':'));
    // What remains is the description, which the kernel has no room for.

    if (report->options > osf_max_options)
        return parse_too_many_options;
    return parse_ok;
}
