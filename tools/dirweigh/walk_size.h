// SPDX-License-Identifier: ISC
// How many descriptors and threads the walk takes: the limit on
// descriptors, the CPUs it may run on and the kind of disk under the tree.
#ifndef DIRWEIGH_WALK_SIZE_H
#define DIRWEIGH_WALK_SIZE_H

#include <sys/resource.h>
#include <sys/types.h>

// The open descriptors the walk keeps at most, below what the limit on
// descriptors leaves; unused ones are closed when the bound is reached.
inline constexpr unsigned max_open = 256;
// Threads per CPU: a listing or an examination that waits for the disk
// leaves its CPU to another thread, and the disk serves several requests at
// once; with warm caches the extra threads cost next to nothing.
inline constexpr unsigned threads_per_cpu = 4;
inline constexpr unsigned max_threads = 64;

// Whether the filesystem on dev lives on a disk that seeks, as the
// block-device tree of the sysfs mounted at sysfs ("/sys") says: walking
// it in many places at once would make it seek between them.
bool rotational(const char *sysfs, dev_t dev);

// Descriptors the walk may hold under the soft limit on descriptors, and
// under the process's own limit.
unsigned descriptor_budget_for(rlim_t soft_limit);
unsigned descriptor_budget();

// Threads for a walk on that many CPUs with that descriptor budget (at
// least 2), and for one on dev with the CPUs this process may run on.
unsigned threads_for(unsigned cpus, bool seeks, unsigned budget);
unsigned thread_count(dev_t dev, unsigned budget);

#endif
