// SPDX-License-Identifier: ISC
// SHA-1 (FIPS 180-1) block engine: five chaining words, big-endian length
// and output. The compression runs on the CPU's SHA extensions where it has
// them and on portable code otherwise.
#ifndef HASH_SHA1_H
#define HASH_SHA1_H

#include <cstddef>
#include <cstdint>

#include "digest_state.h"

namespace sha1 {

inline constexpr std::size_t chain_words = 5;
inline constexpr std::size_t digest_size = 20;

using DigestState = ::DigestState<chain_words>;

// Sets the initial chaining value and empties the pending block.
void state_init(DigestState *s);

// Absorbs len bytes at data; a length of 0 or less does nothing.
void state_feed(DigestState *s, const void *data, std::int64_t len);

// Pads, compresses and writes the digest. Consumes the state: callers that
// go on hashing pass a copy.
void state_finish(DigestState *s, std::uint8_t out[digest_size]);

// The two compressions, one 64-byte block at in after another. Both give the
// same chain; compress_blocks_shani may run only where cpu_has_sha_extensions.
void compress_blocks_portable(std::uint32_t *chain, const std::uint8_t *in, std::size_t blocks);
void compress_blocks_shani(std::uint32_t *chain, const std::uint8_t *in, std::size_t blocks);

// CPUID: SHA extensions with the SSSE3 and SSE4.1 they build on.
bool cpu_has_sha_extensions();

// Which compression state_feed and state_finish use. The choice is made by
// CPUID on first use; tests force either path (the SHA one only where the
// CPU has it) to compare them. Returns false when the choice is refused.
enum class compression { portable, sha_extensions };
bool select_compression(compression c);
compression selected_compression();

}  // namespace sha1

#endif
