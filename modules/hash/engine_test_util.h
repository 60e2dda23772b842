// SPDX-License-Identifier: ISC
// Helpers shared by the engine tests.
#ifndef HASH_ENGINE_TEST_UTIL_H
#define HASH_ENGINE_TEST_UTIL_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

inline std::string to_hex(const std::vector<std::uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Equal computations: counters, chain and the pending bytes themselves (the
// rest of pending_block is left over from earlier blocks).
template <typename State>
bool same_state(const State &a, const State &b)
{
    return a.message_bits == b.message_bits && a.chain == b.chain &&
           a.pending_len == b.pending_len &&
           std::memcmp(a.pending_block, b.pending_block, a.pending_len) == 0;
}

// The message of n bytes whose digests the tables hold (worked out with
// OpenSSL's dgst command).
inline std::vector<std::uint8_t> pattern(std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; i++)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return bytes;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Digests of pattern(n) for the lengths around the padding boundaries.
struct length_vector {
    std::size_t length;
    const char *md5;
    const char *sha1;
};

inline const length_vector boundary_vectors[] = {
    {55, "c9e512626618c9980ef21a96597af94c", "749bbefb28edc4638b28b2b9a9e03ab9a4032b90"},
    {56, "ecde7caa08e9f5657c863df107cac60a", "a5b6e9c29d201c774753ff8e7fb64931656f5e63"},
    {57, "b17b1a018dd6a4d1edda8aca15f17846", "eb0737bed5451790722b2df351829ce117e3d9dd"},
    {63, "2f0301069e1c40af7f6c8f843b1b13f2", "d1a454409359fc372b4d22b3cea6488d6ba1be00"},
    {64, "b6bf87c24b1bc334e2541387a92b981b", "39a0d8b645ad85f1f976731ed112ac9455e28b78"},
    {65, "f168246f08b6134d66bd2a10343fa9f1", "d0c96e18890114a14716e9686528d2e3fdba8d9e"},
    {119, "d5dc3d8264de3aa24dee105910ee27fe", "562ecf8a430f8e1056e3619bae33628e9a1d0a4e"},
    {120, "bcc139b3848923904860d1eefd6e5923", "353f6d2bf0e91aa91b74a2e0b3f297510f7d825f"},
    {128, "3e85b70ffc8df5c735ecf2a8f14f1bee", "0060f2a7e34b6e4d459f560197ef93243732a400"},
};

// The digest (same algorithm) of the concatenated binary digests of
// pattern(55) to pattern(128): every length in between checked at once.
inline constexpr const char *md5_of_md5s_55_to_128 = "0f8399e5a19a275cf98b8fd918ade42f";
inline constexpr const char *sha1_of_sha1s_55_to_128 = "12fa204e927e074ded836a573866653ddaf572ce";

// Feeds the message to an engine in runs of the given lengths, the rest
// last, and returns the digest.
template <typename State, std::size_t DigestSize>
std::vector<std::uint8_t> engine_digest(void (*init)(State *),
                                        void (*feed)(State *, const void *, std::int64_t),
                                        void (*finish)(State *, std::uint8_t *),
                                        const std::vector<std::uint8_t> &message,
                                        const std::vector<std::size_t> &runs = {})
{
    State s;
    init(&s);
    std::size_t at = 0;
    for (std::size_t run : runs) {
        std::size_t n = std::min(run, message.size() - at);
        feed(&s, message.data() + at, static_cast<std::int64_t>(n));
        at += n;
    }
    feed(&s, message.data() + at, static_cast<std::int64_t>(message.size() - at));
    std::vector<std::uint8_t> out(DigestSize);
    finish(&s, out.data());
    return out;
}

// Cuts of a message into runs, as lengths; the last run takes the rest.
inline const std::vector<std::vector<std::size_t>> splits = {
    {10, 54, 70}, {150, 2, 3}, {0, 63, 1, 64, 0, 65}, {1, 1, 1, 61}, {64, 64}, {127, 1},
};

#endif
