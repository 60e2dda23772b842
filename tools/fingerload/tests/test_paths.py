# SPDX-License-Identifier: ISC
"""fingerload as root beside other users: the fingerprints file is opened
without waiting on a FIFO, only a regular file is read, and a symbolic link
on the way is followed only when it is root's (or the running user's).
The attacks are made by a scratch user of the test's own, under both
values of the kernel's fs.protected_symlinks and fs.protected_hardlinks."""
import contextlib
import os
import subprocess
import tempfile
import unittest

from fingerload_helpers import BIN, FingerloadTest
from suite_programs import IS_ROOT, runnable_by_anyone, scratch_user, tool

SECRET = "root-only secret line\n"


@contextlib.contextmanager
def kernel_setting(name, value):
    """Sets /proc/sys/fs/NAME for the block and puts the old value back."""
    path = "/proc/sys/fs/" + name
    with open(path) as f:
        old = f.read().strip()
    with open(path, "w") as f:
        f.write(str(value))
    try:
        yield
    finally:
        with open(path, "w") as f:
            f.write(old)


def run_limited(args, timeout=120):
    """Runs fingerload; a run that is still waiting after the timeout (far
    beyond what an open takes on a loaded machine) is killed and counts as a
    hang."""
    proc = subprocess.Popen([BIN] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise AssertionError("fingerload %s hangs" % " ".join(args))
    return out.decode("latin-1"), err.decode("latin-1"), proc.returncode


def not_regular(path):
    return "Failed to open file '%s': not a regular file.\n" % path


def refused(path, uid):
    return "Failed to open file '%s': a symbolic link in its path belongs to user %d.\n" % (
        path, uid)


class NotRegular(FingerloadTest):
    """Needs no privileges."""

    def test_fifo_does_not_block_and_is_refused(self):
        fifo = os.path.join(self.tmp.name, "fifo")
        os.mkfifo(fifo)
        self.assertEqual(run_limited(["-f", fifo]), (not_regular(fifo), "", 255))

    def test_directory_and_devices_are_refused(self):
        for path in (self.tmp.name, self.tmp.name + "/", "/dev/null", "/"):
            with self.subTest(path=path):
                self.assertEqual(run_limited(["-f", path]), (not_regular(path), "", 255))

    def test_socket_is_refused(self):
        import socket
        path = os.path.join(self.tmp.name, "socket")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.bind(path)
        self.assertEqual(run_limited(["-f", path]), (not_regular(path), "", 255))

    def test_names_that_do_not_lead_to_a_file(self):
        path = self.write("# nothing\n")
        cases = [(path + "/", 20, "Not a directory"), (path + "/x", 20, "Not a directory"),
                 ("", 2, "No such file or directory"),
                 (os.path.join(self.tmp.name, "a" * 300), 36, "File name too long")]
        loop = os.path.join(self.tmp.name, "loop")
        os.symlink("loop", loop)
        cases.append((loop, 40, "Too many levels of symbolic links"))
        for name, code, text in cases:
            with self.subTest(name=name):
                self.assertEqual(run_limited(["-f", name]),
                                 ("Failed to open file '%s': %s [%d].\n" % (name, text, code),
                                  "", 255))

    def test_own_links_relative_absolute_and_dot_dot_are_followed(self):
        os.mkdir(os.path.join(self.tmp.name, "real"))
        target = self.write("# only a comment\n", "real/fingerprints")
        os.symlink("real", os.path.join(self.tmp.name, "dir"))
        os.symlink("../real/fingerprints", os.path.join(self.tmp.name, "real", "rel"))
        os.symlink(target, os.path.join(self.tmp.name, "abs"))
        os.symlink(self.tmp.name + "/dir/", os.path.join(self.tmp.name, "slash"))
        for name in ("dir/fingerprints", "real/rel", "dir/rel", "abs", "slash/rel",
                     "real/../dir/./fingerprints"):
            with self.subTest(name=name):
                self.assertEqual(run_limited(["-f", os.path.join(self.tmp.name, name)]),
                                 ("", "", 0))
        # A link to a file followed by a slash is no directory.
        name = os.path.join(self.tmp.name, "abs/")
        self.assertEqual(run_limited(["-f", name]),
                         ("Failed to open file '%s': Not a directory [20].\n" % name, "", 255))


@unittest.skipUnless(IS_ROOT, "needs root: the attacks come from a second user")
class OtherUsersLinks(unittest.TestCase):
    """Root runs fingerload on a path that another user can change."""

    def setUp(self):
        # A folder every user can enter, as /tmp is.
        self.top = tempfile.mkdtemp(prefix="kestrel-fingerload.")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.top])
        os.chmod(self.top, 0o755)
        self.secret_dir = os.path.join(self.top, "root-only")
        os.mkdir(self.secret_dir, 0o700)
        self.secret = os.path.join(self.secret_dir, "secret")
        with open(self.secret, "w") as f:
            f.write(SECRET)
        os.chmod(self.secret, 0o600)
        self.user = self.enterContext(scratch_user())

    def as_user(self, *argv):
        subprocess.run([tool("setpriv"), "--reuid=%d" % self.user.pw_uid,
                        "--regid=%d" % self.user.pw_gid, "--clear-groups", "--"] + list(argv),
                       check=True, capture_output=True)

    def users_folder(self, mode=0o755):
        folder = os.path.join(self.top, "user")
        os.mkdir(folder, mode)
        os.chown(folder, self.user.pw_uid, self.user.pw_gid)
        return folder

    def assert_refused_either_way(self, path):
        """The user's link on the path is refused whether the kernel would
        follow it (protected_symlinks 0) or refuse it itself (1)."""
        for protected in (0, 1):
            with self.subTest(protected_symlinks=protected), \
                    kernel_setting("protected_symlinks", protected):
                self.assertEqual(run_limited(["-f", path]),
                                 (refused(path, self.user.pw_uid), "", 255))

    def test_users_link_as_the_file_is_not_followed(self):
        folder = self.users_folder()
        link = os.path.join(folder, "fingerprints")
        self.as_user("ln", "-s", self.secret, link)
        self.assert_refused_either_way(link)

    def test_users_link_to_a_folder_on_the_way_is_not_followed(self):
        folder = self.users_folder()
        self.as_user("ln", "-s", self.secret_dir, os.path.join(folder, "sub"))
        path = os.path.join(folder, "sub", "secret")
        self.assert_refused_either_way(path)

    def test_users_link_in_a_sticky_folder_is_not_followed(self):
        sticky = os.path.join(self.top, "sticky")
        os.mkdir(sticky)
        os.chmod(sticky, 0o1777)
        link = os.path.join(sticky, "fingerprints")
        self.as_user("ln", "-s", self.secret, link)
        self.assert_refused_either_way(link)

    def test_hard_link_to_roots_link_is_not_roots_link(self):
        roots_link = os.path.join(self.top, "roots-link")
        os.symlink(self.secret, roots_link)
        folder = self.users_folder()
        copy = os.path.join(folder, "fingerprints")
        with kernel_setting("protected_hardlinks", 0):
            # -P: a hard link to the symbolic link itself.
            self.as_user("ln", "-P", roots_link, copy)
        self.assertEqual(os.lstat(copy).st_nlink, 2)
        self.assertEqual(run_limited(["-f", copy]), (refused(copy, 0), "", 255))

    def test_roots_links_are_followed(self):
        with open(os.path.join(self.secret_dir, "comments"), "w") as f:
            f.write("# nothing to load\n")
        os.symlink(self.secret_dir, os.path.join(self.top, "dir"))
        os.symlink(os.path.join(self.top, "dir", "comments"), os.path.join(self.top, "file"))
        for name in ("dir/comments", "file"):
            with self.subTest(name=name):
                self.assertEqual(run_limited(["-f", os.path.join(self.top, name)]), ("", "", 0))

    def test_the_users_own_link_is_followed_when_the_user_runs_it(self):
        folder = self.users_folder()
        with open(os.path.join(folder, "real"), "w") as f:
            f.write("# nothing to load\n")
        link = os.path.join(folder, "fingerprints")
        os.symlink("real", link)
        os.lchown(link, self.user.pw_uid, self.user.pw_gid)
        as_user = subprocess.run(
            [tool("setpriv"), "--reuid=%d" % self.user.pw_uid, "--regid=%d" % self.user.pw_gid,
             "--clear-groups", "--", runnable_by_anyone(BIN), "-f", link],
            capture_output=True, text=True, timeout=120)
        # A coverage build's notes of a run that cannot write them are no
        # message of the program's.
        errors = "".join(line for line in as_user.stderr.splitlines(True)
                         if not line.startswith("profiling:"))
        self.assertEqual((as_user.stdout, errors, as_user.returncode), ("", "", 0))
        # The same link is another user's to root.
        self.assertEqual(run_limited(["-f", link]), (refused(link, self.user.pw_uid), "", 255))


if __name__ == "__main__":
    unittest.main()
