// SPDX-License-Identifier: ISC
// The buffer loop of packcat and legacycat: reads the input in 8192-byte
// pieces, runs lzma_code and writes every output buffer as soon as it is
// full or the decoder has anything but LZMA_OK to say.
#include "decode.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

static lzma_ret start_decoder(lzma_stream *stream)
{
    if constexpr (legacy_format)
        return lzma_alone_decoder(stream, UINT64_MAX);
    else
        return lzma_stream_decoder(stream, UINT64_MAX, LZMA_CONCATENATED);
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

static decode_result run_decoder(lzma_stream *stream, std::FILE *input, std::FILE *output)
{
    std::uint8_t in[decode_buffer_size];
    std::uint8_t out[decode_buffer_size];

    lzma_ret ret = start_decoder(stream);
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
            if (std::ferror(input))
                return {decode_status::read_failed, LZMA_OK, errno};
            if (!legacy_format && std::feof(input))
                action = LZMA_FINISH;
        }

        ret = lzma_code(stream, action);
        if (ret == LZMA_OK && stream->avail_out != 0)
            continue;

        std::size_t produced = sizeof out - stream->avail_out;
        if (std::fwrite(out, 1, produced, output) < produced)
            return {decode_status::write_failed, ret, errno};
        stream->next_out = out;
        stream->avail_out = sizeof out;

        if (ret == LZMA_OK)
            continue;
        if (ret != LZMA_STREAM_END)
            return {decode_status::decoder_failed, ret, 0};
        if (legacy_format && !input_ends_here(stream, input))
            return {decode_status::trailing_data, ret, 0};
        return {decode_status::done, ret, 0};
    }
}

decode_result decode_input(lzma_stream *stream, std::FILE *input, std::FILE *output)
{
    decode_result result = run_decoder(stream, input, output);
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
