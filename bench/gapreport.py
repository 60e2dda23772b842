# SPDX-License-Identifier: ISC
"""Two measurements of gapreport.

The bitmap walk: a sparse 64 GiB ext4 image with 4 KiB blocks, against a
bare program that only opens the filesystem and reads its block bitmap,
timed in the same run. The ratio shows what the scan and the report add to
the unavoidable reading; the goal is at most 1.5.

The free-space map (root only): a sparse 1 TiB ext4 image fragmented into
some 225 000 free extents, read through the kernel's map while mounted
read-only, against the same filesystem's bitmap read unmounted, in blocks
that take turns. The goal is at most 3 times the bitmap path. With
GAPREPORT_BENCH_16T=1 the same is done on 16 TiB (less one block, the
largest file ext4 can hold when the image lies on ext4), where the goal is
under 5 s; GAPREPORT_BENCH_MAP_ONLY=1 leaves the bitmap walk out."""
import ctypes
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SUITE_BIN = os.environ.get("SUITE_BIN", "build/bin")
GAPREPORT = os.path.join(SUITE_BIN, "gapreport")
ROUNDS = 9
GOAL = 1.5
MAP_GOAL = 3.0
HUGE_GOAL_SECONDS = 5.0
HOLES = 225000
FOLDERS = 64

BARE_SOURCE = r"""
#include <ext2fs/ext2fs.h>
#include <stdio.h>

/* Opens the filesystem as gapreport does and reads its block bitmap. */
int main(int argc, char **argv)
{
    ext2_filsys fs;
    errcode_t err;

    if (argc < 2)
        return 2;
    err = ext2fs_open(argv[1], EXT2_FLAG_64BITS | EXT2_FLAG_FORCE, 0, 0,
                      unix_io_manager, &fs);
    if (err) {
        fprintf(stderr, "open failed: %ld\n", (long) err);
        return 1;
    }
    fs->default_bitmap_type = EXT2FS_BMAP64_RBTREE;
    err = ext2fs_read_block_bitmap(fs);
    if (err) {
        fprintf(stderr, "bitmap failed: %ld\n", (long) err);
        return 1;
    }
    printf("%llu\n", (unsigned long long) ext2fs_free_blocks_count(fs->super));
    ext2fs_close_free(&fs);
    return 0;
}
"""


def timed(args):
    start = time.perf_counter()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def make_image(folder):
    """A sparse 64 GiB image, lazily initialised, holding some files so that
    its free space is in more than one piece."""
    tree = os.path.join(folder, "tree")
    os.mkdir(tree)
    for i in range(200):
        with open(os.path.join(tree, "f%03d" % i), "wb") as f:
            f.write(os.urandom((i % 13 + 1) * 37 * 1024))
    image = os.path.join(folder, "big.img")
    with open(image, "wb") as f:
        f.truncate(64 << 30)
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-d", tree,
                    "-E", "lazy_itable_init=1,lazy_journal_init=1,nodiscard", image],
                   check=True)
    script = os.path.join(folder, "rm.debugfs")
    with open(script, "w") as f:
        f.write("".join("rm /f%03d\n" % i for i in range(0, 200, 3)))
    subprocess.run(["debugfs", "-w", "-f", script, image], check=True, capture_output=True)
    return image


def bench_bitmap_walk():
    folder = tempfile.mkdtemp(prefix="gapreport-bench-")
    try:
        bare = os.path.join(folder, "bare")
        source = os.path.join(folder, "bare.c")
        with open(source, "w") as f:
            f.write(BARE_SOURCE)
        subprocess.run(["cc", "-O2", "-o", bare, source, "-lext2fs", "-lcom_err"], check=True)
        image = make_image(folder)
        report = subprocess.run([GAPREPORT, "-c", "1024", image], check=True,
                                capture_output=True, text=True).stdout
        print(report)
        # Warm the page cache for both, then alternate so drift hits both.
        timed([bare, image])
        timed([GAPREPORT, "-c", "1024", image])
        bare_times, tool_times = [], []
        for _ in range(ROUNDS):
            bare_times.append(timed([bare, image]))
            tool_times.append(timed([GAPREPORT, "-c", "1024", image]))
        bare_time = statistics.median(bare_times)
        tool_time = statistics.median(tool_times)
        ratio = tool_time / bare_time
        print("image: 64 GiB sparse, 4 KiB blocks; median of %d runs" % ROUNDS)
        print("bare open + read block bitmap: %.4f s" % bare_time)
        print("gapreport -c 1024:             %.4f s" % tool_time)
        print("ratio: %.2f (goal <= %.1f) %s" % (ratio, GOAL, "met" if ratio <= GOAL else "MISSED"))
        return ratio <= GOAL
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def punch_holes(point, holes):
    """One preallocated file in each of FOLDERS top-level folders (which
    ext4 spreads over the device), with every other block punched out:
    that many one-block free extents, and nothing written but metadata."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]

    def fallocate(fd, mode, offset, length):
        if libc.fallocate(fd, mode, offset, length) != 0:
            error = ctypes.get_errno()
            raise OSError(error, os.strerror(error))

    per_file = -(-holes // FOLDERS)
    for i in range(FOLDERS):
        folder = os.path.join(point, "d%02d" % i)
        os.mkdir(folder)
        fd = os.open(os.path.join(folder, "holes"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            fallocate(fd, 0, 0, 2 * per_file * 4096)
            for j in range(per_file):
                # FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE
                fallocate(fd, 0x03, (2 * j + 1) * 4096, 4096)
        finally:
            os.close(fd)


def bench_map_path(label, size, rounds, per_round):
    """Times the map path (mounted read-only) against the bitmap path
    (unmounted) on one fragmented image; returns the two medians."""
    folder = tempfile.mkdtemp(prefix="gapreport-bench-map-")
    device = None
    point = os.path.join(folder, "point")
    os.mkdir(point)
    mounted = False
    try:
        image = os.path.join(folder, "frag.img")
        with open(image, "wb") as f:
            f.truncate(size)
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-O", "64bit",
                        "-E", "lazy_itable_init=1,lazy_journal_init=1,nodiscard", image],
                       check=True)
        device = subprocess.run(["losetup", "-f", "--show", image], check=True,
                                capture_output=True, text=True).stdout.strip()
        start = time.perf_counter()
        subprocess.run(["mount", "-t", "ext4", device, point], check=True)
        mounted = True
        punch_holes(point, HOLES)
        subprocess.run(["umount", point], check=True)
        mounted = False
        print("%s: fragmented in %.0f s; image takes %d MiB of the host disk"
              % (label, time.perf_counter() - start, os.stat(image).st_blocks * 512 >> 20))
        command = [GAPREPORT, "-c", "1024", device]
        bitmap_times, map_times = [], []
        bitmap_report = map_report = None
        for _ in range(rounds):
            # The first run of each block warms the caches: the page cache
            # for the bitmap, the kernel's in-memory bitmaps after mounting.
            bitmap_report = subprocess.run(command, check=True, capture_output=True,
                                           text=True).stdout
            bitmap_times += [timed(command) for _ in range(per_round)]
            subprocess.run(["mount", "-t", "ext4", "-o", "ro", device, point], check=True)
            mounted = True
            map_report = subprocess.run(command, check=True, capture_output=True,
                                        text=True).stdout
            map_times += [timed(command) for _ in range(per_round)]
            subprocess.run(["umount", point], check=True)
            mounted = False
        print(map_report)
        if map_report != bitmap_report:
            print("%s: the map report differs from the bitmap report:\n%s"
                  % (label, bitmap_report))
            return None
        print("%s runs, bitmap: %s" % (label, " ".join("%.3f" % t for t in bitmap_times)))
        print("%s runs, map:    %s" % (label, " ".join("%.3f" % t for t in map_times)))
        return statistics.median(bitmap_times), statistics.median(map_times)
    finally:
        if mounted:
            subprocess.run(["umount", point])
        if device:
            subprocess.run(["losetup", "-d", device])
        shutil.rmtree(folder, ignore_errors=True)


def bench_map():
    if os.geteuid() != 0:
        print("free-space map: skipped, needs root to attach and mount images")
        return True
    met = True
    sizes = [("1 TiB", 1 << 40, 3, 3)]
    if os.environ.get("GAPREPORT_BENCH_16T") == "1":
        sizes.append(("16 TiB", (1 << 44) - 4096, 1, 1))
    for label, size, rounds, per_round in sizes:
        times = bench_map_path(label, size, rounds, per_round)
        if times is None:
            met = False
            continue
        bitmap_time, map_time = times
        ratio = map_time / bitmap_time
        print("image: %s sparse, 4 KiB blocks, %d punched holes; median of %d runs"
              % (label, HOLES, rounds * per_round))
        print("bitmap, unmounted:        %.3f s" % bitmap_time)
        print("free-space map, mounted:  %.3f s" % map_time)
        print("ratio: %.2f (goal <= %.1f) %s"
              % (ratio, MAP_GOAL, "met" if ratio <= MAP_GOAL else "MISSED"))
        met = met and ratio <= MAP_GOAL
        if size > 1 << 40:
            print("map path: %.1f s (goal < %.0f s) %s"
                  % (map_time, HUGE_GOAL_SECONDS,
                     "met" if map_time < HUGE_GOAL_SECONDS else "MISSED"))
            met = met and map_time < HUGE_GOAL_SECONDS
    return met


def main():
    walk_met = os.environ.get("GAPREPORT_BENCH_MAP_ONLY") == "1" or bench_bitmap_walk()
    map_met = bench_map()
    return 0 if walk_met and map_met else 1


if __name__ == "__main__":
    sys.exit(main())
