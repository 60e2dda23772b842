// SPDX-License-Identifier: ISC
// The descriptor budget and the thread count of the walk.
#include "walk_size.h"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Whether the rotational flag of a disk tells nothing: a virtio disk has no
// way to learn from its host what stores it, and always says rotational.
static bool flag_says_nothing(const char *sysfs, dev_t dev, const char *disk)
{
    char path[4096], driver[256];
    std::snprintf(path, sizeof path, "%s/dev/block/%u:%u/%sdevice/driver", sysfs, major(dev),
                  minor(dev), disk);
    ssize_t length = readlink(path, driver, sizeof driver - 1);
    if (length < 0)
        return false;
    driver[length] = '\0';
    const char *slash = std::strrchr(driver, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : driver, "virtio_blk") == 0;
}

bool rotational(const char *sysfs, dev_t dev)
{
    static const char *const disks[] = {"", "../"};  // a whole disk, a partition's disk
    for (const char *disk : disks) {
        char path[4096];
        std::snprintf(path, sizeof path, "%s/dev/block/%u:%u/%squeue/rotational", sysfs,
                      major(dev), minor(dev), disk);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char flag = '0';
        ssize_t got = read(fd, &flag, 1);
        close(fd);
        return got == 1 && flag == '1' && !flag_says_nothing(sysfs, dev, disk);
    }
    return false;
}

// Half of what the limit leaves beside the standard streams, up to
// max_open. The other half is left to whoever handed the program more
// descriptors; should they run out all the same, opening a directory
// closes the unused ones and tries again.
unsigned descriptor_budget_for(rlim_t soft_limit)
{
    rlim_t budget = soft_limit > 3 ? (soft_limit - 3) / 2 : 0;
    if (budget > max_open)
        budget = max_open;
    // A directory is opened relative to its parent: two at least.
    return budget < 2 ? 2 : static_cast<unsigned>(budget);
}

unsigned descriptor_budget()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 16;
    return descriptor_budget_for(limit.rlim_cur);
}

unsigned threads_for(unsigned cpus, bool seeks, unsigned budget)
{
    if (seeks)
        return 1;
    unsigned n = (cpus > 0 ? cpus : 1) * threads_per_cpu;
    if (n > max_threads)
        n = max_threads;
    // Why the walk cannot deadlock: a thread waits for a descriptor slot
    // only while it holds at most one descriptor (the parent it opens
    // through). With at most budget - 1 threads, when every slot is taken
    // and every thread waits, some open descriptor is in nobody's use, and
    // the waiting thread closes it instead of waiting.
    if (n > budget - 1)
        n = budget - 1;
    return n;
}

unsigned thread_count(dev_t dev, unsigned budget)
{
    cpu_set_t cpus;
    unsigned n = 1;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
        n = static_cast<unsigned>(CPU_COUNT(&cpus));
    return threads_for(n, rotational("/sys", dev), budget);
}
