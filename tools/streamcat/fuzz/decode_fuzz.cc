// SPDX-License-Identifier: ISC
// Runs the 8192-byte decode loop (with two threads for .xz) over arbitrary
// input and holds it against a single-threaded decode of the same bytes in
// one call with room for everything: both must agree on success, and the
// loop's output must be the reference's output (on failure, a prefix of it).
// One stream serves input after input as in the programs; after a failure,
// which ends a program's run, it is ended and started afresh.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../decode.h"

namespace {

// Dictionaries of up to 4 GiB may be asked for; refusing large allocations
// exercises the memory-error path instead of exhausting the fuzzer.
constexpr std::size_t largest_allocation = 64u << 20;
constexpr std::size_t largest_output = 64u << 20;

void *bounded_alloc(void *, std::size_t nmemb, std::size_t size)
{
    if (size != 0 && nmemb > largest_allocation / size)
        return nullptr;
    return std::malloc(nmemb * size);
}

void bounded_free(void *, void *ptr)
{
    std::free(ptr);
}

lzma_allocator allocator = {bounded_alloc, bounded_free, nullptr};

lzma_stream fresh_stream()
{
    lzma_stream stream = LZMA_STREAM_INIT;
    stream.allocator = &allocator;
    return stream;
}

struct reference {
    lzma_ret ret;
    bool input_left; // bytes after the end of the stream
    std::vector<std::uint8_t> out;
};

// The same decoder over the whole input at once, growing the output as
// needed. Returns false when the output grows beyond what is worth holding.
bool decode_at_once(const std::uint8_t *data, std::size_t size, reference *ref)
{
    lzma_stream stream = LZMA_STREAM_INIT;
    stream.allocator = &allocator;
    ref->ret = legacy_format ? lzma_alone_decoder(&stream, UINT64_MAX)
                             : lzma_stream_decoder(&stream, UINT64_MAX, LZMA_CONCATENATED);
    bool held = true;
    if (ref->ret == LZMA_OK) {
        stream.next_in = data;
        stream.avail_in = size;
        ref->out.resize(1 << 16);
        for (;;) {
            stream.next_out = ref->out.data() + stream.total_out;
            stream.avail_out = ref->out.size() - stream.total_out;
            ref->ret = lzma_code(&stream, legacy_format ? LZMA_RUN : LZMA_FINISH);
            if (ref->ret != LZMA_OK)
                break;
            if (stream.avail_out == 0) {
                if (ref->out.size() >= largest_output) {
                    held = false;
                    break;
                }
                ref->out.resize(ref->out.size() * 2);
            }
        }
        ref->out.resize(stream.total_out);
        ref->input_left = stream.avail_in != 0;
    }
    lzma_end(&stream);
    return held;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static lzma_stream stream = fresh_stream();

    reference ref;
    if (!decode_at_once(data, size, &ref))
        return -1; // too large to compare; not worth keeping in the corpus

    // fmemopen wants a writable buffer even for reading.
    std::vector<std::uint8_t> copy(data, data + size);
    std::FILE *input = size != 0 ? fmemopen(copy.data(), size, "rb") : std::fopen("/dev/null", "rb");
    char *out = nullptr;
    std::size_t out_size = 0;
    std::FILE *output = open_memstream(&out, &out_size);
    if (input == nullptr || output == nullptr)
        std::abort();
    decode_result result = decode_input(&stream, input, output, 2);
    std::fclose(input);
    std::fclose(output);

    bool ref_done = ref.ret == LZMA_STREAM_END && !(legacy_format && ref.input_left);
    if ((result.status == decode_status::done) != ref_done)
        __builtin_trap();
    if (legacy_format && ref.ret == LZMA_STREAM_END && ref.input_left &&
        result.status != decode_status::trailing_data)
        __builtin_trap();
    if (result.status == decode_status::read_failed || result.status == decode_status::write_failed)
        __builtin_trap();
    if (out_size > ref.out.size() || (out_size != 0 && std::memcmp(out, ref.out.data(), out_size) != 0))
        __builtin_trap();
    if (result.status == decode_status::done && out_size != ref.out.size())
        __builtin_trap();
    std::free(out);
    if (result.status != decode_status::done) {
        lzma_end(&stream);
        stream = fresh_stream();
    }
    return 0;
}
