# SPDX-License-Identifier: ISC
"""Black-box tests of headpeek: reports, failures, options, output errors."""
import lzma
import os
import struct
import subprocess
import unittest

from suite_programs import (ScratchTest, build_setting, program, run, run_injected,
                            run_into_full_disk, run_on_nonblocking_pipes, strace_call_index)

BIN = program("headpeek")
UNKNOWN = 2**64 - 1
BUG_ADDRESS = build_setting("SUITE_BUG_ADDRESS", "kestrel-bugs@example.org")
HOME_PAGE = build_setting("SUITE_HOME_PAGE", "https://kestrel.example.org/")
VERSION_LINE = "headpeek (Kestrel) %s\n" % build_setting("SUITE_VERSION", "(unknown)")


def header(props=0x5D, dict_size=1 << 23, size=1 << 20):
    return bytes([props]) + struct.pack("<IQ", dict_size, size)


def expected_report(data, name=None):
    """The report for a header, worked out from its bytes independently."""
    props = data[0]
    dict_size, size = struct.unpack("<IQ", data[1:13])
    lc, lp, pb = props % 9, props // 9 % 5, props // 45
    if size == UNKNOWN:
        size_text = "Unknown"
    else:
        size_text = "%d MB (%d bytes)" % ((size * 2 + 2**20) // 2**21, size)
    if dict_size > 1:
        dict_mb, dict_exp = (dict_size * 2 + 2**20) // 2**21, dict_size.bit_length() - 1
    else:
        dict_mb, dict_exp = 0, 0
    lines = [] if name is None else [name]
    lines += ["Uncompressed size:             " + size_text,
              "Dictionary size:               %d MB (2^%d bytes)" % (dict_mb, dict_exp),
              "Literal context bits (lc):     %d" % lc,
              "Literal pos bits (lp):         %d" % lp,
              "Number of pos bits (pb):       %d" % pb]
    return "".join(line + "\n" for line in lines)


class HeadpeekTest(ScratchTest):
    def assert_run(self, result, stdout, stderr="", status=0):
        self.assertEqual(result.stderr.decode(), stderr)
        self.assertEqual(result.stdout.decode(), stdout)
        self.assertEqual(result.returncode, status)


class Reports(HeadpeekTest):
    def test_example_from_the_manual(self):
        path = self.write("a.lzma", header(0x5D, 8388608, 1048576) + b"rest")
        self.assert_run(run([BIN, path]), "\n" + path + "\n"
                        "Uncompressed size:             1 MB (1048576 bytes)\n"
                        "Dictionary size:               8 MB (2^23 bytes)\n"
                        "Literal context bits (lc):     3\n"
                        "Literal pos bits (lp):         0\n"
                        "Number of pos bits (pb):       2\n\n")

    def test_files_written_by_an_encoder(self):
        paths, expected = [], "\n"
        for i, (dict_size, lc, lp, pb) in enumerate(
                [(1 << 16, 3, 0, 2), (3 << 20, 0, 2, 0), (1 << 24, 1, 1, 4)]):
            data = lzma.compress(b"kestrel " * 1000, format=lzma.FORMAT_ALONE, filters=[
                {"id": lzma.FILTER_LZMA1, "dict_size": dict_size, "lc": lc, "lp": lp, "pb": pb}])
            paths.append(self.write("f%d.lzma" % i, data))
            expected += expected_report(data, paths[-1]) + "\n"
        self.assert_run(run([BIN] + paths), expected)

    def test_size_and_dictionary_rounding(self):
        cases = [(0x5D, 0, 524287), (0x5D, 1, 524288), (0x5D, 65536, 1572864),
                 (0x5D, 12582912, UNKNOWN), (0x00, 4294967295, 0), (184, 524288, 2**63),
                 (0x5D, 1572863, 2**64 - 2**20 - 1)]
        paths = [self.write("c%d" % i, header(*c)) for i, c in enumerate(cases)]
        expected = "\n" + "".join(expected_report(header(*c), p) + "\n"
                                  for c, p in zip(cases, paths))
        self.assert_run(run([BIN] + paths), expected)
        # The literal figures the manual gives for the edges.
        self.assertIn("Uncompressed size:             0 MB (524287 bytes)\n", expected)
        self.assertIn("Uncompressed size:             2 MB (1572864 bytes)\n", expected)
        self.assertIn("Uncompressed size:             Unknown\n", expected)
        self.assertIn("Dictionary size:               0 MB (2^0 bytes)\n", expected)
        self.assertIn("Dictionary size:               0 MB (2^16 bytes)\n", expected)
        self.assertIn("Dictionary size:               12 MB (2^23 bytes)\n", expected)
        self.assertIn("Dictionary size:               4096 MB (2^31 bytes)\n", expected)

    def test_size_rounding_wraps_near_the_top(self):
        path = self.write("top", header(size=2**64 - 2))
        self.assertIn("Uncompressed size:             0 MB (18446744073709551614 bytes)\n",
                      run([BIN, path]).stdout.decode())

    def test_standard_input_has_no_name_and_no_blank_lines(self):
        data = header(0x5D, 1 << 20, 12345)
        self.assert_run(run([BIN], stdin=data), expected_report(data))

    def test_dash_among_files(self):
        a = self.write("a", header(size=1))
        data = header(0x01, 1 << 12, 2)
        self.assert_run(run([BIN, a, "-", a], stdin=data),
                        "\n" + expected_report(header(size=1), a) + "\n" + expected_report(data)
                        + expected_report(header(size=1), a) + "\n")

    def test_reads_only_the_header(self):
        data = header() + b"\xff" * 100
        self.assert_run(run([BIN], stdin=data), expected_report(data))


class NonBlocking(HeadpeekTest):
    """Standard input and output left non-blocking by the parent, fed and read
    a page at a time: the reports must be those of a blocking run."""

    def test_many_headers_on_standard_input(self):
        headers = [header(0x5D, 1 << (12 + i % 20), i * 1000) for i in range(450)]
        stdin = b"".join(headers)
        stdout, stderr, status = run_on_nonblocking_pipes([BIN] + ["-"] * len(headers), stdin)
        self.assertEqual((stderr, status), ("", 0))
        self.assertEqual(stdout.decode(), "\n" + "".join(expected_report(h) for h in headers))

    def test_files_and_a_short_input(self):
        names = [self.write("h%d.lzma" % i, header(0x5D, 1 << 16, i)) for i in range(60)]
        stdout, stderr, status = run_on_nonblocking_pipes([BIN] + names + ["-"], b"short")
        self.assertEqual((stderr, status),
                         ("%s: (stdin): File is too small to be a .lzma file\n" % BIN, 1))
        self.assertEqual(stdout.decode(), "\n" + "".join(
            expected_report(header(0x5D, 1 << 16, i), name) + "\n"
            for i, name in enumerate(names)))


class InjectedFaults(HeadpeekTest):
    """Calls made to fail one at a time under strace: a wait that is only
    interrupted goes on, one that fails ends the run with its reason."""

    def test_interrupted_and_failed_waits(self):
        data = header()
        first_read = strace_call_index([BIN], "read", "read(0,", data)
        first_write = strace_call_index([BIN], "write", "write(1,", data)
        self.assertIsNotNone(first_read)
        self.assertIsNotNone(first_write)
        for injections in (["read:error=EINTR:when=%d" % first_read],
                           ["read:error=EAGAIN:when=%d" % first_read, "poll:error=EINTR:when=1"],
                           ["write:error=EINTR:when=%d" % first_write],
                           ["write:error=EAGAIN:when=%d" % first_write, "poll:error=EINTR:when=1"]):
            with self.subTest(injections=injections):
                self.assert_run(run_injected([BIN], injections, data), expected_report(data))
        for injections, message in [
                (["read:error=EAGAIN:when=%d" % first_read, "poll:error=ENOMEM:when=1"],
                 "(stdin): Cannot allocate memory"),
                (["write:error=EAGAIN:when=%d" % first_write, "poll:error=ENOMEM:when=1"],
                 "Writing to standard output failed: Cannot allocate memory")]:
            with self.subTest(injections=injections):
                result = run_injected([BIN], injections, data)
                self.assertEqual((result.stderr.decode(), result.returncode),
                                 ("%s: %s\n" % (BIN, message), 1))

    def test_standard_error_that_cannot_be_closed(self):
        # The report is out, but a run whose complaints could have been lost
        # does not count as a success.
        data = header()
        index = strace_call_index([BIN], "close", "close(2)", data)
        self.assertIsNotNone(index)
        result = run_injected([BIN], ["close:error=EIO:when=%d" % index], data)
        self.assertEqual((result.stdout.decode(), result.returncode), (expected_report(data), 1))


class Failures(HeadpeekTest):
    def test_short_inputs_fail_but_the_run_goes_on(self):
        empty = self.write("empty", b"")
        short = self.write("short", header()[:12])
        good = self.write("good", header())
        self.assert_run(run([BIN, empty, short, good]),
                        "\n\n\n" + expected_report(header(), good) + "\n",
                        "%s: %s: File is too small to be a .lzma file\n"
                        "%s: %s: File is too small to be a .lzma file\n" % (BIN, empty, BIN, short),
                        1)

    def test_short_standard_input(self):
        self.assert_run(run([BIN], stdin=b"\x5d"), "",
                        "%s: (stdin): File is too small to be a .lzma file\n" % BIN, 1)
        self.assert_run(run([BIN, "-"], stdin=b""), "\n",
                        "%s: (stdin): File is too small to be a .lzma file\n" % BIN, 1)

    def test_property_byte_refused(self):
        bad = self.write("bad", header(props=225))
        lclp = self.write("lclp", header(props=(0 * 5 + 1) * 9 + 4))  # lc 4 + lp 1
        good = self.write("good", header())
        self.assert_run(run([BIN, bad, lclp, good]),
                        "\n\n\n" + expected_report(header(), good) + "\n",
                        "%s: %s: Not a .lzma file\n%s: %s: Not a .lzma file\n"
                        % (BIN, bad, BIN, lclp), 1)

    def test_missing_file_and_directory(self):
        missing = os.path.join(self.tmp.name, "missing")
        good = self.write("good", header())
        self.assert_run(run([BIN, missing, self.tmp.name, good]),
                        "\n\n" + expected_report(header(), good) + "\n",
                        "%s: %s: No such file or directory\n%s: %s: Is a directory\n"
                        % (BIN, missing, BIN, self.tmp.name), 1)


class Options(HeadpeekTest):
    HELP = ("Usage: %s [--help] [--version] [FILE]...\n"
            "Show information stored in the .lzma file header\n"
            "With no FILE, or when FILE is -, read standard input.\n"
            "\n"
            "Report bugs to <%s> (in English or Finnish).\n"
            "Kestrel home page: <%s>\n") % ("%s", BUG_ADDRESS, HOME_PAGE)

    def test_help_reads_nothing(self):
        self.assert_run(run([BIN, "--help", "/nonexistent"]), self.HELP % BIN)
        self.assert_run(run([BIN, "/nonexistent", "--help"]), self.HELP % BIN)

    def test_version(self):
        self.assert_run(run([BIN, "--version"]), VERSION_LINE)

    def test_first_option_decides(self):
        self.assert_run(run([BIN, "--version", "--help"]), VERSION_LINE)
        self.assert_run(run([BIN, "--help", "--version"]), self.HELP % BIN)

    def test_unknown_options(self):
        for args, text in [(["-x"], "invalid option -- 'x'"),
                           (["--bogus"], "unrecognized option '--bogus'"),
                           (["--help=1"], "option '--help' doesn't allow an argument")]:
            with self.subTest(args=args):
                self.assert_run(run([BIN] + args), "", "%s: %s\n" % (BIN, text), 1)

    def test_double_dash_ends_options(self):
        path = self.write("--help", header())
        self.assert_run(run([BIN, "--", path]), "\n" + expected_report(header(), path) + "\n")


class OutputErrors(HeadpeekTest):
    def test_full_output(self):
        result = run_into_full_disk([BIN], input=header())
        self.assertEqual(result.stderr.decode(),
                         "%s: Writing to standard output failed: No space left on device\n" % BIN)
        self.assertEqual(result.returncode, 1)

    def test_closed_output(self):
        result = subprocess.run([BIN, "--version"], stdin=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, preexec_fn=lambda: os.close(1))
        self.assertEqual(result.stderr.decode(),
                         "%s: Writing to standard output failed: Bad file descriptor\n" % BIN)
        self.assertEqual(result.returncode, 1)

    def test_failed_run_does_not_check_output(self):
        result = run_into_full_disk([BIN, "-", "-"], input=header())
        self.assertEqual(result.stderr.decode(),
                         "%s: (stdin): File is too small to be a .lzma file\n" % BIN)
        self.assertEqual(result.returncode, 1)


if __name__ == "__main__":
    unittest.main()
