// SPDX-License-Identifier: ISC
// gapreport: how fragmented is the free space of an ext2/ext3/ext4
// filesystem. Reads the kernel's free-space map when the filesystem is
// mounted and the block bitmap otherwise, or when the map cannot be had.
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <paths.h>
#include <sys/stat.h>
// The header declares no C linkage of its own.
extern "C" {
#include <et/com_err.h>
}
#include <ext2fs/ext2fs.h>
// Newer versions of the header define a clamp macro, which would break any
// standard header (<algorithm>'s std::clamp) included after it.
#undef clamp
#include <unistd.h>

#include "extent_stats.h"
#include "mounts.h"
#include "report.h"
#include "scan.h"

static const char *program_name = "gapreport";

// The whole run's statistics, zeroed before the command line is read.
static extent_stats run_stats;

// The open filesystem. Paths that end the run without closing it leave it
// to the process exit, still reachable from here.
static ext2_filsys run_fs;

[[noreturn]] static void usage()
{
    std::fprintf(stderr, "usage: %s [-c chunksize in kb] [-h] device_name\n", program_name);
    std::exit(1);
}

// Newer C libraries also read "0b" as a binary prefix; C notation as -c
// takes it has none, so "0b..." stays a bad size on every system.
static bool binary_prefix(const char *text)
{
    while (std::isspace(static_cast<unsigned char>(*text)))
        text++;
    if (*text == '+' || *text == '-')
        text++;
    return text[0] == '0' && (text[1] == 'b' || text[1] == 'B');
}

// -c takes kilobytes in C notation (0x.. hexadecimal, 0.. octal): 0 or a
// power of two. Powers of two whose byte count does not fit in 64 bits are
// refused as bad sizes; they would otherwise shift out to nothing.
static void read_chunk_size(const char *text)
{
    char *end = nullptr;
    unsigned long long kilobytes = std::strtoull(text, &end, 0);
    if (*end != '\0' || binary_prefix(text)) {
        std::fprintf(stderr, "%s: bad chunk size '%s'\n", program_name, text);
        usage();
    }
    if ((kilobytes & (kilobytes - 1)) != 0) {
        std::fprintf(stderr, "%s: chunk size must be a power of 2.\n", program_name);
        usage();
    }
    if (kilobytes > (UINT64_MAX >> 10)) {
        std::fprintf(stderr, "%s: bad chunk size '%s'\n", program_name, text);
        usage();
    }
    run_stats.chunk_bytes = static_cast<std::uint64_t>(kilobytes) << 10;
}

// Closes the filesystem. The name is copied first: it may be the handle's
// own device name, which closing frees.
static void release_fs(const char *name, ext2_filsys fs)
{
    char *saved = strdup(name);
    errcode_t err = ext2fs_close_free(&fs);
    run_fs = nullptr;
    if (err != 0)
        com_err(saved != nullptr ? saved : program_name, err, "while closing the filesystem.\n");
    std::free(saved);
}

// The bitmap scan reports the free blocks that it found, the base of every
// percentage; a superblock count that differs (damaged, or stale in an image
// of a live filesystem) is only mentioned.
static void check_superblock_count(ext2_filsys fs, std::uint64_t free_blocks)
{
    std::uint64_t counted = ext2fs_free_blocks_count(fs->super);
    if (counted != free_blocks)
        std::fprintf(stderr,
                     "%s: %s: superblock free block count %" PRIu64 " disagrees with the %"
                     PRIu64 " free blocks of the block bitmap; reporting the bitmap's count\n",
                     program_name, fs->device_name, counted, free_blocks);
}

// The library takes a mount table whose read failed for a whole table
// without the device: an unmounted answer is checked by a reading of our
// own, which tells the two apart. Returns 0 or the system error.
static int confirm_unmounted(const char *device, int *mount_flags, char *point, std::size_t size)
{
    bool mounted = false;
    int error = find_mount("/proc/mounts", device, &mounted, point, size);
    if (error == ENOENT)
        error = find_mount(_PATH_MOUNTED, device, &mounted, point, size);
    if (mounted)
        *mount_flags |= EXT2_MF_MOUNTED;
    return error;
}

// The free-space map scan, when the filesystem is mounted and the map can
// be read; false (after a message, unless simply not mounted) otherwise.
// *known_unmounted tells whether the filesystem was found not mounted.
static bool scan_mounted(ext2_filsys fs, std::uint64_t *free_blocks, bool *known_unmounted)
{
    *known_unmounted = false;
    int mount_flags = 0;
    char mount_point[4096] = "";
    errcode_t err = ext2fs_check_mount_point(fs->device_name, &mount_flags, mount_point,
                                             sizeof mount_point);
    if (err == 0 && (mount_flags & EXT2_MF_MOUNTED) == 0)
        err = confirm_unmounted(fs->device_name, &mount_flags, mount_point, sizeof mount_point);
    // Newer libraries give up when /proc/mounts cannot be opened, where
    // older ones went on to _PATH_MOUNTED; a reading of ours still can.
    if (err == EXT2_ET_NO_MTAB_FILE) {
        mount_flags = 0;
        if (confirm_unmounted(fs->device_name, &mount_flags, mount_point, sizeof mount_point) == 0)
            err = 0;
    }
    if (err != 0) {
        com_err(fs->device_name, err, "while checking mount status");
        return false;
    }
    if ((mount_flags & EXT2_MF_MOUNTED) == 0) {
        *known_unmounted = true;
        return false;
    }
    // Left open until the process ends.
    int fd = open(mount_point, O_RDONLY);
    if (fd < 0) {
        com_err(mount_point, errno, "while opening mount point");
        return false;
    }
    fsmap_result scanned = scan_fsmap(fd, geometry_of(fs), &run_stats);
    if (scanned.status == fsmap_done) {
        *free_blocks = scanned.free_blocks;
        return true;
    }
    com_err(fs->device_name, scanned.error,
            scanned.status == fsmap_alloc_failed ? "while allocating memory"
                                                 : "while calling fsmap");
    return false;
}

// The device as the library is to open it: opened here first without
// waiting (a FIFO would hold the open until a writer came) and refused
// unless it is a block device or a regular file. The library is then given
// this very file through /proc/self/fd, so that a name swapped after the
// check cannot make it wait; without /proc it gets the name. Returns
// nullptr after a message.
static const char *checked_device(const char *device, char *via, std::size_t size)
{
    int fd = open(device, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        com_err(device, errno, "while opening filesystem");
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        com_err(device, errno, "while opening filesystem");
        close(fd);
        return nullptr;
    }
    if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "%s: %s: not a block device or a regular image file.\n",
                     program_name, device);
        close(fd);
        return nullptr;
    }
    // Left open until the process ends: the name below leads to it.
    // Built by hand: a printf-family call into a buffer of unknown size
    // would escape the fortified checks.
    static constexpr char fd_folder[] = "/proc/self/fd/";
    if (size < sizeof fd_folder)
        return device;
    std::memcpy(via, fd_folder, sizeof fd_folder - 1);
    std::to_chars_result end = std::to_chars(via + sizeof fd_folder - 1, via + size - 1, fd);
    if (end.ec != std::errc())
        return device;
    *end.ptr = '\0';
    struct stat same;
    if (stat(via, &same) != 0 || same.st_dev != st.st_dev || same.st_ino != st.st_ino)
        return device;
    return via;
}

// The handle names the device as the user gave it, in every message and
// in the mount check.
static void name_device(ext2_filsys fs, const char *device)
{
    char *name = nullptr;
    if (ext2fs_get_mem(std::strlen(device) + 1, &name) != 0)
        return;
    std::strcpy(name, device);
    ext2fs_free_mem(&fs->device_name);
    fs->device_name = name;
}

// A report that could not be written is a failed run.
static int finish_output()
{
    bool had_error = std::ferror(stdout) != 0;
    if (std::fclose(stdout) != 0 || had_error) {
        com_err(program_name, errno != 0 ? errno : EIO, "while writing the report");
        return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc > 0 && argv[0] != nullptr)
        program_name = argv[0];
    add_error_table(&et_ext2_error_table);
    run_stats = extent_stats{};

    int option;
    while ((option = getopt(argc, argv, "c:h")) != -1) {
        switch (option) {
        case 'c':
            read_chunk_size(optarg);
            break;
        default:
            usage();
        }
    }
    if (optind >= argc) {
        std::fprintf(stderr, "%s: missing device name.\n", program_name);
        usage();
    }
    const char *device = argv[optind];

    char via[32];
    const char *open_name = checked_device(device, via, sizeof via);
    if (open_name == nullptr)
        return 1;
    errcode_t err = ext2fs_open(open_name, EXT2_FLAG_64BITS | EXT2_FLAG_FORCE, 0, 0,
                                unix_io_manager, &run_fs);
    if (err != 0) {
        com_err(device, err, "while opening filesystem");
        return 1;
    }
    ext2_filsys fs = run_fs;
    name_device(fs, device);
    fs->default_bitmap_type = EXT2FS_BMAP64_RBTREE;
    if (run_stats.chunk_bytes != 0 && run_stats.chunk_bytes < fs->blocksize) {
        std::fprintf(stderr,
                     "%s: chunksize must be greater than or equal to filesystem blocksize.\n",
                     program_name);
        return 1;
    }

    std::printf("Device: %s\n", fs->device_name);
    std::printf("Blocksize: %u bytes\n", fs->blocksize);
    stats_reset(fs->blocksize, &run_stats);

    std::uint64_t free_blocks = 0;
    bool known_unmounted = false;
    if (!scan_mounted(fs, &free_blocks, &known_unmounted)) {
        // Whatever a failed map scan recorded is discarded.
        stats_reset(fs->blocksize, &run_stats);
        err = scan_bitmap(fs, &run_stats, &free_blocks);
        if (err != 0) {
            com_err(fs->device_name, err, "while reading block bitmap");
            release_fs(fs->device_name, fs);
            return 1;
        }
        // A filesystem that may be mounted has a superblock count that lags.
        if (known_unmounted)
            check_superblock_count(fs, free_blocks);
    }
    print_report(stdout, ext2fs_blocks_count(fs->super), fs->blocksize, run_stats, free_blocks);
    release_fs(device, fs);
    return finish_output();
}
