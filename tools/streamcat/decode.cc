// SPDX-License-Identifier: ISC
// The buffer loop of packcat and legacycat: reads the input in 8192-byte
// pieces, runs lzma_code and writes every output buffer as soon as it is
// full or the decoder has anything but LZMA_OK to say.
#include "decode.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

// The threaded decoder and its lzma_mt fields came with liblzma 5.4.0.
static_assert(LZMA_VERSION >= 50040002u, "liblzma 5.4.0 or later is needed");

// One thread gets the plain decoder: the threaded one would still route
// every block through a worker and its buffers, for nothing. Without
// LZMA_FAIL_FAST the threaded decoder hands out all output that precedes an
// error before reporting it, as the plain one does. A worker's buffers hold
// a whole block, so the memory the process may still have bounds them:
// files whose blocks need more, or whose headers lack the sizes, are
// decoded on one thread. The threaded decoder needs more memory to start;
// should it not get it, the plain one decides.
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
            options.memlimit_threading = threading_memory_limit(threads);
            options.memlimit_stop = UINT64_MAX;
            if (options.memlimit_threading > 1 &&
                lzma_stream_decoder_mt(stream, &options) == LZMA_OK)
                return LZMA_OK;
        }
        return lzma_stream_decoder(stream, UINT64_MAX, LZMA_CONCATENATED);
    }
}

// The input the threaded decoder has taken while nothing has been written:
// should a worker not start or its buffers not be had, one thread decodes
// the input again from here, and the failure never shows. The workers give
// output soon after their first block begins, so a little is enough; once
// more was taken, or anything written, the error stands.
static std::uint8_t replay_bytes[1u << 20];

struct replay_state {
    bool recording;    // every byte taken so far is in replay_bytes
    bool wanted;       // the threaded pass gave up: decode again on one thread
    bool replaying;    // this is the second pass, which takes replay_bytes first
    std::size_t taken; // bytes recorded
    std::size_t given; // bytes handed again to the decoder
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
            if (!next_input(stream, in, input, replay)) {
                int read_errno = errno;
                if (threads > 1 && !legacy_format)
                    return drain_after_read_error(stream, out, output, read_errno);
                return {decode_status::read_failed, LZMA_OK, read_errno};
            }
            if (!legacy_format && std::feof(input) && !replay_pending(replay))
                action = LZMA_FINISH;
        }

        ret = lzma_code(stream, action);
        if (ret == LZMA_OK && stream->avail_out != 0)
            continue;

        // Nothing has left yet, so one thread can start over unseen.
        if (ret == LZMA_MEM_ERROR && replay->recording) {
            replay->recording = false;
            replay->wanted = true;
            return {decode_status::decoder_failed, ret, 0};
        }
        if (stream->avail_out != decode_buffer_size)
            replay->recording = false;
        if (!flush_output(stream, out, output))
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
    replay_state replay = {threads > 1 && !legacy_format, false, false, 0, 0};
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
