// SPDX-License-Identifier: ISC
// The mount table read to its end, or the error that cut it short: the
// library's own check takes a failed read for the end of the table, and a
// mounted filesystem for an unmounted one.
#include "mounts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <mntent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Whether the mounted source is the device itself, or a loop device whose
// backing file is the image.
static bool same_device(const struct stat &device, const char *source)
{
    struct stat st;
    if (stat(source, &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    if (S_ISBLK(device.st_mode))
        return st.st_rdev == device.st_rdev;
    // Only loop devices have backing files; no other device is opened.
    if (!S_ISREG(device.st_mode) || major(st.st_rdev) != LOOP_MAJOR)
        return false;
    int fd = open(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    loop_info64 info{};
    bool backed = ioctl(fd, LOOP_GET_STATUS64, &info) == 0 && info.lo_device == device.st_dev &&
                  info.lo_inode == device.st_ino;
    close(fd);
    return backed;
}

int find_mount(const char *table_path, const char *device, bool *mounted, char *point,
               std::size_t size)
{
    *mounted = false;
    struct stat st;
    if (stat(device, &st) != 0)
        return errno;
    FILE *table = setmntent(table_path, "re");
    if (table == nullptr)
        return errno;
    errno = 0;
    int error = 0;
    while (mntent *entry = getmntent(table)) {
        if (same_device(st, entry->mnt_fsname)) {
            *mounted = true;
            std::size_t length = strnlen(entry->mnt_dir, size - 1);
            std::memcpy(point, entry->mnt_dir, length);
            point[length] = '\0';
            break;
        }
        errno = 0;
    }
    if (!*mounted && std::ferror(table))
        error = errno != 0 ? errno : EIO;
    endmntent(table);
    return error;
}
