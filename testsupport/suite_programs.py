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


# For programs run under strace: the leak check of a sanitized build cannot
# run under ptrace and would end every such run with its own error.
TRACED_ENV = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
