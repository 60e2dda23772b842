// SPDX-License-Identifier: ISC
// The relay core: destinations, held text, writes to a full descriptor, and
// the skip-mode filter, whose output must not depend on how the program's
// output was cut into chunks.
#include "relay.h"

#include "held.h"

#include <gtest/gtest.h>

#include "test_files.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace std::string_literals;

// A console and a log that the test can read back.
struct sinks {
    // Each sink is an anonymous in-memory file, so contents() can read back what the relay wrote;
    // the destructor closes both.
    int console = memfd_create("console", 0);
    int log = memfd_create("log", 0);
    relay r = relay_init;

    explicit sinks(bool strip_marked, bool log_open = true)
    {
        r.console_fd = console;
        // With log_open false the log descriptor is -1, which is how the HeldText tests make log
        // text wait in the held buffer.
        r.log_fd = log_open ? log : -1;
        r.strip_marked = strip_marked;
    }
    ~sinks()
    {
        // The held buffer is released before the descriptors are closed.
        release_held_text(&r);
        close(console);
        close(log);
    }
    std::string console_text() { return contents(console); }
    std::string log_text() { return contents(log); }
    // held_text is null until something is held; building from held_len keeps embedded NUL bytes,
    // as in the "end\0!" check.
    std::string held() { return std::string(r.held_text ? r.held_text : "", r.held_len); }
};

struct copy {
    std::string console;
    std::string log;
};

// Runs data through the filter in chunks whose sizes come from next_size.
template <typename Sizes>
copy filter(const std::string &data, Sizes next_size)
{
    sinks s(true);
    // next_size must return at least 1, or pos never advances; the last chunk is cut down to what
    // is left.
    for (std::size_t pos = 0; pos < data.size();) {
        std::size_t n = std::min(next_size(), data.size() - pos);
        relay_chunk(&s.r, data.data() + pos, n);
        pos += n;
    }
    return {s.console_text(), s.log_text()};
}

copy filter_in_chunks_of(const std::string &data, std::size_t size)
{
    return filter(data, [size] { return size; });
}

// The filter worked out byte by byte over the whole stream at once.
copy filter_whole(const std::string &data)
{
    // Reference result: the console gets every byte but the two markers; the log gets bytes
    // outside a stretch, including a stray \x02. For "p\x02q\x01r\x01s\x02t" the log is "p\x02qt":
    // the second \x01 does not nest.
    copy c;
    bool inside = false;
    for (char byte : data) {
        if (byte != '\x01' && byte != '\x02')
            c.console += byte;
        // inside is tested before it changes, so the \x02 that closes a stretch is dropped from
        // the log along with the stretch.
        if (inside)
            inside = byte != '\x02';
        else if (byte == '\x01')
            inside = true;
        else
            c.log += byte;
    }
    return c;
}

// The log copy as the first version of the tool made it: 4095-byte chunks,
// each NUL-terminated and searched with strchr. It agrees with the filter
// wherever the output holds no NUL byte.
std::string classic_log(const std::string &data)
{
    std::string log;
    bool inside = false;
    for (std::size_t pos = 0; pos < data.size(); pos += 4095) {
        char buffer[4096];
        std::size_t n = std::min<std::size_t>(4095, data.size() - pos);
        std::memcpy(buffer, data.data() + pos, n);
        buffer[n] = '\0';
        char *cursor = buffer;
        // The loop stops at the first NUL, so any text after a NUL in the chunk is lost; this is
        // why the comparison runs only on output without NUL.
        while (*cursor != '\0') {
            if (inside) {
                char *end = std::strchr(cursor, '\x02');
                // Inside a stretch with no end mark in this chunk, the rest of the chunk is
                // dropped and inside carries into the next chunk.
                if (end == nullptr)
                    break;
                inside = false;
                cursor = end + 1;
            } else {
                char *start = std::strchr(cursor, '\x01');
                // Cutting the string at the mark makes the append stop just before it.
                if (start != nullptr)
                    *start = '\0';
                log += cursor;
                if (start == nullptr)
                    break;
                inside = true;
                cursor = start + 1;
            }
        }
    }
    return log;
}

// Output with markers; mark_every sets how long stretches and gaps are.
std::string sample_output(std::mt19937 &random, std::size_t length, unsigned mark_every,
                          bool with_nul)
{
    std::string data;
    // Values 0 and 1 give the two markers, so each byte is a marker with chance 2/mark_every: two
    // in three for 3, about one in 100000 for 200000.
    std::uniform_int_distribution<unsigned> pick(0, mark_every - 1);
    // Without NUL, letters start at 3, so they cannot be 0, 1 or 2 and markers come only from
    // pick; with NUL, letters can also be markers.
    std::uniform_int_distribution<int> letter(with_nul ? 0 : 3, 255);
    while (data.size() < length) {
        unsigned p = pick(random);
        if (p == 0)
            data += '\x01';
        else if (p == 1)
            data += '\x02';
        else
            data += static_cast<char>(letter(random));
    }
    return data;
}

TEST(Filter, WithoutSkipModeBothGetEveryByte)
{
    sinks s(false);
    // The s suffix keeps the embedded NUL, giving a 7-byte string.
    const std::string data = "a\x01x\x02\0b\n"s;
    relay_chunk(&s.r, data.data(), data.size());
    EXPECT_EQ(s.console_text(), data);
    EXPECT_EQ(s.log_text(), data);
}

TEST(Filter, MarkedStretchStaysOutOfTheLog)
{
    sinks s(true);
    // The literal is split so that the b is not read as part of the hex escape \x02.
    relay_chunk(&s.r, "a\x01x\x02" "b\n", 6);
    EXPECT_EQ(s.console_text(), "axb\n");
    EXPECT_EQ(s.log_text(), "ab\n");
    EXPECT_FALSE(s.r.inside_marked);
}

TEST(Filter, StrayEndMarkIsLoggedAndMarksDoNotNest)
{
    sinks s(true);
    // Trace: p, stray \x02 and q are logged; \x01 opens a stretch in which r, the second \x01 and
    // s are hidden; \x02 closes it; t, the next \x02 and u are logged.
    const std::string data = "p\x02q\x01r\x01s\x02t\x02u"s;
    relay_chunk(&s.r, data.data(), data.size());
    EXPECT_EQ(s.log_text(), "p\x02qt\x02u");
    EXPECT_EQ(s.console_text(), "pqrstu");
}

TEST(Filter, NulBytesReachTheLog)
{
    sinks s(true);
    const std::string data = "\0a\0\x01\0hidden\x02\0b\0"s;
    relay_chunk(&s.r, data.data(), data.size());
    EXPECT_EQ(s.log_text(), "\0a\0\0b\0"s);
    EXPECT_EQ(s.console_text(), "\0a\0\0hidden\0b\0"s);
}

TEST(Filter, StretchSpansChunks)
{
    sinks s(true);
    // The stretch opened here is still open when the next call starts.
    relay_chunk(&s.r, "one\x01two", 7);
    EXPECT_TRUE(s.r.inside_marked);
    relay_chunk(&s.r, "three", 5);
    relay_chunk(&s.r, "\x02", 1);
    EXPECT_FALSE(s.r.inside_marked);
    relay_chunk(&s.r, "four\x01", 5);
    relay_chunk(&s.r, "\x02" "five", 5);
    EXPECT_EQ(s.log_text(), "onefourfive");
    EXPECT_EQ(s.console_text(), "onetwothreefourfive");
}

TEST(Filter, ChunkSizeNeverShows)
{
    // A fixed seed makes the run repeatable.
    std::mt19937 random(20240607);
    for (unsigned mark_every : {3u, 40u, 5000u, 200000u}) {
        for (bool with_nul : {false, true}) {
            std::string data = sample_output(random, 200000, mark_every, with_nul);
            copy whole = filter_whole(data);
            // Chunks of 4095 are the reference that the other sizes are compared with.
            copy classic_chunks = filter_in_chunks_of(data, 4095);
            EXPECT_EQ(classic_chunks.console, whole.console);
            EXPECT_EQ(classic_chunks.log, whole.log);
            for (std::size_t size : {std::size_t{7}, std::size_t{4096}, chunk_size}) {
                copy fixed = filter_in_chunks_of(data, size);
                EXPECT_EQ(fixed.console, classic_chunks.console) << "chunks of " << size;
                EXPECT_EQ(fixed.log, classic_chunks.log) << "chunks of " << size;
            }
            // Mostly tiny chunks, now and then a long one.
            std::uniform_int_distribution<std::size_t> small(1, 5), large(1, 3 * chunk_size / 2);
            std::bernoulli_distribution long_one(0.01);
            copy ragged = filter(data, [&] { return long_one(random) ? large(random) : small(random); });
            EXPECT_EQ(ragged.console, classic_chunks.console);
            EXPECT_EQ(ragged.log, classic_chunks.log);
            if (!with_nul) {
                // classic_log is compared only without NUL bytes, because its strchr scan stops at
                // the first NUL.
                EXPECT_EQ(classic_chunks.log, classic_log(data));
            }
        }
    }
}

TEST(HeldText, KeepsLogTextUntilTheLogOpens)
{
    // The log is not open, so log text must be held.
    sinks s(true, false);
    std::string expected;
    std::mt19937 random(7);
    emit_text(&s.r, "Log of x \n", to_log);
    expected += "Log of x \n";
    for (int i = 0; i < 2000; i++) {
        std::string piece = sample_output(random, 1 + i % 300, 50, true);
        relay_chunk(&s.r, piece.data(), piece.size());
        expected += filter_whole(piece).log;
        // Each piece is checked with filter_whole starting outside a stretch, so a stretch left
        // open is closed before the next piece.
        if (s.r.inside_marked)
            relay_chunk(&s.r, "\x02", 1);
    }
    emit(&s.r, "end\0!", 5, to_log);
    expected += "end\0!"s;
    EXPECT_EQ(s.held(), expected);
    // Held room never falls below the held length.
    EXPECT_GE(s.r.held_room, s.r.held_len);
    EXPECT_EQ(s.log_text(), "");
}

TEST(HeldText, ConsoleTextIsNeverHeld)
{
    sinks s(false, false);
    emit_text(&s.r, "shown", to_console);
    // Text for the console alone allocates no held buffer.
    EXPECT_EQ(s.r.held_text, nullptr);
    emit_text(&s.r, "both", to_console | to_log);
    EXPECT_EQ(s.console_text(), "shownboth");
    EXPECT_EQ(s.held(), "both");
}

TEST(FailedWrites, ConsoleReaderGoneStopsOnlyTheConsole)
{
    // With SIGPIPE ignored, writing to the pipe whose read end is closed fails with an error
    // instead of ending the test.
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    sinks s(true);
    // s.console is set to the pipe's write end so that the destructor closes it.
    close(s.console);
    s.console = fds[1];
    s.r.console_fd = fds[1];
    relay_chunk(&s.r, "a\x01x\x02" "b", 5);
    EXPECT_TRUE(s.r.console_gone);
    emit_text(&s.r, "c", to_log | to_console);
    EXPECT_EQ(s.log_text(), "abc");
    EXPECT_FALSE(s.r.log_failed);
}

TEST(FailedWrites, LogFailureIsReportedOnceAndEndsTheLog)
{
    int errors = memfd_create("errors", 0);
    int saved_stderr = dup(STDERR_FILENO);
    dup2(errors, STDERR_FILENO);
    sinks s(false);
    // Writing to a descriptor opened only for reading fails with EBADF, the error named in the
    // expected message.
    int read_only = open("/dev/null", O_RDONLY);
    s.r.log_fd = read_only;
    s.r.tool_name = "outcatch";
    s.r.log_name = "/var/log/x.log";
    emit_text(&s.r, "one", to_log | to_console);
    emit_text(&s.r, "two", to_log | to_console);
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    close(read_only);
    EXPECT_TRUE(s.r.log_failed);
    // Two failing writes give one message.
    EXPECT_EQ(contents(errors), "outcatch: cannot write the log /var/log/x.log: Bad file descriptor\n");
    close(errors);
    // The console goes on; the rest of the log text is neither written nor held.
    EXPECT_EQ(s.console_text(), "onetwo");
    EXPECT_EQ(s.r.held_text, nullptr);
}

TEST(WriteFully, WaitsForRoomOnANonBlockingPipe)
{
    int fds[2];
    // pipe2 makes both ends non-blocking; the read end is then made blocking again, so only the
    // writer meets EAGAIN when the pipe is full.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    fcntl(fds[0], F_SETFL, 0);
    std::string data;
    std::mt19937 random(3);
    // One mebibyte, far more than a pipe holds at once.
    for (int i = 0; i < 1 << 20; i++)
        data += static_cast<char>(random());
    std::string received;
    std::thread reader([&] {
        char buffer[1000];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
            // The reader pauses now and then so that the pipe fills and writes find no room.
            if (received.size() % 50 == 0)
                usleep(100);
        }
    });
    write_fully(fds[1], data.data(), data.size());
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(received.size(), data.size());
    // EXPECT_TRUE avoids printing a mebibyte of data when the check fails.
    EXPECT_TRUE(received == data);
}

TEST(PumpChunk, ReturnsWhatWasReadEvenInsideAStretch)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    sinks s(true);
    ASSERT_EQ(write(fds[1], "a\x01hidden", 8), 8);
    // The count is the bytes read, 8, although only "a" reaches the log.
    EXPECT_EQ(pump_chunk(&s.r, fds[0]), 8);
    ASSERT_EQ(write(fds[1], "more", 4), 4);
    EXPECT_EQ(pump_chunk(&s.r, fds[0]), 4);
    ASSERT_EQ(write(fds[1], "\x02z", 2), 2);
    EXPECT_EQ(pump_chunk(&s.r, fds[0]), 2);
    close(fds[1]);
    // With the write end closed, the end of the pipe reads as 0.
    EXPECT_EQ(pump_chunk(&s.r, fds[0]), 0);
    close(fds[0]);
    EXPECT_EQ(s.log_text(), "az");
    EXPECT_EQ(s.console_text(), "ahiddenmorez");
}

TEST(PumpChunk, ReadsUpToAFullChunk)
{
    int fd = memfd_create("input", 0);
    // Ten bytes more than a chunk: the reads return chunk_size, then 10, then 0.
    std::string data(chunk_size + 10, 'k');
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // The write left the offset at the end, so the file is rewound before reading.
    lseek(fd, 0, SEEK_SET);
    sinks s(false);
    EXPECT_EQ(pump_chunk(&s.r, fd), static_cast<ssize_t>(chunk_size));
    EXPECT_EQ(pump_chunk(&s.r, fd), 10);
    EXPECT_EQ(pump_chunk(&s.r, fd), 0);
    close(fd);
    EXPECT_EQ(s.log_text(), data);
    EXPECT_EQ(s.console_text(), data);
}

} // namespace
