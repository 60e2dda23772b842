// SPDX-License-Identifier: ISC
// The log path rules: descriptors above the standard three, a walk of the
// path that follows only trusted links, and only a file with one name or a
// trusted FIFO as the log.
#include "logpath.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// As many links as the kernel follows in one lookup.
static constexpr int max_links = 40;

void fill_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor is fd itself.
        int null = open("/dev/null", O_RDWR);
        if (null != fd && null != -1)
            close(null);
    }
}

int above_standard(int fd)
{
    if (fd > 2 || fd < 0)
        return fd;
    int moved = fcntl(fd, F_DUPFD, 3);
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return moved;
}

static void close_keeping_errno(int fd)
{
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
}

static bool trusted_owner(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

// The state of one walk: the directory reached so far and the part of the
// path still to resolve, which grows when a link's target is put in front.
struct walk {
    int dir;
    char rest[PATH_MAX];
    int links;
    log_refusal *why;
};

static int refuse(walk *w, log_refusal_reason reason)
{
    w->why->reason = reason;
    return log_refused;
}

static int refuse_error(walk *w, int error)
{
    w->why->error = error;
    return refuse(w, REFUSED_ERROR);
}

static bool enter(walk *w, int dir)
{
    if (w->dir >= 0)
        close(w->dir);
    w->dir = dir;
    return dir >= 0;
}

// Puts the target of the link name (in w->dir) in front of tail, the rest
// of the path after the link. The link is opened and then read, so that
// its owner and its target cannot come from two links swapped in between.
// Returns 0, -1 with errno set, or log_refused.
static int follow_link(walk *w, const char *name, const char *tail)
{
    int link = openat(w->dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (link < 0)
        return -1;
    if (fstat(link, &st) < 0 || !S_ISLNK(st.st_mode)) {
        // Swapped for something else since it was looked at: a later
        // attempt looks again.
        close(link);
        errno = EAGAIN;
        return -1;
    }
    if (!trusted_owner(st.st_uid)) {
        close(link);
        w->why->owner = st.st_uid;
        return refuse(w, REFUSED_LINK_OWNER);
    }
    // A second name of a link is another user's way to pass off root's.
    if (st.st_nlink > 1) {
        close(link);
        w->why->links = static_cast<unsigned long>(st.st_nlink);
        return refuse(w, REFUSED_LINK_COUNT);
    }
    char target[PATH_MAX];
    ssize_t n = readlinkat(link, "", target, sizeof target);
    close(link);
    if (n < 0)
        return -1;
    if (++w->links > max_links)
        return refuse_error(w, ELOOP);
    std::size_t tail_length = std::strlen(tail);
    if (static_cast<std::size_t>(n) + tail_length >= sizeof w->rest)
        return refuse_error(w, ENAMETOOLONG);
    std::memmove(w->rest + n, tail, tail_length + 1);
    std::memcpy(w->rest, target, static_cast<std::size_t>(n));
    // An absolute target starts again from the root, a relative one from
    // the link's own directory.
    if (n > 0 && target[0] == '/' && !enter(w, open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)))
        return -1;
    return 0;
}

// Refuses what must not be the log, by its status.
static int check_log_file(walk *w, const struct stat *st)
{
    if (S_ISREG(st->st_mode)) {
        if (st->st_nlink <= 1)
            return 0;
        w->why->links = static_cast<unsigned long>(st->st_nlink);
        return refuse(w, REFUSED_HARD_LINKS);
    }
    if (S_ISFIFO(st->st_mode)) {
        if (trusted_owner(st->st_uid))
            return 0;
        w->why->owner = st->st_uid;
        return refuse(w, REFUSED_FIFO_OWNER);
    }
    w->why->type = st->st_mode & S_IFMT;
    return refuse(w, REFUSED_FILE_TYPE);
}

// Opens the last component. Returns the descriptor, 0 when a link was put
// in front of the rest to walk on, -1 with errno set, or log_refused.
static int open_last(walk *w, char *name, bool trailing_slash, int flags)
{
    struct stat st;
    bool exists = fstatat(w->dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT)
        return -1;
    if (exists && S_ISLNK(st.st_mode))
        return follow_link(w, name, trailing_slash ? "/" : "");
    // A name that ends in a slash can only be a directory.
    if (trailing_slash)
        return refuse_error(w, exists && !S_ISDIR(st.st_mode) ? ENOTDIR : EISDIR);
    // Looked at before the open too, so that no device is ever opened.
    if (exists) {
        int refused = check_log_file(w, &st);
        if (refused != 0)
            return refused;
    }
    int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = openat(w->dir, name, open_flags, 0644);
    if (fd < 0)
        // A link put there since the look: walk on through it.
        return errno == ELOOP ? follow_link(w, name, "") : -1;
    int refused = fstat(fd, &st) < 0 ? -1 : check_log_file(w, &st);
    if (refused != 0) {
        close_keeping_errno(fd);
        return refused;
    }
    // A FIFO stays non-blocking: a reader that holds it without reading
    // must not hold the run.
    if (S_ISREG(st.st_mode)) {
        int status = fcntl(fd, F_GETFL);
        if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0 ||
            ((flags & O_TRUNC) && ftruncate(fd, 0) < 0)) {
            close_keeping_errno(fd);
            return -1;
        }
    }
    return above_standard(fd);
}

// Steps into the directory name, or through it when it is a link.
// Returns 0, -1 with errno set, or log_refused.
static int step(walk *w, char *name, const char *tail)
{
    int next = openat(w->dir, name, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (next >= 0) {
        enter(w, next);
        std::memmove(w->rest, tail, std::strlen(tail) + 1);
        return 0;
    }
    if (errno != ENOTDIR && errno != ELOOP)
        return -1;
    struct stat st;
    if (fstatat(w->dir, name, &st, AT_SYMLINK_NOFOLLOW) < 0)
        return -1;
    if (!S_ISLNK(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return follow_link(w, name, tail);
}

static int walk_to_log(walk *w, int flags)
{
    for (;;) {
        char *name = w->rest;
        while (*name == '/')
            name++;
        if (*name == '\0')
            return refuse_error(w, EISDIR);
        char *end = std::strchr(name, '/');
        char *after = end;
        while (after != nullptr && *after == '/')
            after++;
        int result;
        if (end == nullptr || *after == '\0') {
            if (end != nullptr)
                *end = '\0';
            result = open_last(w, name, end != nullptr, flags);
            if (result != 0)
                return result;
            continue;
        }
        // The tail keeps its leading slash, so that the next name starts
        // after it; the name ends where the slash was.
        char tail[PATH_MAX];
        std::memcpy(tail, end, std::strlen(end) + 1);
        *end = '\0';
        result = step(w, name, tail);
        if (result != 0)
            return result;
    }
}

// Errors that the path will give on every later attempt too.
static bool never_clears(int error)
{
    return error == EISDIR || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP;
}

int open_log(const char *path, int flags, log_refusal *why)
{
    walk w;
    std::size_t length = std::strlen(path);
    w.why = why;
    w.links = 0;
    if (length >= sizeof w.rest)
        return refuse_error(&w, ENAMETOOLONG);
    // An empty name never names a file.
    if (length == 0)
        return refuse_error(&w, ENOENT);
    std::memcpy(w.rest, path, length + 1);
    w.dir = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (w.dir < 0)
        return -1;
    int fd = walk_to_log(&w, flags);
    if (fd == -1 && never_clears(errno))
        fd = refuse_error(&w, errno);
    close_keeping_errno(w.dir);
    w.dir = -1;
    return fd;
}

// A directory is the one type left once files, FIFOs and links are taken.
static const char *type_name(mode_t type)
{
    return type == S_IFBLK    ? "block device"
           : type == S_IFCHR  ? "character device"
           : type == S_IFSOCK ? "socket"
                              : "directory";
}

void report_refused_log(const char *tool_name, const char *path, const log_refusal *why)
{
    std::fprintf(stderr, "%s: refusing the log %s: ", tool_name, path);
    switch (why->reason) {
    case REFUSED_LINK_OWNER:
        std::fprintf(stderr, "symbolic link owned by uid %lu\n",
                     static_cast<unsigned long>(why->owner));
        break;
    case REFUSED_LINK_COUNT:
        std::fprintf(stderr, "symbolic link with %lu names\n", why->links);
        break;
    case REFUSED_HARD_LINKS:
        std::fprintf(stderr, "file with %lu hard links\n", why->links);
        break;
    case REFUSED_FIFO_OWNER:
        std::fprintf(stderr, "FIFO owned by uid %lu\n", static_cast<unsigned long>(why->owner));
        break;
    case REFUSED_FILE_TYPE:
        std::fprintf(stderr, "%s\n", type_name(why->type));
        break;
    case REFUSED_ERROR:
        std::fprintf(stderr, "%s\n", std::strerror(why->error));
        break;
    }
}
