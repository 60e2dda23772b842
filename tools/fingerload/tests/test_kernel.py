# SPDX-License-Identifier: ISC
"""Black-box tests of fingerload against the running kernel's OS-fingerprint
table: the records that a run leaves there, remove mode, the kernel's
refusals and the log and status of every kind of line."""
import errno
import os
import shutil
import unittest

from fingerload_helpers import (EOL, NOP, SACK, STAMP_OPT, FingerloadTest, OsfSocket, failed,
                                genre, loading, mss, record, run, wrong, wscale)


class KernelBase(FingerloadTest):
    """Tests that need the kernel's table and the right to change it."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("not root: the OS-fingerprint table takes changes "
                                    "only with CAP_NET_ADMIN")
        try:
            cls.osf = OsfSocket()
        except OSError as e:
            raise unittest.SkipTest("no netfilter netlink socket: %s" % e)
        answer = cls.osf.remove(record(genre=genre("probe")))
        if answer != errno.ENOENT:
            cls.osf.close()
            # The netfilter netlink core answers EINVAL for a subsystem
            # that it does not have.
            if answer in (errno.EINVAL, errno.EOPNOTSUPP):
                raise unittest.SkipTest("the kernel has no netfilter netlink "
                                        "OS-fingerprint subsystem")
            raise unittest.SkipTest("the OS-fingerprint subsystem answered a probe with %s"
                                    % os.strerror(answer))

    @classmethod
    def tearDownClass(cls):
        cls.osf.close()

    def forget(self, *records):
        """Removes the records at the end of the test whatever happens."""
        for data in records:
            self.addCleanup(self.osf.remove, data)

    def forget_file(self, path):
        self.addCleanup(run, ["-d", "-f", path])

    def assert_held(self, data):
        """The table holds the record: a byte-identical remove is taken, and
        only once."""
        self.assertEqual(self.osf.remove(data), 0, "record not in the table")
        self.assertEqual(self.osf.remove(data), errno.ENOENT, "record held twice")

    def assert_not_held(self, data):
        self.assertEqual(self.osf.remove(data), errno.ENOENT, "record in the table")


class KernelTable(KernelBase):
    """Loads and removes fingerprints in the running kernel."""

    def test_oracle_tells_records_apart(self):
        data = record((1, 4), 64, 1, 60, [mss(0, 1460)], genre(), "v", "s")
        self.forget(data)
        self.assertEqual(self.osf.add(data), 0)
        changed = bytearray(data)
        changed[591] = 1  # a byte of an unused option entry
        self.assert_not_held(bytes(changed))
        self.assert_held(data)

    def test_records_byte_for_byte(self):
        g = [genre() for _ in range(7)]
        lines = [
            "S4:64:1:60:M*,S,T,N,W7:%s:2.6::Linux 2.6" % g[0],
            "%%8192:128:1:52:M%%512,N,WT2,N,N,S:@%s:XP:SP1:Windows XP" % g[1],
            "S*:300:0:70000:.:*%s: 5.1 :sub :" % g[2],
            "T%%3: 64 :\t1: 40 :M1460, E ,WS2,W%%9,WT*,T0,x,?,,m5:%s :v:s:d" % g[3],
            "65535:255:0:0::%s%s:%s:%s:long names are cut"
            % (g[4], "G" * 40, "V" * 40, "S" * 40),
            "*:64:1:60:%s:%s:v::forty options" % (",".join(["N"] * 39 + ["E"]), g[5]),
            " 5:64:0:0:T:%s:v:s:a leading space is no comment" % g[6],
        ]
        expected = [
            record((1, 4), 64, 1, 60, [mss(0, 0), SACK, STAMP_OPT, NOP, wscale(0, 7)],
                   g[0], "2.6", ""),
            record((3, 8192), 128, 1, 52, [mss(3, 512), NOP, wscale(2, 2), NOP, NOP, SACK],
                   g[1], "XP", "SP1"),
            record((1, 0), 44, 0, 70000 - 65536, [], g[2], "5.1 ", "sub "),
            record((2, 3), 64, 1, 40,
                   [mss(0, 1460), EOL, wscale(1, 2), wscale(3, 9), wscale(2, 0), STAMP_OPT],
                   g[3] + " ", "v", "s"),
            record((0, 65535), 255, 0, 0, [], (g[4] + "G" * 40)[:31], "V" * 31, "S" * 31),
            record((0, 0), 64, 1, 60, [NOP] * 39 + [EOL], g[5], "v", ""),
            record((0, 0), 64, 0, 0, [STAMP_OPT], g[6], "v", "s"),
        ]
        path = self.write("".join(line + "\n" for line in lines))
        self.forget_file(path)
        self.forget(*expected)
        self.assert_run(["-f", path], [loading(line) for line in lines], 0)
        for data in expected:
            self.assert_held(data)

    def test_remove_mode(self):
        g0, g1, absent = genre(), genre(), genre()
        present = [record((1, 4), 64, 1, 60, [mss(0, 0), NOP], g0, "1", ""),
                   record((0, 5840), 64, 0, 0, [SACK], g1, "2", "x")]
        self.forget(*present)
        for data in present:
            self.assertEqual(self.osf.add(data), 0)
        lines = ["S4:64:1:60:M*,N:%s:1::one" % g0,
                 "5840:64:0:0:S:%s:2:x:two" % g1,
                 "S4:64:1:60:M*,N:%s:1::never loaded" % absent]
        path = self.write("# remove\n" + "\n".join(lines) + "\n")
        # Answers of ENOENT are not failures in remove mode.
        self.assert_run(["-d", "-f", path], [loading(line) for line in lines], 0)
        for data in present:
            self.assert_not_held(data)
        self.assert_run(["-d", "-f", path], [loading(line) for line in lines], 0)

    def test_kernel_refusal_is_reported_and_the_run_goes_on(self):
        # The kernel refuses options that take more than the 40 bytes a TCP
        # header has room for: five time stamps take 50.
        g = genre()
        bad = "S4:64:1:60:M*:%s" % g
        good = "S4:64:1:60:M*:%s:good::" % g
        refused = "S4:64:1:60:T,T,T,T,T:%s:refused::" % g
        held = record((1, 4), 64, 1, 60, [mss(0, 0)], g, "good", "")
        path = self.write("# one\n%s\n%s\n\n%s\n" % (bad, good, refused))
        self.forget_file(path)
        self.forget(held)
        self.assert_run(["-f", path],
                        [loading(bad), wrong(bad, 5), failed(2, 22, "Invalid argument"),
                         loading(good),
                         loading(refused), failed(5, 22, "Invalid argument")], 255)
        self.assert_held(held)
        # The last failure decides: here the malformed line's -22.
        path = self.write("%s\n%s\n" % (refused, bad), "second")
        self.assert_run(["-f", path],
                        [loading(refused), failed(1, 22, "Invalid argument"),
                         loading(bad), wrong(bad, 5), failed(2, 22, "Invalid argument")], 234)
        # Removal of a record the table cannot hold is answered ENOENT: silent.
        path = self.write(refused + "\n", "third")
        self.assert_run(["-d", "-f", path], [loading(refused)], 0)

    def test_malformed_line_in_remove_mode_is_reported(self):
        bad = "S4:64:1:60:M*:%s:1:" % genre()
        path = self.write(bad + "\n")
        self.assert_run(["-d", "-f", path],
                        [loading(bad), wrong(bad, 7), failed(1, 22, "Invalid argument")], 234)

    def test_line_numbers_count_every_line(self):
        good = "S4:64:1:60:M*:%s:2.6::Linux" % genre()
        expected = record((1, 4), 64, 1, 60, [mss(0, 0)], good.split(":")[5], "2.6", "")
        nine = "S4:64:1:60:M*:%s:2.6::a:b" % genre()
        text = ("# comment\n"
                "\n"
                "\r\n"
                "S4:64:1:60:M*:Linux:2.6\n"    # line 4: seven fields
                " \t \n"                       # line 5: white space is not blank
                + good + "\n"                  # line 6
                + nine + "\r\n"                # line 7: ten fields
                "x")                           # line 8: one character, skipped
        path = self.write(text)
        self.forget_file(path)
        self.forget(expected)
        self.assert_run(["-f", path],
                        [loading("S4:64:1:60:M*:Linux:2.6"),
                         wrong("S4:64:1:60:M*:Linux:2.6", 6),
                         failed(4, 22, "Invalid argument"),
                         loading(" \t "), wrong(" \t ", 0),
                         failed(5, 22, "Invalid argument"),
                         loading(good),
                         loading(nine + "\r"), wrong(nine + "\r", 9),
                         failed(7, 22, "Invalid argument")], 234)
        self.assert_held(expected)

    def test_overlong_lines_are_never_read_in_parts(self):
        g1, g2 = genre(), genre()
        head = "S4:64:1:60:M1460:%s:v:s:" % g1
        first = head + "d" * (1023 - len(head))       # exactly 1023 characters
        long_head = "S4:64:1:60:N:%s:v:s:" % g2
        second = long_head + "e" * (1500 - len(long_head))
        # Its first 1023 characters alone would make a good record.
        cut_short = record((1, 4), 64, 1, 60, [NOP], g2, "v", "s")
        held = record((1, 4), 64, 1, 60, [mss(0, 1460)], g1, "v", "s")
        path = self.write(first + "\n" + second + "\nlast\n")
        self.forget_file(path)
        self.forget(held, cut_short)
        self.assert_run(["-f", path],
                        [loading(first),
                         (True, "Line 2 is too long: more than 1023 characters.\n"),
                         failed(2, 22, "Invalid argument"),
                         loading("last"), wrong("last", 0),
                         failed(3, 22, "Invalid argument")], 234)
        self.assert_held(held)
        self.assert_not_held(cut_short)
        # Reported in remove mode too, and still only once.
        path = self.write(second, "unterminated")
        self.assert_run(["-d", "-f", path],
                        [(True, "Line 1 is too long: more than 1023 characters.\n"),
                         failed(1, 22, "Invalid argument")], 234)

    def test_fingerprint_at_the_end_of_an_overlong_comment_is_not_loaded(self):
        # A comment of 1,100 characters whose last 77, read on their own,
        # would be a good fingerprint line.
        g = genre()
        tail = "S4:64:1:60:M*,S,T,N,W7:%s:2.6::" % g
        tail += "x" * (77 - len(tail))
        comment = "#" + "c" * 1022 + tail
        self.assertEqual(len(comment), 1100)
        smuggled = record((1, 4), 64, 1, 60, [mss(0, 0), SACK, STAMP_OPT, NOP, wscale(0, 7)],
                          g, "2.6", "")
        path = self.write("# one\n" + comment + "\n")
        self.forget(smuggled)
        self.assert_run(["-f", path], [], 0)
        self.assert_not_held(smuggled)
        # The same text as a line of its own is loaded: the record is right.
        self.assert_run(["-f", self.write(tail + "\n", "tail")], [loading(tail)], 0)
        self.assert_held(smuggled)

    def test_more_than_forty_options_are_refused(self):
        g = genre()
        line = "S4:64:1:60:%s:%s:v:s:too many" % (",".join(["N"] * 41), g)
        ok = "S4:64:1:60:%s:%s:v:s:forty" % (",".join(["N"] * 40 + [".", "?"]), g)
        path = self.write(line + "\n" + ok + "\n")
        allowed = record((1, 4), 64, 1, 60, [NOP] * 40, g, "v", "s")
        self.forget_file(path)
        self.forget(allowed)
        self.assert_run(["-f", path],
                        [loading(line),
                         (True, "Too many options in line 1: 41, must be at most 40.\n"),
                         failed(1, 22, "Invalid argument"),
                         loading(ok)], 234)
        # Only the second line reached the table.
        self.assert_held(allowed)
        self.assert_not_held(allowed)


@unittest.skipUnless(shutil.which("strace"), "strace is not installed")
class FailedReceive(KernelBase):
    """A receive that fails once leaves the kernel's answer queued; it must
    not be taken for the answer to the next request."""

    def run_failing_receive(self, args, when="2"):
        # -D: fingerload keeps the pid that the log's thread ids must show.
        return run(args, wrapper=("strace", "-D", "-o", "/dev/null",
                                  "-e", "inject=recvfrom:error=ENOBUFS:when=" + when))

    def test_every_answer_is_matched_to_its_request(self):
        g = [genre() for _ in range(4)]
        lines = ["S4:64:1:60:M*:%s:v::" % name for name in g]
        expected = [record((1, 4), 64, 1, 60, [mss(0, 0)], name, "v", "") for name in g]
        path = self.write("".join(line + "\n" for line in lines))
        self.forget_file(path)
        self.forget(*expected)
        # The second answer is received late, but it is the second line's.
        out, err, code, pid = self.run_failing_receive(["-f", path])
        self.assertEqual((self.log(out, pid), err, code),
                         ([loading(line) for line in lines], "", 0))
        for data in expected:
            self.assert_held(data)
        for data in expected:
            self.assertEqual(self.osf.add(data), 0)
        out, err, code, pid = self.run_failing_receive(["-d", "-f", path], when="3")
        self.assertEqual((self.log(out, pid), err, code),
                         ([loading(line) for line in lines], "", 0))
        for data in expected:
            self.assert_not_held(data)

    def test_late_refusal_names_its_own_line(self):
        g = genre()
        good = "S4:64:1:60:M*:%s:good::" % g
        refused = "S4:64:1:60:T,T,T,T,T:%s:refused::" % g
        held = record((1, 4), 64, 1, 60, [mss(0, 0)], g, "good", "")
        path = self.write("%s\n%s\n" % (refused, good))
        self.forget_file(path)
        self.forget(held)
        out, err, code, pid = self.run_failing_receive(["-f", path], when="1")
        self.assertEqual((self.log(out, pid), err, code),
                         ([loading(refused), failed(1, 22, "Invalid argument"), loading(good)],
                          "", 255))
        self.assert_held(held)


@unittest.skipUnless(shutil.which("setpriv"), "setpriv (util-linux) is not installed")
class RefusedByKernel(KernelBase):
    """Without CAP_NET_ADMIN the kernel refuses every request with EPERM."""

    UNPRIVILEGED = ("setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin", "--")

    def test_refused_line_is_reported_with_its_number(self):
        line = "S4:64:1:60:M*:%s:v::refused" % genre()
        data = record((1, 4), 64, 1, 60, [mss(0, 0)], line.split(":")[5], "v", "")
        path = self.write("# one\n# two\n" + line + "\n")
        self.forget(data)
        self.assert_run(["-f", path], [loading(line), failed(3, 1, "Operation not permitted")],
                        255, wrapper=self.UNPRIVILEGED)
        self.assert_not_held(data)
        # Removal is refused the same way, and not in silence.
        self.assert_run(["-d", "-f", path],
                        [loading(line), failed(3, 1, "Operation not permitted")],
                        255, wrapper=self.UNPRIVILEGED)

    def test_last_failure_decides_the_status(self):
        line = "S4:64:1:60:M*:%s:v::refused" % genre()
        bad = "S4:64:1:60:M*:bad"
        path = self.write("# one\n%s\n# three\n\n%s\n" % (bad, line))
        self.assert_run(["-f", path],
                        [loading(bad), wrong(bad, 5), failed(2, 22, "Invalid argument"),
                         loading(line), failed(5, 1, "Operation not permitted")],
                        255, wrapper=self.UNPRIVILEGED)
        path = self.write("%s\n%s\n" % (line, bad))
        self.assert_run(["-f", path],
                        [loading(line), failed(1, 1, "Operation not permitted"),
                         loading(bad), wrong(bad, 5), failed(2, 22, "Invalid argument")],
                        234, wrapper=self.UNPRIVILEGED)


if __name__ == "__main__":
    unittest.main()
