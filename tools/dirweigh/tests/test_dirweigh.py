# SPDX-License-Identifier: ISC
"""Black-box tests of dirweigh: estimates of trees made here, worked out
independently from lstat; options and sizes; trees that cannot be read;
output errors."""
import decimal
import errno
import os
import resource
import shutil
import stat
import subprocess
import tempfile
import unittest

from suite_programs import program, run_into_full_disk, runnable_by_anyone

BIN = program("dirweigh")
NOBODY = 65534
MIB = 1048576

USAGE = ("Usage: %s [opts] directory [directory ...]\n"
         "\t-b blocksize (fundamental filesystem blocksize)\n"
         "\t-i logsize (internal log size)\n"
         "\t-e logsize (external log size)\n"
         "\t-v prints more verbose messages\n"
         "\t-V prints version and exits\n"
         "\t-h prints this usage message\n"
         "\n"
         "Note:\tblocksize may have 'k' appended to indicate x1024\n"
         "\tlogsize may also have 'm' appended to indicate (1024 x 1024)\n")
HEADER = "directory" + " " * 31 + "bsize" + " " * 3 + "blocks" + " " * 4 + "megabytes" \
    + " " * 4 + "logsize\n"


def megabytes(nbytes):
    """nbytes in MiB with one decimal, rounded as printf rounds an exact
    value (to the nearest, ties to even), in exact decimal arithmetic."""
    with decimal.localcontext() as context:
        context.prec = 100
        value = decimal.Decimal(nbytes) / decimal.Decimal(MIB)
        return str(value.quantize(decimal.Decimal("0.1"), rounding=decimal.ROUND_HALF_EVEN))


class Entries(list):
    """Entries met by a walk, with the target lengths of the links among them."""
    def __init__(self, *args):
        super().__init__(*args)
        self.targets = {}


def tree_entries(cwd, operand, closed=(), blind=(), leave_out=(), emptied=()):
    """Every entry that a walk of operand meets, as (path, lstat or None).

    Paths are built the way the walk builds them: the operand without its
    trailing slashes, then "/" and the names below it. Nothing on another
    filesystem is met. Directories in closed cannot be opened, entries of
    directories in blind cannot be examined: those entries come with None.
    Directories in emptied are met, but nothing inside them. Paths in
    leave_out are not met at all (mount points seen from outside).
    Directories are opened relative to their parents, so paths of any
    length are met.
    """
    start = operand.rstrip("/") or "/"
    found = Entries()
    try:
        status = os.lstat(os.path.join(cwd, start))
    except (FileNotFoundError, NotADirectoryError):
        return found

    def visit(path, status, device, parent_fd, name):
        if path in closed:
            found.append((path, None))
            return
        found.append((path, status))
        if not stat.S_ISDIR(status.st_mode) or path in emptied:
            return
        fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=parent_fd)
        try:
            for child_name in sorted(os.listdir(fd)):
                child = path + "/" + child_name if path != "/" else "/" + child_name
                if child in leave_out:
                    continue
                if path in blind:
                    found.append((child, None))
                    continue
                child_status = os.lstat(child_name, dir_fd=fd)
                if stat.S_ISLNK(child_status.st_mode):
                    found.targets[child] = len(os.readlink(os.fsencode(child_name), dir_fd=fd))
                if child_status.st_dev == device:
                    visit(child, child_status, device, fd, child_name)
        finally:
            os.close(fd)

    visit(start, status, status.st_dev, None, os.path.join(cwd, start))
    return found


def tally(cwd, entries, blocksize):
    """The seven counters, from the entries and the costs of each type."""
    c = dict(dirsize=0, fullblocks=0, isize=0, regular=0, symlink=0, directory=0, special=0)
    for path, status in entries:
        c["isize"] += 256
        c["dirsize"] += len(os.fsencode(path)) + 24
        if status is None:
            continue
        mode = status.st_mode
        if stat.S_ISREG(mode):
            allocated = status.st_blocks * 512
            c["fullblocks"] += -(-allocated // blocksize)
            if allocated < status.st_size:
                c["fullblocks"] += 1
            c["regular"] += 1
        elif stat.S_ISLNK(mode):
            target = entries.targets[path] if path in getattr(entries, "targets", {}) \
                else len(os.readlink(os.fsencode(os.path.join(cwd, path))))
            if target > 75:
                c["fullblocks"] += -(-target // blocksize)
            c["symlink"] += 1
        elif stat.S_ISDIR(mode):
            c["dirsize"] += blocksize * (2 if status.st_size >= blocksize else 1)
            c["directory"] += 1
        elif stat.S_ISFIFO(mode) or stat.S_ISCHR(mode) or stat.S_ISBLK(mode) \
                or stat.S_ISSOCK(mode):
            c["special"] += 1
    return c


def estimate(c, blocksize, logsize, internal):
    entries = c["isize"] // 256
    blocks = (c["isize"] // blocksize + c["fullblocks"] + c["dirsize"] // blocksize + 137
              + entries // blocksize)
    if internal:
        blocks += logsize // blocksize
    return blocks


def report(operand, c, blocksize=4096, logsize=4096000, internal=True, verbose=False,
           debug=False):
    """What dirweigh prints for one operand with these counters."""
    text = ""
    if debug:
        text += ("dirsize=%d\nfullblocks=%d\nisize=%d\n%d regular files\n%d symbolic links\n"
                 "%d directories\n%d special files\n"
                 % (c["dirsize"], c["fullblocks"], c["isize"], c["regular"], c["symlink"],
                    c["directory"], c["special"]))
    blocks = estimate(c, blocksize, logsize, internal)
    size = megabytes(blocks * blocksize)
    if verbose:
        name = os.fsencode(operand)[:39].decode()
        return text + (name.ljust(39) + " " + str(blocksize).rjust(5) + " "
                       + str(blocks).rjust(8) + " " + size.rjust(10) + "MB "
                       + str(logsize).rjust(10) + "\n")
    text += "%s will take about %s megabytes\n" % (operand, size)
    if not internal:
        text += ("\twith the external log using %d blocks or about %s megabytes\n"
                 % (logsize // blocksize, megabytes(logsize)))
    return text


ZERO = dict(dirsize=0, fullblocks=0, isize=0, regular=0, symlink=0, directory=0, special=0)


def run(args, cwd=None, argv0=None, executable=BIN, **kwargs):
    return subprocess.run([argv0 or BIN] + args, executable=executable, cwd=cwd,
                          capture_output=True, **kwargs)


class DirweighTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="dirweigh.")
        self.addCleanup(self.remove_tmp)

    def remove_tmp(self):
        for top, dirs, _ in os.walk(self.tmp):
            for name in dirs:
                os.chmod(os.path.join(top, name), 0o755)
        shutil.rmtree(self.tmp)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def make_file(self, name, data=b""):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def assert_run(self, result, stdout, stderr="", status=0):
        self.assertEqual(result.stderr.decode(), stderr)
        self.assertEqual(result.stdout.decode(), stdout)
        self.assertEqual(result.returncode, status)

    def make_tree(self, top="tree"):
        """A tree with every kind of entry and allocation the estimate tells apart."""
        os.makedirs(self.path(top + "/nested/a/b/c"))
        os.mkdir(self.path(top + "/wide"))
        long_dir = top + "/an-entry-name-long-enough-to-pass-the-column"
        os.mkdir(self.path(long_dir))
        self.make_file(long_dir + "/inside", b"k" * 3000)
        self.make_file(top + "/full", b"f" * 5000)
        self.make_file(top + "/big", os.urandom(70000))
        self.make_file(top + "/empty")
        self.make_file(top + "/nested/a/b/c/deep", b"d" * 100)
        self.make_file(top + "/sparse")
        os.truncate(self.path(top + "/sparse"), 1000000)
        with open(self.path(top + "/holes"), "wb") as f:
            f.write(b"x")
            f.seek(300000)
            f.write(b"y")
        os.link(self.path(top + "/full"), self.path(top + "/hard"))
        os.symlink("t" * 75, self.path(top + "/link75"))
        os.symlink("t" * 76, self.path(top + "/link76"))
        os.symlink("/" + "p" * 299, self.path(top + "/link300"))
        os.symlink("full", self.path(top + "/short"))
        os.symlink("nested", self.path(top + "/dirlink"))
        os.mkfifo(self.path(top + "/fifo"))
        os.mknod(self.path(top + "/sock"), stat.S_IFSOCK | 0o644)
        if os.geteuid() == 0:
            os.mknod(self.path(top + "/chr"), stat.S_IFCHR | 0o644, os.makedev(1, 3))
            os.mknod(self.path(top + "/blk"), stat.S_IFBLK | 0o644, os.makedev(7, 0))
        # Enough long names to grow the directory past one 4096-byte block
        # on filesystems that allocate directories in blocks.
        for i in range(150):
            self.make_file("%s/wide/%03d-%s" % (top, i, "n" * 36))
        # The tree must hold what the costs tell apart.
        sparse, holes = os.lstat(self.path(top + "/sparse")), os.lstat(self.path(top + "/holes"))
        self.assertLess(sparse.st_blocks * 512, sparse.st_size)
        self.assertLess(holes.st_blocks * 512, holes.st_size)
        self.assertGreater(holes.st_blocks, 0)
        return long_dir


class Estimates(DirweighTest):
    def test_empty_directory_with_the_defaults(self):
        os.mkdir(self.path("d"))
        # An empty directory takes a whole block where directories are
        # allocated in blocks, less elsewhere.
        if os.lstat(self.path("d")).st_size >= 4096:
            dirsize, blocks = 8217, 1139
        else:
            dirsize, blocks = 4121, 1138
        self.assert_run(run(["d"], cwd=self.tmp), "d will take about 4.4 megabytes\n")
        self.assert_run(run(["-v", "d"], cwd=self.tmp),
                        "directory                               bsize   blocks    megabytes"
                        "    logsize\n"
                        "d                                        4096     %d        4.4MB"
                        "    4096000\n" % blocks)
        self.assert_run(run(["-d", "d"], cwd=self.tmp),
                        "dirsize=%d\nfullblocks=0\nisize=256\n0 regular files\n"
                        "0 symbolic links\n1 directories\n0 special files\n"
                        "d will take about 4.4 megabytes\n" % dirsize)

    def test_tree_in_both_forms_at_many_block_sizes(self):
        long_dir = self.make_tree()
        os.mkdir(self.path("x" * 39))
        os.mkdir(self.path("y" * 40))
        operands = ["tree", long_dir, "./tree/nested/", "x" * 39, "y" * 40]
        self.assertGreater(len(long_dir), 39)
        # (options, block size, log size, log inside)
        settings = [([], 4096, 4096000, True),
                    (["-b", "1"], 1, 1000, True),
                    (["-b", "1k"], 1024, 1024000, True),
                    (["-b", "0x200", "-i", "10m"], 512, 10485760, True),
                    (["-b", "64k", "-e", "1g"], 65536, 1 << 30, False),
                    (["-b", "3", "-e", "0"], 3, 0, False),
                    (["-e", "1000000"], 4096, 1000000, False),
                    (["-b", "010", "-i", "1g"], 8, 1 << 30, True)]
        for options, blocksize, logsize, internal in settings:
            counters = [tally(self.tmp, tree_entries(self.tmp, o), blocksize) for o in operands]
            with self.subTest(options=options, form="sentences with -d"):
                self.assert_run(run(options + ["-d"] + operands, cwd=self.tmp), "".join(
                    report(o, c, blocksize, logsize, internal, debug=True)
                    for o, c in zip(operands, counters)))
            with self.subTest(options=options, form="table"):
                self.assert_run(run(["-v"] + options + operands, cwd=self.tmp), HEADER + "".join(
                    report(o, c, blocksize, logsize, internal, verbose=True)
                    for o, c in zip(operands, counters)))

    def test_every_type_is_counted(self):
        self.make_tree()
        c = tally(self.tmp, tree_entries(self.tmp, "tree"), 4096)
        specials = 4 if os.geteuid() == 0 else 2
        # The oracle sees what the tree was made of.
        self.assertEqual((c["regular"], c["symlink"], c["directory"], c["special"]),
                         (158, 5, 7, specials))
        result = run(["-d", "tree"], cwd=self.tmp)
        self.assert_run(result, report("tree", c, debug=True))
        self.assertIn("\n158 regular files\n5 symbolic links\n7 directories\n"
                      "%d special files\n" % specials, result.stdout.decode())

    def test_the_full_path_counts(self):
        self.make_tree()
        names = ["tree", "./tree", "././tree", self.path("tree")]
        result = run(["-d"] + names, cwd=self.tmp)
        self.assert_run(result, "".join(
            report(n, tally(self.tmp, tree_entries(self.tmp, n), 4096), debug=True)
            for n in names))
        dirsizes = [int(line[8:]) for line in result.stdout.decode().splitlines()
                    if line.startswith("dirsize=")]
        # Every "./" makes each entry's path two bytes longer.
        entries = len(tree_entries(self.tmp, "tree"))
        self.assertEqual([b - a for a, b in zip(dirsizes, dirsizes[1:3])],
                         [2 * entries, 2 * entries])

    def test_default_log_follows_the_final_block_size(self):
        os.mkdir(self.path("d"))
        c = tally(self.tmp, tree_entries(self.tmp, "d"), 1024)
        expected = HEADER + report("d", c, 1024, 1024000, verbose=True)
        for args in (["-b", "1k", "-v", "d"], ["-v", "d", "-b", "1k"],
                     ["-b", "64k", "-v", "-b", "1k", "d"]):
            with self.subTest(args=args):
                self.assert_run(run(args, cwd=self.tmp), expected)

    def test_log_sizes(self):
        os.mkdir(self.path("d"))
        c = tally(self.tmp, tree_entries(self.tmp, "d"), 4096)
        for args, logsize, internal in [(["-i", "10m"], 10485760, True),
                                        (["-i", "1g"], 1073741824, True),
                                        (["-i", "1m", "-i", "2k"], 2048, True),
                                        (["-e", "1m", "-e", "0x10"], 16, False),
                                        (["-i", "4kb"], 0, True),
                                        (["-e", "x"], 0, False)]:
            with self.subTest(args=args):
                self.assert_run(run(args + ["d"], cwd=self.tmp),
                                report("d", c, 4096, logsize, internal))
                self.assert_run(run(args + ["-v", "d"], cwd=self.tmp),
                                HEADER + report("d", c, 4096, logsize, internal, verbose=True))

    def test_external_log_of_nothing(self):
        os.mkdir(self.path("d"))
        result = run(["-e", "0", "d"], cwd=self.tmp)
        self.assertTrue(result.stdout.decode().endswith(
            "\twith the external log using 0 blocks or about 0.0 megabytes\n"))
        self.assertEqual(result.returncode, 0)

    def test_two_directories_get_their_own_counters(self):
        self.make_tree("one")
        os.makedirs(self.path("two/x"))
        operands = ["one", "two", "one"]
        counters = [tally(self.tmp, tree_entries(self.tmp, o), 4096) for o in operands]
        self.assertNotEqual(counters[0], counters[1])
        self.assert_run(run(["-v", "-d"] + operands, cwd=self.tmp), HEADER + "".join(
            report(o, c, verbose=True, debug=True) for o, c in zip(operands, counters)))

    def test_other_filesystems_are_not_entered(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("mounting a filesystem inside the tree needs root and unshare")
        self.make_tree()
        os.mkdir(self.path("tree/mnt"))
        script = ('mount -t tmpfs dirweigh-test "$1/mnt" && : > "$1/mnt/inside" && '
                  'mkdir "$1/mnt/sub" && exec "$2" -d -b 64k "$1" "$1/mnt"')
        result = subprocess.run(["unshare", "--mount", "--propagation", "private",
                                 "sh", "-c", script, "sh", "tree", BIN],
                                cwd=self.tmp, capture_output=True)
        if result.returncode != 0 and not result.stdout:
            self.skipTest("no tmpfs in a private mount namespace: %s" % result.stderr.decode())
        outside = tally(self.tmp, tree_entries(self.tmp, "tree", leave_out={"tree/mnt"}), 65536)
        # The mounted tree itself: its root and two entries, directories far
        # below 64 KiB.
        mounted = dict(ZERO, isize=3 * 256, regular=1, directory=2,
                       dirsize=(8 + 24 + 65536) + (15 + 24) + (12 + 24 + 65536))
        self.assert_run(result, report("tree", outside, 65536, 65536000, debug=True)
                        + report("tree/mnt", mounted, 65536, 65536000, debug=True))


class Options(DirweighTest):
    def assert_usage(self, args, message="", argv0=None):
        os.makedirs(self.path("d"), exist_ok=True)
        # "missing" would draw a complaint if anything were walked.
        result = run(args + ["d", "missing"], cwd=self.tmp, argv0=argv0)
        self.assert_run(result, "", message + USAGE % "dirweigh", 1)

    def test_block_sizes(self):
        os.mkdir(self.path("d"))
        for text, value in [("4k", 4096), ("0x1000", 4096), ("010", 8), ("64k", 65536),
                            ("65536", 65536), ("1", 1), ("0x10k", 16384), ("0200", 128)]:
            with self.subTest(size=text):
                c = tally(self.tmp, tree_entries(self.tmp, "d"), value)
                self.assert_run(run(["-v", "-b", text, "d"], cwd=self.tmp),
                                HEADER + report("d", c, value, value * 1000, verbose=True))

    def test_bad_block_sizes(self):
        for text, message in [("65k", "blocksize 66560 too large\n"),
                              ("65537", "blocksize 65537 too large\n"),
                              ("-1", "blocksize 18446744073709551615 too large\n"),
                              ("1g", "blocksize 1073741824 too large\n"),
                              ("0", "blocksize 0 too small\n"),
                              ("4kb", "blocksize 0 too small\n"),
                              ("4K", "blocksize 0 too small\n"),
                              ("x", "blocksize 0 too small\n"),
                              ("", "blocksize 0 too small\n"),
                              ("08", "blocksize 0 too small\n")]:
            with self.subTest(size=text):
                self.assert_usage(["-b", text], message)
        # The run ends at once, before any later option.
        self.assert_usage(["-b", "0", "-V"], "blocksize 0 too small\n")

    def test_both_log_kinds(self):
        for args, message in [(["-i", "1m", "-e", "1m"],
                               "already have internal log noted, can't have both\n"),
                              (["-e", "1m", "-i", "1m"],
                               "already have external log noted, can't have both\n"),
                              (["-i", "0", "-v", "-e", "4k"],
                               "already have internal log noted, can't have both\n")]:
            with self.subTest(args=args):
                self.assert_usage(args, message)

    def test_version(self):
        self.assert_run(run(["-V"]), "dirweigh version 5.9.0\n")
        self.assert_run(run(["-V", "-x", "missing"], argv0="/opt/kit/sbin/weigher"),
                        "weigher version 5.9.0\n")

    def test_usage(self):
        self.assert_usage(["-h"])
        self.assert_usage(["-v", "-h"])
        self.assert_run(run([]), "", USAGE % "dirweigh", 1)
        self.assert_run(run(["-v", "-d", "-b", "1k"]), "", USAGE % "dirweigh", 1)
        self.assert_run(run(["-h"], argv0="./sub/dw"), "", USAGE % "dw", 1)

    def test_getopt_complaints(self):
        self.assert_usage(["-x"], "%s: invalid option -- 'x'\n" % BIN)
        self.assert_run(run(["-b"]), "", "%s: option requires an argument -- 'b'\n%s"
                        % (BIN, USAGE % "dirweigh"), 1)
        self.assert_run(run(["-i"], argv0="dw"), "",
                        "dw: option requires an argument -- 'i'\n%s" % (USAGE % "dw"), 1)

    def test_double_dash_ends_options(self):
        os.mkdir(self.path("-v"))
        c = tally(self.tmp, tree_entries(self.tmp, "-v"), 4096)
        self.assert_run(run(["--", "-v"], cwd=self.tmp), report("-v", c))


class Unwalkable(DirweighTest):
    """Operands and entries that cannot be read still leave an estimate, a
    complaint and status 1."""

    def test_operands_that_are_no_directory(self):
        self.make_tree()
        self.make_file("file", b"z" * 9000)
        os.symlink("tree", self.path("link"))
        operands = ["missing", "tree", "file", "link", "file/below"]
        result = run(["-d"] + operands, cwd=self.tmp)
        expected = ""
        for o in operands:
            expected += report(o, tally(self.tmp, tree_entries(self.tmp, o), 4096), debug=True)
        self.assert_run(result, expected,
                        "%s: cannot walk missing: No such file or directory\n"
                        "%s: cannot walk file: Not a directory\n"
                        "%s: cannot walk link: Not a directory\n"
                        "%s: cannot walk file/below: Not a directory\n" % ((BIN,) * 4), 1)
        self.assertIn("missing will take about 4.4 megabytes\n", expected)
        self.assertIn("\n1 regular files\n", expected)

    def test_missing_operand_in_the_table(self):
        # Nothing counted: the fixed overhead and the log, 1137 blocks.
        self.assert_run(run(["-v", "missing"], cwd=self.tmp),
                        HEADER + "missing" + " " * 34 + "4096     1137        4.4MB    4096000\n",
                        "%s: cannot walk missing: No such file or directory\n" % BIN, 1)

    def test_deeper_than_the_descriptors_allow(self):
        chain = "deep/a/b/c/d/e/f/g"
        os.makedirs(self.path(chain))
        self.make_file(chain + "/end", b"e" * 5000)
        os.makedirs(self.path("deep/a/b/side"))
        # Descriptors for the standard streams and two directories only.
        result = run(["-d", "deep"], cwd=self.tmp, preexec_fn=lambda:
                     resource.setrlimit(resource.RLIMIT_NOFILE, (5, 5)))
        self.assert_run(result, report("deep", tally(self.tmp, tree_entries(self.tmp, "deep"),
                                                     4096), debug=True))

    def run_unprivileged(self, args):
        """Runs dirweigh as a user whom permissions bind (nobody, for root)."""
        if os.geteuid() != 0:
            return run(args, cwd=self.tmp)
        os.chmod(self.tmp, 0o755)

        def drop():
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
        copy = runnable_by_anyone(BIN)
        try:
            probe = run(["-V"], executable=copy, preexec_fn=drop)
        except (subprocess.SubprocessError, OSError) as e:
            self.skipTest("cannot drop root privileges: %s" % e)
        if probe.returncode != 0:
            self.skipTest("the user nobody cannot run %s: %s" % (BIN, probe.stderr.decode()))
        return run(args, cwd=self.tmp, executable=copy, preexec_fn=drop)

    def test_unreadable_entries_inside_a_tree(self):
        self.make_tree()
        os.makedirs(self.path("tree/closed/inner"))
        self.make_file("tree/closed/file", b"c" * 50000)
        os.makedirs(self.path("tree/blind/sub"))
        self.make_file("tree/blind/p", b"p" * 50000)
        os.chmod(self.path("tree/closed"), 0)
        # Names can be listed, but no entry examined.
        os.chmod(self.path("tree/blind"), 0o644)
        entries = tree_entries(self.tmp, "tree", closed={"tree/closed"}, blind={"tree/blind"})
        complaints = sorted("%s: cannot read %s: Permission denied\n" % (BIN, p)
                            for p, status in entries if status is None)
        self.assertEqual(len(complaints), 3)
        for args, verbose in [(["-d"], False), (["-v", "-b", "1k"], True)]:
            blocksize = 1024 if verbose else 4096
            with self.subTest(args=args):
                c = tally(self.tmp, entries, blocksize)
                result = self.run_unprivileged(args + ["tree"])
                self.assertEqual(sorted(result.stderr.decode().splitlines(True)), complaints)
                self.assertEqual(result.stdout.decode(),
                                 (HEADER if verbose else "")
                                 + report("tree", c, blocksize, blocksize * 1000,
                                          verbose=verbose, debug=not verbose))
                self.assertEqual(result.returncode, 1)

    def test_unreadable_operand(self):
        os.makedirs(self.path("closed/inner"))
        os.mkdir(self.path("open"))
        os.chmod(self.path("closed"), 0)
        result = self.run_unprivileged(["-d", "closed", "open"])
        # Only the name and the inode of the operand are known.
        closed = dict(ZERO, isize=256, dirsize=len("closed") + 24)
        opened = tally(self.tmp, tree_entries(self.tmp, "open"), 4096)
        self.assert_run(result, report("closed", closed, debug=True)
                        + report("open", opened, debug=True),
                        "%s: cannot walk closed: %s\n" % (BIN, os.strerror(errno.EACCES)), 1)

class OutputErrors(DirweighTest):
    def test_full_output(self):
        os.mkdir(self.path("d"))
        for args in (["d"], ["-v", "d"], ["-V"]):
            with self.subTest(args=args):
                result = run_into_full_disk([BIN] + args, cwd=self.tmp)
                self.assertEqual(result.stderr.decode(),
                                 "%s: Writing to standard output failed: "
                                 "No space left on device\n" % BIN)
                self.assertEqual(result.returncode, 1)

    def test_closed_output(self):
        os.mkdir(self.path("d"))
        result = subprocess.run([BIN, "d"], cwd=self.tmp, stderr=subprocess.PIPE,
                                preexec_fn=lambda: os.close(1))
        self.assertEqual(result.stderr.decode(),
                         "%s: Writing to standard output failed: Bad file descriptor\n" % BIN)
        self.assertEqual(result.returncode, 1)


if __name__ == "__main__":
    unittest.main()
