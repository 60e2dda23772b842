// SPDX-License-Identifier: ISC
// The line format, checked record by record against bytes laid out by hand
// at the offsets the kernel reads.
#include "fingerprint.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using record_bytes = std::array<std::uint8_t, 592>;

// The flat form of one option entry, so that an expected list and the entries the parser wrote can
// be compared field by field through the operator== below.
struct option_spec {
    std::uint16_t kind, length;
    std::uint32_t wc, val;
};

// Expected values of one record. Every field left out stays zero, and so does mss, which layout
// never writes and the parser never sets.
struct record_fields {
    std::uint32_t wss_wc = 0, wss_val = 0;
    std::uint8_t ttl = 0, df = 0;
    std::uint16_t ss = 0;
    std::vector<option_spec> opts;
    std::string genre, version, subtype;
};

template <typename T>
void put(record_bytes &bytes, std::size_t offset, T value)
{
    // memcpy puts the value in host byte order at any offset, with no alignment needed, which is
    // how the record crosses to the kernel.
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// The record as the kernel expects it, written field by field at fixed
// offsets without the struct.
record_bytes layout(const record_fields &fields)
{
    // The zero fill supplies the NUL after each name, the zero mss at offset 12 and every option
    // entry past the last one given. Names given here must therefore be at most 31 characters to
    // keep a terminator.
    record_bytes bytes{};
    put<std::uint32_t>(bytes, 0, fields.wss_wc);
    put<std::uint32_t>(bytes, 4, fields.wss_val);
    bytes[8] = fields.ttl;
    bytes[9] = fields.df;
    put<std::uint16_t>(bytes, 10, fields.ss);
    put<std::uint16_t>(bytes, 14, static_cast<std::uint16_t>(fields.opts.size()));
    std::memcpy(bytes.data() + 16, fields.genre.data(), fields.genre.size());
    std::memcpy(bytes.data() + 48, fields.version.data(), fields.version.size());
    std::memcpy(bytes.data() + 80, fields.subtype.data(), fields.subtype.size());
    for (std::size_t i = 0; i < fields.opts.size(); i++) {
        // Entries are 12 bytes each from offset 112, so the third entry (i = 2) starts at 136.
        std::size_t at = 112 + 12 * i;
        put<std::uint16_t>(bytes, at, fields.opts[i].kind);
        put<std::uint16_t>(bytes, at + 2, fields.opts[i].length);
        put<std::uint32_t>(bytes, at + 4, fields.opts[i].wc);
        put<std::uint32_t>(bytes, at + 8, fields.opts[i].val);
    }
    return bytes;
}

struct parsed {
    parse_status status;
    parse_report report;
    osf_record record;
    record_bytes bytes;
};

parsed parse(const std::string &text)
{
    // The buffer is zeroed, so the copied text ends in NUL. The EXPECT flags text that would not
    // fit whole, and the min keeps the copy inside the buffer either way.
    char line[line_buffer_size] = {};
    EXPECT_LT(text.size(), sizeof line);
    std::memcpy(line, text.data(), std::min(text.size(), sizeof line - 1));
    char option_text[option_text_size];
    parsed result;
    // parse_line needs a zeroed record. Comparing bytes afterwards also shows that nothing the
    // line does not set was written.
    std::memset(&result.record, 0, sizeof result.record);
    result.status = parse_line(line, &result.record, option_text, &result.report);
    // The header's offset checks leave no padding in the 592 bytes, so a raw copy compares field
    // for field with layout's bytes.
    std::memcpy(result.bytes.data(), &result.record, sizeof result.record);
    return result;
}

// A line with the given options field and fixed other fields.
std::string with_options(const std::string &options)
{
    // The subtype is empty, and "desc" is the description, which the record has no place for.
    return "S4:64:1:60:" + options + ":Linux:2.6::desc";
}

std::vector<option_spec> options_of(const std::string &options)
{
    // Only the first opt_num entries are returned, so entries past the count never enter the
    // comparison.
    parsed p = parse(with_options(options));
    EXPECT_EQ(p.status, parse_ok) << options;
    std::vector<option_spec> found;
    for (int i = 0; i < p.record.opt_num; i++)
        found.push_back({p.record.opt[i].kind, p.record.opt[i].length,
                         p.record.opt[i].wc.wc, p.record.opt[i].wc.val});
    return found;
}

// EXPECT_EQ on vectors of option_spec needs this.
bool operator==(const option_spec &a, const option_spec &b)
{
    return a.kind == b.kind && a.length == b.length && a.wc == b.wc && a.val == b.val;
}

// These are the kind and length pairs of the parser's option table. The letter S gives kind 4 with
// length 2.
constexpr option_spec eol{0, 1, 0, 0}, nop{1, 1, 0, 0}, sack{4, 2, 0, 0}, stamp{8, 10, 0, 0};

option_spec mss(std::uint32_t wc, std::uint32_t val)
{
    return {2, 4, wc, val};
}

option_spec wscale(std::uint32_t wc, std::uint32_t val)
{
    return {3, 3, wc, val};
}

TEST(CutField, EndsTheFieldAndPassesWhiteSpace)
{
    // The separator is at index 2 and the six white-space characters at 3 to 8 are passed. The
    // returned pointer is therefore the line feed at index 8, and the next field starts at 'c'.
    char text[] = "ab: \t\v\f\r\ncd";
    char *end = cut_field(text, ':');
    ASSERT_EQ(end, text + 8);
    EXPECT_STREQ(text, "ab");
    EXPECT_STREQ(end + 1, "cd");

    char plain[] = "ab:cd:ef";
    end = cut_field(plain, ':');
    // No white space follows, so the separator itself is returned.
    EXPECT_EQ(end, plain + 2);
    EXPECT_STREQ(plain, "ab");

    // White space before the separator stays in the field.
    char before[] = "ab :cd";
    EXPECT_EQ(cut_field(before, ':'), before + 3);
    EXPECT_STREQ(before, "ab ");

    char none[] = "abcd";
    EXPECT_EQ(cut_field(none, ':'), nullptr);
    EXPECT_STREQ(none, "abcd");
}

TEST(SelectLine, SkipsCommentsBlankAndShortLines)
{
    // A line is refused for a leading '#', '\r' or '\n', or for a length under two. The empty
    // string fails on its length.
    for (const char *skipped : {"#S4:64:1:60:M*:Linux:2.6::x\n", "\n", "\r\n", "\r", "a", ""}) {
        char line[16 + 32] = {};
        std::strncpy(line, skipped, sizeof line - 1);
        EXPECT_FALSE(select_line(line)) << skipped;
    }
    struct {
        const char *text, *kept;
    } cases[] = {
        {"a\n", "a"},          // two characters with the line feed
        {"ab", "ab"},          // a last line without a line feed
        {" #x\n", " #x"},      // not a comment
        {"\tx\n", "\tx"},
        {"x:y\r\n", "x:y\r"},  // only the line feed goes
    };
    for (const auto &c : cases) {
        char line[32] = {};
        std::strncpy(line, c.text, sizeof line - 1);
        EXPECT_TRUE(select_line(line)) << c.text;
        EXPECT_STREQ(line, c.kept);
    }
}

TEST(ParseLine, TheLinuxExample)
{
    // M* has no '%' after the letter, so it is a plain MSS whose value strtoul reads from "*" as
    // 0.
    parsed p = parse("S4:64:1:60:M*,S,T,N,W7:Linux:2.6::Linux 2.6");
    ASSERT_EQ(p.status, parse_ok);
    record_fields want;
    want.wss_wc = 1;
    want.wss_val = 4;
    want.ttl = 64;
    want.df = 1;
    want.ss = 60;
    want.opts = {mss(0, 0), sack, stamp, nop, wscale(0, 7)};
    want.genre = "Linux";
    want.version = "2.6";
    EXPECT_EQ(p.bytes, layout(want));
    // mss is no part of the line format and stays as the caller zeroed it.
    EXPECT_EQ(p.record.mss, 0);
}

TEST(ParseLine, WindowSizeForms)
{
    // Only the first character is tested for a digit, so a leading space, sign or letter gives 0.
    // After S or T the value goes to strtoul, which skips a space and turns "-1" into all ones.
    // With a 64-bit unsigned long, 4294967297 (2^32 + 1) keeps its low 32 bits, 1.
    struct {
        const char *field;
        std::uint32_t wc, val;
    } cases[] = {
        {"%8192", 3, 8192}, {"65535", 0, 65535}, {"*", 0, 0},       {"S*", 1, 0},
        {"S%12", 1, 12},    {"S4", 1, 4},        {"S", 1, 0},        {"Sx", 1, 0},
        {"T*", 2, 0},       {"T%5", 2, 5},       {"T9", 2, 9},       {"", 0, 0},
        {" 5", 0, 0},       {"x5", 0, 0},        {"+5", 0, 0},       {"8192x", 0, 8192},
        {"S 7", 1, 7},      {"S-1", 1, 0xffffffff}, {"4294967297", 0, 1},
    };
    for (const auto &c : cases) {
        // Each window field gets a fixed rest: TTL 64, DF and size 0, no options, and the names g,
        // v and s.
        parsed p = parse(std::string(c.field) + ":64:0:0::g:v:s:d");
        ASSERT_EQ(p.status, parse_ok) << c.field;
        record_fields want;
        want.wss_wc = c.wc;
        want.wss_val = c.val;
        want.ttl = 64;
        want.genre = "g";
        want.version = "v";
        want.subtype = "s";
        EXPECT_EQ(p.bytes, layout(want)) << c.field;
    }
}

TEST(ParseLine, NumbersKeepTheirLowBits)
{
    // 300 and 257 keep their low byte (44 and 1), and 70000 keeps its low 16 bits (4464).
    parsed p = parse("0:300:257:70000:.:g:v:s:d");
    ASSERT_EQ(p.status, parse_ok);
    EXPECT_EQ(p.record.ttl, 44);
    EXPECT_EQ(p.record.df, 1);
    EXPECT_EQ(p.record.ss, 70000 & 0xffff);

    // strtoul turns "-1" into all ones, so the TTL is 255. "abc" reads as 0.
    p = parse("0:-1:abc:99999999999999999999999::g:v:s:d");
    ASSERT_EQ(p.status, parse_ok);
    EXPECT_EQ(p.record.ttl, 255);
    EXPECT_EQ(p.record.df, 0);
    EXPECT_EQ(p.record.ss, 0xffff);  // the conversion saturates first

    // strtoul takes the sign and stops at x. White space after a colon is passed by cut_field, and
    // trailing white space ends the number.
    p = parse("0:+64x:1 :  60  :::::");
    ASSERT_EQ(p.status, parse_ok);
    EXPECT_EQ(p.record.ttl, 64);
    EXPECT_EQ(p.record.df, 1);
    EXPECT_EQ(p.record.ss, 60);
}

TEST(ParseLine, WhiteSpaceAfterSeparatorsIsNotPartOfAField)
{
    // White space after ':' or ',' is passed, so " 64 " reads as "64 " and ",\t N " gives the
    // token "N ". Trailing white space stays in each name.
    parsed p = parse("S4: 64 :1:\t60:M1460,\t N , W7: Linux :  2.6\t: x :d");
    ASSERT_EQ(p.status, parse_ok);
    record_fields want;
    want.wss_wc = 1;
    want.wss_val = 4;
    want.ttl = 64;
    want.df = 1;
    want.ss = 60;
    want.opts = {mss(0, 1460), nop, wscale(0, 7)};
    want.genre = "Linux ";
    want.version = "2.6\t";
    want.subtype = "x ";
    EXPECT_EQ(p.bytes, layout(want));

    // A field of white space only ends up empty; the next field is intact.
    p = parse("S4:   :1:60:   :Linux:2.6::d");
    ASSERT_EQ(p.status, parse_ok);
    EXPECT_EQ(p.record.ttl, 0);
    EXPECT_EQ(p.record.df, 1);
    EXPECT_EQ(p.record.opt_num, 0);
    EXPECT_STREQ(p.record.genre, "Linux");
}

TEST(ParseLine, OptionForms)
{
    using list = std::vector<option_spec>;
    // '%' marks a modulo. With no number after it, the value is 0.
    EXPECT_EQ(options_of("M%512"), list({mss(3, 512)}));
    EXPECT_EQ(options_of("M1460"), list({mss(0, 1460)}));
    EXPECT_EQ(options_of("M*"), list({mss(0, 0)}));
    EXPECT_EQ(options_of("M"), list({mss(0, 0)}));
    EXPECT_EQ(options_of("M%"), list({mss(3, 0)}));
    // W takes S, T or % as its wildcard letter. '*' and 'X' leave it plain, and strtoul reads them
    // as 0.
    EXPECT_EQ(options_of("WS3,WT2,W%4,W*,W7,WX9"),
              list({wscale(1, 3), wscale(2, 2), wscale(3, 4), wscale(0, 0), wscale(0, 7),
                    wscale(0, 0)}));
    // After a letter that takes no value, the rest of the token is ignored.
    EXPECT_EQ(options_of("E,N,S,T,T0,Sx,N9"), list({eol, nop, sack, stamp, stamp, sack, nop}));
    // Only upper-case letters name options; the rest adds nothing.
    EXPECT_EQ(options_of("m1460,n,s,t,w7,e,4,.,?,X,,N"), list({nop}));
    EXPECT_EQ(options_of("."), list());
    // An empty field still becomes the text ",", whose one empty token names no option.
    EXPECT_EQ(options_of(""), list());
    EXPECT_EQ(options_of(",,,"), list());
    // "N," becomes "N,,", and its trailing empty token adds nothing.
    EXPECT_EQ(options_of("N,"), list({nop}));
}

// The field is copied up to 126 characters, leaving two of option_text's 128 bytes for the added
// ',' and the NUL. Anything beyond that is dropped before tokens are read.
TEST(ParseLine, OptionsFieldIsCutAt126Characters)
{
    // 119 + 6 = 125 characters: the whole MSS value survives.
    EXPECT_EQ(options_of(std::string(119, '.') + ",M1460"),
              std::vector<option_spec>({mss(0, 1460)}));
    // 121 + 6 = 127: the last digit is cut.
    EXPECT_EQ(options_of(std::string(121, '.') + ",M1460"),
              std::vector<option_spec>({mss(0, 146)}));
    // The letter itself lies past the cut.
    EXPECT_EQ(options_of(std::string(126, '.') + ",M1460"), std::vector<option_spec>());
    // With 125 dots the comma is the 126th character, so the M is the first character dropped.
    EXPECT_EQ(options_of(std::string(125, '.') + ",M1460"), std::vector<option_spec>());
}

TEST(ParseLine, GenreMarksAndStringCuts)
{
    EXPECT_STREQ(parse(with_options("") + "").record.genre, "Linux");
    // Only one leading '@' or '*' is removed. A second mark, or a mark later in the name, stays.
    struct {
        const char *genre, *stored;
    } cases[] = {{"@Windows", "Windows"}, {"*Windows", "Windows"}, {"@@x", "@x"},
                 {"*@x", "@x"},           {"@", ""},               {"x@", "x@"}};
    for (const auto &c : cases) {
        parsed p = parse(std::string("0:0:0:0::") + c.genre + ":v:s:d");
        ASSERT_EQ(p.status, parse_ok);
        EXPECT_STREQ(p.record.genre, c.stored) << c.genre;
    }

    std::string long40(40, 'g'), long31(31, 'g');
    // After the mark, 40 g's remain. Each name is cut to 31 characters, so its 32nd byte stays NUL
    // whether the text had 40 characters or 32.
    parsed p = parse("0:0:0:0::@" + long40 + ":" + std::string(40, 'v') + ":" +
                     std::string(32, 's') + ":d");
    ASSERT_EQ(p.status, parse_ok);
    record_fields want;
    want.genre = long31;
    want.version = std::string(31, 'v');
    want.subtype = std::string(31, 's');
    EXPECT_EQ(p.bytes, layout(want));
}

TEST(ParseLine, WrongColonCountParsesNothing)
{
    // Seven colons is one short of the eight a nine-field line needs, and nine is one over.
    for (int colons : {0, 7, 9, 12}) {
        std::string text = "S4";
        for (int i = 0; i < colons; i++)
            text += ":f";
        char line[line_buffer_size] = {};
        std::memcpy(line, text.data(), text.size());
        osf_record record;
        std::memset(&record, 0, sizeof record);
        char option_text[option_text_size];
        parse_report report;
        EXPECT_EQ(parse_line(line, &record, option_text, &report), parse_wrong_colon_count);
        EXPECT_EQ(report.colons, colons);
        EXPECT_EQ(report.examined, static_cast<int>(text.size()));
        EXPECT_EQ(report.length, static_cast<int>(text.size()));
        // Colons are counted before any field is cut, so a refused line keeps its separators.
        EXPECT_EQ(text, line);  // the line is not cut
        // All-zero bytes show that no part of the record was written.
        EXPECT_EQ(layout({}), parse(text).bytes);
    }
    // White space alone is a line like any other.
    parsed p = parse(" \t ");
    EXPECT_EQ(p.status, parse_wrong_colon_count);
    EXPECT_EQ(p.report.colons, 0);
    // parse_line trims nothing, so all three white-space characters count.
    EXPECT_EQ(p.report.length, 3);
}

TEST(ParseLine, MoreThanFortyOptionsNeverOverflow)
{
    // Joins n copies with commas: 40 tokens take 79 characters.
    auto tokens = [](int n, const char *token) {
        std::string text;
        for (int i = 0; i < n; i++)
            text += std::string(i ? "," : "") + token;
        return text;
    };
    parsed p = parse(with_options(tokens(40, "N")));
    EXPECT_EQ(p.status, parse_ok);
    EXPECT_EQ(p.record.opt_num, 40);
    EXPECT_EQ(p.report.options, 40);

    // Unrecognised tokens do not count toward the limit.
    p = parse(with_options(tokens(40, "N") + ",.,?,x"));
    EXPECT_EQ(p.status, parse_ok);
    EXPECT_EQ(p.record.opt_num, 40);

    for (int n : {41, 63}) {
        // 63 "N" tokens take 125 characters, within the 126 kept.
        p = parse(with_options(tokens(n, "N")));
        EXPECT_EQ(p.status, parse_too_many_options) << n;
        // report.options counts every recognised token, while at most forty entries are written.
        EXPECT_EQ(p.report.options, n);
        EXPECT_EQ(p.record.opt_num, 40);
        // The fields after the options are still whole.
        EXPECT_STREQ(p.record.genre, "Linux");
        EXPECT_STREQ(p.record.version, "2.6");
    }
    // 64 tokens need 127 characters: the cut leaves 63.
    p = parse(with_options(tokens(64, "N")));
    EXPECT_EQ(p.status, parse_too_many_options);
    // The 126 characters kept end in the comma after the 63rd N, so the added ',' closes only an
    // empty token.
    EXPECT_EQ(p.report.options, 63);
}

}  // namespace
