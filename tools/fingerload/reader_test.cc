// SPDX-License-Identifier: ISC
// Physical lines as the reader hands them out: whole, or overlong and
// dropped to their line feed, never in parts.
#include "reader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using lines = std::vector<std::pair<line_read, std::string>>;

// Collects each line with its kind up to line_end, reading from an in-memory stream over text.
lines read_all(const std::string &text)
{
    lines found;
    std::FILE *file = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (file == nullptr) {
        ADD_FAILURE() << "fmemopen";
        return found;
    }
    char line[line_buffer_size];
    line_read kind;
    while ((kind = read_line(file, line)) != line_end)
        found.emplace_back(kind, line);
    std::fclose(file);
    return found;
}

TEST(ReadLine, LinesUpToTheBufferAreWhole)
{
    const std::string full(1023, 'a'), short_by_one(1022, 'b');
    EXPECT_EQ(read_all("ab\n\ncd"),
              (lines{{line_whole, "ab\n"}, {line_whole, "\n"}, {line_whole, "cd"}}));
    // 1023 characters fill the buffer: their line feed is read but not kept,
    // and is no line of its own.
    EXPECT_EQ(read_all(full + "\nx\n"), (lines{{line_whole, full}, {line_whole, "x\n"}}));
    EXPECT_EQ(read_all(full), (lines{{line_whole, full}}));
    // 1022 characters and the line feed fill the buffer exactly, and the line feed is kept.
    EXPECT_EQ(read_all(short_by_one + "\n"), (lines{{line_whole, short_by_one + "\n"}}));
}

TEST(ReadLine, OverlongLinesAreDroppedWhole)
{
    const std::string fingerprint = "S4:64:1:60:M*,S,T,N,W7:Linux:2.6::Linux 2.6";
    // The comment is 1100 bytes and ends in a fingerprint that lies past the buffer; handing out
    // that tail as a line would let it pass for one.
    const std::string comment = "#" + std::string(1100 - 1 - fingerprint.size(), 'c') + fingerprint;
    EXPECT_EQ(read_all(comment + "\nnext\n"),
              (lines{{line_overlong, comment.substr(0, 1023)}, {line_whole, "next\n"}}));
    const std::string one_more(1024, 'd');
    // One character over is already overlong; the second copy has no line feed, and the end of
    // file ends it instead.
    EXPECT_EQ(read_all(one_more + "\n" + one_more),
              (lines{{line_overlong, one_more.substr(0, 1023)},
                     {line_overlong, one_more.substr(0, 1023)}}));
    const std::string very_long(5000, 'e');
    EXPECT_EQ(read_all(very_long + "\n\n"),
              (lines{{line_overlong, very_long.substr(0, 1023)}, {line_whole, "\n"}}));
}

TEST(ReadLine, NulBytesDoNotEndALine)
{
    // getc returns the NULs as characters, not EOF, so the line runs past the buffer and is
    // overlong; only the # survives in found.
    std::string text = "#" + std::string(1030, '\0') + "S4:64:1:60:M*:Linux:2.6::x\nend\n";
    lines found = read_all(text);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (std::pair<line_read, std::string>{line_overlong, "#"}));
    EXPECT_EQ(found[1], (std::pair<line_read, std::string>{line_whole, "end\n"}));
}

} // namespace
