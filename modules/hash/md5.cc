// SPDX-License-Identifier: ISC
// MD5 engine. The transform is written out step by step with its constants
// as immediates: no table lookups and no loop over the 64 steps.
#include "md5.h"

#include <bit>
#include <cstring>

namespace md5 {

// compress_block copies block bytes straight into words and state_finish copies chain words
// straight out, so only a little-endian host yields MD5's word order; any other host fails to
// build.
static_assert(std::endian::native == std::endian::little,
              "message words are loaded in host byte order");
// These asserts fail the build if the layout of DigestState<4> moves: 8 bytes ahead of chain, 16
// bytes of chain ending at 24, a 4-byte pending length ending at 28, then the 64-byte block ending
// at 92, padded to 96.
static_assert(sizeof(DigestState) == 96);
static_assert(offsetof(DigestState, chain) == 8);
static_assert(offsetof(DigestState, pending_len) == 24);
static_assert(offsetof(DigestState, pending_block) == 28);

namespace {

// The auxiliary functions in forms that need fewest operations: F selects c
// or d by b; G's two terms have no bit in common, so their sum is their OR
// and the additions can be reordered freely.
inline void step_f(std::uint32_t &a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                   std::uint32_t x, std::uint32_t k, int s)
{
    // Where a bit of b is 1, b & (c ^ d) flips d to c; where it is 0, d is kept. This gives F in
    // three operations.
    a += x + k + (d ^ (b & (c ^ d)));
    // The rotation comes before adding b. Callers pass the four variables in rotated roles, so
    // this a becomes the b of the next step.
    a = std::rotl(a, s) + b;
}

inline void step_g(std::uint32_t &a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                   std::uint32_t x, std::uint32_t k, int s)
{
    // The two terms are added separately, so each can be summed into a in any order.
    a += x + k + (c & ~d) + (b & d);
    a = std::rotl(a, s) + b;
}

inline void step_h(std::uint32_t &a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                   std::uint32_t x, std::uint32_t k, int s)
{
    // Each bit is the parity of b, c and d.
    a += x + k + (b ^ c ^ d);
    a = std::rotl(a, s) + b;
}

inline void step_i(std::uint32_t &a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                   std::uint32_t x, std::uint32_t k, int s)
{
    // The ~d inside the OR comes before the XOR with c; this is the only step function that
    // complements its last word.
    a += x + k + (c ^ (b | ~d));
    a = std::rotl(a, s) + b;
}

// Runs the 64 steps on copies of the four chain words, then adds the results back into chain.
inline void compress_block(std::uint32_t *chain, const std::uint8_t *block)
{
    std::uint32_t x[16];
    // Copying avoids an unaligned or aliasing word read, since block may start at any byte.
    std::memcpy(x, block, sizeof x);
    std::uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3];

    // Roles rotate a, d, c, b so each step updates a different variable without copying; after
    // four steps they are back in order.
    step_f(a, b, c, d, x[0], 0xd76aa478, 7);
    step_f(d, a, b, c, x[1], 0xe8c7b756, 12);
    step_f(c, d, a, b, x[2], 0x242070db, 17);
    step_f(b, c, d, a, x[3], 0xc1bdceee, 22);
    step_f(a, b, c, d, x[4], 0xf57c0faf, 7);
    step_f(d, a, b, c, x[5], 0x4787c62a, 12);
    step_f(c, d, a, b, x[6], 0xa8304613, 17);
    step_f(b, c, d, a, x[7], 0xfd469501, 22);
    step_f(a, b, c, d, x[8], 0x698098d8, 7);
    step_f(d, a, b, c, x[9], 0x8b44f7af, 12);
    step_f(c, d, a, b, x[10], 0xffff5bb1, 17);
    step_f(b, c, d, a, x[11], 0x895cd7be, 22);
    step_f(a, b, c, d, x[12], 0x6b901122, 7);
    step_f(d, a, b, c, x[13], 0xfd987193, 12);
    step_f(c, d, a, b, x[14], 0xa679438e, 17);
    step_f(b, c, d, a, x[15], 0x49b40821, 22);

    // In round two the message index starts at 1 and steps by 5 mod 16: 1, 6, 11, 0, 5, 10 and so
    // on.
    step_g(a, b, c, d, x[1], 0xf61e2562, 5);
    step_g(d, a, b, c, x[6], 0xc040b340, 9);
    step_g(c, d, a, b, x[11], 0x265e5a51, 14);
    step_g(b, c, d, a, x[0], 0xe9b6c7aa, 20);
    step_g(a, b, c, d, x[5], 0xd62f105d, 5);
    step_g(d, a, b, c, x[10], 0x02441453, 9);
    step_g(c, d, a, b, x[15], 0xd8a1e681, 14);
    step_g(b, c, d, a, x[4], 0xe7d3fbc8, 20);
    step_g(a, b, c, d, x[9], 0x21e1cde6, 5);
    step_g(d, a, b, c, x[14], 0xc33707d6, 9);
    step_g(c, d, a, b, x[3], 0xf4d50d87, 14);
    step_g(b, c, d, a, x[8], 0x455a14ed, 20);
    step_g(a, b, c, d, x[13], 0xa9e3e905, 5);
    step_g(d, a, b, c, x[2], 0xfcefa3f8, 9);
    step_g(c, d, a, b, x[7], 0x676f02d9, 14);
    step_g(b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // In round three it starts at 5 and steps by 3: 5, 8, 11, 14, 1.
    step_h(a, b, c, d, x[5], 0xfffa3942, 4);
    step_h(d, a, b, c, x[8], 0x8771f681, 11);
    step_h(c, d, a, b, x[11], 0x6d9d6122, 16);
    step_h(b, c, d, a, x[14], 0xfde5380c, 23);
    step_h(a, b, c, d, x[1], 0xa4beea44, 4);
    step_h(d, a, b, c, x[4], 0x4bdecfa9, 11);
    step_h(c, d, a, b, x[7], 0xf6bb4b60, 16);
    step_h(b, c, d, a, x[10], 0xbebfbc70, 23);
    step_h(a, b, c, d, x[13], 0x289b7ec6, 4);
    step_h(d, a, b, c, x[0], 0xeaa127fa, 11);
    step_h(c, d, a, b, x[3], 0xd4ef3085, 16);
    step_h(b, c, d, a, x[6], 0x04881d05, 23);
    step_h(a, b, c, d, x[9], 0xd9d4d039, 4);
    step_h(d, a, b, c, x[12], 0xe6db99e5, 11);
    step_h(c, d, a, b, x[15], 0x1fa27cf8, 16);
    step_h(b, c, d, a, x[2], 0xc4ac5665, 23);

    // In round four it starts at 0 and steps by 7: 0, 7, 14, 5, 12.
    step_i(a, b, c, d, x[0], 0xf4292244, 6);
    step_i(d, a, b, c, x[7], 0x432aff97, 10);
    step_i(c, d, a, b, x[14], 0xab9423a7, 15);
    step_i(b, c, d, a, x[5], 0xfc93a039, 21);
    step_i(a, b, c, d, x[12], 0x655b59c3, 6);
    step_i(d, a, b, c, x[3], 0x8f0ccc92, 10);
    step_i(c, d, a, b, x[10], 0xffeff47d, 15);
    step_i(b, c, d, a, x[1], 0x85845dd1, 21);
    step_i(a, b, c, d, x[8], 0x6fa87e4f, 6);
    step_i(d, a, b, c, x[15], 0xfe2ce6e0, 10);
    step_i(c, d, a, b, x[6], 0xa3014314, 15);
    step_i(b, c, d, a, x[13], 0x4e0811a1, 21);
    step_i(a, b, c, d, x[4], 0xf7537e82, 6);
    step_i(d, a, b, c, x[11], 0xbd3af235, 10);
    step_i(c, d, a, b, x[2], 0x2ad7d2bb, 15);
    step_i(b, c, d, a, x[9], 0xeb86d391, 21);

    // The feed-forward adds mod 2^32, so the chain carries on into the next block.
    chain[0] += a;
    chain[1] += b;
    chain[2] += c;
    chain[3] += d;
}

}  // namespace

// With blocks 0 nothing happens; otherwise in must hold blocks * 64 bytes.
void compress_blocks(std::uint32_t *chain, const std::uint8_t *in, std::size_t blocks)
{
    for (std::size_t i = 0; i < blocks; i++)
        compress_block(chain, in + i * digest_block_size);
}

// The pending block's bytes are not cleared; only pending_len marks it empty.
void state_init(DigestState *s)
{
    s->message_bits = 0;
    s->chain = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    s->pending_len = 0;
}

void state_feed(DigestState *s, const void *data, std::int64_t len)
{
    digest_feed<chain_words, compress_blocks>(s, data, len);
}

void state_finish(DigestState *s, std::uint8_t out[digest_size])
{
    // The flag is false here and true in sha1, whose headers give little- and big-endian lengths
    // respectively.
    digest_pad<chain_words, compress_blocks>(s, false);
    // The digest is the four chain words as they lie in memory, which the assert at the top keeps
    // little-endian.
    std::memcpy(out, s->chain.data(), digest_size);
}

}  // namespace md5
