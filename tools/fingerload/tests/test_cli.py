# SPDX-License-Identifier: ISC
"""Black-box tests of fingerload before any request reaches the kernel:
usage, the missing file argument, unreadable files, files with nothing to
load. They need no privileges."""
import os
import shutil
import unittest

from fingerload_helpers import BIN, USAGE, FingerloadTest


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
