// SPDX-License-Identifier: ISC
// Checks the size syntax of -b, -i and -e against a model of the rule that
// reads the digits itself instead of asking the C library: leading blanks,
// a sign, the base from the prefix, saturation at the signed 64-bit limits,
// then nothing or one of k, m, g as a factor.
#include <cstdint>
#include <cstring>
#include <string>

#include "../weigh.h"

namespace {

int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 99;
}

u64 model_size(const char *text)
{
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    const char *digits = p;
    // Past 2^63 the value stays at its limit; 2^64 keeps it there.
    unsigned __int128 magnitude = 0;
    const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 64;
    for (; digit_value(*p) < base; p++) {
        magnitude = magnitude * base + digit_value(*p);
        if (magnitude > cap)
            magnitude = cap;
    }
    if (p == digits)
        return 0;
    const unsigned __int128 top = static_cast<unsigned __int128>(1) << 63;
    u64 value;
    if (negative)
        value = magnitude >= top ? static_cast<u64>(top) : -static_cast<u64>(magnitude);
    else
        value = magnitude >= top ? static_cast<u64>(top - 1) : static_cast<u64>(magnitude);

    static const struct {
        char suffix;
        u64 factor;
    } factors[] = {{'\0', 1}, {'k', 1024}, {'m', 1024 * 1024}, {'g', 1024 * 1024 * 1024}};
    for (const auto &f : factors)
        if (p[0] == f.suffix && (f.suffix == '\0' || p[1] == '\0'))
            return value * f.factor;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    if (parse_size(text.c_str()) != model_size(text.c_str()))
        __builtin_trap();
    return 0;
}
