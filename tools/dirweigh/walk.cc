// SPDX-License-Identifier: ISC
// The walk: a pool of threads lists directories through descriptors opened
// relative to their parents, so that neither the depth of a tree nor the
// length of its paths limits it, and adds every entry to the counters of
// the thread that met it. The counters are plain sums, so the order in
// which the threads visit the tree changes no figure.
#include "walk.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// A directory met by the walk. It stays allocated while it waits to be
// listed, while it is listed and while any directory below it does, since
// those are reopened through it and named after it.
struct walk_dir {
    walk_dir *parent;
    walk_dir *idle_prev, *idle_next;  // in the list of idle descriptors
    char *name;                       // below the parent; the start's path at the top
    std::size_t path_length;          // of the path the counting step sees
    dev_t dev;                        // what the entry was when examined,
    ino64_t ino;                      // so that a reopen finds the same one
    off64_t size;
    int fd;                           // -1 while closed
    unsigned users;                   // threads using fd
    unsigned holds;                   // its own listing to come, and directories below
    bool told;                        // that it could not be reopened
};

// Directories found by one listing are queued in batches of this many, so
// that the other threads get work early without a lock taken per entry.
constexpr int batch_size = 64;
// The open descriptors the walk keeps at most, below what the limit on
// descriptors leaves; idle ones are closed when the bound is reached.
constexpr unsigned max_open = 256;
// Threads per CPU: a listing or an examination that waits for the disk
// leaves its CPU to another thread, and the disk serves several requests at
// once; with warm caches the extra threads cost next to nothing.
constexpr unsigned threads_per_cpu = 4;
constexpr unsigned max_threads = 64;
constexpr std::size_t listing_buffer = 32768;

struct walker {
    weigh_counters counters;
    walk_dir *found[batch_size];
    int found_count;
    pthread_t thread;
};

// The walk in progress; everything below the lock is guarded by it.
static pthread_mutex_t walk_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t work_queued = PTHREAD_COND_INITIALIZER;
static pthread_cond_t descriptor_closed = PTHREAD_COND_INITIALIZER;
static pthread_mutex_t report_lock = PTHREAD_MUTEX_INITIALIZER;
static struct {
    // Set before the threads start, then only read.
    const char *root;  // the start without its trailing slashes
    dev_t dev;
    u64 blocksize;
    failure_fn *report;
    unsigned open_limit;

    walk_dir **pending;  // last in, first out: depth first
    std::size_t pending_count, pending_capacity;
    unsigned busy;   // threads listing a directory
    unsigned idle;   // threads waiting for one
    bool done;
    walk_dir *idle_head, *idle_tail;  // open, unused, most recently used first
    unsigned open_count;
} walk;

static void idle_unlink(walk_dir *dir)
{
    (dir->idle_prev ? dir->idle_prev->idle_next : walk.idle_head) = dir->idle_next;
    (dir->idle_next ? dir->idle_next->idle_prev : walk.idle_tail) = dir->idle_prev;
    dir->idle_prev = dir->idle_next = nullptr;
}

static void close_fd(walk_dir *dir)
{
    idle_unlink(dir);
    close(dir->fd);
    dir->fd = -1;
    walk.open_count--;
    pthread_cond_signal(&descriptor_closed);
}

// Makes room for one more descriptor: closes the least recently used idle
// one when the bound is reached, or waits for one to become idle or be
// closed. The thread count is below the bound and each thread holds at most
// one descriptor while it waits, so some descriptor is always idle or free.
static void take_slot()
{
    while (walk.open_count >= walk.open_limit) {
        if (walk.idle_tail != nullptr)
            close_fd(walk.idle_tail);
        else
            pthread_cond_wait(&descriptor_closed, &walk_lock);
    }
    walk.open_count++;
}

static void give_slot()
{
    walk.open_count--;
    pthread_cond_signal(&descriptor_closed);
}

static void use_fd(walk_dir *dir)
{
    if (dir->users++ == 0)
        idle_unlink(dir);
}

// An idle descriptor may be closed to make room: a thread waiting for one
// is woken.
static void put_fd(walk_dir *dir)
{
    if (--dir->users != 0)
        return;
    dir->idle_prev = nullptr;
    dir->idle_next = walk.idle_head;
    (walk.idle_head ? walk.idle_head->idle_prev : walk.idle_tail) = dir;
    walk.idle_head = dir;
    pthread_cond_signal(&descriptor_closed);
}

// Drops one hold on dir; a directory nobody holds any more is freed, and
// with it its hold on its parent.
static void release_dir(walk_dir *dir)
{
    while (dir != nullptr && --dir->holds == 0) {
        walk_dir *parent = dir->parent;
        if (dir->fd >= 0)
            close_fd(dir);
        std::free(dir);
        dir = parent;
    }
}

// Opens dir, the entry examined before, relative to its parent (or the
// start by its path) and checks that it is still that directory. Lock
// released around the system calls.
static int open_below(walk_dir *dir, int parent_fd)
{
    pthread_mutex_unlock(&walk_lock);
    int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int fd = parent_fd >= 0 ? openat(parent_fd, dir->name, flags) : open(walk.root, flags);
    int error = errno;
    if (fd < 0 && (error == EMFILE || error == ENFILE)) {
        // Descriptors taken outside the walk: give back the idle ones, once.
        pthread_mutex_lock(&walk_lock);
        while (walk.idle_tail != nullptr)
            close_fd(walk.idle_tail);
        pthread_mutex_unlock(&walk_lock);
        fd = parent_fd >= 0 ? openat(parent_fd, dir->name, flags) : open(walk.root, flags);
        error = errno;
    }
    struct stat64 status;
    if (fd >= 0 && fstat64(fd, &status) != 0) {
        error = errno;
        close(fd);
        fd = -1;
    } else if (fd >= 0 && (status.st_dev != dir->dev || status.st_ino != dir->ino)) {
        // Replaced since it was examined: the directory counted is gone.
        close(fd);
        fd = -1;
        error = ENOENT;
    }
    pthread_mutex_lock(&walk_lock);
    errno = error;
    return fd;
}

// Returns an open descriptor of dir for the caller's use until put_fd, or
// -1 with the error and the directory that failed: dir itself, or the
// ancestor it is reopened through. A closed directory is reopened from its
// nearest open ancestor down, each step relative to the one before. Each
// directory below an ancestor that cannot be reopened tries again (the
// failure may pass), but the ancestor's failure is to be told only once:
// *fresh says whether this is the first time. Lock held.
static int borrow_fd(walk_dir *dir, int *error, walk_dir **failed, bool *fresh)
{
    for (;;) {
        if (dir->fd >= 0) {
            use_fd(dir);
            return dir->fd;
        }
        // The topmost closed directory on the way up from dir.
        walk_dir *step = dir;
        while (step->parent != nullptr && step->parent->fd < 0)
            step = step->parent;
        walk_dir *parent = step->parent;
        int parent_fd = -1;
        if (parent != nullptr) {
            use_fd(parent);
            parent_fd = parent->fd;
        }
        take_slot();
        int fd = open_below(step, parent_fd);
        if (parent != nullptr)
            put_fd(parent);
        if (fd < 0) {
            *error = errno;
            give_slot();
            *failed = step;
            *fresh = !step->told;
            // Only directories below it are reopened through it.
            if (step != dir)
                step->told = true;
            return -1;
        }
        if (step->fd >= 0) {
            // Another thread reopened it meanwhile.
            close(fd);
            give_slot();
        } else {
            step->fd = fd;
            step->users = 1;
            put_fd(step);
        }
    }
}

// Whether the paths of the entries inside dir put a slash after its path:
// all but those in the start "/", which carries its own.
static bool slash_after(const walk_dir *dir)
{
    return dir->parent != nullptr || walk.root[dir->path_length - 1] != '/';
}

// The length of the path of an entry named name_length bytes inside dir.
static std::size_t entry_length(const walk_dir *dir, std::size_t name_length)
{
    return dir->path_length + slash_after(dir) + name_length;
}

// The path of dir, or of the entry name inside it, as the counting step
// sees it, built from the end; nullptr when there is no memory for it.
static char *path_of(const walk_dir *dir, const char *name)
{
    std::size_t length = name != nullptr ? entry_length(dir, std::strlen(name))
                                         : dir->path_length;
    char *path = static_cast<char *>(std::malloc(length + 1));
    if (path == nullptr)
        return nullptr;
    char *end = path + length;
    *end = '\0';
    auto prepend = [&end](const char *text) {
        std::size_t n = std::strlen(text);
        end -= n;
        std::memcpy(end, text, n);
    };
    if (name != nullptr) {
        prepend(name);
        if (slash_after(dir))
            *--end = '/';
    }
    for (; dir->parent != nullptr; dir = dir->parent) {
        prepend(dir->name);
        if (slash_after(dir->parent))
            *--end = '/';
    }
    prepend(dir->name);
    return path;
}

static void report_failure(const walk_dir *dir, const char *name, int error,
                           walk_failure failure)
{
    char *path = path_of(dir, name);
    pthread_mutex_lock(&report_lock);
    walk.report(path != nullptr ? path : dir->name, error, failure);
    pthread_mutex_unlock(&report_lock);
    std::free(path);
}

static walk_dir *new_dir(walk_dir *parent, const char *name, std::size_t path_length,
                         const struct stat64 &status)
{
    std::size_t name_length = std::strlen(name);
    auto *dir = static_cast<walk_dir *>(std::malloc(sizeof(walk_dir) + name_length + 1));
    if (dir == nullptr)
        return nullptr;
    *dir = walk_dir{};
    dir->parent = parent;
    dir->name = reinterpret_cast<char *>(dir + 1);
    std::memcpy(dir->name, name, name_length + 1);
    dir->path_length = path_length;
    dir->dev = status.st_dev;
    dir->ino = status.st_ino;
    dir->size = status.st_size;
    dir->fd = -1;
    dir->holds = 1;
    return dir;
}

// Queues the directories the thread found; they hold their parent. Lock
// held.
static void queue_found(walker *w, walk_dir *parent)
{
    for (int i = 0; i < w->found_count; i++) {
        walk_dir *dir = w->found[i];
        if (walk.pending_count == walk.pending_capacity) {
            std::size_t capacity = walk.pending_capacity ? 2 * walk.pending_capacity : 256;
            void *grown = std::realloc(walk.pending, capacity * sizeof *walk.pending);
            if (grown == nullptr) {
                pthread_mutex_unlock(&walk_lock);
                count_unreadable_entry(&w->counters, dir->path_length);
                report_failure(dir, nullptr, ENOMEM, failure_unreadable);
                pthread_mutex_lock(&walk_lock);
                std::free(dir);
                continue;
            }
            walk.pending = static_cast<walk_dir **>(grown);
            walk.pending_capacity = capacity;
        }
        parent->holds++;
        walk.pending[walk.pending_count++] = dir;
    }
    w->found_count = 0;
    if (walk.idle > 0)
        pthread_cond_broadcast(&work_queued);
}

static void flush_found(walker *w, walk_dir *parent)
{
    pthread_mutex_lock(&walk_lock);
    queue_found(w, parent);
    pthread_mutex_unlock(&walk_lock);
}

// Counts dir and every entry in it; queues the directories among them.
static void list_dir(walker *w, walk_dir *dir)
{
    int error = 0;
    walk_dir *failed = nullptr;
    bool fresh = false;
    pthread_mutex_lock(&walk_lock);
    int fd = borrow_fd(dir, &error, &failed, &fresh);
    pthread_mutex_unlock(&walk_lock);
    if (fd < 0) {
        count_unreadable_entry(&w->counters, dir->path_length);
        if (fresh)
            report_failure(failed, nullptr, error,
                           failed == dir ? failure_unreadable : failure_reopen);
        pthread_mutex_lock(&walk_lock);
        release_dir(dir);
        pthread_mutex_unlock(&walk_lock);
        return;
    }
    struct stat64 status {};
    status.st_mode = S_IFDIR;
    status.st_size = dir->size;
    count_entry(&w->counters, walk.blocksize, dir->path_length, status);

    alignas(struct dirent64) char buffer[listing_buffer];
    for (;;) {
        ssize_t got = getdents64(fd, buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0)
                report_failure(dir, nullptr, errno, failure_listing_cut);
            break;
        }
        for (ssize_t at = 0; at < got;) {
            auto *entry = reinterpret_cast<struct dirent64 *>(buffer + at);
            at += entry->d_reclen;
            const char *name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            std::size_t length = entry_length(dir, std::strlen(name));
            if (fstatat64(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                int why = errno;
                count_unreadable_entry(&w->counters, length);
                report_failure(dir, name, why, failure_unreadable);
                continue;
            }
            // Mount points and what is mounted on files are not counted.
            if (status.st_dev != walk.dev)
                continue;
            if (!S_ISDIR(status.st_mode)) {
                count_entry(&w->counters, walk.blocksize, length, status);
                continue;
            }
            // A directory is counted once it is open: one that cannot be
            // opened costs only its name and inode.
            walk_dir *child = new_dir(dir, name, length, status);
            if (child == nullptr) {
                count_unreadable_entry(&w->counters, length);
                report_failure(dir, name, ENOMEM, failure_unreadable);
                continue;
            }
            w->found[w->found_count++] = child;
            if (w->found_count == batch_size)
                flush_found(w, dir);
        }
    }
    pthread_mutex_lock(&walk_lock);
    queue_found(w, dir);
    put_fd(dir);
    release_dir(dir);
    pthread_mutex_unlock(&walk_lock);
}

static void *work(void *arg)
{
    auto *w = static_cast<walker *>(arg);
    pthread_mutex_lock(&walk_lock);
    for (;;) {
        if (walk.pending_count > 0) {
            walk_dir *dir = walk.pending[--walk.pending_count];
            walk.busy++;
            pthread_mutex_unlock(&walk_lock);
            list_dir(w, dir);
            pthread_mutex_lock(&walk_lock);
            walk.busy--;
            continue;
        }
        if (walk.busy == 0 || walk.done) {
            walk.done = true;
            pthread_cond_broadcast(&work_queued);
            break;
        }
        walk.idle++;
        pthread_cond_wait(&work_queued, &walk_lock);
        walk.idle--;
    }
    pthread_mutex_unlock(&walk_lock);
    return nullptr;
}

// Whether the rotational flag of a disk tells nothing: a virtio disk has no
// way to learn from its host what stores it, and always says rotational.
static bool flag_says_nothing(dev_t dev, const char *disk)
{
    char path[96], driver[256];
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%sdevice/driver", major(dev),
                  minor(dev), disk);
    ssize_t length = readlink(path, driver, sizeof driver - 1);
    if (length < 0)
        return false;
    driver[length] = '\0';
    const char *slash = std::strrchr(driver, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : driver, "virtio_blk") == 0;
}

// Whether the filesystem on dev lives on a disk that seeks: walking it in
// many places at once would make it seek between them.
static bool rotational(dev_t dev)
{
    static const char *const disks[] = {"", "../"};  // a whole disk, a partition's disk
    for (const char *disk : disks) {
        char path[96];
        std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%squeue/rotational", major(dev),
                      minor(dev), disk);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char flag = '0';
        ssize_t got = read(fd, &flag, 1);
        close(fd);
        return got == 1 && flag == '1' && !flag_says_nothing(dev, disk);
    }
    return false;
}

// Descriptors the walk may hold: half of what the limit leaves beside the
// standard streams, up to max_open. The other half is left to whoever
// handed the program more descriptors; should they run out all the same,
// opening a directory closes the idle ones and tries again.
static unsigned descriptor_budget()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 16;
    rlim_t budget = limit.rlim_cur > 3 ? (limit.rlim_cur - 3) / 2 : 0;
    if (budget > max_open)
        budget = max_open;
    // A directory is opened relative to its parent: two at least.
    return budget < 2 ? 2 : static_cast<unsigned>(budget);
}

static unsigned thread_count(dev_t dev, unsigned budget)
{
    if (rotational(dev))
        return 1;
    cpu_set_t cpus;
    unsigned n = 1;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
        n = static_cast<unsigned>(CPU_COUNT(&cpus));
    n *= threads_per_cpu;
    if (n > max_threads)
        n = max_threads;
    // Each thread may wait for a descriptor while holding one.
    if (n > budget - 1)
        n = budget - 1;
    return n;
}

int weigh_tree(const char *path, u64 blocksize, weigh_counters *counters, failure_fn *report)
{
    *counters = weigh_counters{};
    // Paths are the operand without its trailing slashes, "/" staying "/".
    std::size_t length = std::strlen(path);
    while (length > 1 && path[length - 1] == '/')
        length--;
    char *root = strndup(path, length);
    if (root == nullptr)
        return ENOMEM;
    struct stat64 status;
    if (lstat64(root, &status) != 0) {
        int error = errno;
        std::free(root);
        return error;
    }
    if (!S_ISDIR(status.st_mode)) {
        count_entry(counters, blocksize, length, status);
        std::free(root);
        return ENOTDIR;
    }

    walk.root = root;
    walk.dev = status.st_dev;
    walk.blocksize = blocksize;
    walk.report = report;
    walk.open_limit = descriptor_budget();
    walk.done = false;
    walk.pending = static_cast<walk_dir **>(std::malloc(256 * sizeof *walk.pending));
    walk_dir *top = new_dir(nullptr, root, length, status);
    if (walk.pending == nullptr || top == nullptr) {
        std::free(walk.pending);
        std::free(top);
        std::free(root);
        return ENOMEM;
    }
    walk.pending_capacity = 256;
    walk.pending[0] = top;
    walk.pending_count = 1;
    int error = 0;
    walk_dir *failed = nullptr;
    bool fresh = false;
    pthread_mutex_lock(&walk_lock);
    if (borrow_fd(top, &error, &failed, &fresh) >= 0)
        put_fd(top);
    pthread_mutex_unlock(&walk_lock);
    if (error != 0) {
        count_unreadable_entry(counters, length);
        std::free(walk.pending);
        std::free(top);
        std::free(root);
        return error;
    }
    walker first{};

    unsigned wanted = thread_count(status.st_dev, walk.open_limit);
    auto *walkers = static_cast<walker *>(std::calloc(wanted, sizeof(walker)));
    unsigned started = 0;
    if (walkers != nullptr)
        for (; started + 1 < wanted; started++)
            if (pthread_create(&walkers[started].thread, nullptr, work, &walkers[started]) != 0)
                break;
    work(&first);
    *counters = first.counters;
    for (unsigned i = 0; i < started; i++) {
        pthread_join(walkers[i].thread, nullptr);
        const weigh_counters &c = walkers[i].counters;
        counters->dirsize += c.dirsize;
        counters->fullblocks += c.fullblocks;
        counters->isize += c.isize;
        counters->regular_count += c.regular_count;
        counters->symlink_count += c.symlink_count;
        counters->directory_count += c.directory_count;
        counters->special_count += c.special_count;
    }
    std::free(walkers);
    std::free(walk.pending);
    walk.pending = nullptr;
    std::free(root);
    return 0;
}
