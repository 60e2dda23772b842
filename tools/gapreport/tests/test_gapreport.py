# SPDX-License-Identifier: ISC
"""Black-box tests of gapreport on images made here: exact reports against
dumpe2fs's view, options, and damaged or foreign input."""
import os
import random
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

from suite_programs import TRACED_ENV, ScratchTest, run_into_full_disk
from fsimage import BIN, debugfs, dumpe2fs, expected_report, image_facts, make_image, run

USAGE = "usage: %s [-c chunksize in kb] [-h] device_name\n" % BIN


class Images(unittest.TestCase):
    """One image per kind; every report is compared as exact text."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="gapreport-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.images = {
            "ext2-1k": make_image(cls.tmp, "ext2-1k", "ext2", 1024, 24, seed=1),
            "ext3-4k": make_image(cls.tmp, "ext3-4k", "ext3", 4096, 64, seed=2,
                                  extra=("-g", "4096")),
            "ext4-1k": make_image(cls.tmp, "ext4-1k", "ext4", 1024, 32, seed=3),
            "ext4-4k": make_image(cls.tmp, "ext4-4k", "ext4", 4096, 96, seed=4,
                                  extra=("-g", "8192", "-E", "lazy_itable_init=1")),
        }
        cls.facts = {name: image_facts(path) for name, path in cls.images.items()}

    def check(self, name, chunk_kb=None):
        image, facts = self.images[name], self.facts[name]
        args = [] if chunk_kb is None else ["-c", str(chunk_kb)]
        result = run(args + [image])
        self.assertEqual(result.stderr, "")
        self.assertEqual(result.stdout, expected_report(image, facts, chunk_kb or 0))
        self.assertEqual(result.returncode, 0)
        return result

    def test_reports_without_chunks(self):
        for name in self.images:
            with self.subTest(name):
                self.assertGreater(len(self.facts[name]["extents"]), 5, "not fragmented")
                self.check(name)

    def test_reports_with_chunks(self):
        for name, sizes in [("ext2-1k", [1, 4, 64, 1024, 8192]),
                            ("ext3-4k", [4, 16, 256, 1024]),
                            ("ext4-1k", [2, 128, 32768]),
                            ("ext4-4k", [4, 64, 4096, 1 << 20])]:
            for size in sizes:
                with self.subTest(name, chunk_kb=size):
                    self.check(name, size)

    def test_chunk_size_notations(self):
        image, facts = self.images["ext2-1k"], self.facts["ext2-1k"]
        for text, kb in [("0x40", 64), ("010", 8), ("0", 0), ("", 0), ("8", 8)]:
            with self.subTest(text):
                result = run(["-c", "4", "-c", text, image])
                self.assertEqual(result.stdout, expected_report(image, facts, kb))
                self.assertEqual(result.returncode, 0)

    def test_extra_operands_are_ignored(self):
        image = self.images["ext4-1k"]
        result = run([image, "/nonexistent", "more"])
        self.assertEqual(result.stdout, expected_report(image, self.facts["ext4-1k"]))
        self.assertEqual(result.returncode, 0)

    def test_chunk_smaller_than_block(self):
        result = run(["-c", "1", self.images["ext3-4k"]])
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr, "%s: chunksize must be greater than or equal to "
                                        "filesystem blocksize.\n" % BIN)
        self.assertEqual(result.returncode, 1)
        self.check("ext3-4k", 4)

    def test_chunk_larger_than_filesystem(self):
        # 2^40 KiB: one chunk, never wholly free; wider than 32 bits in blocks.
        self.check("ext4-4k", 1 << 40)
        result = run(["-c", str(1 << 40), self.images["ext4-4k"]])
        self.assertIn("Chunksize: %d bytes (%d blocks)\nTotal chunks: 1\nFree chunks: 0 (0.0%%)\n"
                      % (1 << 50, 1 << 38), result.stdout)

    def test_image_with_clusters(self):
        # Bitmaps of clustered filesystems hold one bit per cluster; the
        # library maps block numbers to clusters itself.
        image = make_image(self.tmp, "bigalloc", "ext4", 1024, 48, seed=5, files=12,
                           extra=("-O", "bigalloc", "-C", "16384"))
        facts = image_facts(image)
        result = run(["-c", "64", image])
        self.assertEqual(result.stdout, expected_report(image, facts, 64))
        self.assertEqual(result.returncode, 0)

    def test_report_that_cannot_be_written(self):
        image = self.images["ext2-1k"]
        result = run_into_full_disk([BIN, image], text=True)
        self.assertEqual(result.stderr, "%s: No space left on device while writing the "
                                        "report\n" % BIN)
        self.assertEqual(result.returncode, 1)

    def test_full_filesystem(self):
        image = os.path.join(self.tmp, "full.img")
        shutil.copy(self.images["ext2-1k"], image)
        facts = image_facts(image)
        # Mark every free block in use through debugfs.
        script = os.path.join(self.tmp, "fill.debugfs")
        with open(script, "w") as f:
            for start, length in facts["extents"]:
                f.write("setb %d %d\n" % (start, length))
            f.write("ssv free_blocks_count 0\n")
        debugfs(image, "-f", script)
        result = run(["-c", "8", image])
        facts = image_facts(image)
        self.assertEqual(facts["extents"], [])
        self.assertEqual(result.stdout, expected_report(image, facts, 8))
        self.assertIn("Free blocks: 0 (0.0%)\n", result.stdout)
        self.assertTrue(result.stdout.endswith("Num. free extent: 0\n\nHISTOGRAM OF FREE EXTENT "
                                               "SIZES:\nExtent Size Range :  Free extents   "
                                               "Free Blocks  Percent\n"))


class Options(unittest.TestCase):
    def assert_fails(self, args, stderr, stdout=""):
        result = run(args)
        self.assertEqual(result.stdout, stdout)
        self.assertEqual(result.stderr, stderr)
        self.assertEqual(result.returncode, 1)

    def test_usage(self):
        self.assert_fails(["-h"], USAGE)
        self.assert_fails(["-h", "/dev/null"], USAGE)
        self.assert_fails(["-x", "/dev/null"], "%s: invalid option -- 'x'\n" % BIN + USAGE)
        self.assert_fails(["-c"], "%s: option requires an argument -- 'c'\n" % BIN + USAGE)
        self.assert_fails([], "%s: missing device name.\n" % BIN + USAGE)
        self.assert_fails(["-c", "4"], "%s: missing device name.\n" % BIN + USAGE)

    def test_bad_chunk_sizes(self):
        # Powers of two too large for the byte count are bad sizes.
        for text in ["64k", "4 ", "0x", "12abc", str(1 << 54), str(1 << 63), "0b100", " 0B1"]:
            with self.subTest(text):
                self.assert_fails(["-c", text, "/dev/null"],
                                  "%s: bad chunk size '%s'\n" % (BIN, text) + USAGE)
        # strtoull reads "-4" as 2^64 - 4, and saturates what is out of range.
        for text in ["48", "3", "0x30", str((1 << 53) + 1), "-4", "99999999999999999999999"]:
            with self.subTest(text):
                self.assert_fails(["-c", text, "/dev/null"],
                                  "%s: chunk size must be a power of 2.\n" % BIN + USAGE)


class BadInput(ScratchTest):
    def assert_open_fails(self, image, why):
        result = run([image])
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr, "%s: %s while opening filesystem\n" % (image, why))
        self.assertEqual(result.returncode, 1)

    def assert_scan_fails(self, image, why):
        result = run([image])
        self.assertTrue(result.stdout.startswith("Device: %s\n" % image), result.stdout)
        self.assertEqual(result.stderr, "%s: %s while reading block bitmap\n" % (image, why))
        self.assertEqual(result.returncode, 1)

    def test_not_a_filesystem(self):
        junk = self.path("junk")
        with open(junk, "wb") as f:
            f.write(random.Random(1).randbytes(1 << 20))
        self.assert_open_fails(junk, "Bad magic number in super-block")
        empty = self.path("empty")
        open(empty, "wb").close()
        self.assert_open_fails(empty, "Attempt to read block from filesystem resulted in "
                                      "short read")
        self.assert_open_fails(self.path("missing"), "No such file or directory")

    def test_only_block_devices_and_regular_files_are_opened(self):
        # A FIFO would hold the open until a writer came; nothing else but
        # a block device or an image file holds a filesystem.
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        for name in (fifo, "/dev/null", self.tmp.name):
            with self.subTest(name=name):
                try:
                    result = run([name], timeout=120)
                except subprocess.TimeoutExpired:
                    self.fail("gapreport %s hangs" % name)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, "%s: %s: not a block device or a regular image "
                                                "file.\n" % (BIN, name))
                self.assertEqual(result.returncode, 1)

    def test_device_whose_status_cannot_be_read(self):
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is not installed")
        image = make_image(self.tmp.name, "status", "ext2", 1024, 8, files=6)
        result = subprocess.run([strace, "-o", "/dev/null", "-P", image,
                                 "-e", "trace=fstat,newfstatat",
                                 "-e", "inject=fstat,newfstatat:error=EIO:when=1", BIN, image],
                                capture_output=True, text=True, timeout=120, env=TRACED_ENV)
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         ("", "%s: Input/output error while opening filesystem\n" % image, 1))

    def test_mount_table_read_from_etc_mtab_without_proc_mounts(self):
        strace = shutil.which("strace")
        if strace is None or not os.path.exists("/etc/mtab"):
            self.skipTest("needs strace and /etc/mtab")
        image = make_image(self.tmp.name, "mtab", "ext2", 1024, 8, files=6)
        plain = run([image])
        # -D: /proc/mounts (/proc/self/mounts) is resolved in strace's own
        # pid, which the traced program keeps.
        result = subprocess.run([strace, "-D", "-o", "/dev/null", "-P", "/proc/mounts",
                                 "-e", "trace=openat", "-e", "inject=openat:error=ENOENT",
                                 BIN, image],
                                capture_output=True, text=True, timeout=120, env=TRACED_ENV)
        errors = re.sub(r"(?m)^\S*strace: Requested path .*\n", "", result.stderr)
        self.assertEqual((result.stdout, errors, result.returncode),
                         (plain.stdout, plain.stderr, 0))

    def patched(self, source, name, offset, data):
        target = self.path(name)
        shutil.copy(source, target)
        with open(target, "r+b") as f:
            f.seek(offset)
            f.write(data)
        return target

    def test_corrupt_superblock(self):
        plain = make_image(self.tmp.name, "plain", "ext2", 1024, 8, files=6)
        # Block size 2^30 KiB; no blocks per group; first data block too far.
        for name, offset, value in [("log-block-size", 24, 20), ("blocks-per-group", 32, 0),
                                    ("first-data-block", 20, 1 << 30)]:
            with self.subTest(name):
                image = self.patched(plain, name, 1024 + offset, struct.pack("<I", value))
                self.assert_open_fails(image, "The ext2 superblock is corrupt")
        summed = make_image(self.tmp.name, "summed", "ext4", 1024, 8, files=6)
        image = self.patched(summed, "summed-bad", 1024 + 300, b"\x01")
        self.assert_open_fails(image, "Superblock checksum does not match superblock")

    def test_superblock_free_count_that_disagrees(self):
        # The bitmap's count is reported and is the base of every
        # percentage; the superblock's is only mentioned.
        image = make_image(self.tmp.name, "count", "ext2", 1024, 4, files=6)
        facts = image_facts(image)
        self.assertEqual(facts["total"], 4096)
        found = sum(length for _, length in facts["extents"])
        self.assertEqual(facts["free"], found)
        for count in (99999999, 5):
            with self.subTest(count=count):
                debugfs(image, "-R", "ssv free_blocks_count %d" % count)
                result = run(["-c", "64", image])
                self.assertEqual(result.stdout, expected_report(image, facts, 64))
                self.assertEqual(result.stderr,
                                 "%s: %s: superblock free block count %d disagrees with the %d "
                                 "free blocks of the block bitmap; reporting the bitmap's "
                                 "count\n" % (BIN, image, count, found))
                self.assertEqual(result.returncode, 0)
                percents = re.findall(r"([0-9.]+)%", result.stdout)
                self.assertGreater(len(percents), 3)
                self.assertLessEqual(max(float(p) for p in percents), 100.0)

    def test_corrupt_group_descriptors(self):
        plain = make_image(self.tmp.name, "plain", "ext2", 1024, 8, files=6)
        # Group 0's block bitmap far outside the filesystem: the library
        # alone would read it as all free.
        image = self.patched(plain, "bitmap-outside", 2048, struct.pack("<I", 0xFFFF))
        self.assert_scan_fails(image, "Corrupt group descriptor: bad block for block bitmap")
        # Block 0, which the library takes for "no bitmap": all free. On 4 KiB
        # blocks the descriptors start at 4096; group 1's is the second.
        wide = make_image(self.tmp.name, "wide", "ext2", 4096, 64, files=6, extra=("-g", "4096"))
        image = self.patched(wide, "bitmap-zero", 4096 + 32, struct.pack("<I", 0))
        self.assert_scan_fails(image, "Corrupt group descriptor: bad block for block bitmap")

    def test_corrupt_bitmap(self):
        summed = make_image(self.tmp.name, "summed", "ext4", 1024, 8, files=6)
        text = dumpe2fs(summed)
        bitmap = int(text.split("Block bitmap at ")[1].split()[0])
        image = self.patched(summed, "bitmap-bad", bitmap * 1024 + 100, b"garbage!")
        self.assert_scan_fails(image, "Block bitmap checksum does not match bitmap")

    def test_random_damage_never_crashes(self):
        # Bytes flipped in the superblock, the descriptors and the bitmaps:
        # a report or a clear failure, never a crash or a sanitizer report.
        plain = make_image(self.tmp.name, "plain", "ext2", 1024, 8, files=6)
        summed = make_image(self.tmp.name, "summed", "ext4", 1024, 8, files=6)
        rng = random.Random(7)
        for round in range(60):
            source = plain if round % 2 else summed
            image = self.path("damaged")
            shutil.copy(source, image)
            with open(image, "r+b") as f:
                for _ in range(rng.choice([1, 4, 16])):
                    f.seek(rng.randrange(1024, 4096 + 1024 * 64))
                    f.write(bytes([rng.randrange(256)]))
            result = run(["-c", "16", image])
            with self.subTest(round=round):
                self.assertIn(result.returncode, (0, 1), result.stderr)
                if result.returncode == 1:
                    self.assertRegex(result.stderr, r"^%s: .* while (opening filesystem|reading "
                                     r"block bitmap)\n$|chunksize must be" % image)
                else:
                    self.assertIn("HISTOGRAM OF FREE EXTENT SIZES:", result.stdout)
