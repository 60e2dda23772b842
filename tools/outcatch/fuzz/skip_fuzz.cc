// SPDX-License-Identifier: ISC
// The skip-mode filter must not depend on how the program's output was cut
// into reads: any chunking gives the console and log copies of 4095-byte
// chunks. The input's first byte gives the number of chunk sizes (1 to 8)
// that follow, two bytes each, used in turn; the rest is the output.
#include <cstdint>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "../held.h"
#include "../relay.h"
#include "../test_files.h"

namespace {

int console_fd = -1;

struct copy {
    std::string console;
    std::string log;
    bool inside_marked;
};

// The log is held in memory, the console goes to a memory file.
copy filter(const std::uint8_t *data, std::size_t size, const std::size_t *sizes,
            std::size_t count)
{
    if (ftruncate(console_fd, 0) < 0 || lseek(console_fd, 0, SEEK_SET) < 0)
        __builtin_trap();
    relay r = relay_init;
    r.console_fd = console_fd;
    r.strip_marked = true;
    for (std::size_t pos = 0, i = 0; pos < size; i = (i + 1) % count) {
        std::size_t n = sizes[i] < size - pos ? sizes[i] : size - pos;
        relay_chunk(&r, reinterpret_cast<const char *>(data) + pos, n);
        pos += n;
    }
    copy c = {contents(console_fd), std::string(r.held_text ? r.held_text : "", r.held_len),
              r.inside_marked};
    release_held_text(&r);
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (console_fd < 0)
        console_fd = memfd_create("console", 0);
    if (size < 1)
        return 0;
    std::size_t count = 1 + data[0] % 8;
    if (size < 1 + 2 * count)
        return 0;
    std::size_t sizes[8];
    for (std::size_t i = 0; i < count; i++)
        sizes[i] = 1 + (data[1 + 2 * i] | data[2 + 2 * i] << 8);
    const std::uint8_t *output = data + 1 + 2 * count;
    std::size_t length = size - 1 - 2 * count;

    const std::size_t classic = 4095;
    copy reference = filter(output, length, &classic, 1);
    copy chunked = filter(output, length, sizes, count);
    if (chunked.console != reference.console || chunked.log != reference.log ||
        chunked.inside_marked != reference.inside_marked)
        __builtin_trap();
    return 0;
}
