# SPDX-License-Identifier: ISC
"""gapreport on loop-mounted images: the kernel's free-space map must give
the report that the block bitmap gives, chunk counts included."""
import ctypes
import errno
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from fsimage import BIN, debugfs, expected_report, image_facts, make_image, run
from suite_programs import TRACED_ENV, tool


FALLOC_FL_KEEP_SIZE = 0x01
FALLOC_FL_PUNCH_HOLE = 0x02


def fallocate(fd, mode, offset, length):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]
    if libc.fallocate(fd, mode, offset, length) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


def wait_until_released(device):
    """umount returns before every holder of the device (a prober woken by
    the unmount, say) has let go; fsck refuses a device still held."""
    deadline = time.monotonic() + 60
    while True:
        try:
            os.close(os.open(device, os.O_RDONLY | os.O_EXCL))
            return
        except OSError as e:
            if e.errno != errno.EBUSY or time.monotonic() > deadline:
                raise
        time.sleep(0.05)


def skip_reason():
    if os.geteuid() != 0:
        return "needs root to attach loop devices and mount"
    if not os.path.exists("/dev/loop-control"):
        return "no loop device support"
    with open("/proc/filesystems") as f:
        if "ext4" not in f.read():
            return "the kernel has no ext4 driver"
    return None


class Mounted(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = skip_reason()
        if reason:
            raise unittest.SkipTest(reason)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="gapreport-mnt-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def mount(self, image, options="rw"):
        """Attaches the image to a free loop device and mounts it; both are
        undone when the test ends, however it ends."""
        losetup, mount, umount = tool("losetup"), tool("mount"), tool("umount")
        device = subprocess.run([losetup, "-f", "--show", image], check=True,
                                capture_output=True, text=True).stdout.strip()
        self.addCleanup(subprocess.run, [losetup, "-d", device], capture_output=True)
        point = tempfile.mkdtemp(prefix="point-", dir=self.tmp)
        subprocess.run([mount, "-t", "ext4", "-o", options, device, point], check=True,
                       capture_output=True)
        self.addCleanup(subprocess.run, [umount, point], capture_output=True)
        return device, point

    def test_map_report_equals_bitmap_report(self):
        # Once mounted, the image file's superblock free count is spoiled
        # (the kernel keeps its own copy): the image is found mounted, and a
        # report read from the bitmap would say that the count disagrees, so
        # a silent, equal report proves that the map was read.
        kinds = [("ext2", 1024, 24, (), 8, "rw"), ("ext3", 4096, 64, ("-g", "4096"), 64, "ro"),
                 ("ext4", 1024, 32, (), 4, "ro"), ("ext4", 4096, 96, ("-g", "8192"), 1024, "rw")]
        for i, (fstype, block_size, size_mb, extra, chunk_kb, options) in enumerate(kinds):
            with self.subTest(fstype=fstype, block_size=block_size):
                image = make_image(self.tmp, "%s-%d" % (fstype, i), fstype, block_size,
                                   size_mb, seed=10 + i, extra=extra)
                facts = image_facts(image)
                unmounted = run(["-c", str(chunk_kb), image])
                self.assertEqual(unmounted.stderr, "")
                self.assertEqual(unmounted.stdout, expected_report(image, facts, chunk_kb))
                device, _ = self.mount(image, options)
                debugfs(image, "-R", "ssv free_blocks_count 1234")
                self.assertEqual(image_facts(image)["free"], 1234)
                for name in (image, device):
                    mounted = run(["-c", str(chunk_kb), name])
                    self.assertEqual(mounted.stderr, "")
                    self.assertEqual(mounted.returncode, 0)
                    self.assertEqual(mounted.stdout, unmounted.stdout.replace(image, name, 1))
                self.assertIn("Free chunks: ", mounted.stdout)

    def test_unreadable_mount_table_is_reported(self):
        # Every read of the mount table fails: the filesystem may be
        # mounted, so the failed check is reported, the bitmap is read, and
        # the spoilt superblock count of a mounted filesystem is not held
        # against it. One failed read is made up for by a second reading.
        strace = tool("strace")
        image = make_image(self.tmp, "table", "ext4", 1024, 16, seed=40)
        unmounted = run([image])
        self.assertEqual(unmounted.stderr, "")
        device, _ = self.mount(image)
        debugfs(image, "-R", "ssv free_blocks_count 1234")
        # Without /proc/mounts, the table is read from /etc/mtab; where
        # that is missing too (a bare chroot), the failed check is reported,
        # in the library's words or ours.
        without_table = None if os.path.exists("/etc/mtab") else (
            r"%s: .+ while checking mount status\n")
        for inject, stderr in (("read:error=EIO:when=1+",
                                r"%s: Input/output error while checking mount status\n"),
                               ("read:error=EIO:when=1", None),
                               ("openat:error=ENOENT", without_table)):
            for name in (image, device):
                with self.subTest(inject=inject, name=name):
                    result = subprocess.run(
                        # -D: the traced process keeps strace's own pid, in
                        # which /proc/mounts (/proc/self/mounts) is resolved.
                        [strace, "-D", "-o", "/dev/null", "-P", "/proc/mounts",
                         "-e", "trace=" + inject.partition(":")[0],
                         "-e", "inject=" + inject, BIN, name],
                        capture_output=True, text=True, timeout=120, env=TRACED_ENV)
                    # strace's own note on the path it resolved.
                    errors = re.sub(r"(?m)^\S*strace: Requested path .*\n", "", result.stderr)
                    if stderr:
                        self.assertRegex(errors, r"\A" + stderr % re.escape(name) + r"\Z")
                    else:
                        self.assertEqual(errors, "")
                    self.assertEqual(result.stdout, unmounted.stdout.replace(image, name, 1))
                    self.assertEqual(result.returncode, 0)

    def test_map_refused_falls_back_to_the_bitmap(self):
        # A kernel without the map request: its message, then the whole
        # report from the bitmap, whose spoilt superblock count on a mounted
        # filesystem is not held against it.
        strace = tool("strace")
        image = make_image(self.tmp, "nomap", "ext4", 4096, 32, seed=41)
        unmounted = run(["-c", "64", image])
        device, point = self.mount(image)
        debugfs(image, "-R", "ssv free_blocks_count 1234")
        for name in (image, device):
            for inject, stderr in (
                    ("ioctl:error=EOPNOTSUPP", "%s: Operation not supported while calling fsmap\n"
                     % name),
                    ("openat:error=EACCES", "%s: Permission denied while opening mount point\n"
                     % point)):
                with self.subTest(name=name, inject=inject):
                    result = subprocess.run(
                        [strace, "-o", "/dev/null", "-P", point,
                         "-e", "trace=" + inject.partition(":")[0], "-e", "inject=" + inject,
                         BIN, "-c", "64", name],
                        capture_output=True, text=True, timeout=120, env=TRACED_ENV)
                    self.assertEqual(result.stderr, stderr)
                    self.assertEqual(result.stdout, unmounted.stdout.replace(image, name, 1))
                    self.assertEqual(result.returncode, 0)

    def test_unmounted_again_reads_the_bitmap(self):
        image = make_image(self.tmp, "again", "ext3", 1024, 16, seed=30)
        device, point = self.mount(image)
        with open(os.path.join(point, "new"), "wb") as f:
            f.write(os.urandom(300 * 1024))
        subprocess.run([tool("umount"), point], check=True, capture_output=True)
        facts = image_facts(device)
        result = run(["-c", "16", device])
        self.assertEqual(result.stderr, "")
        self.assertEqual(result.stdout, expected_report(device, facts, 16))

    def test_map_read_in_many_batches_equals_bitmap_report(self):
        # Thousands of one-block holes punched into a preallocated file: the
        # map then holds several times the first request's room of records.
        for block_size, size_mb, holes in ((4096, 64, 3000), (1024, 32, 5000)):
            with self.subTest(block_size=block_size):
                image = os.path.join(self.tmp, "holes-%d.img" % block_size)
                with open(image, "wb") as f:
                    f.truncate(size_mb << 20)
                subprocess.run([tool("mke2fs"), "-q", "-F", "-t", "ext4", "-b", str(block_size), image],
                               check=True, capture_output=True)
                device, point = self.mount(image)
                fd = os.open(os.path.join(point, "holes"), os.O_WRONLY | os.O_CREAT, 0o600)
                try:
                    fallocate(fd, 0, 0, 2 * holes * block_size)
                    for i in range(holes):
                        fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                  (2 * i + 1) * block_size, block_size)
                finally:
                    os.close(fd)
                subprocess.run([tool("umount"), point], check=True, capture_output=True)
                wait_until_released(device)
                # The kernel leaves the superblock's free count behind the
                # bitmaps; only that count is set right (status 1: corrected).
                fsck = subprocess.run([tool("e2fsck"), "-f", "-y", device], capture_output=True,
                                      text=True)
                self.assertIn(fsck.returncode, (0, 1), fsck.stdout + fsck.stderr)
                facts = image_facts(device)
                self.assertGreaterEqual(len(facts["extents"]), holes)
                unmounted = run(["-c", "64", device])
                self.assertEqual(unmounted.stdout, expected_report(device, facts, 64))
                # A spoilt superblock count shows if the bitmap was read after all.
                subprocess.run([tool("debugfs"), "-w", "-R", "ssv free_blocks_count 1234", device],
                               check=True, capture_output=True)
                mount = subprocess.run([tool("mount"), "-t", "ext4", "-o", "ro", device, point],
                                       capture_output=True, text=True)
                self.assertEqual(mount.returncode, 0, mount.stderr)
                mounted = run(["-c", "64", device])
                self.assertEqual(mounted.stderr, "")
                self.assertEqual(mounted.returncode, 0)
                self.assertEqual(mounted.stdout, unmounted.stdout)
