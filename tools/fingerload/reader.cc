// SPDX-License-Identifier: ISC
// Physical lines of the fingerprints file, however long.
#include "reader.h"

line_read read_line(std::FILE *file, char (&line)[line_buffer_size])
{
    std::size_t length = 0;
    while (length < line_buffer_size - 1) {
        int c = std::getc(file);
        if (c == EOF) {
            line[length] = '\0';
            return length == 0 || std::ferror(file) ? line_end : line_whole;
        }
        line[length++] = static_cast<char>(c);
        if (c == '\n') {
            line[length] = '\0';
            return line_whole;
        }
    }
    line[length] = '\0';

    // The buffer is full: the line is whole if its line feed or the end of
    // the file comes next, and overlong otherwise.
    int c = std::getc(file);
    bool overlong = c != '\n' && c != EOF;
    while (c != '\n' && c != EOF)
        c = std::getc(file);
    if (std::ferror(file))
        return line_end;
    return overlong ? line_overlong : line_whole;
}
