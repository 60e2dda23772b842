# SPDX-License-Identifier: ISC
"""gapreport on a sparse 64 GiB ext4 image with 4 KiB blocks, against a bare
program that only opens the filesystem and reads its block bitmap, timed in
the same run. The ratio shows what the scan and the report add to the
unavoidable reading; the goal is at most 1.5."""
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


def main():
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
        return 0 if ratio <= GOAL else 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
