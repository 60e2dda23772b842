# SPDX-License-Identifier: ISC
"""A fixed selection of the fault sweep's injections, run as ordinary tests:
each runs one scenario cleanly under strace, fails one call of it, and
requires the run to end clean (the failure reported, or retried to the
same result). FAULTS_PROGRAM picks the program whose cases run."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from faults import sweep  # noqa: E402

# Per program: (case, what a wrong verdict would mean). A tuple of cases
# names the same call as different C libraries make it: the first that the
# clean run makes is run.
CASES = {
    "fingerload": [
        ("fingerload.add:write:EIO:@Loading",
         "a log that cannot be written must not end with status 0"),
        ("fingerload.add:recvfrom:ENOBUFS:2",
         "after one failed receive, only the line that failed is reported"),
        ("fingerload.remove:openat:EACCES:@fp\"",
         "an unreadable fingerprints file is reported with its name"),
    ],
    "gapreport": [
        ("gapreport.mounted:ioctl:EOPNOTSUPP:@FS_IOC_GETFSMAP",
         "a kernel without the free-space map is reported and the bitmap read instead"),
        ("gapreport.image:pread64:EIO:@free.img",
         "a failed read of the image is reported"),
    ],
    "packcat": [
        ("packcat.files:write:EPIPE:@pipe:",
         "a failed write to standard output is reported"),
        ("packcat.files:read:EIO:@b.xz",
         "a failed read names the file being read"),
        ("packcat.nonblock", "a full non-blocking pipe is waited for, not given up on"),
        ("packcat.blocks:clone3:EAGAIN:3",
         "a thread that cannot be started before any output costs speed, not the file"),
        ("packcat.blocks:clone3:EAGAIN:4",
         "a thread that cannot be started after output has left costs speed, not the file"),
    ],
    "legacycat": [
        ("legacycat.files:read:EIO:@a.lzma", "a failed read names the file being read"),
        ("legacycat.files:openat:EMFILE:@b.lzma", "a file that cannot be opened is named"),
        ("legacycat.nonblock", "a full non-blocking pipe is waited for, not given up on"),
    ],
    "headpeek": [
        ("headpeek.files:openat:EACCES:@b.lzma", "a file that cannot be opened is named"),
        ("headpeek.files:read:EIO:@a.lzma", "a failed read names the file being read"),
        ("headpeek.nonblock", "an empty non-blocking pipe is waited for, not given up on"),
    ],
    "dirweigh": [
        ("dirweigh.verbose:write:EIO:@pipe:", "a failed write of the report is reported"),
        # The C library asks for a descriptor's status with newfstatat or,
        # from glibc 2.39 on, with fstat.
        (('dirweigh.debug:newfstatat:EIO:@tree1>, ""', "dirweigh.debug:fstat:EIO:@tree1>, {"),
         "a directory whose status cannot be read is named with its own error"),
    ],
    "outcatch": [
        ("outcatch.run:ppoll:ENOMEM:1",
         "one failed wait for the pipe must not leave the program writing into a full pipe"),
        ("outcatch.run:read:EIO:@pipe:",
         "one failed read of the pipe must not leave the program writing into a full pipe"),
        ("outcatch.run:dup2:EBUSY:1",
         "a child that cannot set up its descriptors must not run the program"),
        ("outcatch.stdin:read:EIO:@/in>", "a failed read of standard input is reported"),
        ("outcatch.deferred:write:EPIPE:5",
         "after the console's reader has gone, not even the saver's announcement is shown"),
    ],
}


class SelectedFaults(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.strace = shutil.which("strace")
        if cls.strace is None:
            raise unittest.SkipTest("strace is not installed")
        refused = sweep.strace_refused(cls.strace)
        if refused:
            raise unittest.SkipTest(refused)
        cls.bin = os.path.abspath(os.environ.get("SUITE_BIN", "build/bin"))

    def test_cases(self):
        program = os.environ.get("FAULTS_PROGRAM", "")
        if program not in CASES:
            self.fail("FAULTS_PROGRAM names no program with cases: %r" % program)
        skipped = []
        for cases, meaning in CASES[program]:
            with self.subTest(case=cases):
                for case in cases if isinstance(cases, tuple) else (cases,):
                    work = tempfile.mkdtemp(prefix="kestrel-faults.")
                    self.addCleanup(shutil.rmtree, work, True)
                    result = sweep.run_case(self.strace, self.bin, case, work)
                    if not (isinstance(result, str) and result.startswith(sweep.NO_SUCH_CALL)):
                        break
                if isinstance(result, str) and result.startswith("skipped"):
                    skipped.append(result)
                    continue
                self.assertNotIsInstance(result, str, result)
                kind, detail, _, _, _, injected, line = result
                self.assertTrue(injected, "the call was never failed: " + line)
                self.assertEqual(kind, "clean", "%s: %s\n%s" % (meaning, detail, line))
        if len(skipped) == len(CASES[program]):
            raise unittest.SkipTest("; ".join(sorted(set(skipped))))


if __name__ == "__main__":
    unittest.main()
