// SPDX-License-Identifier: ISC
// The running state of an MD5 or SHA-1 computation and the block buffering
// that both engines share. The engines differ only in the number of chaining
// words, the compression function and the byte order of the length field.
#ifndef HASH_DIGEST_STATE_H
#define HASH_DIGEST_STATE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr std::size_t digest_block_size = 64;

// Holds no pointers: a byte-wise copy duplicates a computation exactly.
template <std::size_t ChainWords>
struct DigestState {
    std::uint64_t message_bits;  // bits of whole blocks compressed into chain
    std::array<std::uint32_t, ChainWords> chain;
    std::uint32_t pending_len;   // 0..63 between calls
    std::uint8_t pending_block[digest_block_size];
};

// Absorbs len bytes. Pending bytes are topped up to a whole block first; once
// nothing is pending, whole blocks are compressed straight from the caller's
// memory (compress takes a run of blocks so a fast path can keep the chain in
// registers across them), and only the tail shorter than a block is kept.
template <std::size_t W, void (*compress)(std::uint32_t *, const std::uint8_t *, std::size_t)>
inline void digest_feed(DigestState<W> *s, const void *data, std::int64_t len)
{
    const std::uint8_t *in = static_cast<const std::uint8_t *>(data);
    while (len > 0) {
        if (s->pending_len == 0 && len >= static_cast<std::int64_t>(digest_block_size)) {
            std::size_t blocks = static_cast<std::size_t>(len) / digest_block_size;
            compress(s->chain.data(), in, blocks);
            s->message_bits += 512u * static_cast<std::uint64_t>(blocks);
            in += blocks * digest_block_size;
            len -= static_cast<std::int64_t>(blocks * digest_block_size);
            continue;
        }
        std::uint32_t room = digest_block_size - s->pending_len;
        std::uint32_t n = len < room ? static_cast<std::uint32_t>(len) : room;
        std::memcpy(s->pending_block + s->pending_len, in, n);
        s->pending_len += n;
        in += n;
        len -= n;
        if (s->pending_len == digest_block_size) {
            compress(s->chain.data(), s->pending_block, 1);
            s->message_bits += 512;
            s->pending_len = 0;
        }
    }
}

// Appends the 0x80 marker, the zero fill and the 64-bit message length in
// bits (big- or little-endian) and compresses the last block or two. The
// state is consumed.
template <std::size_t W, void (*compress)(std::uint32_t *, const std::uint8_t *, std::size_t)>
inline void digest_pad(DigestState<W> *s, bool big_endian_length)
{
    s->message_bits += 8u * static_cast<std::uint64_t>(s->pending_len);
    s->pending_block[s->pending_len++] = 0x80;
    // 56 or more pending bytes leave no room for the length: an extra block.
    if (s->pending_len > 56) {
        std::memset(s->pending_block + s->pending_len, 0, digest_block_size - s->pending_len);
        compress(s->chain.data(), s->pending_block, 1);
        s->pending_len = 0;
    }
    std::memset(s->pending_block + s->pending_len, 0, 56 - s->pending_len);
    for (int i = 0; i < 8; i++) {
        int shift = big_endian_length ? 56 - 8 * i : 8 * i;
        s->pending_block[56 + i] = static_cast<std::uint8_t>(s->message_bits >> shift);
    }
    compress(s->chain.data(), s->pending_block, 1);
}

#endif
