// SPDX-License-Identifier: ISC
// The descriptor cache; see walk_cache.h for the lock rule, which holds for
// every function here.
#include "walk_cache.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

pthread_mutex_t walk_lock = PTHREAD_MUTEX_INITIALIZER;
// Signalled whenever take_slot may find room: a descriptor was closed, a
// slot given back, or a descriptor fell out of use and may be closed.
static pthread_cond_t room_changed = PTHREAD_COND_INITIALIZER;
static struct {
    const char *root;
    unsigned open_limit;
    unsigned open_count;                  // descriptors open, and slots taken for opens
    walk_dir *unused_head, *unused_tail;  // open, in nobody's use, most recently used first
} cache;

void cache_start(const char *root, unsigned open_limit)
{
    cache.root = root;
    cache.open_limit = open_limit;
    cache.open_count = 0;
    cache.unused_head = cache.unused_tail = nullptr;
}

static void unused_unlink(walk_dir *dir)
{
    (dir->unused_prev ? dir->unused_prev->unused_next : cache.unused_head) = dir->unused_next;
    (dir->unused_next ? dir->unused_next->unused_prev : cache.unused_tail) = dir->unused_prev;
    dir->unused_prev = dir->unused_next = nullptr;
}

static void close_fd(walk_dir *dir)
{
    unused_unlink(dir);
    close(dir->fd);
    dir->fd = -1;
    cache.open_count--;
    pthread_cond_signal(&room_changed);
}

// Makes room for one more descriptor: closes the least recently used
// unused one when the bound is reached, or waits for one to fall out of use
// or be closed. That the wait ends is argued in threads_for, which keeps
// the threads below the bound.
static void take_slot()
{
    while (cache.open_count >= cache.open_limit) {
        if (cache.unused_tail != nullptr)
            close_fd(cache.unused_tail);
        else
            pthread_cond_wait(&room_changed, &walk_lock);
    }
    cache.open_count++;
}

static void give_slot()
{
    cache.open_count--;
    pthread_cond_signal(&room_changed);
}

static void use_fd(walk_dir *dir)
{
    if (dir->fd_users++ == 0)
        unused_unlink(dir);
}

// An unused descriptor may be closed to make room: a thread waiting for one
// is woken.
void put_fd(walk_dir *dir)
{
    if (--dir->fd_users != 0)
        return;
    dir->unused_prev = nullptr;
    dir->unused_next = cache.unused_head;
    (cache.unused_head ? cache.unused_head->unused_prev : cache.unused_tail) = dir;
    cache.unused_head = dir;
    pthread_cond_signal(&room_changed);
}

walk_dir *new_dir(walk_dir *parent, const char *name, std::size_t path_length,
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
    dir->keep_count = 1;
    return dir;
}

void keep_dir(walk_dir *dir)
{
    dir->keep_count++;
}

void release_dir(walk_dir *dir)
{
    while (dir != nullptr && --dir->keep_count == 0) {
        walk_dir *parent = dir->parent;
        if (dir->fd >= 0)
            close_fd(dir);
        std::free(dir);
        dir = parent;
    }
}

// Opens dir, the entry examined before, relative to its parent (or the
// start by its path) and checks that it is still that directory. Drops
// walk_lock around the system calls.
static int open_below(walk_dir *dir, int parent_fd)
{
    pthread_mutex_unlock(&walk_lock);
    int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int fd = parent_fd >= 0 ? openat(parent_fd, dir->name, flags) : open(cache.root, flags);
    int error = errno;
    if (fd < 0 && (error == EMFILE || error == ENFILE)) {
        // Descriptors taken outside the walk: give back the unused ones, once.
        pthread_mutex_lock(&walk_lock);
        while (cache.unused_tail != nullptr)
            close_fd(cache.unused_tail);
        pthread_mutex_unlock(&walk_lock);
        fd = parent_fd >= 0 ? openat(parent_fd, dir->name, flags) : open(cache.root, flags);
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

int borrow_fd(walk_dir *dir, int *error, walk_dir **failed, bool *fresh)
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
            step->fd_users = 1;
            put_fd(step);
        }
    }
}
