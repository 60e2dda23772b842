// SPDX-License-Identifier: ISC
// The log text held in memory.
#include "held.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Appends to held_text. The room doubles so that a long run does not copy
// the held text over and over; when memory is short an exact fit is tried.
// Returns false when the text does not fit.
static bool append_held(relay *r, const char *text, std::size_t length)
{
    if (length > r->held_limit - std::min(r->held_len, r->held_limit))
        return false;
    std::size_t need = r->held_len + length;
    if (need > r->held_room) {
        std::size_t room = r->held_room > SIZE_MAX / 2 ? need : std::max(need, 2 * r->held_room);
        room = std::min(room, r->held_limit);
        void *grown = std::realloc(r->held_text, room);
        if (grown == nullptr && room != need) {
            room = need;
            grown = std::realloc(r->held_text, room);
        }
        if (grown == nullptr)
            return false;
        r->held_text = static_cast<char *>(grown);
        r->held_room = room;
    }
    std::memcpy(r->held_text + r->held_len, text, length);
    r->held_len = need;
    return true;
}

static void lose(relay *r, std::size_t length)
{
    if (length == 0)
        return;
    if (!r->drop_reported)
        std::fprintf(stderr, "%s: cannot hold the text of the log %s: %s\n", r->tool_name,
                     r->log_name, std::strerror(ENOMEM));
    r->drop_reported = true;
    r->dropped += length;
}

// Keeps the latest text in the ring; what it pushes out is lost.
static void keep_in_tail(relay *r, const char *text, std::size_t length)
{
    if (r->tail == nullptr) {
        r->tail = static_cast<char *>(std::malloc(tail_size));
        if (r->tail == nullptr) {
            lose(r, length);
            return;
        }
    }
    if (length > tail_size) {
        lose(r, length - tail_size);
        text += length - tail_size;
        length = tail_size;
    }
    std::size_t overflow = r->tail_len + length > tail_size ? r->tail_len + length - tail_size : 0;
    lose(r, overflow);
    r->tail_start = (r->tail_start + overflow) % tail_size;
    r->tail_len -= overflow;
    std::size_t end = (r->tail_start + r->tail_len) % tail_size;
    std::size_t first = std::min(length, tail_size - end);
    std::memcpy(r->tail + end, text, first);
    std::memcpy(r->tail, text + first, length - first);
    r->tail_len += length;
}

void hold(relay *r, const char *text, std::size_t length)
{
    // Once held_text could not grow, the ring keeps the order of the text.
    if (r->tail == nullptr && r->dropped == 0 && append_held(r, text, length))
        return;
    keep_in_tail(r, text, length);
}

void write_held_text(relay *r)
{
    write_log(r, r->held_text, r->held_len);
    if (r->dropped > 0) {
        char line[128];
        int n = std::snprintf(line, sizeof line, "\n[%s: %zu bytes dropped here: not enough memory]\n",
                              r->tool_name, r->dropped);
        write_log(r, line, static_cast<std::size_t>(n));
    }
    std::size_t first = std::min(r->tail_len, tail_size - r->tail_start);
    if (r->tail_len > 0) {
        write_log(r, r->tail + r->tail_start, first);
        write_log(r, r->tail, r->tail_len - first);
    }
}

void release_held_text(relay *r)
{
    std::free(r->held_text);
    std::free(r->tail);
    r->held_text = r->tail = nullptr;
    r->held_len = r->held_room = r->tail_start = r->tail_len = r->dropped = 0;
}
