// SPDX-License-Identifier: ISC
// The buffer loop of packcat and legacycat: reads the input in 8192-byte
// pieces, runs lzma_code and writes every output buffer as soon as it is
// full or the decoder has anything but LZMA_OK to say.
#include "decode.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include <sys/types.h>

// The threaded decoder and its lzma_mt fields came with liblzma 5.4.0.
static_assert(LZMA_VERSION >= 50040002u, "liblzma 5.4.0 or later is needed");

// One thread gets the plain decoder: the threaded one would still route
// every block through a worker and its buffers, for nothing. Without
// LZMA_FAIL_FAST the threaded decoder hands out all output that precedes an
// error before reporting it, as the plain one does. A worker's buffers hold
// a whole block, so the memory the process may still have bounds them:
// files whose blocks need more, or whose headers lack the sizes, are
// decoded on one thread. The threaded decoder needs more memory to start;
// should it not get it, the plain one decides. *threaded says which runs.
static lzma_ret start_decoder(lzma_stream *stream, std::uint32_t threads, bool *threaded)
{
    *threaded = false;
    if constexpr (legacy_format) {
        return lzma_alone_decoder(stream, UINT64_MAX);
    } else {
        if (threads > 1) {
            lzma_mt options{};
            options.flags = LZMA_CONCATENATED;
            options.threads = threads;
            options.timeout = 0; // block until the input is used or the output full
            options.memlimit_threading = threading_memory_limit(threads);
            options.memlimit_stop = UINT64_MAX;
            if (options.memlimit_threading > 1 &&
                lzma_stream_decoder_mt(stream, &options) == LZMA_OK) {
                *threaded = true;
                return LZMA_OK;
            }
        }
        return lzma_stream_decoder(stream, UINT64_MAX, LZMA_CONCATENATED);
    }
}

// Should a worker not start or its buffers not be had, one thread decodes
// the input again from its start and leaves out what was already written,
// so the failure never shows. The input comes again from replay_bytes while
// all of it fits there (a pipe), or else from the file, sought back; input
// that can be neither re-read nor replayed lets the error stand.
static std::uint8_t replay_bytes[1u << 20];

struct replay_state {
    bool recording;      // every byte taken so far is in replay_bytes
    bool wanted;         // the threaded pass gave up: decode again on one thread
    bool replaying;      // this is the second pass, which takes replay_bytes first
    std::size_t taken;   // bytes recorded
    std::size_t given;   // bytes handed again to the decoder
    std::uint64_t skip;  // output the first pass wrote, left out by the second
};

static bool replay_pending(const replay_state *replay)
{
    return replay->replaying && replay->given < replay->taken;
}

static void record_input(replay_state *replay, const std::uint8_t *in, std::size_t size)
{
    if (!replay->recording)
        return;
    if (size > sizeof replay_bytes - replay->taken) {
        replay->recording = false;
        return;
    }
    std::memcpy(replay_bytes + replay->taken, in, size);
    replay->taken += size;
}

// Decides, when the threaded decoder has failed for memory or a thread,
// whether one thread can take over: true with the input ready to be read
// again. Every buffer written so far was full, as one thread writes them,
// so leaving out that many bytes keeps the writes of a one-thread run.
static bool prepare_second_pass(const lzma_stream *stream, std::FILE *input,
                                replay_state *replay)
{
    std::uint64_t pending = decode_buffer_size - stream->avail_out;
    if (!replay->recording) {
        // What fread handed out, all of it given to the decoder; stdio
        // seeks relative to that, whatever it has read ahead.
        std::uint64_t read = stream->total_in + stream->avail_in;
        if (read > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
            fseeko(input, -static_cast<off_t>(read), SEEK_CUR) != 0)
            return false;
        replay->taken = 0;
    }
    replay->recording = false;
    replay->wanted = true;
    replay->skip = stream->total_out - pending;
    return true;
}

// A .lzma stream does not say whether more data follows it, so it counts as
// complete only if the input ends right there. A read that fails while
// looking is a read error, not data: the stream itself was whole.
static decode_result look_past_the_end(const lzma_stream *stream, std::FILE *input)
{
    if (stream->avail_in != 0)
        return {decode_status::trailing_data, LZMA_STREAM_END, 0};
    std::uint8_t byte;
    if (std::fread(&byte, 1, 1, input) != 0)
        return {decode_status::trailing_data, LZMA_STREAM_END, 0};
    if (std::ferror(input))
        return {decode_status::read_failed, LZMA_OK, errno};
    return {decode_status::done, LZMA_STREAM_END, 0};
}

// Writes the output buffer, less what an earlier pass already wrote, and
// makes it empty again; false if the output took fewer bytes.
static bool flush_output(lzma_stream *stream, std::uint8_t *out, std::FILE *output,
                         std::uint64_t *skip)
{
    std::size_t produced = decode_buffer_size - stream->avail_out;
    std::size_t left_out = *skip < produced ? static_cast<std::size_t>(*skip) : produced;
    *skip -= left_out;
    std::size_t rest = produced - left_out;
    if (std::fwrite(out + left_out, 1, rest, output) < rest)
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
                                            std::FILE *output, int read_errno,
                                            std::uint64_t *skip)
{
    stream->avail_in = 0;
    for (;;) {
        lzma_ret ret = lzma_code(stream, LZMA_RUN);
        if (ret == LZMA_BUF_ERROR)
            return {decode_status::read_failed, LZMA_OK, read_errno};
        if (ret == LZMA_OK && stream->avail_out != 0)
            continue;
        if (!flush_output(stream, out, output, skip))
            return {decode_status::write_failed, ret, errno};
        if (ret != LZMA_OK)
            return {decode_status::decoder_failed, ret, 0};
    }
}

// Points the decoder at its next input: bytes kept for a second pass first,
// then the file. False, with errno kept, when the file fails.
static bool next_input(lzma_stream *stream, std::uint8_t (&in)[decode_buffer_size],
                       std::FILE *input, replay_state *replay)
{
    if (replay_pending(replay)) {
        std::size_t size = replay->taken - replay->given;
        stream->next_in = replay_bytes + replay->given;
        stream->avail_in = size < sizeof in ? size : sizeof in;
        replay->given += stream->avail_in;
        return true;
    }
    stream->next_in = in;
    stream->avail_in = std::fread(in, 1, sizeof in, input);
    if (std::ferror(input))
        return false;
    record_input(replay, in, stream->avail_in);
    return true;
}

static decode_result run_decoder(lzma_stream *stream, std::FILE *input, std::FILE *output,
                                 std::uint32_t threads, replay_state *replay)
{
    std::uint8_t in[decode_buffer_size];
    std::uint8_t out[decode_buffer_size];

    bool threaded;
    lzma_ret ret = start_decoder(stream, threads, &threaded);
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
            if (!next_input(stream, in, input, replay)) {
                int read_errno = errno;
                if (threaded)
                    return drain_after_read_error(stream, out, output, read_errno,
                                                  &replay->skip);
                return {decode_status::read_failed, LZMA_OK, read_errno};
            }
            if (!legacy_format && std::feof(input) && !replay_pending(replay))
                action = LZMA_FINISH;
        }

        ret = lzma_code(stream, action);
        if (ret == LZMA_OK && stream->avail_out != 0)
            continue;

        // liblzma says LZMA_MEM_ERROR for a worker that did not start, too.
        if (ret == LZMA_MEM_ERROR && threaded && prepare_second_pass(stream, input, replay))
            return {decode_status::decoder_failed, ret, 0};
        if (!flush_output(stream, out, output, &replay->skip))
            return {decode_status::write_failed, ret, errno};

        if (ret == LZMA_OK)
            continue;
        if (ret != LZMA_STREAM_END)
            return {decode_status::decoder_failed, ret, 0};
        if (legacy_format)
            return look_past_the_end(stream, input);
        return {decode_status::done, ret, 0};
    }
}

decode_result decode_input(lzma_stream *stream, std::FILE *input, std::FILE *output,
                           std::uint32_t threads)
{
    replay_state replay = {threads > 1 && !legacy_format, false, false, 0, 0, 0};
    decode_result result = run_decoder(stream, input, output, threads, &replay);
    if (replay.wanted) {
        // A decoder whose allocation failed must not be used again.
        lzma_end(stream);
        replay.replaying = true;
        result = run_decoder(stream, input, output, 1, &replay);
    }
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
