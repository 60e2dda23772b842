// SPDX-License-Identifier: ISC
// One line of a fingerprints file and the kernel record it becomes.
#ifndef FINGERLOAD_FINGERPRINT_H
#define FINGERLOAD_FINGERPRINT_H

#include <cstddef>
#include <cstdint>

// Sizes the reader and the parser share.
inline constexpr std::size_t line_buffer_size = 1024;
inline constexpr std::size_t option_text_size = 128;
inline constexpr std::size_t osf_name_size = 32;
inline constexpr int osf_max_options = 40;
inline constexpr int fields_per_line = 9;

// Wildcard kinds of the window size and of an option's value.
inline constexpr std::uint32_t osf_wss_plain = 0;
inline constexpr std::uint32_t osf_wss_mss = 1;
inline constexpr std::uint32_t osf_wss_mtu = 2;
inline constexpr std::uint32_t osf_wss_modulo = 3;

struct osf_wc {
    std::uint32_t wc;
    std::uint32_t val;
};

struct osf_option {
    std::uint16_t kind;
    std::uint16_t length;
    osf_wc wc;
};

// The kernel's user fingerprint record; it crosses to the kernel byte for
// byte in host byte order, so its layout is fixed.
struct osf_record {
    osf_wc wss;
    std::uint8_t ttl;
    std::uint8_t df;
    std::uint16_t ss;
    std::uint16_t mss;
    std::uint16_t opt_num;
    char genre[osf_name_size];
    char version[osf_name_size];
    char subtype[osf_name_size];
    osf_option opt[osf_max_options];
};

static_assert(sizeof(osf_option) == 12);
static_assert(offsetof(osf_option, kind) == 0);
static_assert(offsetof(osf_option, length) == 2);
static_assert(offsetof(osf_option, wc) == 4);
static_assert(sizeof(osf_record) == 592);
static_assert(offsetof(osf_record, wss) == 0);
static_assert(offsetof(osf_record, ttl) == 8);
static_assert(offsetof(osf_record, df) == 9);
static_assert(offsetof(osf_record, ss) == 10);
static_assert(offsetof(osf_record, mss) == 12);
static_assert(offsetof(osf_record, opt_num) == 14);
static_assert(offsetof(osf_record, genre) == 16);
static_assert(offsetof(osf_record, version) == 48);
static_assert(offsetof(osf_record, subtype) == 80);
static_assert(offsetof(osf_record, opt) == 112);

// What a line that is not sent was refused for.
enum parse_status {
    parse_ok,
    parse_wrong_colon_count,
    parse_too_many_options,
};

// Figures for the message about a refused line.
struct parse_report {
    int colons;      // ':' counted in the line
    int examined;    // characters looked at while counting
    int length;      // length of the line text
    int options;     // recognised option tokens, entries written or not
};

// Cuts text at the first separator: the separator becomes NUL and the white
// space after it is passed over. Returns the last character passed (the
// separator itself when no white space follows), or null when there is no
// separator. The caller ends the field there and goes on one past it.
char *cut_field(char *text, char separator);

// Decides whether a line read from the file is a fingerprint line: comments,
// blank lines and lines under two characters are not. Removes the line feed
// at the end of a line that is kept.
bool select_line(char *line);

// Parses a selected line (cut up in place) into a record that the caller
// zeroed. option_text is the work buffer of the options field. Every field
// converts to some value; a line is refused only for a colon count other
// than eight (nothing parsed) or for more than forty recognised options (at
// most forty entries are written, and the line must not be sent).
parse_status parse_line(char *line, osf_record *record,
                        char (&option_text)[option_text_size], parse_report *report);

#endif
