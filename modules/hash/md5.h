// SPDX-License-Identifier: ISC
// MD5 (RFC 1321) block engine: four chaining words, little-endian length
// and output.
#ifndef HASH_MD5_H
#define HASH_MD5_H

#include <cstddef>
#include <cstdint>

#include "digest_state.h"

namespace md5 {

inline constexpr std::size_t chain_words = 4;
inline constexpr std::size_t digest_size = 16;

using DigestState = ::DigestState<chain_words>;

// Sets the initial chaining value and empties the pending block.
void state_init(DigestState *s);

// Absorbs len bytes at data; a length of 0 or less does nothing.
void state_feed(DigestState *s, const void *data, std::int64_t len);

// Pads, compresses and writes the digest. Consumes the state: callers that
// go on hashing pass a copy.
void state_finish(DigestState *s, std::uint8_t out[digest_size]);

// One compression per 64-byte block at in, applied to chain in turn.
void compress_blocks(std::uint32_t *chain, const std::uint8_t *in, std::size_t blocks);

}  // namespace md5

#endif
