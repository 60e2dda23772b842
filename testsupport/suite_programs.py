# SPDX-License-Identifier: ISC
"""What the program tests share: where the build put things, the build's own
settings, a real locale, tools from the system folders, a run wrapper, a
scratch folder, and a scratch unprivileged user for tests that run as root."""
import atexit
import contextlib
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest
import uuid

BIN_DIR = os.path.abspath(os.environ.get("SUITE_BIN", "build/bin"))
BUILD_DIR = os.path.abspath(os.environ.get("SUITE_BUILD_DIR", "build"))
SOURCE_DIR = os.path.abspath(os.environ.get("SUITE_SOURCE_DIR", "."))
SANITIZED = os.environ.get("SUITE_SANITIZE") == "1"
IS_ROOT = os.geteuid() == 0

# Administration tools live in the system folders, which a plain user's PATH
# often leaves out.
SYSTEM_PATH = os.pathsep.join(
    [os.environ.get("PATH", ""), "/usr/local/sbin", "/usr/sbin", "/sbin"])


def program(name):
    """The built program NAME."""
    return os.path.join(BIN_DIR, name)


def locale_test_program(name):
    """The copy of a translated program that reads the build tree's catalogues."""
    return os.path.join(BUILD_DIR, "locale-test", "bin", name)


_copies = {}


def runnable_by_anyone(path):
    """A copy of the program PATH that every user can run, for tests that
    run it as another user: the build may sit in a folder only its owner can
    enter (root's home, say)."""
    if path not in _copies:
        folder = tempfile.mkdtemp(prefix="kestrel-programs.")
        atexit.register(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, os.path.basename(path))
        shutil.copy2(path, copy)
        os.chmod(copy, 0o755)
        _copies[path] = copy
    return _copies[path]


def build_setting(name, default):
    """A string setting from the build's CMake cache, so that a build made
    with other settings is checked against its own."""
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].rstrip("\n")
    except OSError:
        pass
    return default


def tool(name):
    """The path of a system tool, searched in the system folders too; skips
    the calling test when the tool is not installed."""
    path = shutil.which(name, path=SYSTEM_PATH)
    if path is None:
        raise unittest.SkipTest("%s is not installed" % name)
    return path


def require_root(why):
    if not IS_ROOT:
        raise unittest.SkipTest("needs root: " + why)


def run(argv, stdin=b"", env=None, timeout=300, **kwargs):
    """Runs a command to its end with both outputs captured as bytes."""
    if env is not None:
        env = dict(os.environ, **env)
    return subprocess.run(argv, input=stdin, capture_output=True, env=env,
                          timeout=timeout, **kwargs)


def run_into_full_disk(argv, **kwargs):
    """Runs a command with its standard output on /dev/full, whose every
    write fails with ENOSPC; its standard error is captured as bytes."""
    with open("/dev/full", "wb") as full:
        return subprocess.run(argv, stdout=full, stderr=subprocess.PIPE, **kwargs)


class ScratchTest(unittest.TestCase):
    """A test case with a scratch folder of its own, removed after each test."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def path(self, *names):
        return os.path.join(self.tmp.name, *names)

    def write(self, name, data):
        """Writes the bytes DATA to the scratch file NAME; returns its path."""
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path


def locale_available(name):
    listed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    wanted = name.lower().replace("-", "")
    return any(entry.lower().replace("-", "") == wanted for entry in listed)


def require_locale(name):
    """Makes sure the locale NAME (such as de_DE.UTF-8) exists, generating it
    as root; skips otherwise."""
    if locale_available(name):
        return
    localedef = shutil.which("localedef", path=SYSTEM_PATH)
    if not IS_ROOT or localedef is None:
        raise unittest.SkipTest("locale %s is missing and only root can generate it" % name)
    language, _, charset = name.partition(".")
    subprocess.run([localedef, "-i", language, "-f", charset or "UTF-8", name], check=True)
    if not locale_available(name):
        raise unittest.SkipTest("localedef could not generate %s" % name)


def locale_env(name):
    """An environment that selects the locale NAME for a run. LANGUAGE is
    emptied rather than removed (gettext ignores it empty), so that run()
    laying this over os.environ cannot bring a caller's LANGUAGE back."""
    return dict(os.environ, LC_ALL=name, LANGUAGE="")


@contextlib.contextmanager
def scratch_user():
    """A new unprivileged user with a home folder, removed afterwards; for
    tests that run as root and need a second user on the machine."""
    require_root("only root can add a user")
    useradd = tool("useradd")
    userdel = tool("userdel")
    name = "kt" + uuid.uuid4().hex[:10]
    subprocess.run([useradd, "--create-home", "--user-group", "--shell", "/bin/sh", name],
                   check=True, capture_output=True)
    try:
        yield pwd.getpwnam(name)
    finally:
        subprocess.run([userdel, "--remove", name], capture_output=True)


def _waiting_in_poll(pid):
    """The process's main thread sits in poll(2) or ppoll(2)."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            return f.read().split()[0] in ("7", "271")
    except (OSError, IndexError):
        return False


def _bytes_in_pipe(fd):
    import array
    import fcntl
    import termios
    count = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, count)
    return count[0]


def run_on_nonblocking_pipes(argv, stdin=b"", deadline=120, **kwargs):
    """Runs a command whose standard input and output are O_NONBLOCK pipes of
    one page each, fed and read only while the command waits for them in
    poll: a program that does not wait for its descriptors fails at the
    first EAGAIN, one that does gets all its input and hands out all its
    output a little at a time. Returns (stdout, stderr, status); status is
    None when the command has not ended by the deadline (seconds)."""
    import fcntl
    import time
    in_r, in_w = os.pipe()
    out_r, out_w = os.pipe()
    for fd in (in_r, out_w):
        fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, 4096)
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
    with tempfile.TemporaryFile() as err:
        try:
            proc = subprocess.Popen(argv, stdin=in_r, stdout=out_w, stderr=err, **kwargs)
        finally:
            os.close(in_r)
            os.close(out_w)
        out = bytearray()
        fed = 0
        end = time.monotonic() + deadline
        try:
            while proc.poll() is None and time.monotonic() < end:
                if not _waiting_in_poll(proc.pid):
                    time.sleep(0.0005)
                elif fed < len(stdin) and _bytes_in_pipe(in_w) == 0:
                    fed += os.write(in_w, stdin[fed:fed + 4096])
                elif fed == len(stdin) and in_w >= 0:
                    os.close(in_w)
                    in_w = -1
                elif _bytes_in_pipe(out_r) > 0:
                    out += os.read(out_r, 1024)
                else:
                    time.sleep(0.0005)
            if proc.poll() is None:
                proc.kill()
                proc.wait()
                return bytes(out), "", None
            while True:
                chunk = os.read(out_r, 65536)
                if not chunk:
                    break
                out += chunk
        finally:
            if in_w >= 0:
                os.close(in_w)
            os.close(out_r)
        err.seek(0)
        return bytes(out), err.read().decode(errors="replace"), proc.returncode


# LeakSanitizer cannot work in a process that strace already traces.
TRACED_ENV = dict(os.environ,
                  ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")


def strace_log(argv, calls, stdin=b""):
    """The lines strace writes for the CALLS (comma-separated) of a run of
    ARGV. Trace in the same binary as the run to be injected: sanitizer and
    coverage runtimes make calls of their own."""
    strace = tool("strace")
    with tempfile.NamedTemporaryFile() as log:
        subprocess.run([strace, "-qq", "-e", "trace=" + calls, "-o", log.name] + argv,
                       input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=TRACED_ENV)
        with open(log.name) as lines:
            return lines.read().splitlines()


def strace_call_index(argv, call, starts, stdin=b""):
    """The number strace's when= gives to the first CALL whose traced line
    starts with STARTS (say 'read(0,'), in a run of ARGV; None if none."""
    for index, line in enumerate(strace_log(argv, call, stdin), 1):
        if line.startswith(starts):
            return index
    return None


def run_injected(argv, injections, stdin=b""):
    """Runs ARGV under strace with each "-e inject=..." of INJECTIONS;
    returns the completed process (stdout and stderr as bytes)."""
    strace = tool("strace")
    args = [strace, "-qq", "-o", "/dev/null"]
    for injection in injections:
        args += ["-e", "inject=" + injection]
    return subprocess.run(args + argv, input=stdin, capture_output=True, timeout=300,
                          env=TRACED_ENV)
