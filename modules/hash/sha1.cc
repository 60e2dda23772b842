// SPDX-License-Identifier: ISC
// SHA-1 engine: the portable compression (eighty-word schedule, four stages
// of four five-step rounds) and one on the SHA extensions, chosen by CPUID.
#include "sha1.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace sha1 {

// With five chain words from offset 8, pending_len starts at 8 + 20 = 28 and the block at 32; 32 +
// 64 = 96 with no padding.
static_assert(sizeof(DigestState) == 96);
static_assert(offsetof(DigestState, chain) == 8);
static_assert(offsetof(DigestState, pending_len) == 28);
static_assert(offsetof(DigestState, pending_block) == 32);

namespace {

// The word is built from bytes by shifting, so this result, unlike MD5's, does not depend on host
// byte order.
inline std::uint32_t load_be32(const std::uint8_t *p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

inline void store_be32(std::uint8_t *p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Each bit of b selects the matching bit of c (1) or of d (0).
inline std::uint32_t f_choose(std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    return d ^ (b & (c ^ d));
}

inline std::uint32_t f_parity(std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    return b ^ c ^ d;
}

// A bit is set where at least two of b, c and d have it.
inline std::uint32_t f_majority(std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    return (b & c) | (d & (b | c));
}

// One step: the new a is computed into e, and b is rotated in place. The
// caller rotates the roles of the five variables from step to step.
template <std::uint32_t (*F)(std::uint32_t, std::uint32_t, std::uint32_t)>
inline void step(std::uint32_t a, std::uint32_t &b, std::uint32_t c, std::uint32_t d,
                 std::uint32_t &e, std::uint32_t w, std::uint32_t k)
{
    // Only e and b change: e gains the step's sum and b is rotated by 30. The caller's next role
    // rotation makes e the new a.
    e += std::rotl(a, 5) + F(b, c, d) + k + w;
    b = std::rotl(b, 30);
}

// Twenty steps as four iterations of five, roles rotating within each.
template <std::uint32_t (*F)(std::uint32_t, std::uint32_t, std::uint32_t)>
inline void stage(std::uint32_t &a, std::uint32_t &b, std::uint32_t &c, std::uint32_t &d,
                  std::uint32_t &e, const std::uint32_t *w, std::uint32_t k)
{
    // Five calls rotate all five roles back to where they started, so twenty steps split evenly
    // into four iterations. Each iteration uses the next five schedule words.
    for (int i = 0; i < 20; i += 5) {
        step<F>(a, b, c, d, e, w[i], k);
        step<F>(e, a, b, c, d, w[i + 1], k);
        step<F>(d, e, a, b, c, w[i + 2], k);
        step<F>(c, d, e, a, b, w[i + 3], k);
        step<F>(b, c, d, e, a, w[i + 4], k);
    }
}

void compress_block_portable(std::uint32_t *chain, const std::uint8_t *block)
{
    std::uint32_t w[80];
    for (int t = 0; t < 16; t++)
        w[t] = load_be32(block + 4 * t);
    // Each new word is the XOR of four earlier words rotated left by one; words 16 to 79 follow
    // from the first 16.
    for (int t = 16; t < 80; t++)
        w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    std::uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3], e = chain[4];
    // The four stages take schedule words from offsets 0, 20, 40 and 60. The parity function
    // serves both the second and the fourth stage.
    stage<f_choose>(a, b, c, d, e, w, 0x5a827999);
    stage<f_parity>(a, b, c, d, e, w + 20, 0x6ed9eba1);
    stage<f_majority>(a, b, c, d, e, w + 40, 0x8f1bbcdc);
    stage<f_parity>(a, b, c, d, e, w + 60, 0xca62c1d6);
    chain[0] += a;
    chain[1] += b;
    chain[2] += c;
    chain[3] += d;
    chain[4] += e;
}

}  // namespace

void compress_blocks_portable(std::uint32_t *chain, const std::uint8_t *in, std::size_t blocks)
{
    for (std::size_t i = 0; i < blocks; i++)
        compress_block_portable(chain, in + i * digest_block_size);
}

#if defined(__x86_64__)

// The target attribute enables these instructions in the marked functions only, so the rest of the
// file builds for any x86-64. Nothing stops a call on a CPU without them; cpu_has_sha_extensions
// is the guard.
#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace {

// Four steps with the function and constant of stage F; e_in is the fifth
// working variable with the four message words already added.
template <int F>
SHA_TARGET inline __m128i rounds4(__m128i abcd, __m128i e_in)
{
    // The instruction takes the stage as an immediate, so F must be a compile-time constant and is
    // a template argument.
    return _mm_sha1rnds4_epu32(abcd, e_in, F);
}

// The next four schedule words from the sixteen before them.
SHA_TARGET inline __m128i schedule(__m128i w16, __m128i w12, __m128i w8, __m128i w4)
{
    // These give the same words as the portable expansion of w[t-16], w[t-14], w[t-8] and w[t-3]
    // with a rotate by one, four at a time.
    return _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w16, w12), w8), w4);
}

// One group of four steps: e for this group comes from the a of four steps
// back (prev), rotated, plus the message words.
template <int F>
SHA_TARGET inline void group(__m128i &abcd, __m128i &prev, __m128i w)
{
    // nexte rotates the a held in prev by 30 and adds the message words, giving this group's e.
    __m128i e = _mm_sha1nexte_epu32(prev, w);
    prev = abcd;
    abcd = rounds4<F>(abcd, e);
}

}  // namespace

SHA_TARGET void compress_blocks_shani(std::uint32_t *chain, const std::uint8_t *in,
                                      std::size_t blocks)
{
    // The instructions keep a, b, c, d in one register, a in the top lane.
    const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607, 0x08090a0b0c0d0e0f);
    // Shuffle 0x1b reverses the four lanes, so chain[0] (a) goes to the top lane.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(chain)),
                                     0x1b);
    // e sits in the top lane with zeros below, which is the lane the instructions read.
    __m128i e0 = _mm_set_epi32(static_cast<int>(chain[4]), 0, 0, 0);

    for (std::size_t i = 0; i < blocks; i++, in += digest_block_size) {
        // Both are kept for the feed-forward at the end of the block.
        const __m128i abcd_before = abcd;
        const __m128i e_before = e0;
        const __m128i *p = reinterpret_cast<const __m128i *>(in);
        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(p), byte_swap);
        __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(p + 1), byte_swap);
        __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(p + 2), byte_swap);
        __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(p + 3), byte_swap);

        __m128i prev = abcd;
        // The first group has no earlier a to rotate, so e0 plus the first message words is used
        // directly. With the 19 group calls this makes 20 groups of four, or 80 steps.
        abcd = rounds4<0>(abcd, _mm_add_epi32(e0, m0));
        group<0>(abcd, prev, m1);
        group<0>(abcd, prev, m2);
        group<0>(abcd, prev, m3);
        // Each schedule call overwrites the oldest of the four message registers with the next
        // four words.
        m0 = schedule(m0, m1, m2, m3);
        group<0>(abcd, prev, m0);
        m1 = schedule(m1, m2, m3, m0);
        group<1>(abcd, prev, m1);
        m2 = schedule(m2, m3, m0, m1);
        group<1>(abcd, prev, m2);
        m3 = schedule(m3, m0, m1, m2);
        group<1>(abcd, prev, m3);
        m0 = schedule(m0, m1, m2, m3);
        group<1>(abcd, prev, m0);
        m1 = schedule(m1, m2, m3, m0);
        group<1>(abcd, prev, m1);
        m2 = schedule(m2, m3, m0, m1);
        group<2>(abcd, prev, m2);
        m3 = schedule(m3, m0, m1, m2);
        group<2>(abcd, prev, m3);
        m0 = schedule(m0, m1, m2, m3);
        group<2>(abcd, prev, m0);
        m1 = schedule(m1, m2, m3, m0);
        group<2>(abcd, prev, m1);
        m2 = schedule(m2, m3, m0, m1);
        group<2>(abcd, prev, m2);
        m3 = schedule(m3, m0, m1, m2);
        group<3>(abcd, prev, m3);
        m0 = schedule(m0, m1, m2, m3);
        group<3>(abcd, prev, m0);
        m1 = schedule(m1, m2, m3, m0);
        group<3>(abcd, prev, m1);
        m2 = schedule(m2, m3, m0, m1);
        group<3>(abcd, prev, m2);
        m3 = schedule(m3, m0, m1, m2);
        group<3>(abcd, prev, m3);

        // The next block's e is the last group's prev a, rotated, plus the e from before this
        // block, which is the feed-forward for e.
        e0 = _mm_sha1nexte_epu32(prev, e_before);
        // The feed-forward for a to d is one four-lane add.
        abcd = _mm_add_epi32(abcd, abcd_before);
    }

    // Reversing the lanes back puts a at chain[0]; e comes from the top lane.
    _mm_storeu_si128(reinterpret_cast<__m128i *>(chain), _mm_shuffle_epi32(abcd, 0x1b));
    chain[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

bool cpu_has_sha_extensions()
{
    unsigned eax, ebx, ecx, edx;
    // Leaf 1 reports SSSE3 and SSE4.1 in ecx, and leaf 7 subleaf 0 reports SHA in ebx. If either
    // leaf is missing, the answer is false.
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    bool ssse3 = ecx & bit_SSSE3;
    bool sse41 = ecx & bit_SSE4_1;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    return ssse3 && sse41 && (ebx & bit_SHA);
}

#else

// Without x86-64 the name still links and simply runs the portable compression.
void compress_blocks_shani(std::uint32_t *chain, const std::uint8_t *in, std::size_t blocks)
{
    compress_blocks_portable(chain, in, blocks);
}

bool cpu_has_sha_extensions()
{
    return false;
}

#endif

namespace {

using compress_fn = void (*)(std::uint32_t *, const std::uint8_t *, std::size_t);

// Null until the first block is compressed; the interpreter lock (or the
// single test thread) serialises the first calls.
compress_fn active_compression = nullptr;

compress_fn active()
{
    // The first call decides by CPUID. Later calls return the stored choice unless
    // select_compression replaces it.
    if (active_compression == nullptr)
        active_compression = cpu_has_sha_extensions() ? compress_blocks_shani
                                                      : compress_blocks_portable;
    return active_compression;
}

void compress_blocks(std::uint32_t *chain, const std::uint8_t *in, std::size_t blocks)
{
    active()(chain, in, blocks);
}

}  // namespace

// A refused request returns false and leaves the current choice as it was.
bool select_compression(compression c)
{
    if (c == compression::sha_extensions) {
        if (!cpu_has_sha_extensions())
            return false;
        active_compression = compress_blocks_shani;
    } else {
        active_compression = compress_blocks_portable;
    }
    return true;
}

compression selected_compression()
{
    // This goes through active(), so asking before any hashing also fixes the choice.
    return active() == compress_blocks_shani ? compression::sha_extensions
                                                       : compression::portable;
}

void state_init(DigestState *s)
{
    s->message_bits = 0;
    s->chain = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    s->pending_len = 0;
}

void state_feed(DigestState *s, const void *data, std::int64_t len)
{
    digest_feed<chain_words, compress_blocks>(s, data, len);
}

void state_finish(DigestState *s, std::uint8_t out[digest_size])
{
    // The true flag gives the big-endian length. The digest is then written word by word in
    // big-endian order, whatever the host.
    digest_pad<chain_words, compress_blocks>(s, true);
    for (std::size_t i = 0; i < chain_words; i++)
        store_be32(out + 4 * i, s->chain[i]);
}

}  // namespace sha1
