// SPDX-License-Identifier: ISC
// The buffer loop around lzma_code shared by packcat (.xz) and legacycat
// (.lzma). The format is chosen when this is compiled: define STREAMCAT_XZ
// or STREAMCAT_LZMA.
#ifndef STREAMCAT_DECODE_H
#define STREAMCAT_DECODE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <lzma.h>

#if defined(STREAMCAT_XZ) == defined(STREAMCAT_LZMA)
#error "define exactly one of STREAMCAT_XZ and STREAMCAT_LZMA"
#endif

#ifdef STREAMCAT_LZMA
inline constexpr bool legacy_format = true;
#else
inline constexpr bool legacy_format = false;
#endif

// Size of the input buffer and of the output buffer; output reaches the
// output stream in pieces of exactly this size, except the last one.
inline constexpr std::size_t decode_buffer_size = 8192;

enum class decode_status {
    done,           // the input was decoded to its end
    init_failed,    // the decoder could not be set up; ret says why
    read_failed,    // the input reported an error; error holds errno
    write_failed,   // the output took fewer bytes than offered; error holds errno
    decoder_failed, // lzma_code gave up; ret says why
    trailing_data,  // .lzma only: the input goes on after its stream
};

struct decode_result {
    decode_status status;
    lzma_ret ret; // liblzma's last answer
    int error;    // errno, for read_failed and write_failed
};

// How many threads should decode an .xz input: the CPUs this process may run
// on, as far as its memory limits leave room for that many workers and that
// many threads can really be started; 1 for .lzma, which has no blocks to
// share out.
std::uint32_t decode_threads();

// The bytes that the block buffers of so many threads may take: what the
// process may still allocate (a quarter of physical memory at most, and
// within RLIMIT_AS and RLIMIT_DATA), less their stacks and a margin.
std::uint64_t threading_memory_limit(std::uint32_t threads);

// Initialises a new decoder on the stream and decodes the whole input into
// output, writing each filled buffer as it comes. With more than one thread,
// .xz blocks that record their sizes are decoded in parallel; everything the
// caller can see (output, status, ret, error) is what one thread gives.
// Should the threaded decoder run out of memory or threads, the input is
// decoded again on one thread, which leaves out what was already written;
// the input must then be one that can be sought back (a file) or be small
// enough to have been kept (1 MiB), or else the error stands.
// Prints nothing; whatever was decoded before a failure has already been
// handed to output. The stream keeps its allocations for the next input.
// After a failure the stream must be ended (lzma_end) before it is used
// again: liblzma 5.4 can leave a decoder whose allocation failed in a state
// that crashes on the next use. That is why the second pass above starts
// on an ended stream, and why the programs, which end the run at any
// failure, never reuse it.
decode_result decode_input(lzma_stream *stream, std::FILE *input, std::FILE *output,
                           std::uint32_t threads);

// What to say when the decoder cannot be set up.
const char *init_message(lzma_ret ret);

// What to say, after the input's name, when lzma_code fails with ret.
const char *decoder_message(lzma_ret ret);

#endif
