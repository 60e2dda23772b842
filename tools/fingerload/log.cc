// SPDX-License-Identifier: ISC
// Stamped and plain log lines.
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include <sys/syscall.h>
#include <unistd.h>

// Chosen by the first message and kept for the whole run.
static FILE *log_stream;

int format_log_prefix(char *prefix, std::size_t size, const timeval &when, long thread_id)
{
    char text[log_time_size] = "";
    std::tm local;
    time_t seconds = when.tv_sec;
    if (localtime_r(&seconds, &local) != nullptr)
        std::strftime(text, sizeof text, "%F %R:%S", &local);
    return std::snprintf(prefix, size, "%s.%lu %ld ", text,
                         static_cast<unsigned long>(when.tv_usec), thread_id);
}

static FILE *log_target()
{
    if (log_stream == nullptr)
        log_stream = stdout;
    return log_stream;
}

void log_stamped(const char *format, ...)
{
    FILE *stream = log_target();
    timeval now;
    gettimeofday(&now, nullptr);
    char prefix[log_time_size + 48];
    format_log_prefix(prefix, sizeof prefix, now, syscall(SYS_gettid));
    std::fputs(prefix, stream);
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    std::fflush(stream);
}

void log_plain(const char *format, ...)
{
    FILE *stream = log_target();
    va_list args;
    va_start(args, format);
    std::vfprintf(stream, format, args);
    va_end(args);
    std::fflush(stream);
}
