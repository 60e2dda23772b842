# SPDX-License-Identifier: ISC
"""The sweep's own reasoning, on traces and results written by hand: where
the loader ends, which indexes each tracee offers, the sample, and the
class of a run."""
import errno
import lzma
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from faults import calls, inputs, trace, verdict  # noqa: E402

LOADER = """\
100 execve("/x/prog", ["prog"], 0x7ffd /* 3 vars */) = 0
100 openat(AT_FDCWD</>, "/etc/ld.so.cache", O_RDONLY|O_CLOEXEC) = 3</etc/ld.so.cache>
100 mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, 3, 0) = 0x7f00
100 close(3</etc/ld.so.cache>) = 0
100 openat(AT_FDCWD</>, "/lib/libc.so.6", O_RDONLY|O_CLOEXEC) = 3</lib/libc.so.6>
100 read(3</lib/libc.so.6>, "\\177ELF", 832) = 832
100 close(3</lib/libc.so.6>) = 0
100 set_tid_address(0x7f) = 100
100 set_robust_list(0x7f, 24) = 0
100 rseq(0x7f, 0x20, 0, 0x53053053) = 0
100 mprotect(0x7f, 4096, PROT_READ) = 0
100 munmap(0x7f00, 4096) = 0
"""

PROGRAM = """\
100 openat(AT_FDCWD</>, "/data/in", O_RDONLY) = 3</data/in>
100 read(3</data/in>, "abc", 4096) = 3
100 clone(child_stack=NULL, flags=SIGCHLD <unfinished ...>
101 dup2(4<pipe:[9]>, 1<pipe:[8]>) = 1<pipe:[9]>
100 <... clone resumed>) = 101
101 close(4<pipe:[9]>) = 0
101 close(5<pipe:[9]>) = 0
101 close(6<pipe:[9]>) = 0
100 rt_sigaction(SIGTERM, {sa_handler=0x55d0, sa_mask=[], sa_flags=SA_RESTART}, NULL, 8) = 0
100 read(3</data/in>, "", 4096) = 0
100 close(3</data/in>) = 0
100 +++ exited with 0 +++
"""


def trace_file(test, text):
    folder = tempfile.mkdtemp()
    test.addCleanup(lambda: __import__("shutil").rmtree(folder, True))
    path = os.path.join(folder, "trace")
    with open(path, "w") as f:
        f.write(text)
    return path


class Trace(unittest.TestCase):

    def test_loader_calls_are_left_out_and_children_counted_apart(self):
        path = trace_file(self, LOADER + PROGRAM)
        found, unreachable = trace.injectable(path, set(calls.ERRORS))
        # The loader made two openat, one read and two close calls.
        self.assertEqual(found["openat"], [3])
        self.assertEqual(found["read"], [2, 3])
        self.assertEqual(found["close"], [3])
        self.assertEqual(found["dup2"], [1])
        self.assertNotIn("mprotect", found)
        self.assertNotIn("mmap", found)
        # The child's first two close calls share their indexes with the
        # loader's; its third is the first tracee's index 3 as well.
        self.assertEqual(unreachable, 2)

    def test_a_sanitizer_runtime_start_up_is_left_out_in_that_build_only(self):
        runtime = (
            '100 open("/proc/self/maps", O_RDONLY) = 3</proc/100/maps>\n'
            '100 read(3</proc/100/maps>, "7f00-7f01 r--p", 4096) = 14\n'
            '100 close(3</proc/100/maps>) = 0\n')
        path = trace_file(self, LOADER + runtime + PROGRAM)
        found, _ = trace.injectable(path, set(calls.ERRORS), sanitizer=True)
        self.assertEqual(found["read"], [3, 4])
        self.assertEqual(found["close"], [4])
        found, _ = trace.injectable(path, set(calls.ERRORS))
        self.assertEqual(found["read"], [2, 3, 4])

    def test_first_index_counts_per_tracee(self):
        path = trace_file(self, LOADER + PROGRAM)
        self.assertEqual(trace.first_index(path, "read", "/data/in"), 2)
        self.assertEqual(trace.first_index(path, "close", "pipe:"), 1)
        self.assertIsNone(trace.first_index(path, "write", "pipe:"))

    def test_loader_end_without_unmapping(self):
        names = ["openat", "set_robust_list", "rseq", "mprotect", "openat"]
        self.assertEqual(trace.loader_end(names), 2)
        self.assertEqual(trace.loader_end(["openat", "read"]), -1)

    def test_handlers_seen_only_for_a_caught_signal(self):
        self.assertTrue(trace.has_handlers(trace_file(self, PROGRAM)))
        self.assertFalse(trace.has_handlers(trace_file(self, LOADER)))

    def test_a_failed_call_split_by_another_tracee_is_joined(self):
        path = trace_file(self, """\
100 write(1<pipe:[8]>, "Backgrounding", 13 <unfinished ...>
101 setsid() = 101
100 <... write resumed>) = -1 EPIPE (Broken pipe) (INJECTED)
""")
        self.assertEqual(trace.injected_lines(path),
                         ['100 write(1<pipe:[8]>, "Backgrounding", 13) = -1 EPIPE (Broken pipe)'
                          ' (INJECTED)'])

    def test_told_to_null_only_when_every_failed_tracee_said_so_there(self):
        console_gone = '100 write(1<pipe:[8]>, "Log", 3) = -1 EPIPE (Broken pipe) (INJECTED)\n'
        saver_failed = ('101 write(3</l/log>, "Log", 3) = -1 EPIPE (Broken pipe) (INJECTED)\n')
        said = '101 write(2</dev/null>, "outcatch: cannot write", 22) = 22\n'
        self.assertTrue(trace.told_to_null(trace_file(self, console_gone + saver_failed + said)))
        self.assertFalse(trace.told_to_null(trace_file(self, console_gone + saver_failed)))
        self.assertFalse(trace.told_to_null(trace_file(self, said + saver_failed)))
        self.assertFalse(trace.told_to_null(trace_file(self, console_gone)))


class Plan(unittest.TestCase):

    def test_sample_keeps_ends_and_spreads(self):
        indexes = list(range(1, 201))
        picked = calls.sample(indexes, 60)
        self.assertEqual(len(picked), 60)
        self.assertEqual((picked[0], picked[-1]), (1, 200))
        gaps = {b - a for a, b in zip(picked, picked[1:])}
        self.assertLessEqual(max(gaps) - min(gaps), 1)
        self.assertEqual(calls.sample([4, 9], 60), [4, 9])

    def test_interrupts_only_with_handlers(self):
        self.assertNotIn(errno.EINTR, calls.errors_for("read", False, False))
        self.assertIn(errno.EINTR, calls.errors_for("read", True, False))
        self.assertNotIn(errno.EINTR, calls.errors_for("openat", True, False))
        self.assertEqual(len(calls.errors_for("write", True, True)), 1)

    def test_a_sanitizer_build_keeps_its_own_mmap(self):
        with tempfile.TemporaryDirectory() as d:
            plain, sanitized = os.path.join(d, "plain"), os.path.join(d, "sanitized")
            with open(plain, "wb") as f:
                f.write(b"\x7fELF main")
            with open(sanitized, "wb") as f:
                f.write(b"\x7fELF main " + calls.SANITIZER_MARK)
            self.assertIn("mmap", calls.failable(plain))
            self.assertNotIn("mmap", calls.failable(sanitized))
            self.assertIn("read", calls.failable(sanitized))

    def test_error_names_strace_knows(self):
        self.assertEqual(calls.error_name(errno.EOPNOTSUPP), "EOPNOTSUPP")
        self.assertEqual(calls.error_name(errno.EAGAIN), "EAGAIN")
        self.assertEqual(calls.error_name(errno.EIO), "EIO")


BASE = {"status": 0, "out": b"data\n", "err": b"", "files": [b"log\n"]}


def result(status=0, out=b"data\n", err=b"", files=(b"log\n",)):
    return {"status": status, "out": out, "err": err, "files": list(files)}


class Verdict(unittest.TestCase):

    def classify(self, got, number=errno.EIO, injected=(), paths=("/d/a", "/d/b")):
        return verdict.classify(BASE, got, number, list(injected), list(paths))[0]

    def test_each_class(self):
        self.assertEqual(self.classify(result()), "clean")
        self.assertEqual(self.classify(result(status=None)), "hang")
        self.assertEqual(self.classify(result(status=-11)), "crash")
        self.assertEqual(self.classify(result(status=1, err=b"==1==ERROR: AddressSanitizer")),
                         "crash")
        self.assertEqual(self.classify(result(files=[b"lo"])), "silent-wrong")
        self.assertEqual(self.classify(result(status=1, err=b"p: /d/a: Input/output error\n")),
                         "clean")
        self.assertEqual(self.classify(result(status=1)), "misleading")
        self.assertEqual(self.classify(result(status=1, err=b"p: /d/a: Out of memory\n")),
                         "misleading")

    def test_a_message_about_another_file_misleads(self):
        failed = ['7 read(3</d/b>, 0x1, 8192) = -1 EIO (Input/output error) (INJECTED)']
        got = result(status=1, err=b"p: /d/a: Input/output error\n")
        self.assertEqual(self.classify(got, injected=failed), "misleading")
        got = result(status=1, err=b"p: /d/b: Input/output error\n")
        self.assertEqual(self.classify(got, injected=failed), "clean")

    def test_blaming_later_requests_too_misleads(self):
        got = result(status=1, out=b"data\nline 2: No buffer space available\n"
                                   b"line 3: Invalid or incomplete multibyte or wide character\n")
        self.assertEqual(self.classify(got, number=errno.ENOBUFS), "misleading")

    def test_a_failed_standard_error_needs_no_message(self):
        failed = ['7 close(2<pipe:[5]>) = -1 EIO (Input/output error) (INJECTED)']
        self.assertEqual(self.classify(result(status=1), injected=failed), "clean")

    def test_a_console_reader_gone_may_stop_the_console_copy_only(self):
        failed = ['7 write(1<pipe:[5]>, "x", 1) = -1 EPIPE (Broken pipe) (INJECTED)']
        self.assertEqual(self.classify(result(out=b"da"), number=errno.EPIPE, injected=failed),
                         "clean")
        self.assertEqual(self.classify(result(out=b"da", files=[b"lo"]), number=errno.EPIPE,
                                       injected=failed), "silent-wrong")
        no_file = dict(BASE, files=[])
        got = result(out=b"da", files=[])
        self.assertEqual(verdict.classify(no_file, got, errno.EPIPE, failed, [])[0],
                         "silent-wrong")

    def test_a_message_on_a_null_standard_error_is_all_a_saver_can_do(self):
        got = result(out=b"da", files=[b""])
        self.assertEqual(verdict.classify(BASE, got, errno.EPIPE, [], [], None, True)[0], "clean")
        self.assertEqual(verdict.classify(BASE, got, errno.EPIPE, [], [], None, False)[0],
                         "silent-wrong")
        other_output = result(out=b"other\n", files=[b""])
        self.assertEqual(verdict.classify(BASE, other_output, errno.EPIPE, [], [], None, True)[0],
                         "silent-wrong")

    def test_non_blocking_runs_must_match(self):
        self.assertEqual(verdict.same_result(BASE, result())[0], "clean")
        self.assertEqual(verdict.same_result(BASE, result(out=b"da"))[0], "silent-wrong")
        got = result(status=1, err=b"p: Resource temporarily unavailable\n")
        self.assertEqual(verdict.same_result(BASE, got)[0], "misleading")


class Inputs(unittest.TestCase):

    def test_blocks_decode_to_the_pieces_and_record_their_sizes(self):
        pieces = [inputs.text_data(i, 5000 + i * 777) for i in range(3)]
        path = os.path.join(tempfile.mkdtemp(), "blocks.xz")
        self.addCleanup(os.unlink, path)
        data = open(inputs.xz_blocks(path, pieces), "rb").read()
        self.assertEqual(lzma.decompress(data), b"".join(pieces))
        # Each block header says both sizes present (flags 0xc0).
        header = data[12:]
        self.assertEqual(header[1], 0xC0)


if __name__ == "__main__":
    unittest.main()
