"""Black-box tests of fingerload: its log, its exit statuses and, against the
running kernel, the records that end up in the OS-fingerprint table.

The table is checked through a netfilter netlink socket of the test's own:
the kernel answers a remove request with 0 only when it holds a record that
is identical byte for byte, and with ENOENT otherwise. Expected records are
written out here field by field, not computed by a parser.
"""
import errno
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import unittest

BIN = os.path.join(os.environ.get("SUITE_BIN", "build/bin"), "fingerload")
USAGE = "Usage: %s -f fingerprints [-d]\n" % BIN

NETLINK_NETFILTER = 12
NFNL_SUBSYS_OSF = 5
OSF_MSG_ADD, OSF_MSG_REMOVE = 0, 1
OSF_ATTR_FINGER = 1
NLM_F_REQUEST, NLM_F_ACK, NLM_F_CREATE = 1, 4, 0x400
NLMSG_ERROR = 2

# date time.microseconds thread-id, then the message.
STAMP = re.compile(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(0|[1-9]\d{0,5}) (\d+) (.*)\Z", re.S)

# Genres that no one else uses: the table is shared by the whole machine.
TAG = "kt%d" % os.getpid()
_serial = [0]


def genre(label=""):
    _serial[0] += 1
    name = "%s%s%d" % (TAG, label, _serial[0])
    assert len(name) <= 31
    return name


def option(kind, length, wc=0, val=0):
    return (kind, length, wc, val)


EOL, NOP, SACK, STAMP_OPT = option(0, 1), option(1, 1), option(4, 2), option(8, 10)


def mss(wc, val):
    return option(2, 4, wc, val)


def wscale(wc, val):
    return option(3, 3, wc, val)


def record(wss=(0, 0), ttl=0, df=0, ss=0, opts=(), genre="", version="", subtype=""):
    """The 592-byte kernel record: wss, ttl, df, ss, mss, opt_num, three
    32-byte names and forty 12-byte option entries."""
    names = b""
    for name in (genre, version, subtype):
        data = name.encode()
        assert len(data) <= 31
        names += data + b"\0" * (32 - len(data))
    assert len(opts) <= 40
    entries = b"".join(struct.pack("=HHII", *o) for o in opts)
    data = (struct.pack("=IIBBHHH", wss[0], wss[1], ttl, df, ss, 0, len(opts)) + names +
            entries + b"\0" * (480 - len(entries)))
    assert len(data) == 592
    return data


class OsfSocket:
    """Requests to the kernel's OS-fingerprint subsystem, built by hand."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_NETFILTER)
        self.sock.bind((0, 0))
        self.sock.settimeout(10)
        self.seq = 0

    def close(self):
        self.sock.close()

    def request(self, msg_type, flags, data):
        """Sends one request; returns the kernel's answer as an errno (0 = taken)."""
        self.seq += 1
        attribute = struct.pack("=HH", 4 + len(data), OSF_ATTR_FINGER) + data
        body = struct.pack("=BBH", socket.AF_UNSPEC, 0, 0) + attribute
        header = struct.pack("=IHHII", 16 + len(body), (NFNL_SUBSYS_OSF << 8) | msg_type,
                             flags, self.seq, 0)
        self.sock.send(header + body)
        while True:
            answer = self.sock.recv(65536)
            length, kind, _, seq, _ = struct.unpack("=IHHII", answer[:16])
            if kind == NLMSG_ERROR and seq == self.seq:
                return -struct.unpack("=i", answer[16:20])[0]

    def add(self, data):
        return self.request(OSF_MSG_ADD, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, data)

    def remove(self, data):
        return self.request(OSF_MSG_REMOVE, NLM_F_REQUEST | NLM_F_ACK, data)


def run(args, wrapper=()):
    """Runs fingerload; returns stdout, stderr, exit status and process id."""
    proc = subprocess.Popen(list(wrapper) + [BIN] + args, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    out, err = proc.communicate(timeout=60)
    return out.decode("latin-1"), err.decode("latin-1"), proc.returncode, proc.pid


class FingerloadTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def write(self, text, name="fingerprints"):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w", encoding="latin-1", newline="") as f:
            f.write(text)
        return path

    def log(self, out, pid):
        """Splits the log into (stamped, message) pairs; every stamp must
        carry the process's one thread id."""
        entries = []
        for line in re.findall(r"[^\n]*\n|[^\n]+\Z", out):
            match = STAMP.match(line)
            if match:
                self.assertEqual(int(match.group(3)), pid, line)
                entries.append((True, match.group(4)))
            else:
                entries.append((False, line))
        return entries

    def assert_run(self, args, log, status, stderr="", wrapper=()):
        out, err, code, pid = run(args, wrapper)
        self.assertEqual(err, stderr)
        self.assertEqual(self.log(out, pid), log)
        self.assertEqual(code, status)


def loading(line):
    return (True, "Loading '%s'.\n" % line)


def wrong(line, colons):
    return (True, "Wrong input line '%s': cnt: %d, must be 8, i: %d, must be %d.\n"
            % (line, colons, len(line), len(line)))


def failed(number, code, text):
    return (False, "Failed to load line %d: %s [%d].\n" % (number, text, code))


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
        # A directory opens for reading but every read fails.
        self.assert_run(["-f", self.tmp.name],
                        [(False, "Failed to read file '%s': Is a directory [21].\n"
                          % self.tmp.name)], 255)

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
            if answer == errno.EOPNOTSUPP:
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

    def test_long_lines_are_read_in_parts(self):
        g1, g2 = genre(), genre()
        head = "S4:64:1:60:M1460:%s:v:s:" % g1
        first = head + "d" * (1023 - len(head))       # exactly 1023 characters
        long_head = "S4:64:1:60:N:%s:v:s:" % g2
        second = long_head + "e" * (1500 - len(long_head))
        expected = [record((1, 4), 64, 1, 60, [mss(0, 1460)], g1, "v", "s"),
                    record((1, 4), 64, 1, 60, [NOP], g2, "v", "s")]
        path = self.write(first + "\n" + second + "\nlast\n")
        self.forget_file(path)
        self.forget(*expected)
        rest = second[1023:]
        # The line feed after the first line is a read of its own (line 2,
        # skipped); the second line arrives as lines 3 and 4.
        self.assert_run(["-f", path],
                        [loading(first),
                         loading(second[:1023]),
                         loading(rest), wrong(rest, 0), failed(4, 22, "Invalid argument"),
                         loading("last"), wrong("last", 0),
                         failed(5, 22, "Invalid argument")], 234)
        for data in expected:
            self.assert_held(data)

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
