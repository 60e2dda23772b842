// SPDX-License-Identifier: ISC
// The time-stamp prefix of the log lines.
#include "log.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string prefix(long seconds, long micros, long thread_id)
{
    char text[128];
    timeval when{seconds, micros};
    int n = format_log_prefix(text, sizeof text, when, thread_id);
    // The count snprintf returns equals the text length, so the 128-byte buffer cut nothing.
    EXPECT_EQ(n, static_cast<int>(std::string(text).size()));
    return text;
}

TEST(LogPrefix, MicrosecondsAreNotPadded)
{
    // With TZ set to UTC and tzset called, localtime_r gives UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    // 2024-03-05 14:07:09 UTC.
    EXPECT_EQ(prefix(1709647629, 5, 4321), "2024-03-05 14:07:09.5 4321 ");
    EXPECT_EQ(prefix(1709647629, 42, 1), "2024-03-05 14:07:09.42 1 ");
    // At the start of the epoch, zero microseconds print as a single 0.
    EXPECT_EQ(prefix(0, 0, 7), "1970-01-01 00:00:00.0 7 ");
    EXPECT_EQ(prefix(1709647629, 999999, 4194304), "2024-03-05 14:07:09.999999 4194304 ");
}

TEST(LogPrefix, UsesLocalTime)
{
    setenv("TZ", "EST5", 1);
    tzset();
    // EST5 is five hours behind UTC, so 14:07 becomes 09:07.
    EXPECT_EQ(prefix(1709647629, 120, 9), "2024-03-05 09:07:09.120 9 ");
    // Restores UTC for whatever test runs next.
    setenv("TZ", "UTC", 1);
    tzset();
}

}  // namespace
