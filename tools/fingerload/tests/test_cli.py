# SPDX-License-Identifier: ISC
"""Black-box tests of fingerload before any request reaches the kernel:
usage, the missing file argument, unreadable files, files with nothing to
load. They need no privileges."""
import os
import shutil
import subprocess
import unittest

from fingerload_helpers import BIN, USAGE, FingerloadTest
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
                    timeout=60)
                # The message to standard error fails as well.
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.returncode, 251)

    def test_log_whose_close_fails(self):
        bad = self.write("bad line\n")
        log = os.path.join(self.tmp.name, "log")
        with open(log, "wb") as out:
            result = subprocess.run(
                strace("-P", log, "-e", "trace=close", "-e", "inject=close:error=EIO:when=1") +
                (BIN, "-f", bad), stdout=out, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.stderr.decode(),
                         "%s: Failed to write the log to standard output: "
                         "Input/output error [5].\n" % BIN)
        self.assertEqual(result.returncode, 251)
        with open(log) as f:
            self.assertIn("Wrong input line 'bad line'", f.read())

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
