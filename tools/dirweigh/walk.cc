// SPDX-License-Identifier: ISC
// The walk: a pool of threads lists directories through descriptors opened
// relative to their parents, so that neither the depth of a tree nor the
// length of its paths limits it, and adds every entry to the counters of
// the thread that met it. The counters are plain sums, so the order in
// which the threads visit the tree changes no figure.
#include "walk.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "walk_cache.h"
#include "walk_size.h"

// Directories found by one listing are queued in batches of this many, so
// that the other threads get work early without a lock taken per entry.
constexpr int batch_size = 64;
constexpr std::size_t listing_buffer = 32768;

struct walker {
    weigh_counters counters;
    walk_dir *found[batch_size];
    int found_count;
    pthread_t thread;
};

// The walk in progress. The queue below is guarded by walk_lock (see
// walk_cache.h), the failure reports by report_lock, which is never taken
// with walk_lock held.
static pthread_cond_t work_queued = PTHREAD_COND_INITIALIZER;
static pthread_mutex_t report_lock = PTHREAD_MUTEX_INITIALIZER;
static struct {
    // Set before the threads start, then only read.
    const char *root;  // the start without its trailing slashes
    dev_t dev;
    u64 blocksize;
    failure_fn *report;

    walk_dir **pending;  // last in, first out: depth first
    std::size_t pending_count, pending_capacity;
    unsigned busy;     // threads listing a directory
    unsigned waiting;  // threads waiting for one
    bool done;
} walk;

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

// Queues the directories the thread found; they keep their parent. Called
// with walk_lock held; drops it to report a failure.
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
        keep_dir(parent);
        walk.pending[walk.pending_count++] = dir;
    }
    w->found_count = 0;
    if (walk.waiting > 0)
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
        walk.waiting++;
        pthread_cond_wait(&work_queued, &walk_lock);
        walk.waiting--;
    }
    pthread_mutex_unlock(&walk_lock);
    return nullptr;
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
    unsigned budget = descriptor_budget();
    cache_start(root, budget);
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

    unsigned wanted = thread_count(status.st_dev, budget);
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
        add_counters(counters, walkers[i].counters);
    }
    std::free(walkers);
    std::free(walk.pending);
    walk.pending = nullptr;
    std::free(root);
    return 0;
}
