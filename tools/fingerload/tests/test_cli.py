# SPDX-License-Identifier: ISC
"""Black-box tests of fingerload before any request reaches the kernel:
usage, the missing file argument, unreadable files, files with nothing to
load. They need no privileges."""
import os
import shutil
import subprocess
import unittest

from fingerload_helpers import BIN, TRACED_ENV, USAGE, FingerloadTest
from suite_programs import run_into_full_disk


def strace(*args):
    """A wrapper that runs fingerload under strace with the given options."""
    path = shutil.which("strace")
    if path is None:
        raise unittest.SkipTest("strace is not installed")
    return (path, "-o", "/dev/null", *args)


class CommandLine(FingerloadTest):
    """What happens before any request: needs no privileges."""

    def test_help_and_unknown_options_print_usage_only(self):
        self.assert_run(["-h"], [], 255, USAGE)
        self.assert_run(["-h", "-f", "/nonexistent"], [], 255, USAGE)
        self.assert_run(["-x", "-f", "/nonexistent"], [], 255,
                        "%s: invalid option -- 'x'\n%s" % (BIN, USAGE))
        self.assert_run(["-f"], [], 255,
                        "%s: option requires an argument -- 'f'\n%s" % (BIN, USAGE))

    def test_missing_file_argument(self):
        self.assert_run(["-d"], [(True, "Missing fingerprints file argument.\n")], 254)
        self.assert_run(["extra"], [(True, "Missing fingerprints file argument.\n")], 254)

    def test_unreadable_file(self):
        missing = os.path.join(self.tmp.name, "missing")
        self.assert_run(["-f", missing],
                        [(False, "Failed to open file '%s': No such file or directory [2].\n"
                          % missing)], 255)

    def test_read_error_is_not_success(self):
        # The second read of the file fails: the lines before it were handled.
        path = self.write("# comment\n" * 1000)
        self.assert_run(["-f", path],
                        [(False, "Failed to read file '%s': Input/output error [5].\n" % path)],
                        255, wrapper=strace("-P", path, "-e", "trace=read",
                                            "-e", "inject=read:error=EIO:when=2"))

    def test_log_that_cannot_be_written(self):
        # Every message is lost: said once on standard error, status 251
        # whatever the lines gave.
        bad = self.write("bad line\n")
        message = "%s: Failed to write the log to standard output: %s.\n"
        for args in (["-d"], ["-f", bad], ["-f", self.tmp.name + "/missing"]):
            with self.subTest(args=args):
                result = run_into_full_disk([BIN] + args, timeout=60)
                self.assertEqual(result.stderr.decode(),
                                 message % (BIN, "No space left on device [28]"))
                self.assertEqual(result.returncode, 251)
                result = subprocess.run(
                    strace("-e", "trace=write", "-e", "inject=write:error=EIO:when=1+") +
                    (BIN,) + tuple(args), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                    timeout=60, env=TRACED_ENV)
                # The message to standard error fails as well.
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.returncode, 251)

    def test_log_whose_close_fails(self):
        bad = self.write("bad line\n")
        log = os.path.join(self.tmp.name, "log")
        with open(log, "wb") as out:
            result = subprocess.run(
                strace("-P", log, "-e", "trace=close", "-e", "inject=close:error=EIO:when=1") +
                (BIN, "-f", bad), stdout=out, stderr=subprocess.PIPE, timeout=60, env=TRACED_ENV)
        self.assertEqual(result.stderr.decode(),
                         "%s: Failed to write the log to standard output: "
                         "Input/output error [5].\n" % BIN)
        self.assertEqual(result.returncode, 251)
        with open(log) as f:
            self.assertIn("Wrong input line 'bad line'", f.read())

    def assert_failing_call(self, args, inject, log, status, *trace):
        self.assert_run(args, [(False, log)], status,
                        wrapper=strace(*trace, "-e", "inject=" + inject))

    def test_netlink_connection_that_cannot_be_set_up(self):
        path = self.write("# nothing\n")
        self.assert_failing_call(["-f", path], "socket:error=EMFILE:when=1",
                                 "Failed to create nfnl handler: Too many open files [24].\n", 234)
        # The second bind is the subsystem's.
        self.assert_failing_call(["-f", path], "bind:error=EADDRINUSE:when=2",
                                 "Faied to create nfnl subsystem: Address already in use [98].\n",
                                 234)

    def test_failed_calls_of_the_walk_to_the_file(self):
        path = self.write("# nothing\n")
        link = os.path.join(self.tmp.name, "link")
        os.symlink(path, link)
        failed = "Failed to open file '%s': %s.\n"
        self.assert_failing_call(["-f", link], "readlinkat:error=EIO",
                                 failed % (link, "Input/output error [5]"), 255)
        # Opening "/" for an absolute path, then for a link's absolute target.
        for name, when in ((path, 1), (link, 2)):
            self.assert_failing_call(["-f", name], "openat:error=EMFILE:when=%d" % when,
                                     failed % (name, "Too many open files [24]"), 255,
                                     "-P", "/", "-e", "trace=openat")
        # The status of a folder on the way.
        below = os.path.join(path, "x")
        self.assert_failing_call(["-f", below], "fstat,newfstatat:error=EIO:when=1",
                                 failed % (below, "Input/output error [5]"), 255,
                                 "-P", self.tmp.name, "-e", "trace=fstat,newfstatat")

    def test_comments_and_blank_lines_only(self):
        path = self.write("# a comment\n\n\r\n#S4:64:1:60:M*:Linux:2.6::Linux\nx")
        self.assert_run(["-f", path], [], 0)
        self.assert_run(["-d", "-f", path], [], 0)

    def test_last_file_option_counts_and_operands_are_ignored(self):
        path = self.write("# nothing to load\n")
        missing = os.path.join(self.tmp.name, "missing")
        self.assert_run(["-f", missing, "-f", path, "operand"], [], 0)
        self.assert_run(["-f", path, "-f", missing],
                        [(False, "Failed to open file '%s': No such file or directory [2].\n"
                          % missing)], 255)


if __name__ == "__main__":
    unittest.main()
