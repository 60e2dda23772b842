# SPDX-License-Identifier: ISC
"""Black-box tests of outcatch with failed system calls, injected by strace:
a failed wait for the program's output or read of its pipe is made again
or ends the copy with a message, never leaving the program writing into a
pipe that nobody empties; a child that cannot put the pipe on its
descriptors does not run the program. Skipped without strace. And a
console that fails otherwise than by its reader going away.
"""
import re
import subprocess
import unittest

from outcatch_harness import BIN, DEADLINE, OutcatchTest, become_subreaper
from suite_programs import TRACED_ENV as ENV, tool

SEQ = "".join("%d\n" % i for i in range(1, 3001)).encode()


def setUpModule():
    become_subreaper()


class InjectedFaults(OutcatchTest):
    def setUp(self):
        super().setUp()
        self.strace = tool("strace")

    def traced(self, inject, follow=False, program=("seq", "3000")):
        argv = [self.strace] + (["-f"] if follow else []) + ["-o", "/dev/null", "-e",
                                                            "inject=" + inject]
        return subprocess.run(argv + [BIN, self.log] + list(program), capture_output=True,
                              env=ENV, timeout=DEADLINE)

    def first_pipe_read(self):
        """The index, among outcatch's reads, of its first read of the pipe."""
        trace = self.path("trace")
        subprocess.run([self.strace, "-o", trace, "-e", "trace=pipe2,read", BIN, self.log,
                        "seq", "3000"], capture_output=True, check=True, env=ENV,
                       timeout=DEADLINE)
        with open(trace) as f:
            lines = f.read().splitlines()
        made = next(i for i, line in enumerate(lines) if line.startswith("pipe2("))
        pipe_fd = int(re.search(r"pipe2\(\[(\d+),", lines[made]).group(1))
        # The loader read libraries on the same descriptor number before.
        earlier = sum(1 for line in lines[:made] if line.startswith("read("))
        later = [line for line in lines[made:] if line.startswith("read(")]
        return earlier + 1 + next(i for i, line in enumerate(later)
                                  if line.startswith("read(%d," % pipe_fd))

    def assert_complete(self, result):
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertTrue(result.stdout == SEQ, "console copy differs")
        self.assertTrue(self.body(self.read_log()) == SEQ, "log copy differs")

    def test_wait_that_fails_for_a_moment_is_made_again(self):
        for error in ("ENOMEM", "EINTR"):
            with self.subTest(error=error):
                self.assert_complete(self.traced("ppoll:error=%s:when=1" % error))

    def test_read_that_fails_for_a_moment_is_made_again(self):
        when = self.first_pipe_read()
        for error in ("ENOMEM", "EAGAIN", "EINTR"):
            with self.subTest(error=error):
                self.assert_complete(self.traced("read:error=%s:when=%d" % (error, when)))

    def test_failure_for_good_ends_the_copy_and_the_program(self):
        cases = (("ppoll:error=EFAULT:when=1", b"ppoll: Bad address\n"),
                 ("read:error=EIO:when=%d" % self.first_pipe_read(),
                  b"read: Input/output error\n"))
        for inject, message in cases:
            with self.subTest(inject=inject):
                # The program writes more than a pipe holds: it ends only
                # because the pipe was closed.
                result = self.traced(inject, program=("seq", "300000"))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, message)
                self.assertTrue(result.stdout.endswith(b"seq died with signal 13\n"),
                                result.stdout[-100:])

    def test_wait_for_the_program_that_fails_for_a_moment_is_made_again(self):
        # The program closes its output first, so that the last waits block;
        # every other wait fails, the first or the second of each pair.
        program = ("sh", "-c", "seq 3000; exec >&- 2>&-; sleep 0.1")
        for when in ("1+2", "2+2"):
            with self.subTest(when=when):
                self.assert_complete(self.traced("wait4:error=ENOMEM:when=" + when,
                                                 program=program))

    def test_wait_that_fails_for_good_is_said(self):
        result = self.traced("wait4:error=ECHILD:when=1")
        self.assertEqual((result.returncode, result.stderr),
                         (1, b"waitpid: No child processes\n"))

    def test_drain_that_cannot_count_what_is_left_is_said(self):
        result = self.traced("ioctl:error=EIO:when=1")
        self.assertEqual((result.returncode, result.stderr), (1, b"ioctl: Input/output error\n"))

    def test_processes_that_cannot_be_made_are_named(self):
        result = self.traced("clone:error=EAGAIN:when=1")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, b"", b"vfork: Resource temporarily unavailable\n"))
        # The second is the saver's, for a log that cannot be opened yet.
        self.log = self.path("later", "x.log")
        result = self.traced("clone:error=EAGAIN:when=2", program=("echo", "hi"))
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, b"hi\n", b"fork: Resource temporarily unavailable\n"))

    def test_child_that_cannot_set_up_its_descriptors_does_not_run_the_program(self):
        result = self.traced("dup2:error=EBUSY:when=1", follow=True)
        end = b"seq exited with status code 1\n"
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, end, b"dup2: Device or resource busy\n"))
        self.assertEqual(self.body(self.read_log()), end)


class ConsoleFailure(OutcatchTest):
    def test_failed_console_write_is_said_once_and_fails_the_run(self):
        with open("/dev/full", "wb") as full:
            result = subprocess.run([BIN, self.log, "seq", "3000"], stdout=full,
                                    stderr=subprocess.PIPE, timeout=DEADLINE)
        self.assertEqual((result.returncode, result.stderr),
                         (1, b"%s: cannot write to standard output: No space left on device\n"
                          % BIN.encode()))
        self.assertTrue(self.body(self.read_log()) == SEQ, "log copy differs")


if __name__ == "__main__":
    unittest.main()
