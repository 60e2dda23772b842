// SPDX-License-Identifier: ISC
// The fuzzer's input read as numbers, big-endian; past its end, zeros, so
// that any input is a whole case.
#pragma once

#include <cstddef>
#include <cstdint>

namespace {

const std::uint8_t *input;
std::size_t input_left;

std::uint64_t take(std::size_t bytes)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; i++) {
        value <<= 8;
        if (input_left != 0) {
            value |= *input++;
            input_left--;
        }
    }
    return value;
}

}  // namespace
