// SPDX-License-Identifier: ISC
// The buffer loop of packcat and legacycat: reads the input in 8192-byte
// pieces, runs lzma_code and writes every output buffer as soon as it is
// full or the decoder has anything but LZMA_OK to say.
#include "decode.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <pthread.h>
#include <sched.h>

// The threaded decoder and its lzma_mt fields came with liblzma 5.4.0.
static_assert(LZMA_VERSION >= 50040002u, "liblzma 5.4.0 or later is needed");

// Threads tried at most; the main thread copies every byte in and out of
// the workers, so far fewer already keep it busy.
static constexpr std::uint32_t max_threads = 256;

static std::uint32_t usable_cpus()
{
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
        return 1;
    int count = CPU_COUNT(&cpus);
    return count > 1 ? static_cast<std::uint32_t>(count) : 1;
}

static pthread_mutex_t probe_hold = PTHREAD_MUTEX_INITIALIZER;

static void *wait_for_release(void *)
{
    pthread_mutex_lock(&probe_hold);
    pthread_mutex_unlock(&probe_hold);
    return nullptr;
}

// liblzma starts its workers only when a file needs them, and a worker it
// cannot start ends the decoding with LZMA_MEM_ERROR. Starting as many here,
// all alive at once, tells how many the process can have (thread limits,
// address space for the stacks) before any input is touched.
static std::uint32_t startable_threads(std::uint32_t wanted)
{
    static pthread_t probes[max_threads];
    std::uint32_t started = 0;
    pthread_mutex_lock(&probe_hold);
    while (started < wanted &&
           pthread_create(&probes[started], nullptr, wait_for_release, nullptr) == 0)
        started++;
    pthread_mutex_unlock(&probe_hold);
    for (std::uint32_t i = 0; i < started; i++)
        pthread_join(probes[i], nullptr);
    return started;
}

std::uint32_t decode_threads()
{
    if constexpr (legacy_format)
        return 1;
    std::uint32_t cpus = usable_cpus();
    if (cpus > max_threads)
        cpus = max_threads;
    if (cpus == 1)
        return 1;
    std::uint32_t threads = startable_threads(cpus);
    return threads > 1 ? threads : 1;
}

// One thread gets the plain decoder: the threaded one would still route
// every block through a worker and its buffers, for nothing. Without
// LZMA_FAIL_FAST the threaded decoder hands out all output that precedes an
// error before reporting it, as the plain one does. A worker's buffers hold
// a whole block, so a quarter of physical memory (liblzma's own suggestion)
// bounds them: files whose blocks need more, or whose headers lack the
// sizes, are decoded on one thread. The threaded decoder needs more memory
// to start; should it not get it, the plain one decides.
static lzma_ret start_decoder(lzma_stream *stream, std::uint32_t threads)
{
    if constexpr (legacy_format) {
        return lzma_alone_decoder(stream, UINT64_MAX);
    } else {
        if (threads > 1) {
            lzma_mt options{};
            options.flags = LZMA_CONCATENATED;
            options.threads = threads;
            options.timeout = 0; // block until the input is used or the output full
            options.memlimit_threading = lzma_physmem() / 4;
            options.memlimit_stop = UINT64_MAX;
            if (lzma_stream_decoder_mt(stream, &options) == LZMA_OK)
                return LZMA_OK;
        }
        return lzma_stream_decoder(stream, UINT64_MAX, LZMA_CONCATENATED);
    }
}

// A .lzma stream does not say whether more data follows it, so it counts as
// complete only if the input ends right there. A read error while looking
// counts as data after the stream.
static bool input_ends_here(const lzma_stream *stream, std::FILE *input)
{
    if (stream->avail_in != 0)
        return false;
    std::uint8_t byte;
    if (std::fread(&byte, 1, 1, input) != 0)
        return false;
    return std::feof(input) != 0;
}

// Writes the output buffer and makes it empty again; false if the output
// took fewer bytes.
static bool flush_output(lzma_stream *stream, std::uint8_t *out, std::FILE *output)
{
    std::size_t produced = decode_buffer_size - stream->avail_out;
    if (std::fwrite(out, 1, produced, output) < produced)
        return false;
    stream->next_out = out;
    stream->avail_out = decode_buffer_size;
    return true;
}

// When a read fails, one thread has already decoded every byte read before
// it, while workers may still hold some of theirs. Collecting that output
// with no further input (until lzma_code makes no progress, LZMA_BUF_ERROR)
// writes the same full buffers before the same message.
static decode_result drain_after_read_error(lzma_stream *stream, std::uint8_t *out,
                                            std::FILE *output, int read_errno)
{
    stream->avail_in = 0;
    for (;;) {
        lzma_ret ret = lzma_code(stream, LZMA_RUN);
        if (ret == LZMA_BUF_ERROR)
            return {decode_status::read_failed, LZMA_OK, read_errno};
        if (ret == LZMA_OK && stream->avail_out != 0)
            continue;
        if (!flush_output(stream, out, output))
            return {decode_status::write_failed, ret, errno};
        if (ret != LZMA_OK)
            return {decode_status::decoder_failed, ret, 0};
    }
}

static decode_result run_decoder(lzma_stream *stream, std::FILE *input, std::FILE *output,
                                 std::uint32_t threads)
{
    std::uint8_t in[decode_buffer_size];
    std::uint8_t out[decode_buffer_size];

    lzma_ret ret = start_decoder(stream, threads);
    if (ret != LZMA_OK)
        return {decode_status::init_failed, ret, 0};

    stream->avail_in = 0;
    stream->next_out = out;
    stream->avail_out = sizeof out;
    // .xz is finished once the input is exhausted; a .lzma stream carries
    // its own end and is only ever run.
    lzma_action action = LZMA_RUN;
    for (;;) {
        if (stream->avail_in == 0) {
            stream->next_in = in;
            stream->avail_in = std::fread(in, 1, sizeof in, input);
            if (std::ferror(input)) {
                int read_errno = errno;
                if (threads > 1 && !legacy_format)
                    return drain_after_read_error(stream, out, output, read_errno);
                return {decode_status::read_failed, LZMA_OK, read_errno};
            }
            if (!legacy_format && std::feof(input))
                action = LZMA_FINISH;
        }

        ret = lzma_code(stream, action);
        if (ret == LZMA_OK && stream->avail_out != 0)
            continue;

        if (!flush_output(stream, out, output))
            return {decode_status::write_failed, ret, errno};

        if (ret == LZMA_OK)
            continue;
        if (ret != LZMA_STREAM_END)
            return {decode_status::decoder_failed, ret, 0};
        if (legacy_format && !input_ends_here(stream, input))
            return {decode_status::trailing_data, ret, 0};
        return {decode_status::done, ret, 0};
    }
}

decode_result decode_input(lzma_stream *stream, std::FILE *input, std::FILE *output,
                           std::uint32_t threads)
{
    decode_result result = run_decoder(stream, input, output, threads);
    // The buffers lived on run_decoder's stack; leave no pointer to them.
    stream->next_in = nullptr;
    stream->avail_in = 0;
    stream->next_out = nullptr;
    stream->avail_out = 0;
    return result;
}

const char *init_message(lzma_ret ret)
{
    if (ret == LZMA_MEM_ERROR)
        return std::strerror(ENOMEM);
    return "Internal error (bug)";
}

const char *decoder_message(lzma_ret ret)
{
    switch (ret) {
    case LZMA_MEM_ERROR:
        return std::strerror(ENOMEM);
    case LZMA_FORMAT_ERROR:
        return "File format not recognized";
    case LZMA_OPTIONS_ERROR:
        return "Unsupported compression options";
    case LZMA_DATA_ERROR:
        return "File is corrupt";
    case LZMA_BUF_ERROR:
        return "Unexpected end of input";
    default:
        return "Internal error (bug)";
    }
}
