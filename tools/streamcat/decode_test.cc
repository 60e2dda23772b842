// SPDX-License-Identifier: ISC
// The decode loop in-process: what reaches the output and when, how inputs
// and outputs that fail are told apart, and what each liblzma result reads
// as. Compiled once per format, like the programs.
#include "decode.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using bytes = std::vector<std::uint8_t>;

// Text-like data that compresses, but not to nothing.
bytes sample(std::size_t size, std::uint32_t seed = 1)
{
    bytes data(size);
    std::uint32_t x = seed;
    for (auto &b : data) {
        x = x * 1103515245 + 12345;
        b = static_cast<std::uint8_t>("abcdefgh ijklm\n"[(x >> 16) % 15]);
    }
    return data;
}

// Runs a set-up encoder over all of data and ends it; slack is room beyond
// half as much again for headers.
bytes finish(lzma_stream *encoder, const bytes &data, std::size_t slack)
{
    bytes out(data.size() + data.size() / 2 + slack);
    encoder->next_in = data.data();
    encoder->avail_in = data.size();
    encoder->next_out = out.data();
    encoder->avail_out = out.size();
    EXPECT_EQ(lzma_code(encoder, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(encoder->total_out);
    lzma_end(encoder);
    return out;
}

// Compresses into the format under test with liblzma's encoders; the
// decoded output must give back exactly the data put in.
bytes compress(const bytes &data)
{
    lzma_stream encoder = LZMA_STREAM_INIT;
    if constexpr (legacy_format) {
        lzma_options_lzma options;
        EXPECT_FALSE(lzma_lzma_preset(&options, 1));
        EXPECT_EQ(lzma_alone_encoder(&encoder, &options), LZMA_OK);
    } else {
        EXPECT_EQ(lzma_easy_encoder(&encoder, 1, LZMA_CHECK_CRC64), LZMA_OK);
    }
    return finish(&encoder, data, 1024);
}

// An input that hands out its bytes and then, optionally, fails.
struct fake_input {
    bytes data;
    std::size_t pos = 0;
    int fail_errno = 0; // 0: end of file after the data
};

ssize_t input_read(void *cookie, char *buf, std::size_t size)
{
    auto *in = static_cast<fake_input *>(cookie);
    if (in->pos == in->data.size() && in->fail_errno != 0) {
        errno = in->fail_errno;
        return -1;
    }
    std::size_t n = std::min(size, in->data.size() - in->pos);
    if (n != 0) // an empty vector's data() may be null
        std::memcpy(buf, in->data.data() + in->pos, n);
    in->pos += n;
    return static_cast<ssize_t>(n);
}

std::FILE *open_input(fake_input *in)
{
    cookie_io_functions_t io{};
    io.read = input_read;
    return fopencookie(in, "rb", io);
}

// An output that records every write it gets.
struct fake_output {
    bytes data;
    std::vector<std::size_t> writes;
};

ssize_t output_write(void *cookie, const char *buf, std::size_t size)
{
    auto *out = static_cast<fake_output *>(cookie);
    out->writes.push_back(size);
    out->data.insert(out->data.end(), buf, buf + size);
    return static_cast<ssize_t>(size);
}

// Unbuffered, so that each fwrite of the loop arrives as one write.
std::FILE *open_output(fake_output *out)
{
    cookie_io_functions_t io{};
    io.write = output_write;
    std::FILE *f = fopencookie(out, "wb", io);
    if (f != nullptr)
        std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

struct run_result {
    decode_result result;
    fake_output out;
};

run_result decode_with(lzma_stream *stream, fake_input in, std::uint32_t threads = 1)
{
    fake_output out;
    std::FILE *input = open_input(&in);
    std::FILE *output = open_output(&out);
    EXPECT_NE(input, nullptr);
    EXPECT_NE(output, nullptr);
    decode_result result = decode_input(stream, input, output, threads);
    std::fclose(input);
    std::fclose(output);
    return {result, out};
}

run_result decode(const bytes &data)
{
    lzma_stream stream = LZMA_STREAM_INIT;
    run_result r = decode_with(&stream, fake_input{data});
    lzma_end(&stream);
    return r;
}

bool is_prefix(const bytes &part, const bytes &whole)
{
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

TEST(Decode, GivesBackWhatWasCompressed)
{
    for (std::size_t size : {0, 1, 8191, 8192, 8193, 3 * 8192, 200000}) {
        SCOPED_TRACE(size);
        bytes data = sample(size);
        run_result r = decode(compress(data));
        EXPECT_EQ(r.result.status, decode_status::done);
        EXPECT_EQ(r.result.ret, LZMA_STREAM_END);
        EXPECT_EQ(r.out.data, data);
    }
}

TEST(Decode, WritesFullBuffersAndThenTheRest)
{
    for (std::size_t size : {100, 8192, 50000, 65536}) {
        SCOPED_TRACE(size);
        run_result r = decode(compress(sample(size)));
        ASSERT_EQ(r.result.status, decode_status::done);
        ASSERT_FALSE(r.out.writes.empty());
        std::size_t total = 0;
        for (std::size_t i = 0; i < r.out.writes.size(); i++) {
            if (i + 1 < r.out.writes.size())
                EXPECT_EQ(r.out.writes[i], decode_buffer_size);
            else
                EXPECT_GT(r.out.writes[i], 0u);
            total += r.out.writes[i];
        }
        EXPECT_EQ(total, size);
    }
}

TEST(Decode, OneStreamServesInputAfterInput)
{
    lzma_stream stream = LZMA_STREAM_INIT;
    for (std::size_t size : {30000, 0, 100, 70000}) {
        SCOPED_TRACE(size);
        bytes data = sample(size, static_cast<std::uint32_t>(size));
        run_result r = decode_with(&stream, fake_input{compress(data)});
        EXPECT_EQ(r.result.status, decode_status::done);
        EXPECT_EQ(r.out.data, data);
        // No pointer into the loop's buffers is left behind.
        EXPECT_EQ(stream.avail_in, 0u);
        EXPECT_EQ(stream.next_in, nullptr);
        EXPECT_EQ(stream.next_out, nullptr);
    }
    lzma_end(&stream);
}

TEST(Decode, ReadErrorCarriesErrno)
{
    bytes data = sample(100000);
    bytes packed = compress(data);
    for (int error : {EIO, EISDIR}) {
        SCOPED_TRACE(error);
        lzma_stream stream = LZMA_STREAM_INIT;
        fake_input in{bytes(packed.begin(), packed.begin() + packed.size() / 2)};
        in.fail_errno = error;
        run_result r = decode_with(&stream, in);
        lzma_end(&stream);
        EXPECT_EQ(r.result.status, decode_status::read_failed);
        EXPECT_EQ(r.result.error, error);
        EXPECT_TRUE(is_prefix(r.out.data, data));
    }
}

// A pipe that holds exactly two buffers and is never read while decoding:
// the third write finds it full (EAGAIN), as a real descriptor fails.
TEST(Decode, WriteErrorCarriesErrnoAndStopsTheLoop)
{
    bytes data = sample(200000);
    bytes packed = compress(data);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
    const int room = 2 * decode_buffer_size;
    ASSERT_EQ(fcntl(ends[1], F_SETPIPE_SZ, room), room);
    std::FILE *output = fdopen(ends[1], "wb");
    fake_input in{packed};
    std::FILE *input = open_input(&in);
    lzma_stream stream = LZMA_STREAM_INIT;
    decode_result result = decode_input(&stream, input, output, 1);
    lzma_end(&stream);
    std::fclose(input);
    EXPECT_EQ(result.status, decode_status::write_failed);
    EXPECT_EQ(result.error, EAGAIN);
    // Nothing reached the pipe after the refused buffer.
    bytes got(4 * decode_buffer_size);
    ssize_t n = read(ends[0], got.data(), got.size());
    ASSERT_EQ(n, room);
    got.resize(n);
    EXPECT_EQ(got, bytes(data.begin(), data.begin() + n));
    // And the loop stopped there instead of reading on.
    EXPECT_LT(in.pos, packed.size());
    std::fclose(output);
    close(ends[0]);
}

TEST(Decode, WriteErrorOnAClosedDescriptor)
{
    int fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    std::FILE *output = fdopen(fd, "wb");
    close(fd);
    bytes packed = compress(sample(20000));
    fake_input in{packed};
    std::FILE *input = open_input(&in);
    lzma_stream stream = LZMA_STREAM_INIT;
    decode_result result = decode_input(&stream, input, output, 1);
    lzma_end(&stream);
    std::fclose(input);
    std::fclose(output);
    EXPECT_EQ(result.status, decode_status::write_failed);
    EXPECT_EQ(result.error, EBADF);
}

// Hands out a fixed number of allocations, then refuses.
struct allocation_budget {
    int left;
};

void *budget_alloc(void *opaque, std::size_t nmemb, std::size_t size)
{
    auto *budget = static_cast<allocation_budget *>(opaque);
    if (budget->left == 0)
        return nullptr;
    budget->left--;
    return std::calloc(nmemb, size);
}

void budget_free(void *, void *ptr)
{
    std::free(ptr);
}

TEST(Decode, AllocationFailuresAtSetUpAndWhileDecoding)
{
    bytes data = sample(50000);
    bytes packed = compress(data);
    bool init_failed = false, decoder_failed = false;
    for (int allowed = 0; allowed < 20; allowed++) {
        SCOPED_TRACE(allowed);
        allocation_budget budget{allowed};
        lzma_allocator allocator{budget_alloc, budget_free, &budget};
        lzma_stream stream = LZMA_STREAM_INIT;
        stream.allocator = &allocator;
        run_result r = decode_with(&stream, fake_input{packed});
        lzma_end(&stream);
        if (r.result.status == decode_status::done) {
            EXPECT_EQ(r.out.data, data);
            break;
        }
        EXPECT_EQ(r.result.ret, LZMA_MEM_ERROR);
        if (r.result.status == decode_status::init_failed) {
            EXPECT_TRUE(r.out.writes.empty());
            init_failed = true;
        } else {
            EXPECT_EQ(r.result.status, decode_status::decoder_failed);
            decoder_failed = true;
        }
    }
    EXPECT_TRUE(init_failed);
    EXPECT_TRUE(decoder_failed);
}

// The black-box tests reach every message an input can cause; these are the
// results that no input brings about.
TEST(Messages, ResultsNoInputCauses)
{
    EXPECT_STREQ(init_message(LZMA_MEM_ERROR), std::strerror(ENOMEM));
    for (lzma_ret ret : {LZMA_OK, LZMA_MEMLIMIT_ERROR, LZMA_FORMAT_ERROR, LZMA_OPTIONS_ERROR,
                         LZMA_PROG_ERROR, static_cast<lzma_ret>(99)})
        EXPECT_STREQ(init_message(ret), "Internal error (bug)") << ret;
    for (lzma_ret ret : {LZMA_OK, LZMA_STREAM_END, LZMA_NO_CHECK, LZMA_GET_CHECK,
                         LZMA_MEMLIMIT_ERROR, LZMA_PROG_ERROR, static_cast<lzma_ret>(99)})
        EXPECT_STREQ(decoder_message(ret), "Internal error (bug)") << ret;
}

#ifdef STREAMCAT_XZ

// Blocks of block_size bytes with both sizes in their headers, as the
// threaded decoder needs them. Preset 1's dictionary of 1 MiB, unless
// dict_size says otherwise.
bytes compress_blocks(const bytes &data, std::uint64_t block_size,
                      lzma_check check = LZMA_CHECK_CRC32, std::uint32_t dict_size = 0)
{
    lzma_mt options{};
    options.threads = 2;
    options.block_size = block_size;
    options.preset = 1;
    options.check = check;
    lzma_options_lzma lzma2;
    EXPECT_FALSE(lzma_lzma_preset(&lzma2, 1));
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &lzma2}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (dict_size != 0) {
        lzma2.dict_size = dict_size;
        options.filters = filters;
    }
    lzma_stream encoder = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_stream_encoder_mt(&encoder, &options), LZMA_OK);
    return finish(&encoder, data, 65536);
}

// A read that fails leaves the output one thread would have written, and
// after it the next stream starts cleanly: worker threads may hold decoded
// data that one thread would already have handed over.
TEST(Threads, ReadErrorAnywhereLeavesWhatOneThreadWrites)
{
    bytes data = sample(400000);
    bytes packed = compress_blocks(data, 30000);
    for (std::size_t cut = 0; cut < packed.size(); cut += packed.size() / 40 + 1) {
        SCOPED_TRACE(cut);
        run_result got[2];
        for (std::uint32_t threads : {1, 2}) {
            lzma_stream stream = LZMA_STREAM_INIT;
            fake_input in{bytes(packed.begin(), packed.begin() + cut)};
            in.fail_errno = EIO;
            got[threads - 1] = decode_with(&stream, in, threads);
            lzma_end(&stream);
        }
        EXPECT_EQ(got[1].result.status, got[0].result.status);
        EXPECT_EQ(got[1].result.ret, got[0].result.ret);
        EXPECT_EQ(got[1].result.error, got[0].result.error);
        EXPECT_EQ(got[1].out.data, got[0].out.data);
        EXPECT_EQ(got[1].out.writes, got[0].out.writes);
    }
}

// The threaded decoder against the single-threaded one as the reference:
// the same output and the same result, from which the program's message
// and status follow.
void expect_as_on_one_thread(const bytes &input)
{
    run_result got[2];
    for (std::uint32_t threads : {1, 2}) {
        lzma_stream stream = LZMA_STREAM_INIT;
        got[threads - 1] = decode_with(&stream, fake_input{input}, threads);
        lzma_end(&stream);
    }
    EXPECT_EQ(got[1].result.status, got[0].result.status);
    EXPECT_EQ(got[1].result.ret, got[0].result.ret);
    EXPECT_TRUE(got[1].out.data == got[0].out.data)
        << got[1].out.data.size() << " bytes threaded, " << got[0].out.data.size() << " on one";
}

TEST(Threads, CutAtEveryOffset)
{
    bytes packed = compress_blocks(sample(4000, 3), 400);
    for (std::size_t cut = 0; cut <= packed.size(); cut++) {
        SCOPED_TRACE(cut);
        expect_as_on_one_thread(bytes(packed.begin(), packed.begin() + cut));
    }
}

TEST(Threads, ThousandRandomByteFlips)
{
    bytes data = sample(60000, 4);
    std::uint32_t x = 2024;
    auto next = [&x] {
        x = x * 1664525 + 1013904223;
        return x >> 8;
    };
    for (lzma_check check : {LZMA_CHECK_NONE, LZMA_CHECK_CRC32, LZMA_CHECK_CRC64,
                             LZMA_CHECK_SHA256}) {
        bytes packed = compress_blocks(data, 5000, check);
        for (int i = 0; i < 250; i++) {
            bytes damaged = packed;
            std::size_t at = next() % damaged.size();
            damaged[at] ^= static_cast<std::uint8_t>(next() % 255 + 1);
            SCOPED_TRACE(testing::Message() << "check " << check << ", byte " << at);
            expect_as_on_one_thread(damaged);
        }
    }
}

TEST(Threads, OneStreamServesThreadedAndPlainInputs)
{
    lzma_stream stream = LZMA_STREAM_INIT;
    for (std::uint32_t threads : {2, 1, 2}) {
        bytes data = sample(150000, threads);
        run_result r = decode_with(&stream, fake_input{compress_blocks(data, 10000)}, threads);
        EXPECT_EQ(r.result.status, decode_status::done);
        EXPECT_EQ(r.out.data, data);
    }
    lzma_end(&stream);
}

// Refuses every allocation of more than `largest` bytes once `big_left`
// such allocations have been given: a block buffer that cannot be had.
struct size_budget {
    std::size_t largest;
    int big_left;
};

void *size_alloc(void *opaque, std::size_t nmemb, std::size_t size)
{
    auto *budget = static_cast<size_budget *>(opaque);
    if (nmemb * size > budget->largest && budget->big_left-- <= 0)
        return nullptr;
    return std::malloc(nmemb * size);
}

void size_free(void *, void *ptr)
{
    std::free(ptr);
}

// Megabytes that compress fast: one stretch of sample text, repeated.
bytes repeated_sample(std::size_t size, std::uint32_t seed)
{
    bytes stretch = sample(65536, seed);
    bytes data;
    while (data.size() < size)
        data.insert(data.end(), stretch.begin(), stretch.end());
    data.resize(size);
    return data;
}

run_result decode_within(const bytes &packed, size_budget budget, std::uint32_t threads)
{
    lzma_allocator allocator{size_alloc, size_free, &budget};
    lzma_stream stream = LZMA_STREAM_INIT;
    stream.allocator = &allocator;
    run_result r = decode_with(&stream, fake_input{packed}, threads);
    lzma_end(&stream);
    return r;
}

// Blocks of 2 MiB need buffers that size on a worker; one thread needs only
// the 1 MiB dictionary of preset 1. Nothing was written when the first
// block's buffers were refused, so one thread decodes it all again.
TEST(Threads, BlockBuffersRefusedAtTheStartMeanOneThread)
{
    bytes data = repeated_sample(5 << 20, 5);
    bytes packed = compress_blocks(data, 2 << 20);
    run_result one = decode_within(packed, {3 << 19, 0}, 1);
    ASSERT_EQ(one.result.status, decode_status::done);
    run_result two = decode_within(packed, {3 << 19, 0}, 2);
    EXPECT_EQ(two.result.status, decode_status::done);
    EXPECT_EQ(two.result.ret, one.result.ret);
    EXPECT_TRUE(two.out.data == data) << two.out.data.size() << " bytes";
    EXPECT_EQ(two.out.writes, one.out.writes);
}

// Data that does not compress: its .xz is as large, and a worker must
// read a whole block of input before it gives the output of it.
bytes noise(std::size_t size, std::uint32_t seed)
{
    bytes data(size);
    std::uint32_t x = seed;
    for (auto &b : data) {
        x = x * 1664525 + 1013904223;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return data;
}

// Refused at a later block, after output has left: one thread decodes the
// input again and leaves out what was written, so nothing shows. The input
// here is small enough to be replayed from memory; a 64 KiB dictionary lets
// one thread decode within a budget that refuses a worker's 128 KiB blocks.
TEST(Threads, BlockBuffersRefusedLaterMeanOneThreadToo)
{
    bytes data = noise(768 << 10, 6);
    bytes packed = compress_blocks(data, 128 << 10, LZMA_CHECK_CRC32, 64 << 10);
    ASSERT_LT(packed.size(), 1u << 20);
    run_result one = decode_within(packed, {100 << 10, 0}, 1);
    ASSERT_EQ(one.result.status, decode_status::done);
    for (int allowed = 0; allowed <= 8; allowed++) {
        SCOPED_TRACE(allowed);
        run_result two = decode_within(packed, {100 << 10, allowed}, 2);
        EXPECT_EQ(two.result.status, decode_status::done);
        EXPECT_TRUE(two.out.data == data) << two.out.data.size() << " bytes";
        EXPECT_EQ(two.out.writes, one.out.writes);
    }
}

// The same from a real file: more input than is kept, so it is read again
// from where it started, however far stdio had read ahead.
run_result decode_file_within(const bytes &packed, size_budget budget, std::uint32_t threads)
{
    std::FILE *input = std::tmpfile();
    EXPECT_NE(input, nullptr);
    EXPECT_EQ(std::fwrite("junk", 1, 4, input), 4u);
    EXPECT_EQ(std::fwrite(packed.data(), 1, packed.size(), input), packed.size());
    EXPECT_EQ(std::fseek(input, 4, SEEK_SET), 0);
    fake_output out;
    std::FILE *output = open_output(&out);
    lzma_allocator allocator{size_alloc, size_free, &budget};
    lzma_stream stream = LZMA_STREAM_INIT;
    stream.allocator = &allocator;
    decode_result result = decode_input(&stream, input, output, threads);
    lzma_end(&stream);
    std::fclose(input);
    std::fclose(output);
    return {result, out};
}

TEST(Threads, LargeInputIsReadAgainFromTheFile)
{
    bytes data = noise(6 << 20, 7);
    bytes packed = compress_blocks(data, 2 << 20);
    ASSERT_GT(packed.size(), 2u << 20);
    run_result one = decode_file_within(packed, {3 << 19, 0}, 1);
    ASSERT_EQ(one.result.status, decode_status::done);
    ASSERT_TRUE(one.out.data == data);
    for (int allowed : {0, 2, 4}) {
        SCOPED_TRACE(allowed);
        run_result two = decode_file_within(packed, {3 << 19, allowed}, 2);
        EXPECT_EQ(two.result.status, decode_status::done);
        EXPECT_TRUE(two.out.data == data) << two.out.data.size() << " bytes";
        EXPECT_EQ(two.out.writes, one.out.writes);
    }
}

// An input that can neither be sought back nor was kept whole: the error
// stands, after output that one thread would also have written.
TEST(Threads, LargeInputFromAPipeLetsTheErrorStand)
{
    bytes data = noise(6 << 20, 8);
    bytes packed = compress_blocks(data, 2 << 20);
    bool stood = false;
    for (int allowed : {2, 4}) {
        SCOPED_TRACE(allowed);
        run_result two = decode_within(packed, {3 << 19, allowed}, 2);
        EXPECT_TRUE(is_prefix(two.out.data, data));
        if (two.result.status == decode_status::done)
            continue;
        EXPECT_EQ(two.result.status, decode_status::decoder_failed);
        EXPECT_EQ(two.result.ret, LZMA_MEM_ERROR);
        stood = stood || !two.out.data.empty();
    }
    EXPECT_TRUE(stood);
}

// What a child process with an address-space limit of `room` bytes above
// its use is told: the buffer limit for two threads and the thread count.
struct limited_answer {
    std::uint64_t limit;
    std::uint32_t threads;
};

limited_answer under_limit(int resource, std::uint64_t room)
{
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    pid_t child = fork();
    if (child == 0) {
        char text[256] = {};
        int fd = open("/proc/self/statm", O_RDONLY);
        ssize_t got = read(fd, text, sizeof text - 1);
        unsigned long long pages[6] = {};
        if (got > 0)
            std::sscanf(text, "%llu %llu %llu %llu %llu %llu", &pages[0], &pages[1],
                        &pages[2], &pages[3], &pages[4], &pages[5]);
        std::uint64_t used = (resource == RLIMIT_AS ? pages[0] : pages[5]) *
                             static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
        rlimit limit = {used + room, used + room};
        limited_answer answer = {0, 0};
        if (setrlimit(resource, &limit) == 0)
            answer = {threading_memory_limit(2), decode_threads()};
        _exit(write(ends[1], &answer, sizeof answer) == sizeof answer ? 0 : 1);
    }
    close(ends[1]);
    limited_answer answer = {UINT64_MAX, 0};
    EXPECT_EQ(read(ends[0], &answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    return answer;
}

// The buffers get at most what the limits leave, less two stacks; a limit
// that leaves no room for a worker's stack and dictionary means one thread.
TEST(Threads, MemoryLimitsBoundBuffersAndThreads)
{
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        SCOPED_TRACE(resource);
        limited_answer roomy = under_limit(resource, 400u << 20);
        EXPECT_LT(roomy.limit, 400u << 20);
        EXPECT_GT(roomy.limit, 100u << 20);
        limited_answer tight = under_limit(resource, 4u << 20);
        EXPECT_LT(tight.limit, 4u << 20);
        EXPECT_EQ(tight.threads, 1u);
    }
}

// The count follows the CPUs the caller may run on.
TEST(Threads, OneForEveryUsableCpu)
{
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(decode_threads(), static_cast<std::uint32_t>(CPU_COUNT(&saved)));
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(decode_threads(), 1u);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

#else

TEST(Threads, LzmaHasNoBlocksToShare)
{
    EXPECT_EQ(decode_threads(), 1u);
}

#endif

#ifdef STREAMCAT_LZMA

bytes join(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Random bytes: the encoder cannot shrink them, so the compressed size
// follows the input size closely.
bytes noise(std::size_t size, std::uint32_t seed)
{
    bytes data(size);
    std::uint64_t x = seed * 0x9e3779b97f4a7c15u + 1;
    for (auto &b : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return data;
}

// A stream whose compressed form fills the input buffer exactly, so that
// the end of the stream and the end of a read coincide and only the one-byte
// look-ahead can tell what follows.
bytes stream_filling_one_buffer(bytes *data)
{
    for (std::uint32_t seed = 1; seed < 50; seed++) {
        for (std::size_t n = decode_buffer_size - 200; n < decode_buffer_size; n++) {
            bytes candidate = noise(n, seed);
            bytes packed = compress(candidate);
            if (packed.size() == decode_buffer_size) {
                *data = candidate;
                return packed;
            }
            if (packed.size() > decode_buffer_size)
                break;
        }
    }
    return {};
}

TEST(Lzma, LookAheadAtTheBufferBoundary)
{
    bytes data;
    bytes packed = stream_filling_one_buffer(&data);
    ASSERT_EQ(packed.size(), decode_buffer_size);

    run_result r = decode(packed);
    EXPECT_EQ(r.result.status, decode_status::done);
    EXPECT_EQ(r.out.data, data);

    r = decode(join(packed, bytes{0}));
    EXPECT_EQ(r.result.status, decode_status::trailing_data);
    EXPECT_EQ(r.out.data, data);

    // A read that fails while looking is reported as what it is, after all
    // of the data.
    lzma_stream stream = LZMA_STREAM_INIT;
    fake_input failing{packed};
    failing.fail_errno = EIO;
    r = decode_with(&stream, failing);
    lzma_end(&stream);
    EXPECT_EQ(r.result.status, decode_status::read_failed);
    EXPECT_EQ(r.result.error, EIO);
    EXPECT_EQ(r.out.data, data);
}

#endif

} // namespace
