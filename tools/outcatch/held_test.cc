// SPDX-License-Identifier: ISC
// The held log text when memory runs short: nothing is lost while the ring
// can take the rest, what is lost is counted and marked at its place, the
// end of the run is kept, and the loss is said once.
#include "held.h"

#include <gtest/gtest.h>

#include "test_files.h"

#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// A relay whose held text may not grow beyond limit bytes, with standard
// error caught in a file while it lives.
struct short_memory {
    relay r = relay_init;
    int log = memfd_create("log", 0);
    int errors = memfd_create("errors", 0);
    int saved_stderr = dup(STDERR_FILENO);

    explicit short_memory(std::size_t limit)
    {
        r.held_limit = limit;
        r.log_name = "the-log";
        dup2(errors, STDERR_FILENO);
    }
    ~short_memory()
    {
        dup2(saved_stderr, STDERR_FILENO);
        close(saved_stderr);
        release_held_text(&r);
        close(log);
        close(errors);
    }
    std::string saved()
    {
        r.log_fd = log;
        write_held_text(&r);
        return contents(log);
    }
    std::string said()
    {
        std::fflush(stderr);
        return contents(errors);
    }
};

std::string hole(std::size_t bytes)
{
    return "\n[outcatch: " + std::to_string(bytes) + " bytes dropped here: not enough memory]\n";
}

TEST(HeldText, RingTakesWhatDoesNotFitAndLosesNothingWhileItCan)
{
    short_memory m(10);
    hold(&m.r, "0123456789", 10);
    hold(&m.r, "abc", 3);
    // Later text goes to the ring too, so that the order stays.
    hold(&m.r, "d", 1);
    EXPECT_FALSE(m.r.drop_reported);
    EXPECT_EQ(m.saved(), "0123456789abcd");
    EXPECT_EQ(m.said(), "");
}

TEST(HeldText, LostTextIsCountedMarkedAndSaidOnce)
{
    short_memory m(4);
    hold(&m.r, "head", 4);
    std::string middle(tail_size + 100, 'm');
    hold(&m.r, "xyz", 3);
    hold(&m.r, middle.data(), middle.size());
    // Small pieces that wrap around the ring's end keep their order.
    std::string end;
    for (int i = 0; i < 50; i++) {
        std::string piece = "line " + std::to_string(i) + "\n";
        end += piece;
        hold(&m.r, piece.data(), piece.size());
    }
    EXPECT_TRUE(m.r.drop_reported);
    std::size_t kept = tail_size - end.size();
    std::size_t lost = 3 + middle.size() - kept;
    EXPECT_EQ(m.r.dropped, lost);
    EXPECT_EQ(m.saved(), "head" + hole(lost) + std::string(kept, 'm') + end);
    EXPECT_EQ(m.said(), "outcatch: cannot hold the text of the log the-log: Cannot allocate memory\n");
}

TEST(HeldText, NothingHeldAtAllIsOneHole)
{
    short_memory m(0);
    std::string big(3 * tail_size, 'b');
    hold(&m.r, big.data(), big.size());
    hold(&m.r, "end\n", 4);
    EXPECT_EQ(m.saved(), hole(2 * tail_size + 4) + std::string(tail_size - 4, 'b') + "end\n");
}

} // namespace
