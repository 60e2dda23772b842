# SPDX-License-Identifier: ISC
"""Black-box tests of packcat and legacycat: decoding, failures, options and
standard output that fails.

Every compressed input is made here with Python's lzma module; the expected
output is the data that went into it. STREAMCAT_PROGRAM=packcat or legacycat
limits the run to one program (ctest runs the file once for each).
"""
import ctypes
import ctypes.util
import lzma
import os
import random
import resource
import struct
import subprocess
import tempfile
import unittest
import zlib

from suite_programs import (TRACED_ENV, ScratchTest, build_setting, run_injected,
                            run_on_nonblocking_pipes, strace_call_index, strace_log, tool)

BIN_DIR = os.environ.get("SUITE_BIN", "build/bin")
ONLY = os.environ.get("STREAMCAT_PROGRAM")
SANITIZED = os.environ.get("SUITE_SANITIZE") == "1"


def liblzma_version():
    """The version of the liblzma that the dynamic linker hands out."""
    lib = ctypes.CDLL(ctypes.util.find_library("lzma"))
    lib.lzma_version_string.restype = ctypes.c_char_p
    return lib.lzma_version_string().decode()


def text(size, seed=1):
    """Word salad: compressible, but far from trivial."""
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 9)))
             for _ in range(300)]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + rng.choice([b" ", b" ", b" ", b"\n", b", "])
    return bytes(out[:size])


def version_text(program):
    return ("%s (Kestrel) %s\nliblzma %s\n"
            % (program, build_setting("SUITE_VERSION", "(unknown)"), liblzma_version())).encode()


def help_text(program, name):
    summary = {"packcat": ".xz", "legacycat": ".lzma"}[program]
    return (
        "Usage: %s [OPTION]... [FILE]...\n"
        "Decompress files in the %s format to standard output.\n"
        "\n"
        "  -d, --decompress   (ignored, only decompression is supported)\n"
        "  -k, --keep         (ignored, files are never deleted)\n"
        "  -c, --stdout       (ignored, output is always written to standard output)\n"
        "  -q, --quiet        specify *twice* to suppress errors\n"
        "  -Q, --no-warn      (ignored, the exit status 2 is never used)\n"
        "  -h, --help         display this help and exit\n"
        "  -V, --version      display the version number and exit\n"
        "\n"
        "With no FILE, or when FILE is -, read standard input.\n"
        "\n"
        "Report bugs to <%s> (in English or Finnish).\n"
        "Kestrel home page: <%s>\n"
        % (name, summary,
           build_setting("SUITE_BUG_ADDRESS", "kestrel-bugs@example.org"),
           build_setting("SUITE_HOME_PAGE", "https://kestrel.example.org/")))


class Case:
    """What every test needs; `program` and `fmt` come with the class."""
    program = None
    fmt = None

    def setUp(self):
        super().setUp()
        self.bin = os.path.join(BIN_DIR, self.program)

    def pack(self, data):
        return lzma.compress(data, format=self.fmt)

    def other_format(self, data):
        other = lzma.FORMAT_ALONE if self.fmt == lzma.FORMAT_XZ else lzma.FORMAT_XZ
        return lzma.compress(data, format=other)

    def run_bin(self, args, stdin=b"", executable=None, **kwargs):
        if "stdout" not in kwargs:
            kwargs["stdout"] = subprocess.PIPE
        if "stderr" not in kwargs:
            kwargs["stderr"] = subprocess.PIPE
        argv = [self.bin] + args if executable is None else [executable] + args
        return subprocess.run(argv, input=stdin, **kwargs)

    def message(self, text):
        return "%s: %s\n" % (self.bin, text)

    def assert_run(self, result, stdout, stderr="", status=0):
        if result.stderr is not None:
            self.assertEqual(result.stderr.decode(), stderr)
        if result.stdout is not None:
            self.assertEqual(result.stdout, stdout)
        self.assertEqual(result.returncode, status)


class Decoding(Case):
    def test_files_one_after_the_other(self):
        a, b = text(100000, 1), text(5000, 2)
        self.assert_run(self.run_bin([self.write("a", self.pack(a)), self.write("b", self.pack(b))]),
                        a + b)

    def test_standard_input_without_operands(self):
        data = text(70000)
        self.assert_run(self.run_bin([], stdin=self.pack(data)), data)

    def test_dash_in_the_middle(self):
        a, b, c = text(3000, 1), text(20000, 2), text(9000, 3)
        pa, pc = self.write("a", self.pack(a)), self.write("c", self.pack(c))
        self.assert_run(self.run_bin([pa, "-", pc], stdin=self.pack(b)), a + b + c)

    def test_dash_again_finds_standard_input_used_up(self):
        data = text(30000)
        self.assert_run(self.run_bin(["-", "-"], stdin=self.pack(data)), data,
                        self.message("(stdin): Unexpected end of input"), 1)

    def test_empty_data(self):
        self.assert_run(self.run_bin([self.write("e", self.pack(b""))]), b"")

    def test_binary_data_unchanged(self):
        data = bytes(range(256)) * 300 + os.urandom(5000)
        self.assert_run(self.run_bin([], stdin=self.pack(data)), data)

    def test_file_named_like_an_option_after_double_dash(self):
        data = text(100)
        self.write("-h", self.pack(data))
        self.assert_run(self.run_bin(["--", "-h"], cwd=self.tmp.name), data)


class Failures(Case):
    def test_missing_file_after_a_good_one(self):
        data = text(20000)
        good = self.write("good", self.pack(data))
        missing = os.path.join(self.tmp.name, "missing")
        broken = self.write("broken", b"\xff" * 64)
        # The first failure ends the run: the file after it is not looked at.
        self.assert_run(self.run_bin([good, missing, broken]), data,
                        self.message("%s: No such file or directory" % missing), 1)

    def test_directory_cannot_be_read(self):
        self.assert_run(self.run_bin([self.tmp.name]), b"",
                        self.message("%s: Error reading input file: Is a directory" % self.tmp.name),
                        1)

    def test_empty_input(self):
        empty = self.write("empty", b"")
        self.assert_run(self.run_bin([empty]), b"", self.message("%s: Unexpected end of input" % empty), 1)
        self.assert_run(self.run_bin([]), b"", self.message("(stdin): Unexpected end of input"), 1)

    def test_truncated_input_keeps_what_was_decoded(self):
        data = text(200000)
        packed = self.pack(data)
        for keep in (len(packed) - 1, len(packed) // 2, 40):
            with self.subTest(keep=keep):
                path = self.write("cut", packed[:keep])
                result = self.run_bin([path])
                self.assertEqual(result.stderr.decode(),
                                 self.message("%s: Unexpected end of input" % path))
                self.assertEqual(result.returncode, 1)
                self.assertTrue(data.startswith(result.stdout))
                if keep == len(packed) // 2:
                    self.assertGreater(len(result.stdout), 8192)

    def test_neither_format(self):
        for data in (b"This is plain text, not compressed at all.\n" * 3,
                     b"\xff" * 100):
            with self.subTest(data=data[:10]):
                path = self.write("plain", data)
                self.assert_run(self.run_bin([path]), b"",
                                self.message("%s: File format not recognized" % path), 1)

    def test_the_other_format(self):
        path = self.write("other", self.other_format(text(1000)))
        self.assert_run(self.run_bin(["-", path], stdin=self.other_format(b"x")), b"",
                        self.message("(stdin): File format not recognized"), 1)
        self.assert_run(self.run_bin([path]), b"",
                        self.message("%s: File format not recognized" % path), 1)

    def test_quiet_once_still_reports(self):
        for args in (["-q"], ["--quiet"]):
            with self.subTest(args=args):
                self.assert_run(self.run_bin(args, stdin=b"\xff" * 100), b"",
                                self.message("(stdin): File format not recognized"), 1)

    def test_quiet_twice_reports_nothing_but_still_fails(self):
        missing = os.path.join(self.tmp.name, "missing")
        for args in (["-q", "-q"], ["-qq"], ["--quiet", "--quiet"], ["-q", "-q", "-q"]):
            with self.subTest(args=args):
                self.assert_run(self.run_bin(args + [missing]), b"", "", 1)
                self.assert_run(self.run_bin(args, stdin=b"\xff" * 100), b"", "", 1)

    @unittest.skipIf(SANITIZED, "the sanitizer runtime needs more address space than the limit")
    def test_dictionary_too_large_for_memory(self):
        # Decoding needs ~1.5 GiB (.xz) or ~4 GiB (.lzma) for the dictionary
        # alone; 512 MiB of address space cannot hold it.
        path = self.write("huge", self.with_huge_dictionary(self.pack(text(1000))))

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))

        self.assert_run(self.run_bin([path], preexec_fn=limit), b"",
                        self.message("%s: Cannot allocate memory" % path), 1)


class Options(Case):
    def test_help(self):
        self.assert_run(self.run_bin(["-h"]), help_text(self.program, self.bin).encode())
        self.assert_run(self.run_bin(["--help"]), help_text(self.program, self.bin).encode())

    def test_help_uses_the_name_it_was_called_by(self):
        result = subprocess.run(["other-name", "--help"], executable=self.bin, capture_output=True)
        self.assert_run(result, help_text(self.program, "other-name").encode())

    def test_help_and_version_read_no_input(self):
        missing = os.path.join(self.tmp.name, "missing")
        version = version_text(self.program)
        help_ = help_text(self.program, self.bin).encode()
        for args, out in [(["-h", missing], help_), ([missing, "--help"], help_),
                          (["-V", missing], version), ([missing, "-V"], version),
                          (["-c", "-d", "-k", "-h"], help_),
                          (["-V", "-h"], version), (["-h", "-V"], help_),
                          (["-h", "-M"], help_), (["-V", "--bogus"], version)]:
            with self.subTest(args=args):
                self.assert_run(self.run_bin(args, stdin=b"\xff" * 100), out)

    def test_version(self):
        expected = version_text(self.program)
        for args in (["-V"], ["--version"], ["-q", "-V"], ["-q", "-q", "--version"]):
            with self.subTest(args=args):
                self.assert_run(self.run_bin(args), expected)

    def test_ignored_options_change_nothing(self):
        data = text(40000)
        path = self.write("f", self.pack(data))
        for args in (["-c"], ["-d"], ["-k"], ["-Q"], ["-cdkQ"],
                     ["--stdout"], ["--to-stdout"], ["--decompress"], ["--uncompress"],
                     ["--keep"], ["--no-warn"], ["--to"], ["--unc"]):
            with self.subTest(args=args):
                self.assert_run(self.run_bin(args + [path]), data)
                self.assert_run(self.run_bin([path] + args), data)
        # The file is left where it was.
        with open(path, "rb") as f:
            self.assertEqual(f.read(), self.pack(data))

    def test_memory_limit_option_ends_the_run_silently(self):
        path = self.write("f", self.pack(text(1000)))
        for args in (["-M", "100", path], ["-M100", path], [path, "-M", "0"], ["-q", "-M", "1"]):
            with self.subTest(args=args):
                self.assert_run(self.run_bin(args), b"", "", 1)

    def test_unrecognised_options(self):
        path = self.write("f", self.pack(text(1000)))
        for args, text_ in [(["-x"], "invalid option -- 'x'"),
                            (["--bogus"], "unrecognized option '--bogus'"),
                            (["--help=1"], "option '--help' doesn't allow an argument"),
                            (["--keep=yes"], "option '--keep' doesn't allow an argument"),
                            (["-M"], "option requires an argument -- 'M'"),
                            (["--M=5"], "unrecognized option '--M=5'")]:
            with self.subTest(args=args):
                self.assert_run(self.run_bin([path] + args), b"", self.message(text_), 1)
        # Quiet lowers only the program's own messages.
        self.assert_run(self.run_bin(["-q", "-q", "-x", path]), b"",
                        self.message("invalid option -- 'x'"), 1)


def full():
    return open("/dev/full", "wb")


def close_stdout():
    os.close(1)


class OutputErrors(Case):
    def big(self):
        return self.pack(text(100000))

    def small(self):
        return self.pack(b"hello\n")

    def test_full_output_while_decoding(self):
        missing = os.path.join(self.tmp.name, "missing")
        with full() as out:
            result = self.run_bin(["-", missing], stdin=self.big(), stdout=out)
        # The run ends at the write: the missing file is never reached.
        self.assert_run(result, None,
                        self.message("Cannot write to standard output: No space left on device"), 1)

    def test_full_output_seen_at_close(self):
        with full() as out:
            result = self.run_bin([], stdin=self.small(), stdout=out)
        self.assert_run(result, None,
                        self.message("Writing to standard output failed: No space left on device"),
                        1)

    def test_closed_output_while_decoding(self):
        result = self.run_bin([], stdin=self.big(), stdout=None, preexec_fn=close_stdout)
        self.assert_run(result, None,
                        self.message("Cannot write to standard output: Bad file descriptor"), 1)

    def test_closed_output_seen_at_close(self):
        for args in ([], ["-"], ["-q"]):
            with self.subTest(args=args):
                result = self.run_bin(args, stdin=self.small(), stdout=None,
                                      preexec_fn=close_stdout)
                self.assert_run(result, None, self.message(
                    "Writing to standard output failed: Bad file descriptor"), 1)

    def test_help_and_version_check_their_output(self):
        for args in (["-h"], ["-V"]):
            with self.subTest(args=args):
                with full() as out:
                    result = self.run_bin(args, stdout=out)
                self.assert_run(result, None, self.message(
                    "Writing to standard output failed: No space left on device"), 1)
                result = self.run_bin(args, stdout=None, preexec_fn=close_stdout)
                self.assert_run(result, None, self.message(
                    "Writing to standard output failed: Bad file descriptor"), 1)

    def test_quiet_twice_silences_output_errors_too(self):
        for stdin in (self.big(), self.small()):
            with full() as out:
                self.assert_run(self.run_bin(["-q", "-q"], stdin=stdin, stdout=out), None, "", 1)
            self.assert_run(self.run_bin(["-qq"], stdin=stdin, stdout=None,
                                         preexec_fn=close_stdout), None, "", 1)
        self.assert_run(self.run_bin(["-qq", "-V"], stdout=None, preexec_fn=close_stdout),
                        None, "", 1)

    def test_closed_standard_error_fails_the_run(self):
        data = text(1000)

        def close_stderr():
            os.close(2)

        result = self.run_bin([], stdin=self.pack(data), stderr=None, preexec_fn=close_stderr)
        self.assert_run(result, data, None, 1)


class NonBlocking(Case):
    """Standard input and output left non-blocking by the parent, fed and read
    a page at a time: the run must be the blocking run."""

    def assert_like_blocking(self, args, stdin):
        blocking = self.run_bin(args, stdin=stdin)
        result = run_on_nonblocking_pipes([self.bin] + args, stdin)
        self.assertIsNotNone(result[2], "no exit by the deadline")
        self.assertEqual(result[1], blocking.stderr.decode())
        self.assertEqual(result[2], blocking.returncode)
        self.assertTrue(result[0] == blocking.stdout, "stdout differs: %d bytes, %d blocking"
                        % (len(result[0]), len(blocking.stdout)))
        return result

    def test_standard_input_to_standard_output(self):
        data = text(300000, 21)
        stdout, _, _ = self.assert_like_blocking([], self.pack(data))
        self.assertEqual(stdout, data)

    def test_files_around_standard_input(self):
        a, b = text(40000, 22), text(50000, 23)
        pa = self.write("a", self.pack(a))
        self.assert_like_blocking([pa, "-", pa], self.pack(b))

    def test_failures_keep_their_message(self):
        packed = self.pack(text(60000, 24))
        for label, stdin in [("cut", packed[:len(packed) // 2]), ("byte after", packed + b"x"),
                             ("not this format", b"plain text " * 100)]:
            with self.subTest(label):
                self.assertNotEqual(self.assert_like_blocking([], stdin)[2], 0)


class InjectedFaults(Case):
    """Calls made to fail one at a time under strace: a wait that is only
    interrupted goes on, one that fails ends the run with its reason."""

    def index(self, call, starts, stdin=b""):
        found = strace_call_index([self.bin], call, starts, stdin)
        self.assertIsNotNone(found, "no %s call starting %s" % (call, starts))
        return found

    def test_interrupted_calls_are_repeated(self):
        data = text(50000, 41)
        packed = self.pack(data)
        first_read = self.index("read", "read(0,", packed)
        first_write = self.index("write", "write(1,", packed)
        for injections in (["read:error=EINTR:when=%d" % first_read],
                           ["write:error=EINTR:when=%d" % first_write],
                           ["write:error=EAGAIN:when=%d" % first_write, "poll:error=EINTR:when=1"],
                           ["read:error=EAGAIN:when=%d" % first_read, "poll:error=EINTR:when=1"]):
            with self.subTest(injections=injections):
                self.assert_run(run_injected([self.bin], injections, packed), data)

    def test_failed_waits_and_reads_end_the_run(self):
        packed = self.pack(text(50000, 42))
        first_read = self.index("read", "read(0,", packed)
        first_write = self.index("write", "write(1,", packed)
        for injections, message in [
                (["read:error=EIO:when=%d" % first_read],
                 "(stdin): Error reading input file: Input/output error"),
                (["read:error=EAGAIN:when=%d" % first_read, "poll:error=ENOMEM:when=1"],
                 "(stdin): Error reading input file: Cannot allocate memory"),
                (["write:error=EAGAIN:when=%d" % first_write, "poll:error=ENOMEM:when=1"],
                 "Cannot write to standard output: Cannot allocate memory")]:
            with self.subTest(injections=injections):
                result = run_injected([self.bin], injections, packed)
                self.assertEqual((result.stderr.decode(), result.returncode),
                                 (self.message(message), 1))


class XzFormat(Case):
    def test_memory_use_that_cannot_be_read(self):
        # Without the kernel's figures the limits alone bound the threads.
        data = text(50000, 43)
        packed = self.pack(data)
        statm = strace_call_index([self.bin], "openat", 'openat(AT_FDCWD, "/proc/self/statm"',
                                  packed)
        self.assertIsNotNone(statm, "packcat never read its memory use")
        reads, read = 0, None
        for line in strace_log([self.bin], "openat,read", packed):
            if line.startswith("read("):
                reads += 1
                if read == 0:
                    read = reads
            elif '"/proc/self/statm"' in line:
                read = 0
        for injections in (["openat:error=EACCES:when=%d" % statm],
                           ["read:error=EIO:when=%d" % read]):
            with self.subTest(injections=injections):
                self.assert_run(run_injected([self.bin], injections, packed), data)

    def test_concatenated_streams(self):
        a, b, c = text(30000, 1), text(10, 2), text(50000, 3)
        streams = lzma.compress(a) + lzma.compress(b) + lzma.compress(c, check=lzma.CHECK_SHA256)
        self.assert_run(self.run_bin([self.write("abc", streams)]), a + b + c)

    def test_stream_padding(self):
        a, b = text(5000, 1), text(7000, 2)
        padded = lzma.compress(a) + b"\0" * 8 + lzma.compress(b) + b"\0" * 4
        self.assert_run(self.run_bin([], stdin=padded), a + b)

    def test_padding_not_in_fours_is_corrupt(self):
        a = text(5000)
        self.assert_run(self.run_bin([], stdin=lzma.compress(a) + b"\0" * 3), a,
                        self.message("(stdin): File is corrupt"), 1)

    def test_garbage_after_a_stream(self):
        a = text(5000)
        self.assert_run(self.run_bin([], stdin=lzma.compress(a) + b"not an xz stream"), a,
                        self.message("(stdin): File is corrupt"), 1)
        self.assert_run(self.run_bin([], stdin=lzma.compress(a) + b"x"), a,
                        self.message("(stdin): Unexpected end of input"), 1)

    def test_every_integrity_check(self):
        data = text(20000)
        for check in (lzma.CHECK_NONE, lzma.CHECK_CRC32, lzma.CHECK_CRC64, lzma.CHECK_SHA256):
            with self.subTest(check=check):
                self.assert_run(self.run_bin([], stdin=lzma.compress(data, check=check)), data)

    def test_damaged_check_is_corrupt_after_the_data(self):
        data = text(20000)
        packed = bytearray(lzma.compress(data, check=lzma.CHECK_CRC64))
        # The block's CRC64 sits just before the index and the stream footer.
        index_and_footer = 12 + 12  # footer 12; index of one record, padded, 12
        packed[-index_and_footer - 1] ^= 0x01
        self.assert_run(self.run_bin([], stdin=bytes(packed)), data,
                        self.message("(stdin): File is corrupt"), 1)

    def test_unknown_stream_flags_are_unsupported_options(self):
        packed = bytearray(lzma.compress(text(1000)))
        packed[6] = 0x01  # a flag bit no version defines
        packed[8:12] = struct.pack("<I", zlib.crc32(bytes(packed[6:8])))
        self.assert_run(self.run_bin([], stdin=bytes(packed)), b"",
                        self.message("(stdin): Unsupported compression options"), 1)



class XzHelpers:
    def with_huge_dictionary(self, packed):
        """The same stream with its LZMA2 dictionary raised to 1.5 GiB: the
        filter properties byte in the first block header, and its CRC32."""
        packed = bytearray(packed)
        start = 12
        size = (packed[start] + 1) * 4
        self.assertEqual(packed[start + 2:start + 4], b"\x21\x01")  # LZMA2, one property byte
        packed[start + 4] = 40
        packed[start + size - 4:start + size] = struct.pack(
            "<I", zlib.crc32(bytes(packed[start:start + size - 4])))
        return bytes(packed)


class LzmaFormat(Case):
    def test_trailing_byte_is_corrupt_after_all_data(self):
        data = text(50000)
        for tail in (b"\0", b"x", lzma.compress(b"again", format=lzma.FORMAT_ALONE)):
            with self.subTest(tail=tail[:3]):
                self.assert_run(self.run_bin([], stdin=self.pack(data) + tail), data,
                                self.message("(stdin): File is corrupt"), 1)

    def test_trailing_byte_at_the_end_of_a_read(self):
        # A stream that fills the 8192-byte input buffer exactly: whether
        # anything follows shows only by reading one more byte.
        data, packed = self.stream_filling_one_buffer()
        self.assert_run(self.run_bin([], stdin=packed), data)
        path = self.write("tail", packed + b"\0")
        self.assert_run(self.run_bin([path]), data,
                        self.message("%s: File is corrupt" % path), 1)

    def test_read_error_while_looking_past_the_stream(self):
        # The one-byte look-ahead is the last read of the file; when it
        # fails, the run names the read error, not a corrupt file.
        strace = tool("strace")
        data, packed = self.stream_filling_one_buffer()
        path = self.write("whole", packed)
        with tempfile.NamedTemporaryFile() as log:
            subprocess.run([strace, "-qq", "-e", "trace=openat,read,close", "-o", log.name,
                            self.bin, path], stdout=subprocess.DEVNULL, check=True,
                           env=TRACED_ENV)
            reads, last, fd = 0, None, None
            for line in open(log.name):
                if line.startswith("openat(") and '"%s"' % path in line:
                    fd = line.rsplit("= ", 1)[1].split()[0]
                elif fd is not None and line.startswith("close(%s)" % fd):
                    fd = None
                elif line.startswith("read("):
                    reads += 1
                    if fd is not None and line.startswith("read(%s," % fd):
                        last = reads
        self.assertIsNotNone(last, "no read of the file was seen")
        result = self.run_bin(["-o", "/dev/null", "-e", "inject=read:error=EIO:when=%d" % last,
                               self.bin, path], executable=strace, env=TRACED_ENV)
        self.assert_run(result, data, self.message(
            "%s: Error reading input file: Input/output error" % path), 1)

    def test_stored_size(self):
        data = text(40000)
        packed = self.pack(data)

        def sized(n):
            return packed[:5] + struct.pack("<Q", n) + packed[13:]

        self.assert_run(self.run_bin([], stdin=sized(len(data))), data)
        # The end marker comes before the size is reached.
        self.assert_run(self.run_bin([], stdin=sized(len(data) + 1)), data,
                        self.message("(stdin): File is corrupt"), 1)
        # The size is reached before the end marker, which is left over.
        self.assert_run(self.run_bin([], stdin=sized(len(data) - 1)), data[:-1],
                        self.message("(stdin): File is corrupt"), 1)

    def test_bad_properties_are_not_this_format(self):
        packed = self.pack(text(1000))
        for props in (225, 0xff, (0 * 5 + 1) * 9 + 4):  # too large; lc 4 + lp 1
            with self.subTest(props=props):
                self.assert_run(self.run_bin([], stdin=bytes([props]) + packed[1:]), b"",
                                self.message("(stdin): File format not recognized"), 1)

    def stream_filling_one_buffer(self):
        for seed in range(50):
            rng = random.Random(seed)
            for n in range(8192 - 200, 8192):
                data = bytes(rng.getrandbits(8) for _ in range(n))
                packed = lzma.compress(data, format=lzma.FORMAT_ALONE, preset=1)
                if len(packed) == 8192:
                    return data, packed
                if len(packed) > 8192:
                    break
        self.fail("no stream of exactly 8192 bytes found")



class LzmaHelpers:
    def with_huge_dictionary(self, packed):
        """The same stream with a dictionary of 4 GiB - 1 in its header."""
        return packed[:1] + struct.pack("<I", 0xFFFFFFFF) + packed[5:]


PROGRAMS = [("packcat", lzma.FORMAT_XZ, XzHelpers, XzFormat),
            ("legacycat", lzma.FORMAT_ALONE, LzmaHelpers, LzmaFormat)]


def load_tests(loader, standard_tests, pattern):
    suite = unittest.TestSuite()
    for program, fmt, helpers, own in PROGRAMS:
        if ONLY and ONLY != program:
            continue
        for group in (Decoding, Failures, Options, OutputErrors, NonBlocking, InjectedFaults, own):
            case = type(program.capitalize() + group.__name__, (group, helpers, ScratchTest),
                        {"program": program, "fmt": fmt})
            suite.addTests(loader.loadTestsFromTestCase(case))
    return suite


if __name__ == "__main__":
    unittest.main()
