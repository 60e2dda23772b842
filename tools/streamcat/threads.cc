// SPDX-License-Identifier: ISC
// How many threads packcat decodes on, and how much memory liblzma may give
// their buffers: no more than the CPUs it may use, the threads it can
// start, and the memory its limits leave.
#include "decode.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

// Threads tried at most; the main thread copies every byte in and out of
// the workers, so far fewer already keep it busy.
static constexpr std::uint32_t max_threads = 256;

static std::uint32_t usable_cpus()
{
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
        return 1;
    int count = CPU_COUNT(&cpus);
    return count > 1 ? static_cast<std::uint32_t>(count) : 1;
}

static pthread_mutex_t probe_hold = PTHREAD_MUTEX_INITIALIZER;

static void *wait_for_release(void *)
{
    pthread_mutex_lock(&probe_hold);
    pthread_mutex_unlock(&probe_hold);
    return nullptr;
}

// liblzma starts its workers only when a file needs them, and a worker it
// cannot start ends the decoding with LZMA_MEM_ERROR. Starting as many here,
// all alive at once, tells how many the process can have (thread limits,
// address space for the stacks) before any input is touched.
static std::uint32_t startable_threads(std::uint32_t wanted)
{
    static pthread_t probes[max_threads];
    std::uint32_t started = 0;
    pthread_mutex_lock(&probe_hold);
    while (started < wanted &&
           pthread_create(&probes[started], nullptr, wait_for_release, nullptr) == 0)
        started++;
    pthread_mutex_unlock(&probe_hold);
    for (std::uint32_t i = 0; i < started; i++)
        pthread_join(probes[i], nullptr);
    return started;
}

// Bytes of address space and of private writable memory (what RLIMIT_DATA
// counts) the process holds now; false if the kernel does not say.
static bool memory_in_use(std::uint64_t *address_space, std::uint64_t *data)
{
    int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[256];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return false;
    text[got] = '\0';
    std::uint64_t pages[6];
    if (std::sscanf(text, "%" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64,
                    &pages[0], &pages[1], &pages[2], &pages[3], &pages[4], &pages[5]) != 6)
        return false;
    std::uint64_t page_size = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    *address_space = pages[0] * page_size;
    *data = pages[5] * page_size;
    return true;
}

static std::uint64_t room_below(int resource, std::uint64_t in_use)
{
    rlimit limit;
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    return limit.rlim_cur > in_use ? limit.rlim_cur - in_use : 0;
}

// What the process may still allocate: a quarter of physical memory
// (liblzma's own suggestion for its buffers), within what RLIMIT_AS and
// RLIMIT_DATA leave. Use that cannot be read counts as none: the limit
// alone then bounds it, and the decoder's fallback covers the rest.
static std::uint64_t memory_room()
{
    std::uint64_t address_space = 0;
    std::uint64_t data = 0;
    if (!memory_in_use(&address_space, &data))
        address_space = data = 0;
    std::uint64_t room = lzma_physmem() / 4;
    std::uint64_t below_as = room_below(RLIMIT_AS, address_space);
    std::uint64_t below_data = room_below(RLIMIT_DATA, data);
    if (below_as < room)
        room = below_as;
    if (below_data < room)
        room = below_data;
    return room;
}

// A thread's stack is mapped whole as it starts; glibc gives it the size of
// RLIMIT_STACK unless told otherwise.
static std::uint64_t thread_stack_size()
{
    pthread_attr_t attr;
    std::size_t size = 8u << 20;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

// The least a worker costs: its stack and liblzma's own estimate of a
// decoder for the default preset's dictionary. Block buffers come on top,
// and liblzma weighs them against threading_memory_limit itself.
static std::uint64_t least_per_thread()
{
    lzma_options_lzma options;
    std::uint64_t decoder = 0;
    if (!lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT)) {
        lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        decoder = lzma_raw_decoder_memusage(filters);
        if (decoder == UINT64_MAX)
            decoder = 0;
    }
    return thread_stack_size() + decoder;
}

std::uint32_t decode_threads()
{
    if constexpr (legacy_format)
        return 1;
    std::uint32_t cpus = usable_cpus();
    if (cpus > max_threads)
        cpus = max_threads;
    std::uint64_t affordable = memory_room() / least_per_thread();
    if (affordable < cpus)
        cpus = static_cast<std::uint32_t>(affordable);
    if (cpus <= 1)
        return 1;
    std::uint32_t threads = startable_threads(cpus);
    return threads > 1 ? threads : 1;
}

// Three quarters of the room left once the stacks are mapped: the rest is
// for what liblzma does not count (allocator overhead, the main thread).
std::uint64_t threading_memory_limit(std::uint32_t threads)
{
    std::uint64_t room = memory_room();
    std::uint64_t stacks = threads * thread_stack_size();
    return room > stacks ? (room - stacks) / 4 * 3 : 0;
}
