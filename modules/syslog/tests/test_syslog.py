# SPDX-License-Identifier: ISC
"""Tests of the syslog module: its interface, argument errors and masks in
this interpreter; audit events, default identities and reference leaks in
child interpreters (an audit hook cannot be removed again); delivery to a
receiver of the test's own on /dev/log inside a private mount namespace."""
import ast
import ctypes
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

from syslog_child import load_module, module_path

MODULE_DIR = os.environ.get("SUITE_MODULE_DIR", "build/python")
PYTHON_TAG = os.environ.get("SUITE_PYTHON_TAG", "default")
CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "syslog_child.py")
MODULE_PATH = module_path(os.path.abspath(MODULE_DIR))
mod = load_module(MODULE_PATH)

FUNCTIONS = ["openlog", "closelog", "syslog", "setlogmask", "LOG_MASK", "LOG_UPTO"]

# The Linux C library's logger numbers, in the order the module adds them.
CONSTANTS = [
    ("LOG_EMERG", 0), ("LOG_ALERT", 1), ("LOG_CRIT", 2), ("LOG_ERR", 3),
    ("LOG_WARNING", 4), ("LOG_NOTICE", 5), ("LOG_INFO", 6), ("LOG_DEBUG", 7),
    ("LOG_PID", 1), ("LOG_CONS", 2), ("LOG_NDELAY", 8), ("LOG_ODELAY", 4),
    ("LOG_NOWAIT", 16), ("LOG_PERROR", 32),
    ("LOG_KERN", 0), ("LOG_USER", 8), ("LOG_MAIL", 16), ("LOG_DAEMON", 24),
    ("LOG_AUTH", 32), ("LOG_LPR", 48), ("LOG_LOCAL0", 128), ("LOG_LOCAL1", 136),
    ("LOG_LOCAL2", 144), ("LOG_LOCAL3", 152), ("LOG_LOCAL4", 160),
    ("LOG_LOCAL5", 168), ("LOG_LOCAL6", 176), ("LOG_LOCAL7", 184),
    ("LOG_SYSLOG", 40), ("LOG_CRON", 72), ("LOG_UUCP", 64), ("LOG_NEWS", 56),
    ("LOG_AUTHPRIV", 80),
]
SYSLOG_USAGE = "[priority,] message string"
# The host's own text for a str where "l" wants an int differs by version.
NOT_AN_INT = {"'str' object cannot be interpreted as an integer",
              "an integer is required (got type str)"}
SURROGATE = "'utf-8' codec can't encode character '\\udcff' in position 1: surrogates not allowed"


def run_child(code, quiet=True, prefix=(), timeout=120):
    """Runs a scenario in a fresh interpreter (see syslog_child.py)."""
    command = list(prefix) + [sys.executable, CHILD, MODULE_PATH,
                              "--quiet" if quiet else "--loud", textwrap.dedent(code)]
    result = subprocess.run(command, capture_output=True, timeout=timeout)
    stdout, stderr = result.stdout.decode(), result.stderr.decode("utf-8", "replace")
    if result.returncode != 0 or not stdout:
        raise AssertionError("child failed (status %d):\n%s%s" % (result.returncode, stdout, stderr))
    report = ast.literal_eval(stdout.splitlines()[-1])
    report["stderr"] = stderr
    return report


class Interface(unittest.TestCase):
    def test_module_is_ours_and_leaves_sys_modules_alone(self):
        self.assertEqual(os.path.dirname(mod.__file__), os.path.abspath(MODULE_DIR))
        self.assertEqual(mod.__name__, "syslog")
        self.assertIsNot(sys.modules.get("syslog"), mod)
        self.assertIsNone(mod.__doc__)

    def test_exactly_the_functions_and_constants_in_order(self):
        public = [name for name in vars(mod) if not name.startswith("__")]
        self.assertEqual(public, FUNCTIONS + [name for name, _ in CONSTANTS])
        for name, value in CONSTANTS:
            self.assertIs(type(getattr(mod, name)), int, name)
            self.assertEqual(getattr(mod, name), value, name)
        for name in FUNCTIONS:
            function = getattr(mod, name)
            self.assertEqual(type(function).__name__, "builtin_function_or_method")
            self.assertEqual(function.__name__, name)
            self.assertIsNone(function.__doc__, name)


class ArgumentErrors(unittest.TestCase):
    def assert_error(self, kind, text, function, *args, **kwargs):
        with self.assertRaises(kind) as caught:
            function(*args, **kwargs)
        if isinstance(text, set):
            self.assertIn(str(caught.exception), text)
        else:
            self.assertEqual(str(caught.exception), text)

    def test_syslog(self):
        for args in [(), (b"bytes",), (1, b"bytes"), (1, "a", "b"), ("a", "b"),
                     (None,), (1.5, "float priority"), (2**31, "priority too big"),
                     (-2**31 - 1, "priority too small"), (2**64, "far too big")]:
            with self.subTest(args=args):
                self.assert_error(TypeError, SYSLOG_USAGE, mod.syslog, *args)
        self.assert_error(TypeError, "syslog() takes no keyword arguments",
                          mod.syslog, message="x")
        self.assert_error(UnicodeEncodeError, SURROGATE, mod.syslog, "x\udcff")
        self.assert_error(UnicodeEncodeError, SURROGATE, mod.syslog, 3, "x\udcff")

    def test_openlog(self):
        self.assert_error(TypeError, "openlog() takes at most 3 arguments (4 given)",
                          mod.openlog, "a", 1, 8, 4)
        self.assert_error(TypeError, "openlog() argument 1 must be str, not bytes",
                          mod.openlog, b"bytes")
        self.assert_error(TypeError, "openlog() argument 1 must be str, not bytes",
                          mod.openlog, ident=b"bytes")
        self.assert_error(TypeError, "openlog() argument 1 must be str, not int",
                          mod.openlog, 5)
        self.assert_error(TypeError, "argument for openlog() given by name ('ident') and position (1)",
                          mod.openlog, "a", ident="b")
        self.assert_error(TypeError, {"'priority' is an invalid keyword argument for openlog()",
                                      "openlog() got an unexpected keyword argument 'priority'"},
                          mod.openlog, priority=1)
        self.assert_error(TypeError, NOT_AN_INT, mod.openlog, "a", "1")
        self.assert_error(TypeError, NOT_AN_INT, mod.openlog, facility="8")
        self.assert_error(OverflowError, "Python int too large to convert to C long",
                          mod.openlog, logoption=2**63)
        self.assert_error(OverflowError, "Python int too large to convert to C long",
                          mod.openlog, "a", 0, -2**63 - 1)
        self.assert_error(UnicodeEncodeError, SURROGATE, mod.openlog, "x\udcff")

    def test_closelog(self):
        # Python 3.8 leaves out the module name.
        self.assert_error(TypeError, {"syslog.closelog() takes no arguments (1 given)",
                                      "closelog() takes no arguments (1 given)"},
                          mod.closelog, 1)
        self.assert_error(TypeError, {"syslog.closelog() takes no keyword arguments",
                                      "closelog() takes no keyword arguments"},
                          mod.closelog, a=1)

    def test_setlogmask(self):
        self.assert_error(TypeError, "mask for priority", mod.setlogmask)
        self.assert_error(TypeError, "mask for priority", mod.setlogmask, 1, 2)
        self.assert_error(TypeError, NOT_AN_INT, mod.setlogmask, "255")
        self.assert_error(OverflowError, "Python int too large to convert to C long",
                          mod.setlogmask, 2**63)
        self.assert_error(TypeError, "setlogmask() takes no keyword arguments",
                          mod.setlogmask, mask=1)

    def test_log_mask_and_log_upto(self):
        for name in ["LOG_MASK", "LOG_UPTO"]:
            function = getattr(mod, name)
            self.assert_error(TypeError, name + "() takes exactly 1 argument (0 given)", function)
            self.assert_error(TypeError, name + "() takes exactly 1 argument (2 given)",
                              function, 1, 2)
            self.assert_error(TypeError, NOT_AN_INT, function, "3")
            self.assert_error(OverflowError, "Python int too large to convert to C long",
                              function, 2**63)
            self.assert_error(TypeError, name + "() takes no keyword arguments",
                              function, pri=1)


class Masks(unittest.TestCase):
    def test_log_mask(self):
        # One bit at the priority, the shift count taken modulo 32, read as
        # a signed 32-bit number.
        table = {0: 1, 1: 2, 7: 128, 30: 0x40000000, 31: -0x80000000, 32: 1, 33: 2,
                 -1: -0x80000000, -32: 1, 2**31: 1, 2**32 + 5: 32,
                 sys.maxsize: -0x80000000, -sys.maxsize - 1: 1}
        for priority, expected in table.items():
            self.assertEqual(mod.LOG_MASK(priority), expected, priority)

    def test_log_upto(self):
        # Every bit below priority + 1, shift count modulo 32.
        table = {0: 1, 1: 3, 6: 127, 7: 255, 30: 0x7FFFFFFF, 31: 0, 32: 1,
                 -1: 0, -2: 0x7FFFFFFF, 2**32 + 7: 255, sys.maxsize: 0}
        for priority, expected in table.items():
            self.assertEqual(mod.LOG_UPTO(priority), expected, priority)

    def test_index_objects_are_accepted(self):
        class Three:
            def __index__(self):
                return 3
        self.assertEqual(mod.LOG_MASK(Three()), 8)
        self.assertEqual(mod.LOG_UPTO(Three()), 15)

    def test_setlogmask_returns_the_previous_mask(self):
        # The C library, asked directly, is the independent witness.
        libc = ctypes.CDLL(None)
        original = libc.setlogmask(0)
        self.addCleanup(libc.setlogmask, original)
        self.assertEqual(mod.setlogmask(0x1F), original)
        self.assertEqual(libc.setlogmask(0), 0x1F)
        self.assertEqual(mod.setlogmask(0), 0x1F)   # 0 leaves the mask as it is
        self.assertEqual(mod.setlogmask(2**32 + 0x03), 0x1F)  # low 32 bits only
        self.assertEqual(libc.setlogmask(0), 0x03)
        self.assertEqual(mod.setlogmask(2**32), 0x03)  # low bits 0: unchanged
        self.assertEqual(mod.setlogmask(-1), 0x03)
        self.assertEqual(mod.setlogmask(0xFF), -1)     # sign-extended
        self.assertEqual(libc.setlogmask(0), 0xFF)

    def test_closelog_without_open_does_nothing(self):
        self.assertIsNone(mod.closelog())
        self.assertIsNone(mod.closelog())


INIT_SCENARIO = """
import importlib.machinery, importlib.util, sys
try:
    import _testcapi
except ImportError:
    print("no _testcapi")
    sys.exit(0)
path = sys.argv[1]
loader = importlib.machinery.ExtensionFileLoader("syslog", path)
module_spec = importlib.util.spec_from_file_location("syslog", path, loader=loader)
outcomes = []
# The n-th allocation fails, for n = 1, 2, ... until a load no longer meets
# a failure of ours (a loaded module is cached, so that is the last one).
for n in range(1, 1000):
    _testcapi.set_nomemory(n, n + 1)
    try:
        module = loader.create_module(module_spec)
    except BaseException as error:
        _testcapi.remove_mem_hooks()
        outcomes.append(type(error).__name__ + ": " + str(error))
        continue
    _testcapi.remove_mem_hooks()
    outcomes.append([name for name in vars(module) if not name.startswith("__")])
    break
print(repr(outcomes))
"""


class Initialisation(unittest.TestCase):
    def test_failed_allocations_fail_the_import_cleanly(self):
        # Every failure must surface as the MemoryError itself, never as a
        # module returned with an exception pending (SystemError).
        result = subprocess.run([sys.executable, "-c", INIT_SCENARIO, MODULE_PATH],
                                capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        if result.stdout.strip() == b"no _testcapi":
            self.skipTest("this interpreter has no _testcapi to make allocations fail")
        outcomes = ast.literal_eval(result.stdout.decode())
        self.assertGreater(len(outcomes), 10)
        for outcome in outcomes[:-1]:
            self.assertEqual(outcome, "MemoryError: ")
        self.assertEqual(outcomes[-1], FUNCTIONS + [name for name, _ in CONSTANTS])


class AuditEvents(unittest.TestCase):
    def test_first_message_opens_with_the_default_identity(self):
        report = run_child("""
            import sys
            sys.argv[:] = ["/usr/local/bin/job", "--flag"]
            out["first"] = call(mod.syslog, "hello")
            out["after_first"] = list(events)
            out["second"] = call(mod.syslog, mod.LOG_ERR, "again")
            out["close"] = call(mod.closelog)
            out["third"] = call(mod.syslog, "reopened")
        """)
        out = report["out"]
        self.assertEqual(out["first"], ("ok", None))
        self.assertEqual(out["after_first"], [("syslog.syslog", (6, "hello")),
                                              ("syslog.openlog", ("/job", 0, 8))])
        self.assertEqual(report["events"][2:], [
            ("syslog.syslog", (3, "again")),
            ("syslog.closelog", ()),
            ("syslog.syslog", (6, "reopened")),
            ("syslog.openlog", ("/job", 0, 8)),
        ])

    def test_event_arguments(self):
        report = run_child("""
            import sys
            class Mask:
                def __index__(self):
                    return 0x3F
            mask = Mask()
            out["open"] = call(mod.openlog, ident="x", logoption=2**40 + 1, facility=2**33 + 8)
            out["open_positional"] = call(mod.openlog, "", 3)
            del sys.argv
            out["open_default"] = call(mod.openlog)
            out["log"] = call(mod.syslog, mod.LOG_ERR | mod.LOG_DAEMON, "50% %s %n")
            out["log_unicode"] = call(mod.syslog, "gr\\u00fc\\u00dfe \\u2713")
            out["mask"] = call(mod.setlogmask, mask)
            out["close"] = call(mod.closelog)
            out["close_again"] = call(mod.closelog)
        """)
        out, events = report["out"], report["events"]
        for key in ["open", "open_positional", "open_default", "log", "log_unicode",
                    "close", "close_again"]:
            self.assertEqual(out[key], ("ok", None), key)
        self.assertEqual(out["mask"], ("ok", 1))  # the quiet child's mask before
        self.assertEqual(events, [
            ("syslog.openlog", ("x", 2**40 + 1, 2**33 + 8)),
            ("syslog.openlog", ("", 3, 8)),
            ("syslog.openlog", (None, 0, 8)),
            ("syslog.syslog", (27, "50% %s %n")),
            ("syslog.syslog", (6, "gr\u00fc\u00dfe \u2713")),
            ("syslog.setlogmask", (("<Mask>",),)),
            ("syslog.closelog", ()),
            ("syslog.closelog", ()),
        ])

    def test_arguments_are_checked_before_the_event(self):
        report = run_child("""
            for args in [(), (b"x",), ("x\\udcff",), (2**40, "x")]:
                call(mod.syslog, *args)
            call(mod.openlog, b"x")
            call(mod.openlog, "x\\udcff")
            call(mod.setlogmask)
            call(mod.setlogmask, "x")
        """)
        self.assertEqual(report["events"], [])

    def test_refused_events_stop_each_operation(self):
        report = run_child("""
            import sys
            sys.argv[:] = ["prog"]
            refuse.add("syslog.syslog")
            out["syslog"] = call(mod.syslog, "hidden")
            refuse.clear()
            out["after_syslog"] = list(events)   # no automatic open was tried
            del events[:]

            refuse.add("syslog.openlog")
            out["openlog"] = call(mod.openlog, "refused", mod.LOG_PID)
            refuse.clear()
            mod.syslog("probe")                  # still closed: opens on its own
            out["after_openlog"] = list(events)
            del events[:]

            refuse.add("syslog.closelog")
            out["closelog"] = call(mod.closelog)
            refuse.clear()
            mod.syslog("probe")                  # still open: no open
            out["after_closelog"] = list(events)

            refuse.add("syslog.setlogmask")
            out["setlogmask"] = call(mod.setlogmask, 0xFF)
            refuse.clear()
            out["mask_now"] = mod.setlogmask(0)  # the C library's mask, unchanged
        """)
        out = report["out"]
        for name in ["syslog", "openlog", "closelog", "setlogmask"]:
            self.assertEqual(out[name], ("raise", "PermissionError", "refused syslog." + name))
        self.assertEqual(out["after_syslog"], [("syslog.syslog", (6, "hidden"))])
        self.assertEqual(out["after_openlog"], [
            ("syslog.openlog", ("refused", 1, 8)),
            ("syslog.syslog", (6, "probe")),
            ("syslog.openlog", ("prog", 0, 8)),
        ])
        self.assertEqual(out["after_closelog"], [("syslog.closelog", ()),
                                                 ("syslog.syslog", (6, "probe"))])
        self.assertEqual(out["mask_now"], 1)

    def test_failed_automatic_open_still_succeeds_and_retries(self):
        # The message is logged and the call returns None with no exception
        # left pending (the host would turn one into SystemError); the log
        # stays closed, so the next message tries to open again.
        report = run_child("""
            import sys
            sys.argv[:] = ["/opt/tool"]
            refuse.add("syslog.openlog")
            out["refused"] = [call(mod.syslog, "one"), call(mod.syslog, "two")]
            out["refused_events"] = list(events)
            refuse.clear()
            del events[:]
            sys.argv[:] = ["/opt/bad\\udcff"]
            out["no_utf8"] = [call(mod.syslog, "three"), call(mod.syslog, "four")]
            out["no_utf8_events"] = list(events)
            out["explicit"] = call(mod.openlog)
        """)
        out = report["out"]
        self.assertEqual(out["refused"], [("ok", None)] * 2)
        self.assertEqual(out["refused_events"], [
            ("syslog.syslog", (6, "one")), ("syslog.openlog", ("/tool", 0, 8)),
            ("syslog.syslog", (6, "two")), ("syslog.openlog", ("/tool", 0, 8)),
        ])
        self.assertEqual(out["no_utf8"], [("ok", None)] * 2)
        self.assertEqual(out["no_utf8_events"], [("syslog.syslog", (6, "three")),
                                                 ("syslog.syslog", (6, "four"))])
        self.assertEqual(out["explicit"], ("raise", "UnicodeEncodeError",
                                           SURROGATE.replace("position 1", "position 4")))

    def test_default_identity_for_every_argv_shape(self):
        report = run_child("""
            import sys
            class Argv(list):
                pass
            shapes = [
                ("installed", ["/usr/local/bin/job"]),
                ("relative", ["tools/run.py", "x"]),
                ("bare", ["job"]),
                ("trailing slash", ["dir/"]),
                ("root", ["/"]),
                ("unicode", ["/srv/\\u00fcber/d\\u00e9j\\u00e0"]),
                ("empty name", [""]),
                ("empty list", []),
                ("bytes name", [b"/usr/bin/job"]),
                ("int name", [42]),
                ("tuple", ("/usr/bin/job",)),
                ("string", "/usr/bin/job"),
                ("list subclass", Argv(["/usr/bin/sub"])),
            ]
            for label, argv in shapes:
                sys.argv = argv
                del events[:]
                result = call(mod.openlog)
                out[label] = (result, events[0][1][0] if events else "no event")
            del sys.argv
            del events[:]
            out["missing"] = (call(mod.openlog), events[0][1][0])
        """)
        expected = {
            "installed": "/job", "relative": "/run.py", "bare": "job",
            "trailing slash": "/", "root": "/", "unicode": "/d\u00e9j\u00e0",
            "empty name": None, "empty list": None, "bytes name": None, "int name": None,
            "tuple": None, "string": None, "list subclass": "/sub", "missing": None,
        }
        self.assertEqual(report["out"], {label: (("ok", None), ident)
                                         for label, ident in expected.items()})


def delivery_unavailable():
    if os.geteuid() != 0:
        return "delivery tests need root to mount a receiver over /dev/log in a private mount namespace"
    for tool in ["unshare", "mount"]:
        if shutil.which(tool) is None:
            return "delivery tests need %s (util-linux) for the private mount namespace" % tool
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        return "no private mount namespace here: " + probe.stderr.decode().strip()
    return None


# Inside the namespace: a small /dev of its own holding /dev/null and, as
# /dev/log, the test's receiving socket; the host's /dev is left untouched.
NAMESPACE_SETUP = r"""
set -e
sock=$1 keep=$2
shift 2
mount --bind /dev/null "$keep"
mount -t tmpfs -o mode=755,size=64k kestrel-dev /dev
: > /dev/null
mount --bind "$keep" /dev/null
: > /dev/log
mount --bind "$sock" /dev/log
exec "$@"
"""


class Receiver:
    """A datagram socket that stands in for the system logger."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "log")
        self.keep = os.path.join(self.dir.name, "null")
        open(self.keep, "w").close()
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(self.path)

    def close(self):
        self.socket.close()
        self.dir.cleanup()

    def prefix(self):
        return ["unshare", "--mount", "--propagation", "private",
                "sh", "-c", NAMESPACE_SETUP, "sh", self.path, self.keep]

    def take(self, count=None, timeout=10.0):
        """The datagrams waiting (or the next count of them) as
        (priority, text after the time stamp)."""
        received = []
        deadline = time.monotonic() + timeout
        while count is None or len(received) < count:
            wait = 0 if count is None else max(0.0, deadline - time.monotonic())
            if not select.select([self.socket], [], [], wait)[0]:
                break
            received.append(self.socket.recv(65536))
        return [split_datagram(data) for data in received]


def split_datagram(data):
    # "<PRI>Mmm dd hh:mm:ss " then the identity and the message. The stamp
    # has no year; a leap one is supplied (parsing without one is deprecated
    # since 3.13, and would refuse Feb 29).
    end = data.index(b">")
    stamp = data[end + 1:end + 17].decode("ascii")
    if not (len(stamp) == 16 and stamp[3] == " " and stamp[6] == " " and stamp[15] == " "
            and time.strptime("2000 " + stamp[:15].replace("  ", " 0"), "%Y %b %d %H:%M:%S")):
        raise AssertionError("no time stamp in %r" % data)
    return int(data[1:end]), data[end + 17:].decode("utf-8")


class Delivery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = delivery_unavailable()
        if reason:
            raise unittest.SkipTest(reason)

    def setUp(self):
        self.receiver = Receiver()
        self.addCleanup(self.receiver.close)

    def deliver(self, code):
        report = run_child(code, quiet=False, prefix=self.receiver.prefix())
        return report, self.receiver.take()

    def test_header_identity_pid_and_literal_percent_signs(self):
        report, got = self.deliver("""
            import os
            out["pid"] = os.getpid()
            mod.openlog(ident="kestrel-test", logoption=mod.LOG_PID, facility=mod.LOG_LOCAL3)
            mod.syslog("plain")
            mod.syslog(mod.LOG_ERR, "100% literal %s %n %d%% %")
            mod.syslog(mod.LOG_CRIT | mod.LOG_DAEMON, "explicit facility")
            mod.syslog("gr\\u00fc\\u00dfe \\u2713")
            mod.openlog(ident="wide", logoption=2**40 + 1, facility=2**33 + 184)
            mod.syslog(mod.LOG_DEBUG, "low bits only")
        """)
        tag = "kestrel-test[%d]: " % report["out"]["pid"]
        self.assertEqual(got, [
            (152 + 6, tag + "plain"),
            (152 + 3, tag + "100% literal %s %n %d%% %"),
            (24 + 2, tag + "explicit facility"),
            (152 + 6, tag + "gr\u00fc\u00dfe \u2713"),
            (184 + 7, "wide[%d]: low bits only" % report["out"]["pid"]),
        ])

    def test_automatic_open_with_the_default_identity(self):
        _, got = self.deliver("""
            import sys
            sys.argv[:] = ["/usr/local/bin/job"]
            mod.syslog("first")
            mod.closelog()
            sys.argv[:] = ["plainname"]
            mod.syslog(mod.LOG_WARNING, "second")
            mod.closelog()
            del sys.argv
            mod.syslog("third")
        """)
        # With no identity the C library names the program itself.
        self.assertEqual(got, [(14, "/job: first"), (12, "plainname: second"),
                               (14, os.path.basename(sys.executable) + ": third")])

    def test_kept_identity_outlives_failed_opens(self):
        # The only reference to the identity is the module's; failed opens
        # must not drop it while the C library still points at its text.
        report, got = self.deliver("""
            import gc, os
            mod.openlog(ident="kept-%d-ident" % os.getpid(), facility=mod.LOG_LOCAL1)
            out["first"] = call(mod.openlog, "bad\\udcff")
            refuse.add("syslog.openlog")
            out["second"] = call(mod.openlog, "refused")
            refuse.clear()
            out["third"] = call(mod.openlog, b"bytes")
            gc.collect()
            litter = ["x%013d" % i for i in range(20000)]
            mod.syslog("still kept")
            mod.openlog(ident="new-%d" % os.getpid())
            del litter
            litter = ["y%013d" % i for i in range(20000)]
            mod.syslog("replaced")
            out["pid"] = os.getpid()
        """)
        pid = report["out"]["pid"]
        self.assertEqual(got, [(136 + 6, "kept-%d-ident: still kept" % pid),
                               (8 + 6, "new-%d: replaced" % pid)])

    def test_refused_operations_never_reach_the_c_library(self):
        report, got = self.deliver("""
            mod.openlog(ident="stay", logoption=mod.LOG_NDELAY, facility=mod.LOG_LOCAL2)
            refuse.add("syslog.syslog")
            out["syslog"] = call(mod.syslog, "hidden")
            refuse.clear()
            refuse.add("syslog.openlog")
            out["openlog"] = call(mod.openlog, "moved", 0, mod.LOG_LOCAL5)
            refuse.clear()
            mod.syslog("after refused open")
            refuse.add("syslog.closelog")
            out["closelog"] = call(mod.closelog)
            refuse.clear()
            mod.syslog("after refused close")
            refuse.add("syslog.setlogmask")
            out["setlogmask"] = call(mod.setlogmask, mod.LOG_MASK(mod.LOG_ERR))
            refuse.clear()
            mod.syslog("after refused mask")
        """)
        for name in ["syslog", "openlog", "closelog", "setlogmask"]:
            self.assertEqual(report["out"][name][0], "raise", name)
        # A closelog(3) would have dropped the identity, an openlog(3) changed it.
        self.assertEqual(got, [(150, "stay: after refused open"),
                               (150, "stay: after refused close"),
                               (150, "stay: after refused mask")])

    def test_mask_filters_what_reaches_the_logger(self):
        report, got = self.deliver("""
            mod.openlog(ident="masked")
            out["before"] = mod.setlogmask(mod.LOG_UPTO(mod.LOG_WARNING))
            mod.syslog(mod.LOG_INFO, "dropped")
            mod.syslog(mod.LOG_ERR, "kept")
            out["set"] = mod.setlogmask(0xFF)
            mod.syslog("back")
        """)
        self.assertEqual(report["out"], {"before": 0xFF, "set": 0x1F})
        self.assertEqual(got, [(11, "masked: kept"), (14, "masked: back")])

    def test_message_is_logged_when_the_automatic_open_fails(self):
        report, got = self.deliver("""
            import sys
            sys.argv[:] = ["/opt/tool"]
            refuse.add("syslog.openlog")
            out["refused"] = call(mod.syslog, "despite refusal")
            refuse.clear()
            sys.argv[:] = ["/opt/bad\\udcff"]
            out["no_utf8"] = call(mod.syslog, mod.LOG_NOTICE, "despite encoding")
        """)
        program = os.path.basename(sys.executable)
        self.assertEqual(report["out"], {"refused": ("ok", None), "no_utf8": ("ok", None)})
        self.assertEqual(got, [(14, program + ": despite refusal"),
                               (13, program + ": despite encoding")])

    def test_perror_copies_to_standard_error(self):
        report, got = self.deliver("""
            mod.openlog(ident="both", logoption=mod.LOG_PERROR)
            mod.syslog("to both 100%")
        """)
        self.assertEqual(got, [(14, "both: to both 100%")])
        self.assertIn("both: to both 100%\n", report["stderr"])

    def test_lock_is_released_while_the_logger_blocks(self):
        # The receiver reads nothing until the child's main thread reports
        # that the writing thread is stuck in syslog(3); were the lock held
        # there, the main thread could never report and the child would hang.
        count = 3000
        code = textwrap.dedent("""
            import threading, time
            written = [0]
            def writer():
                for i in range(%d):
                    mod.syslog("message %%d" %% i)
                    written[0] = i + 1
            thread = threading.Thread(target=writer)
            thread.start()
            last, since = -1, time.monotonic()
            while written[0] < %d and time.monotonic() - since < 0.5:
                if written[0] != last:
                    last, since = written[0], time.monotonic()
                time.sleep(0.01)
            print("stalled at", written[0], flush=True)
            thread.join()
            del events[:]
        """ % (count, count))
        command = self.receiver.prefix() + [sys.executable, CHILD, MODULE_PATH, "--loud", code]
        child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            ready = select.select([child.stdout], [], [], 60)[0]
            self.assertTrue(ready, "the child's main thread never ran while syslog(3) blocked")
            line = child.stdout.readline().decode().split()
            self.assertEqual(line[:2], ["stalled", "at"])
            self.assertLess(int(line[2]), count, "the writer never blocked")
            got = self.receiver.take(count, timeout=60)
            _, stderr = child.communicate(timeout=60)
            self.assertEqual(child.returncode, 0, stderr.decode())
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            child.stdout.close()
            child.stderr.close()
        ident = "/" + os.path.basename(CHILD)
        self.assertEqual(got, [(14, "%s: message %d" % (ident, i)) for i in range(count)])


LEAK_SCENARIO = """
import gc, sys
class One:
    def __index__(self):
        return 1
def argv_is(value):
    def set_argv():
        sys.argv = value
    return set_argv
def no_argv():
    if hasattr(sys, "argv"):
        del sys.argv
def closed_then(function):
    def run():
        mod.closelog()
        function()
    return run
cases = [
    ("openlog(ident, option, facility)", (), lambda: mod.openlog("leak", mod.LOG_PID, mod.LOG_LOCAL0)),
    ("openlog(fresh ident)", (), lambda: mod.openlog(ident="%d" % 12345)),
    ("openlog() path name", argv_is(["/usr/bin/leak"]), mod.openlog),
    ("openlog() bare name", argv_is(["leak"]), mod.openlog),
    ("openlog() empty argv", argv_is([]), mod.openlog),
    ("openlog() tuple argv", argv_is(("x",)), mod.openlog),
    ("openlog() bytes name", argv_is([b"/x"]), mod.openlog),
    ("openlog() no argv", no_argv, mod.openlog),
    ("openlog() surrogate name", argv_is(["/x\\udcff"]), lambda: call(mod.openlog)),
    ("openlog(bytes)", (), lambda: call(mod.openlog, b"x")),
    ("openlog(surrogate)", (), lambda: call(mod.openlog, "x\\udcff")),
    ("openlog(overflow)", (), lambda: call(mod.openlog, "x", 2**64)),
    ("openlog(bad keyword)", (), lambda: call(mod.openlog, nonsense=1)),
    ("openlog refused", {"syslog.openlog"}, lambda: call(mod.openlog, "x")),
    ("syslog(message)", (), lambda: mod.syslog("leak")),
    ("syslog(priority, message)", (), lambda: mod.syslog(mod.LOG_DEBUG, "leak")),
    ("syslog(fresh message)", (), lambda: mod.syslog("%d \\u00fc" % 12345)),
    ("syslog automatic open", argv_is(["/usr/bin/leak"]), closed_then(lambda: mod.syslog("m"))),
    ("syslog automatic open refused", {"syslog.openlog"}, closed_then(lambda: mod.syslog("m"))),
    ("syslog automatic open no UTF-8", argv_is(["/x\\udcff"]), closed_then(lambda: mod.syslog("m"))),
    ("syslog()", (), lambda: call(mod.syslog)),
    ("syslog(bytes)", (), lambda: call(mod.syslog, b"x")),
    ("syslog(overflow, message)", (), lambda: call(mod.syslog, 2**40, "x")),
    ("syslog(surrogate)", (), lambda: call(mod.syslog, "x\\udcff")),
    ("syslog refused", {"syslog.syslog"}, lambda: call(mod.syslog, "x")),
    ("closelog", (), closed_then(lambda: mod.openlog("x"))),
    ("closelog refused", {"syslog.closelog"}, lambda: call(mod.closelog)),
    ("setlogmask", (), lambda: mod.setlogmask(1)),
    ("setlogmask(index)", (), lambda: mod.setlogmask(One())),
    ("setlogmask()", (), lambda: call(mod.setlogmask)),
    ("setlogmask(str)", (), lambda: call(mod.setlogmask, "x")),
    ("setlogmask(overflow)", (), lambda: call(mod.setlogmask, -2**64)),
    ("setlogmask refused", {"syslog.setlogmask"}, lambda: call(mod.setlogmask, 1)),
    ("LOG_MASK", (), lambda: mod.LOG_MASK(3)),
    ("LOG_MASK(str)", (), lambda: call(mod.LOG_MASK, "x")),
    ("LOG_MASK(overflow)", (), lambda: call(mod.LOG_MASK, 2**64)),
    ("LOG_MASK()", (), lambda: call(mod.LOG_MASK)),
    ("LOG_UPTO", (), lambda: mod.LOG_UPTO(3)),
    ("LOG_UPTO(str)", (), lambda: call(mod.LOG_UPTO, "x")),
    ("LOG_UPTO(overflow)", (), lambda: call(mod.LOG_UPTO, 2**64)),
    ("LOG_UPTO(keyword)", (), lambda: call(mod.LOG_UPTO, pri=3)),
]
def run(function, times):
    for _ in range(times):
        function()
    del events[:]
    gc.collect()
for name, setup, function in cases:
    if callable(setup):
        setup()
    else:
        refuse.update(setup)
    run(function, 100)
    refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
    run(function, ROUNDS)
    out[name] = (sys.gettotalrefcount() - refs, sys.getallocatedblocks() - blocks)
    refuse.clear()
"""


class ReferenceLeaks(unittest.TestCase):
    ROUNDS = 10000

    @classmethod
    def setUpClass(cls):
        if PYTHON_TAG != "dbg" or not hasattr(sys, "gettotalrefcount"):
            raise unittest.SkipTest("reference counts are totalled only by the debug interpreter "
                                    "(this is %s)" % PYTHON_TAG)

    def test_no_function_leaks_on_any_path(self):
        report = run_child("ROUNDS = %d\n%s" % (self.ROUNDS, LEAK_SCENARIO), timeout=600)
        self.assertEqual(len(report["out"]), 41)
        for name, (refs, blocks) in report["out"].items():
            with self.subTest(case=name):
                # A leak per call shows as thousands; a few are the noise of
                # the measurement itself.
                self.assertLess(abs(refs), 50, "reference total grew by %d" % refs)
                self.assertLess(abs(blocks), 50, "allocated blocks grew by %d" % blocks)


if __name__ == "__main__":
    unittest.main()
