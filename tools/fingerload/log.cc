// SPDX-License-Identifier: ISC
// Stamped and plain log lines.
#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include <sys/syscall.h>
#include <unistd.h>

// The log is the run's standard output; the one stream both helpers write.
static FILE *const log_stream = stdout;

// The error of the first write to the log that failed, 0 while none has.
static int log_error;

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

// Every message is flushed at once, so that a log read while the run goes
// on is complete. A failed stream stays failed: the first error is kept.
static void end_message(bool failed, int saved_errno)
{
    if (std::fflush(log_stream) != 0 || std::ferror(log_stream))
        failed = true;
    if (failed && log_error == 0)
        log_error = errno != 0 ? errno : EIO;
    // Callers read errno after logging.
    errno = saved_errno;
}

int log_finish()
{
    errno = 0;
    if (std::fclose(log_stream) != 0 && log_error == 0)
        log_error = errno != 0 ? errno : EIO;
    return log_error;
}

void log_stamped(const char *format, ...)
{
    int saved_errno = errno;
    timeval now;
    gettimeofday(&now, nullptr);
    char prefix[log_time_size + 48];
    format_log_prefix(prefix, sizeof prefix, now, syscall(SYS_gettid));
    errno = 0;
    bool failed = std::fputs(prefix, log_stream) < 0;
    va_list args;
    va_start(args, format);
    failed = std::vfprintf(log_stream, format, args) < 0 || failed;
    va_end(args);
    end_message(failed, saved_errno);
}

void log_plain(const char *format, ...)
{
    int saved_errno = errno;
    errno = 0;
    va_list args;
    va_start(args, format);
    bool failed = std::vfprintf(log_stream, format, args) < 0;
    va_end(args);
    end_message(failed, saved_errno);
}
