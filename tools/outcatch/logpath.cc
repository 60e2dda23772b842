// SPDX-License-Identifier: ISC
// The log path rules: descriptors above the standard three, no symbolic link
// of another user followed in the last component, no wait for a FIFO reader.
#include "logpath.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// As many links as the kernel follows in one lookup.
static constexpr int MAX_LINKS = 40;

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

// Splits name into its directory part, opened relative to *dir (links in it
// are followed as usual), and its last component, left in *base. Replaces
// *dir by the directory opened. Returns false with errno set on failure.
static bool enter_directory(int *dir, char *name, const char **base)
{
    char *slash = std::strrchr(name, '/');
    if (slash == nullptr) {
        *base = name;
        return true;
    }
    *base = slash + 1;
    // "/x" lives in "/"; otherwise cut the name at its last slash.
    char keep = slash[slash == name ? 1 : 0];
    slash[slash == name ? 1 : 0] = '\0';
    int opened = openat(*dir, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    slash[slash == name ? 1 : 0] = keep;
    if (opened < 0)
        return false;
    if (*dir != AT_FDCWD)
        close(*dir);
    *dir = opened;
    return true;
}

// The link itself is opened and then read, so its owner and its target
// cannot come from two different links swapped in between.
static int open_in(int *dir, char *name, int flags, uid_t *link_owner)
{
    for (int links = 0;; links++) {
        const char *base;
        if (!enter_directory(dir, name, &base))
            return -1;
        int fd = openat(*dir, base, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
        if (fd >= 0) {
            int status = fcntl(fd, F_GETFL);
            if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) {
                int saved_errno = errno;
                close(fd);
                errno = saved_errno;
                return -1;
            }
            return above_standard(fd);
        }
        // O_NOFOLLOW fails with ELOOP on a link, but a sticky directory
        // may answer EACCES first: whatever the error, look at the name.
        int open_errno = errno;
        int link = openat(*dir, base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (link < 0 || fstat(link, &st) < 0 || !S_ISLNK(st.st_mode)) {
            if (link >= 0)
                close(link);
            errno = open_errno;
            return -1;
        }
        if (st.st_uid != 0 && st.st_uid != geteuid()) {
            close(link);
            *link_owner = st.st_uid;
            return LOG_REFUSED;
        }
        char target[PATH_MAX];
        ssize_t n = readlinkat(link, "", target, sizeof target);
        close(link);
        if (n < 0)
            return -1;
        if (links == MAX_LINKS) {
            errno = ELOOP;
            return -1;
        }
        if (static_cast<std::size_t>(n) >= sizeof target) {
            errno = ENAMETOOLONG;
            return -1;
        }
        // A relative target is taken from the link's directory, *dir.
        std::memcpy(name, target, static_cast<std::size_t>(n));
        name[n] = '\0';
    }
}

int open_log(const char *path, int flags, uid_t *link_owner)
{
    char name[PATH_MAX];
    std::size_t length = std::strlen(path);
    if (length >= sizeof name) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(name, path, length + 1);
    int dir = AT_FDCWD;
    int fd = open_in(&dir, name, flags, link_owner);
    if (dir != AT_FDCWD) {
        int saved_errno = errno;
        close(dir);
        errno = saved_errno;
    }
    return fd;
}

void report_refused_log(const char *tool_name, const char *path, uid_t link_owner)
{
    std::fprintf(stderr, "%s: refusing the log %s: symbolic link owned by uid %lu\n", tool_name,
                 path, static_cast<unsigned long>(link_owner));
}
