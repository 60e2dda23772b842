# SPDX-License-Identifier: ISC
"""What the outcatch test files share: the subreaper that collects savers and
left-over background processes, waiting on process states under one
deadline, and reading the framed log.

Each test file calls become_subreaper() in its setUpModule, so that savers
and background processes left by a program are handed to the test process:
each test waits for them (or ends them) before it finishes.
"""
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from suite_programs import program, runnable_by_anyone

BIN = program("outcatch")
PYTHON = sys.executable
PR_SET_CHILD_SUBREAPER = 36
HYPHENS = b"----------------\n"
LOG_RE = re.compile(rb"Log of ([^\n]*)\n([^\n]{24})\n\n(.*)\n([^\n]{24})\n" + re.escape(HYPHENS),
                    re.S)
# Every wait for an event gives up after this long; only a fault gets there.
DEADLINE = 60
# System call numbers (x86-64) that show where a process is blocked.
SYS_WRITE, SYS_POLL, SYS_WAIT4, SYS_PPOLL = 1, 7, 61, 271
# The calls a pause of the saver may sleep in.
PAUSES = (35, 128, 230)  # nanosleep, rt_sigtimedwait, clock_nanosleep


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def proc_stat(pid):
    """The fields of /proc/PID/stat after the command name: state first."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def orphans():
    """Processes handed to this one: savers and left-over background jobs."""
    me, found = os.getpid(), []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fields = proc_stat(int(entry))
        except OSError:
            continue
        if int(fields[1]) == me:
            found.append(int(entry))
    return found


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(child) for child in f.read().split()]
    except OSError:
        return []


def command_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


def blocked_in(pid, *calls):
    """Whether PID sleeps in one of the system calls CALLS."""
    try:
        state = proc_stat(pid)[0]
        with open("/proc/%d/syscall" % pid) as f:
            call = f.read().split()[0]
    except (OSError, IndexError):
        return False
    return state == "S" and call.isdigit() and int(call) in calls


def reap_orphans(timeout):
    """Waits up to timeout seconds for every orphan, then kills the rest.
    Returns {pid: exit status} for those that ended by themselves."""
    ended, deadline = {}, time.monotonic() + timeout
    while True:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return ended
        if pid:
            ended[pid] = os.waitstatus_to_exitcode(status)
        elif time.monotonic() > deadline:
            for pid in orphans():
                os.kill(pid, signal.SIGKILL)
            while True:
                try:
                    os.waitpid(-1, 0)
                except ChildProcessError:
                    return ended
        else:
            time.sleep(0.01)


class OutcatchTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="outcatch-test-")
        os.chmod(self.tmp, 0o755)
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.addCleanup(reap_orphans, 0)
        self.log = self.path("log")

    def path(self, *names):
        return os.path.join(self.tmp, *names)

    def run_tool(self, args, stdin=b"", **kwargs):
        kwargs.setdefault("timeout", DEADLINE)
        if "user" in kwargs:
            kwargs["executable"] = runnable_by_anyone(BIN)
        return subprocess.run([BIN] + args, input=stdin, capture_output=True, **kwargs)

    def read_log(self, path=None):
        with open(path or self.log, "rb") as f:
            return f.read()

    def split_log(self, data):
        """Returns (first line words, start time, body, end time) of a framed log."""
        match = LOG_RE.fullmatch(data)
        self.assertIsNotNone(match, data[:300])
        return match.group(1), match.group(2), match.group(3), match.group(4)

    def body(self, data):
        return self.split_log(data)[2]

    def python_program(self, source, *args):
        """A command line that runs source, kept in a file so that the header stays one line."""
        path = self.path("program%d.py" % len(os.listdir(self.tmp)))
        with open(path, "w") as f:
            f.write(source)
        return [PYTHON, path] + list(args)

    def wait_until(self, predicate, what):
        """Waits for predicate() to hold and returns its value."""
        deadline = time.monotonic() + DEADLINE
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                self.fail("gave up waiting: " + what)
            time.sleep(0.005)

    def program_of(self, tool, name):
        """The program that the tool runs, once it is the command NAME."""
        def find():
            found = [pid for pid in children(tool.pid) if command_name(pid) == name]
            return found[0] if found else None
        return self.wait_until(find, "%s started by outcatch" % name)

    def single_saver(self):
        savers = self.wait_until(orphans, "the saver")
        self.assertEqual(len(savers), 1)
        return savers[0]

    def saver_pausing(self, saver):
        """Waits until the saver has made an attempt and pauses before the next."""
        self.wait_until(lambda: blocked_in(saver, *PAUSES), "the saver's pause")

    def leave_saver(self, log, errors):
        """Runs outcatch LOG echo hi, its standard error into the file
        ERRORS, for a log that cannot be opened yet; returns the saver once
        it pauses after its first attempt."""
        with open(errors, "wb") as e:
            result = subprocess.run([BIN, log, "echo", "hi"], stdout=subprocess.PIPE,
                                    stderr=e, timeout=DEADLINE)
        self.assertEqual((result.returncode, result.stdout), (0, b"hi\n"))
        saver = self.single_saver()
        self.saver_pausing(saver)
        return saver

    def wait_for_trailer(self, path):
        """Waits for the log at PATH to be complete; returns the seconds taken."""
        start = time.monotonic()
        self.wait_until(lambda: os.path.exists(path) and self.read_log(path).endswith(HYPHENS),
                        "the saved log")
        return time.monotonic() - start


class sysctl_set:
    """Sets the kernel setting NAME (as "fs.protected_hardlinks") for the
    block, and puts the old value back whatever happens in it."""

    def __init__(self, name, value):
        self.path = "/proc/sys/" + name.replace(".", "/")
        self.value = value

    def __enter__(self):
        with open(self.path) as f:
            self.old = f.read().strip()
        with open(self.path, "w") as f:
            f.write(str(self.value))
        return self

    def __exit__(self, *exc):
        with open(self.path, "w") as f:
            f.write(self.old)
        return False
