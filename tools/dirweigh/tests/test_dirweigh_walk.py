# SPDX-License-Identifier: ISC
"""The walk of dirweigh against a walk on the C library's nftw64 (built for
the tests as dirweigh-reference): the same output and the same
complaints on real and made trees wherever that walk gets through; where it
does not (faults made with strace, too few descriptors, long paths), the
whole reachable tree, as the oracle of test_dirweigh counts it."""
import os
import re
import resource
import shutil
import stat
import subprocess
import tempfile
import unittest

from suite_programs import (BUILD_DIR, IS_ROOT, TRACED_ENV, require_root, runnable_by_anyone,
                            tool)
import test_dirweigh as base

BIN = base.BIN
REFERENCE = os.path.join(BUILD_DIR, "tests", "dirweigh-reference")
# Threads walk in parallel only off rotational disks: made trees go to a
# memory filesystem where there is one.
SCRATCH = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
# The leak check of a sanitized build cannot run under strace.
# Both programs complain under this name, so that their complaints compare.
NAME = "dirweigh"


def setUpModule():
    if not os.path.exists(REFERENCE):
        raise unittest.SkipTest("the reference build %s is missing" % REFERENCE)


def drop_to_nobody():
    os.setgroups([])
    os.setgid(base.NOBODY)
    os.setuid(base.NOBODY)


def weigh(program, args, cwd=None, as_user=False, limit=None, wrapper=(), pass_fds=()):
    """Runs program; a run under a wrapper complains under the program's
    path, otherwise under NAME."""
    if as_user:
        program = runnable_by_anyone(program)

    def prepare():
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        if as_user:
            drop_to_nobody()
    if wrapper:
        result = subprocess.run(list(wrapper) + [program] + args, cwd=cwd, env=TRACED_ENV,
                                capture_output=True, preexec_fn=prepare, timeout=600,
                                pass_fds=pass_fds)
        result.name = program
    else:
        result = subprocess.run([NAME] + args, executable=program, cwd=cwd,
                                capture_output=True, preexec_fn=prepare, timeout=600,
                                pass_fds=pass_fds)
        result.name = NAME
    return result


def count_clones(log):
    with open(log) as f:
        return sum(1 for line in f if re.search(r"\bclone3?\(", line))


def complaints(result):
    """The complaints of a run, in order, with the program's name taken off."""
    prefix = result.name + ": "
    lines = result.stderr.decode(errors="surrogateescape").split("\n")[:-1]
    assert all(line.startswith(prefix) for line in lines), lines
    return [line[len(prefix):] for line in lines]


def disk_of(path):
    """The rotational flag and the driver of the disk under path, or None
    off disks."""
    device = os.stat(path).st_dev
    for disk in ("", "../"):
        block = "/sys/dev/block/%d:%d/%s" % (os.major(device), os.minor(device), disk)
        try:
            with open(block + "queue/rotational") as f:
                flag = f.read(1)
        except OSError:
            continue
        try:
            driver = os.path.basename(os.readlink(block + "device/driver"))
        except OSError:
            driver = None
        return flag, driver
    return None


class WalkTest(base.DirweighTest):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="dirweigh-walk.", dir=SCRATCH)
        self.addCleanup(self.remove_tmp)

    def remove_tmp(self):
        # Relative to the parents, for paths of any length.
        for _, dirs, _, fd in os.fwalk(self.tmp):
            for name in dirs:
                if stat.S_ISDIR(os.lstat(name, dir_fd=fd).st_mode):
                    os.chmod(name, 0o755, dir_fd=fd)
        shutil.rmtree(self.tmp)

    def assert_same(self, args, cwd=None, as_user=False):
        """Both walks print the same and complain the same (in any order)."""
        new = weigh(BIN, args, cwd, as_user)
        old = weigh(REFERENCE, args, cwd, as_user)
        self.assertEqual(new.stdout, old.stdout)
        self.assertEqual(sorted(complaints(new)), sorted(complaints(old)))
        self.assertEqual(new.returncode, old.returncode)
        return new

    def assert_oracle(self, result, operand, blocksize=4096, stderr=(), status=0, **oracle):
        """The run counted the whole tree that the oracle meets."""
        counters = base.tally(self.tmp, base.tree_entries(self.tmp, operand, **oracle),
                              blocksize)
        self.assertEqual(result.stdout.decode(errors="surrogateescape"),
                         base.report(operand, counters, blocksize, blocksize * 1000,
                                     debug=True))
        self.assertEqual(sorted(complaints(result)), sorted(stderr))
        self.assertEqual(result.returncode, status)

    def make_deep(self, top, levels, name_length):
        """A chain of directories below top, each with files and a link
        beside the next, made relative to its parent so that no path limits
        it."""
        os.makedirs(self.path(top), exist_ok=True)
        fd = os.open(self.path(top), os.O_RDONLY | os.O_DIRECTORY)
        name = "n" * name_length
        for level in range(levels):
            for i in range(3):
                with open(os.open("f%d" % i, os.O_CREAT | os.O_WRONLY, dir_fd=fd), "wb") as f:
                    f.write(b"x" * (level * 100 + i))
            os.symlink("t" * (70 + level % 10), "link", dir_fd=fd)
            os.mkdir(name, dir_fd=fd)
            fd, old = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd), fd
            os.close(old)
        os.close(fd)


class RealTrees(WalkTest):
    def test_system_trees(self):
        """/usr/share and /etc, as root and as a plain user; they may change
        under a busy machine, so a difference is looked at three times."""
        users = [False] + ([True] if IS_ROOT else [])
        for as_user in users:
            for args in (["-d"], ["-v", "-d", "-b", "1k", "-e", "16m"]):
                with self.subTest(as_user=as_user, args=args):
                    for attempt in range(3):
                        try:
                            self.assert_same(args + ["/usr/share", "/etc"], "/", as_user)
                            break
                        except AssertionError:
                            if attempt == 2:
                                raise


class MadeTrees(WalkTest):
    def make_everything(self):
        """Every kind of entry, a deep chain, a wide directory, names that are
        no text."""
        self.make_tree()
        self.make_deep("tree/deep", 300, 1)
        for i in range(20000):
            if i % 1000 == 0:
                os.mkdir(self.path("tree/wide/d%05d" % i))
                self.make_file("tree/wide/d%05d/inner" % i, b"i" * i)
            else:
                self.make_file("tree/wide/%05d" % i)
        for name in (b"new\nline", b"bad\xff\xfename", b"\n", b"\xc3"):
            os.mkdir(os.path.join(os.fsencode(self.path("tree")), name))
            with open(os.path.join(os.fsencode(self.path("tree")), name, name + b".f"),
                      "wb") as f:
                f.write(name * 99)

    def test_made_tree(self):
        self.make_everything()
        for args in (["-d"], ["-d", "-b", "1"], ["-v", "-d", "-b", "64k"]):
            with self.subTest(args=args):
                result = self.assert_same(args + ["tree", "./tree/", "tree/deep"], self.tmp)
                self.assertEqual(result.returncode, 0)
        self.assert_oracle(weigh(BIN, ["-d", "tree"], self.tmp), "tree")

    def test_unreadable_directories_as_a_plain_user(self):
        if IS_ROOT:
            os.chmod(self.tmp, 0o755)
        self.make_tree()
        os.makedirs(self.path("tree/closed/inner"))
        self.make_file("tree/closed/file", b"c" * 50000)
        os.makedirs(self.path("tree/blind/sub"))
        self.make_file("tree/blind/p", b"p" * 50000)
        os.makedirs(self.path("tree/wide/deeper/closed"))
        os.chmod(self.path("tree/closed"), 0)
        os.chmod(self.path("tree/wide/deeper/closed"), 0)
        os.chmod(self.path("tree/blind"), 0o644)
        result = self.assert_same(["-d", "tree"], self.tmp, as_user=IS_ROOT)
        self.assertEqual(len(complaints(result)), 4)
        self.assertEqual(result.returncode, 1)

    def test_mounted_filesystem_inside(self):
        if not IS_ROOT or shutil.which("unshare") is None:
            self.skipTest("mounting a filesystem inside the tree needs root and unshare")
        self.make_tree()
        os.mkdir(self.path("tree/mnt"))
        script = ('mount -t tmpfs dirweigh-test "$1/mnt" && mkdir -p "$1/mnt/sub/x" && '
                  ': > "$1/mnt/sub/f" && "$2" -d "$1" "$1/mnt" > new && '
                  '"$3" -d "$1" "$1/mnt" > old')
        result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                 script, "sh", "tree", BIN, REFERENCE],
                                cwd=self.tmp, capture_output=True)
        if result.returncode != 0:
            self.skipTest("no tmpfs in a private mount namespace: %s" % result.stderr.decode())
        with open(self.path("new"), "rb") as new, open(self.path("old"), "rb") as old:
            new, old = new.read(), old.read()
        self.assertEqual(new, old)
        outside = base.tally(self.tmp, base.tree_entries(self.tmp, "tree",
                                                         leave_out={"tree/mnt"}), 4096)
        self.assertTrue(new.decode().startswith(base.report("tree", outside, debug=True)))
        self.assertIn(b"\n3 directories\n", new)


class BeyondTheReference(WalkTest):
    """Where the C library's walk stops, the program's counts everything."""

    def test_paths_longer_than_path_max(self):
        self.make_deep("long", 300, 20)
        self.make_deep("long/side", 40, 200)
        longest = max(len(os.fsencode(p)) for p, _ in base.tree_entries(self.tmp, "long"))
        self.assertGreater(longest, 4096)
        result = weigh(BIN, ["-d", "long"], self.tmp)
        self.assert_oracle(result, "long")
        old = weigh(REFERENCE, ["-d", "long"], self.tmp)
        if old.returncode == 0:
            self.assertEqual(old.stdout, result.stdout)

    def test_fewer_descriptors_than_levels(self):
        self.make_deep("deep", 60, 1)
        os.makedirs(self.path("deep/n/n/n/side/a/b"))
        for limit in (5, 8, 64):
            with self.subTest(limit=limit):
                self.assert_oracle(weigh(BIN, ["-d", "deep"], self.tmp, limit=limit), "deep")
        old = weigh(REFERENCE, ["-d", "deep"], self.tmp, limit=5)
        self.assertEqual(complaints(old), ["cannot walk deep: Too many open files"])

    def test_descriptors_taken_by_the_caller(self):
        """A caller that leaves the program fewer descriptors than its
        limit says: an open that runs out closes the unused ones and tries
        again."""
        self.make_deep("deep", 60, 1)
        taken = [os.open("/dev/null", os.O_RDONLY) for _ in range(12)]
        for fd in taken:
            self.addCleanup(os.close, fd)
        # A limit of 24 gives a budget of 10, of which 24 - 3 - 12 = 9 are free.
        self.assertLess(max(taken), 24)
        self.assert_oracle(weigh(BIN, ["-d", "deep"], self.tmp, limit=24, pass_fds=taken),
                           "deep")


class Faults(WalkTest):
    """Failures made with strace's fault injection, which counts the calls of
    each thread apart: every thread that gets that far fails once."""

    def setUp(self):
        super().setUp()
        self.strace = shutil.which("strace")
        if self.strace is None:
            self.skipTest("strace is not installed: no faults can be injected")
        # A tree of 599 directories.
        for i in range(23):
            for j in range(25):
                os.makedirs(self.path("race/d%02d/s%02d" % (i, j)))
                self.make_file("race/d%02d/s%02d/f" % (i, j), b"f" * (i * j))
        self.directories = {p for p, s in base.tree_entries(self.tmp, "race")
                            if stat.S_ISDIR(s.st_mode)}
        self.assertEqual(len(self.directories), 599)

    def traced(self, program, inject, args):
        return weigh(program, args, self.tmp,
                     wrapper=[self.strace, "-f", "-o", "/dev/null", "-e", "inject=" + inject])

    def main_thread_calls(self, program, call, args, where="start"):
        """How many times the main thread makes the call, in a traced clean
        run, up to the opening of the tree ("start", for openat), to its
        last such call before that opening ("before") or to its first after
        it ("after")."""
        log = self.path("trace")
        subprocess.run([self.strace, "-o", log, "-e", "trace=openat," + call, program] + args,
                       cwd=self.tmp, env=TRACED_ENV, capture_output=True, check=True)
        with open(log) as f:
            lines = [line for line in f if re.match(r"\w+\(", line)]
        os.unlink(log)
        start = next(n for n, line in enumerate(lines) if re.match(r'openat\(.*"race"', line))
        calls = [n for n, line in enumerate(lines) if line.startswith(call + "(")]
        if where == "start":
            return calls.index(start) + 1
        if where == "before":
            return max(i for i, n in enumerate(calls, 1) if n < start)
        return min(i for i, n in enumerate(calls, 1) if n > start)

    def failed(self, result, message):
        """The directories that the complaints name, checked to be ones."""
        paths = []
        for line in complaints(result):
            match = re.fullmatch(r"cannot %s (.*): (.*)" % message[0], line)
            self.assertIsNotNone(match, line)
            self.assertEqual(match.group(2), message[1])
            self.assertIn(match.group(1), self.directories)
            paths.append(match.group(1))
        self.assertTrue(paths)
        return set(paths)

    def test_a_directory_that_cannot_be_opened(self):
        n = self.main_thread_calls(BIN, "openat", ["-d", "race"])
        result = self.traced(BIN, "openat:error=ENOENT:when=%d" % (n + 1), ["-d", "race"])
        closed = self.failed(result, ("read", "No such file or directory"))
        self.assertNotIn("race", closed)
        self.assert_oracle(result, "race", status=1, closed=closed,
                           stderr=["cannot read %s: No such file or directory" % p
                                   for p in closed])
        # The C library's walk gave up on the whole tree.
        n = self.main_thread_calls(REFERENCE, "openat", ["-d", "race"])
        old = self.traced(REFERENCE, "openat:error=ENOENT:when=%d" % (n + 1), ["-d", "race"])
        self.assertEqual(complaints(old), ["cannot walk race: No such file or directory"])

    def test_the_start_that_cannot_be_opened(self):
        n = self.main_thread_calls(BIN, "openat", ["-d", "race"])
        result = self.traced(BIN, "openat:error=EACCES:when=%d" % n, ["-d", "race"])
        self.assert_oracle(result, "race", status=1, closed={"race"},
                           stderr=["cannot walk race: Permission denied"])

    def test_failures_that_change_nothing(self):
        """The limit on descriptors or the CPUs that cannot be read, no
        thread that can be started: fewer threads, the same result."""
        clean = weigh(BIN, ["-d", "race"], self.tmp)
        self.assertEqual((clean.returncode, clean.stderr), (0, b""))
        with open(self.path("probe"), "w") as f:
            subprocess.run([self.strace, "-f", "-o", f.name, "-e", "trace=clone,clone3", BIN,
                            "race"], cwd=self.tmp, env=TRACED_ENV, capture_output=True)
        with open(self.path("probe")) as f:
            probe = f.read()
        cases = [("prlimit64", "EPERM", "before"), ("sched_getaffinity", "EINVAL", "after")]
        # Off a memory filesystem the walk may start no thread.
        if re.search(r"\bclone3?\(", probe):
            cases.append(("clone3" if "clone3(" in probe else "clone", "EAGAIN", "after"))
        for call, error, where in cases:
            with self.subTest(call=call):
                n = self.main_thread_calls(BIN, call, ["-d", "race"], where)
                result = self.traced(BIN, "%s:error=%s:when=%d" % (call, error, n),
                                     ["-d", "race"])
                self.assertEqual((result.stdout, result.stderr, result.returncode),
                                 (clean.stdout, b"", 0))

    def test_listings_that_fail_at_once(self):
        # Every listing takes two calls, the second finding the end: the
        # third call of a thread is the first of its second directory.
        result = self.traced(BIN, "getdents64:error=EIO:when=3", ["-d", "race"])
        emptied = self.failed(result, ("list all of", "Input/output error"))
        self.assert_oracle(result, "race", status=1, emptied=emptied,
                           stderr=["cannot list all of %s: Input/output error" % p
                                   for p in emptied])

    def test_a_listing_that_fails_part_way(self):
        os.mkdir(self.path("wide"))
        for i in range(20000):
            self.make_file("wide/f%05d" % i)
        result = self.traced(BIN, "getdents64:error=EIO:when=2", ["-d", "wide"])
        self.assertEqual(complaints(result), ["cannot list all of wide: Input/output error"])
        self.assertEqual(result.returncode, 1)
        # The entries of the first listing call are counted, no others.
        counted = int(result.stdout.split(b"\n")[3].split()[0])
        self.assertTrue(0 < counted < 20000, counted)
        entries = base.tree_entries(self.tmp, "wide")
        c = base.tally(self.tmp, entries[:1 + counted], 4096)
        self.assertEqual(result.stdout.decode(), base.report("wide", c, debug=True))
        # The C library's walk lost the rest without a word.
        old = self.traced(REFERENCE, "getdents64:error=EIO:when=2", ["-d", "wide"])
        self.assertEqual((old.stderr, old.returncode), (b"", 0))
        self.assertNotIn(b"\n20000 regular files\n", old.stdout)


class Threads(WalkTest):
    def setUp(self):
        super().setUp()
        self.strace = shutil.which("strace")
        if self.strace is None:
            self.skipTest("strace is not installed: threads cannot be counted")

    def clones(self, directory):
        os.makedirs(os.path.join(directory, "t/a/b"), exist_ok=True)
        log = os.path.join(self.tmp, "trace")
        subprocess.run([self.strace, "-f", "-o", log, "-e", "trace=clone,clone3", BIN,
                        os.path.join(directory, "t")], env=TRACED_ENV, capture_output=True,
                       check=True)
        return count_clones(log)

    def test_a_pool_off_disks(self):
        if disk_of(self.tmp) is not None:
            self.skipTest("no memory filesystem to walk")
        self.assertGreater(self.clones(self.tmp), 0)

    def test_a_pool_on_a_virtio_disk(self):
        """A virtio disk says rotational whatever stores it."""
        disk = tempfile.mkdtemp(prefix="dirweigh-walk.")
        self.addCleanup(shutil.rmtree, disk)
        if disk_of(disk) != ("1", "virtio_blk"):
            self.skipTest("%s is not on a virtio disk" % disk)
        self.assertGreater(self.clones(disk), 0)

    def test_the_rotational_flag_of_a_disk(self):
        """One thread while the disk says it seeks, a pool once it says it
        does not: a loop device's flag can be set."""
        require_root("a loop device and a mount")
        losetup, mke2fs, unshare = tool("losetup"), tool("mke2fs"), tool("unshare")
        image = self.path("disk.img")
        with open(image, "wb") as f:
            f.truncate(8 << 20)
        subprocess.run([mke2fs, "-q", "-F", image], check=True, capture_output=True)
        attached = subprocess.run([losetup, "-f", "--show", image], capture_output=True)
        if attached.returncode != 0:
            self.skipTest("no loop device: %s" % attached.stderr.decode().strip())
        loop = attached.stdout.decode().strip()
        self.addCleanup(subprocess.run, [losetup, "-d", loop])
        os.mkdir(self.path("mnt"))
        script = ('mount "$1" "$2" && mkdir -p "$2/t/a/b" && for flag in 1 0; do '
                  'echo $flag > "$3" && "$4" -f -o "$5.$flag" -e trace=clone,clone3 '
                  '"$6" "$2/t" > /dev/null || exit 1; done')
        flag = "/sys/block/%s/queue/rotational" % os.path.basename(loop)
        result = subprocess.run([unshare, "--mount", "--propagation", "private", "sh", "-c",
                                 script, "sh", loop, self.path("mnt"), flag, self.strace,
                                 self.path("trace"), BIN], env=TRACED_ENV, capture_output=True)
        if result.returncode != 0:
            self.skipTest("no loop device mounted with its flag set: %s"
                          % result.stderr.decode())
        self.assertEqual(count_clones(self.path("trace.1")), 0)
        self.assertGreater(count_clones(self.path("trace.0")), 0)


class Messages(WalkTest):
    """Each failure is told once, under the name of what failed, with its
    own error, on one line."""

    def make_chains(self):
        """r/x holding six chains of four directories: with descriptors for
        two, the walk closes x in the first chain and reopens it for each
        of the others, on one thread."""
        for chain in range(6):
            top = "r/x/c%d" % chain
            os.makedirs(self.path(top + "/d/d/d"))
            for level in range(4):
                self.make_file(top + "/d" * level + "/f", b"data")

    def test_a_reopened_directory_that_cannot_be_examined(self):
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is not installed: no faults can be injected")
        self.make_chains()
        log = self.path("trace")
        clean = weigh(BIN, ["-d", "r"], self.tmp, limit=8,
                      wrapper=[strace, "-o", log, "-e",
                               "trace=openat,newfstatat,fstat,fstat64,statx,clone,clone3"])
        self.assertEqual(clean.returncode, 0, clean.stderr)
        with open(log) as f:
            calls = [line for line in f if re.match(r"\w+\(", line)]
        self.assertFalse([line for line in calls if re.match(r"clone3?\(", line)])
        # The examination that follows the second opening of x.
        opens = [n for n, line in enumerate(calls) if re.match(r'openat\(\d+, "x",', line)]
        self.assertGreater(len(opens), 1)
        at = next(n for n in range(opens[1] + 1, len(calls))
                  if re.match(r'(newfstatat\(\d+, ""|fstat(64)?\(|statx\(\d+, "")', calls[n]))
        call = calls[at].split("(")[0]
        when = sum(1 for line in calls[:at + 1] if line.startswith(call + "("))
        # The chain that x was reopened for is lost; the next reopening of x
        # succeeds, and the other chains are walked whole.
        lost = re.search(r'"(c\d)"', next(line for line in calls[opens[1] + 1:]
                                           if line.startswith("openat("))).group(1)
        result = weigh(BIN, ["-d", "r"], self.tmp, limit=8,
                       wrapper=[strace, "-o", "/dev/null", "-e",
                                "inject=%s:error=EIO:when=%d" % (call, when)])
        self.assert_oracle(result, "r", status=1, closed={"r/x/" + lost},
                           stderr=["cannot reopen r/x: Input/output error"])

    def test_names_with_control_characters(self):
        """Backslash, newline and tab as \\\\, \\n and \\t, other control
        bytes in octal; other bytes as they are."""
        if IS_ROOT:
            os.chmod(self.tmp, 0o755)
        os.mkdir(self.path("tree"))
        names = {b"new\nline": "new\\nline", b"tab\there": "tab\\there",
                 b"back\\slash": "back\\\\slash", b"esc\x1b[1m\x7f": "esc\\033[1m\\177",
                 b"\r": "\\015", b"bad\xff": "bad\udcff"}
        for name in names:
            path = os.path.join(os.fsencode(self.path("tree")), name)
            os.mkdir(path)
            os.mkdir(os.path.join(path, b"inside"))
            os.chmod(path, 0)
        result = weigh(BIN, ["tree", "no\nsuch"], self.tmp, as_user=IS_ROOT)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(sorted(complaints(result)),
                         sorted(["cannot read tree/%s: Permission denied" % shown
                                 for shown in names.values()]
                                + ["cannot walk no\\nsuch: No such file or directory"]))


if __name__ == "__main__":
    unittest.main()
