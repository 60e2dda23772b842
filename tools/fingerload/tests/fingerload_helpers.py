# SPDX-License-Identifier: ISC
"""What the fingerload tests share: running the program, reading its log,
and records and requests of the OS-fingerprint subsystem built by hand.

The table is checked through a netfilter netlink socket of the test's own:
the kernel answers a remove request with 0 only when it holds a record that
is identical byte for byte, and with ENOENT otherwise. Expected records are
written out field by field, not computed by a parser.
"""
import os
import re
import socket
import struct
import subprocess
import tempfile
import unittest

from suite_programs import TRACED_ENV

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
    traced = bool(wrapper) and os.path.basename(wrapper[0]) == "strace"
    proc = subprocess.Popen(list(wrapper) + [BIN] + args, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            env=TRACED_ENV if traced else None)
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
