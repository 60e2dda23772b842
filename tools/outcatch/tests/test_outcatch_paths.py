# SPDX-License-Identifier: ISC
"""Black-box tests of outcatch run as root beside another user: links of that
user anywhere on the log path, hard links, logs that are not regular files,
FIFOs that are not read, paths that can never be opened, held text that
does not fit in memory, a saver that lets go of its caller, and signals
that the caller ignored. Each attack runs with a scratch user and the
kernel's fs.protected_* settings as it needs them, and skips without root.
"""
import os
import re
import select
import resource
import shutil
import signal
import socket
import subprocess
import unittest

from outcatch_harness import (BIN, DEADLINE, HYPHENS, SYS_POLL, SYS_PPOLL, OutcatchTest,
                              become_subreaper, blocked_in, orphans, reap_orphans, sysctl_set)
from suite_programs import SANITIZED, require_root, scratch_user, tool

SEQ = "".join("%d\n" % i for i in range(1, 30001)).encode()


def setUpModule():
    become_subreaper()


class RootBesideAUser(OutcatchTest):
    def setUp(self):
        super().setUp()
        require_root("the attacks need a second user and root's own files")

    def refusal(self, log, reason):
        return b"%s: refusing the log %s: %s\n" % (BIN.encode(), log.encode(), reason)

    def secret_dir(self):
        """A folder only root can enter, holding boot.log."""
        secret = self.path("secret")
        os.mkdir(secret, 0o700)
        with open(os.path.join(secret, "boot.log"), "wb") as f:
            f.write(b"precious\n")
        return secret

    def users_dir(self, user, name="u"):
        home = self.path(name)
        os.mkdir(home)
        os.chown(home, user.pw_uid, user.pw_gid)
        return home

    def as_user(self, user, argv):
        subprocess.run(argv, user=user.pw_uid, group=user.pw_gid, extra_groups=[], check=True,
                       timeout=DEADLINE)

    def assert_refused(self, log, reason, secret=None):
        result = self.run_tool([log, "sh", "-c", "echo hi"])
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, b"hi\n", self.refusal(log, reason)))
        self.assertEqual(orphans(), [], "no deferred save for a refused log")
        if secret is not None:
            self.assertEqual(os.listdir(secret), ["boot.log"])
            self.assertEqual(self.read_log(os.path.join(secret, "boot.log")), b"precious\n")


class LinkAboveTheLog(RootBesideAUser):
    def test_users_link_to_a_root_folder_is_refused_in_the_foreground(self):
        secret = self.secret_dir()
        for protected in (0, 1):
            with scratch_user() as user, sysctl_set("fs.protected_symlinks", protected):
                with self.subTest(protected_symlinks=protected):
                    home = self.users_dir(user, "u%d" % protected)
                    self.as_user(user, ["ln", "-s", secret, os.path.join(home, "logs")])
                    uid = b"symbolic link owned by uid %d" % user.pw_uid
                    self.assert_refused(os.path.join(home, "logs", "boot.log"), uid, secret)
                    self.assert_refused(os.path.join(home, "logs", "new", "x.log"), uid, secret)

    def test_link_planted_above_a_missing_folder_is_refused_by_the_saver(self):
        secret = self.secret_dir()
        with scratch_user() as user, sysctl_set("fs.protected_symlinks", 1):
            top = self.path("u")
            log = os.path.join(top, "sub", "boot.log")
            errors = self.path("errors")
            saver = self.leave_saver(log, errors)
            # The user makes the missing folder and links its subfolder.
            os.mkdir(top, 0o755)
            os.chown(top, user.pw_uid, user.pw_gid)
            self.as_user(user, ["ln", "-s", secret, os.path.join(top, "sub")])
            self.assertEqual(reap_orphans(DEADLINE), {saver: 1})
            with open(errors, "rb") as e:
                self.assertEqual(e.read(), self.refusal(
                    log, b"symbolic link owned by uid %d" % user.pw_uid))
            self.assertEqual(self.read_log(os.path.join(secret, "boot.log")), b"precious\n")

    def test_roots_links_above_the_log_and_a_folder_made_later_still_work(self):
        data = self.path("data")
        os.mkdir(data)
        os.symlink(data, self.path("logs"))
        result = self.run_tool([self.path("logs", "x.log"), "echo", "now"])
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(self.body(self.read_log(os.path.join(data, "x.log"))), b"now\n")
        later = self.path("logs", "later", "x.log")
        self.assertEqual(self.run_tool([later, "echo", "later"]).returncode, 0)
        saver = self.single_saver()
        self.saver_pausing(saver)
        os.mkdir(os.path.join(data, "later"))
        self.assertEqual(reap_orphans(DEADLINE), {saver: 0})
        self.assertEqual(self.body(self.read_log(later)), b"later\n")


class HardLinks(RootBesideAUser):
    def test_users_hard_link_to_a_root_file_is_refused(self):
        victim = self.path("root-only")
        with open(victim, "wb") as f:
            f.write(b"precious\n")
        os.chmod(victim, 0o600)
        os.symlink(victim, self.path("roots-link"))
        with scratch_user() as user, sysctl_set("fs.protected_hardlinks", 0):
            home = self.users_dir(user)
            log, link_log = os.path.join(home, "log"), os.path.join(home, "link.log")
            self.as_user(user, ["ln", victim, log])
            self.as_user(user, ["ln", "-P", self.path("roots-link"), link_log])
            for flag in ([], ["-a"]):
                with self.subTest(flag=flag):
                    result = self.run_tool(flag + [log, "echo", "hi"])
                    self.assertEqual((result.returncode, result.stderr),
                                     (1, self.refusal(log, b"file with 2 hard links")))
                    result = self.run_tool(flag + [link_log, "echo", "hi"])
                    self.assertEqual((result.returncode, result.stderr),
                                     (1, self.refusal(link_log, b"symbolic link with 2 names")))
                    self.assertEqual(self.read_log(victim), b"precious\n")
            # A log that the user made beforehand, with one name, is used.
            own = os.path.join(home, "own.log")
            self.as_user(user, ["touch", own])
            self.assertEqual(self.run_tool([own, "echo", "own"]).returncode, 0)
            self.assertEqual(self.body(self.read_log(own)), b"own\n")


class NotARegularFile(RootBesideAUser):
    def test_devices_sockets_and_folders_are_refused_at_once(self):
        image = self.path("disk.img")
        with open(image, "wb") as f:
            f.write(b"first blocks\n" * 1000)
        losetup = tool("losetup")
        device = subprocess.run([losetup, "--find", "--show", image], capture_output=True,
                                check=True, text=True).stdout.strip()
        self.addCleanup(subprocess.run, [losetup, "-d", device])
        os.mknod(self.path("char"), 0o666 | 0o020000, os.makedev(1, 3))
        server = socket.socket(socket.AF_UNIX)
        self.addCleanup(server.close)
        server.bind(self.path("socket"))
        os.mkdir(self.path("folder"))
        for path, kind in ((device, b"block device"), (self.path("char"), b"character device"),
                           (self.path("socket"), b"socket"), (self.path("folder"), b"directory")):
            with self.subTest(kind=kind):
                self.assert_refused(path, kind)
        with open(image, "rb") as f:
            self.assertEqual(f.read(), b"first blocks\n" * 1000)

    def test_users_fifo_is_refused(self):
        with scratch_user() as user:
            fifo = os.path.join(self.users_dir(user), "fifo")
            self.as_user(user, ["mkfifo", fifo])
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            self.addCleanup(os.close, reader)
            self.assert_refused(fifo, b"FIFO owned by uid %d" % user.pw_uid)

    def test_roots_fifo_held_without_reading_does_not_hang_the_run(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        # Like `exec 3<>fifo; sleep 30`: a reader that never reads.
        holder = os.open(fifo, os.O_RDWR)
        self.addCleanup(os.close, holder)
        result = self.run_tool([fifo, "seq", "30000"])
        self.assertEqual((result.returncode, result.stderr),
                         (1, b"%s: cannot write the log %s: Resource temporarily unavailable\n"
                          % (BIN.encode(), fifo.encode())))
        self.assertTrue(result.stdout == SEQ, "console copy differs")
        self.assertEqual(orphans(), [])


class ErrorsThatNeverClear(RootBesideAUser):
    def test_are_refused_with_the_error(self):
        with open(self.path("file"), "wb") as f:
            f.write(b"kept\n")
        os.mkdir(self.path("folder"))
        os.symlink("loop", self.path("loop"))
        cases = ((self.path("file") + "/", b"Not a directory"),
                 (self.path("folder") + "/", b"Is a directory"),
                 (self.path("file", "x.log"), b"Not a directory"),
                 (self.path("x" * 300), b"File name too long"),
                 (self.path("loop"), b"Too many levels of symbolic links"))
        for path, reason in cases:
            with self.subTest(path=path[-40:]):
                self.assert_refused(path, reason)
        self.assertEqual(self.read_log(self.path("file")), b"kept\n")


class HeldTextDropped(OutcatchTest):
    @unittest.skipIf(SANITIZED, "the sanitizer's shadow memory needs more than the limit")
    def test_hole_is_said_marked_and_fails_the_run(self):
        size = 200000000
        log = self.path("m", "x.log")

        def little_memory():
            resource.setrlimit(resource.RLIMIT_AS, (150000 * 1024, 150000 * 1024))
        result = subprocess.run([BIN, log, "sh", "-c", "head -c %d /dev/zero; echo END" % size],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                preexec_fn=little_memory, timeout=DEADLINE)
        self.assertEqual((result.returncode, result.stderr),
                         (1, b"%s: cannot hold the text of the log %s: Cannot allocate memory\n"
                          % (BIN.encode(), log.encode())))
        saver = self.single_saver()
        self.saver_pausing(saver)
        os.mkdir(self.path("m"))
        self.assertEqual(reap_orphans(DEADLINE), {saver: 1})
        body = self.body(self.read_log(log))
        holes = list(re.finditer(rb"\n\[%s: (\d+) bytes dropped here: not enough memory\]\n"
                                 % re.escape(BIN.encode()), body))
        self.assertGreaterEqual(len(holes), 1)
        dropped = sum(int(hole.group(1)) for hole in holes)
        kept = body
        for hole in reversed(holes):
            kept = kept[:hole.start()] + kept[hole.end():]
        self.assertTrue(kept.endswith(b"\0END\n"), kept[-40:])
        self.assertEqual(kept.count(b"\0") + dropped, size)
        self.assertEqual(len(kept), kept.count(b"\0") + 4)


class SaverLetsGoOfItsCaller(OutcatchTest):
    def test_closes_inherited_descriptors_and_leaves_the_working_folder(self):
        # As in { outcatch later/x.log echo hi 3>&1 >/dev/null; } | cat
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        os.set_inheritable(write_end, True)
        result = subprocess.run([BIN, os.path.join("later", "x.log"), "echo", "hi"],
                                cwd=self.tmp, stdout=subprocess.DEVNULL, pass_fds=(write_end,),
                                timeout=DEADLINE)
        os.close(write_end)
        self.assertEqual(result.returncode, 0)
        saver = self.single_saver()
        ready, _, _ = select.select([read_end], [], [], DEADLINE)
        self.assertTrue(ready and os.read(read_end, 1) == b"", "the pipe's end came")
        self.saver_pausing(saver)
        self.assertEqual(os.readlink("/proc/%d/cwd" % saver), "/")
        self.assertEqual(sorted(int(fd) for fd in os.listdir("/proc/%d/fd" % saver)), [0, 1, 2])
        os.mkdir(self.path("later"))
        self.assertEqual(reap_orphans(DEADLINE), {saver: 0})
        self.assertEqual(self.body(self.read_log(self.path("later", "x.log"))), b"hi\n")

    def test_relative_path_that_cannot_be_made_absolute_is_said(self):
        # The program removes the working folder; then a path far longer
        # than the kernel takes once the folder is put in front.
        gone = self.path("gone")
        os.mkdir(gone)
        deep = "/".join(["d" * 203] * 20) + "/x.log"
        self.assertLess(len(deep), 4096)
        self.assertGreater(len(self.tmp) + 1 + len(deep), 4095)
        for cwd, log, program, reason in (
                (gone, "later/x.log", ["sh", "-c", "rmdir \"$PWD\""], b"No such file or directory"),
                (self.tmp, deep, ["true"], b"File name too long")):
            with self.subTest(reason=reason):
                errors = self.path("errors")
                with open(errors, "wb") as e:
                    result = subprocess.run([BIN, log] + program, cwd=cwd,
                                            stdout=subprocess.DEVNULL, stderr=e, timeout=DEADLINE)
                self.assertEqual(result.returncode, 0)
                saver = self.single_saver()
                self.assertEqual(reap_orphans(DEADLINE), {saver: 1})
                with open(errors, "rb") as e:
                    self.assertEqual(e.read(), b"%s: log %s not saved: %s\n"
                                     % (BIN.encode(), log.encode(), reason))

    def test_signal_ends_a_saver_blocked_writing(self):
        require_root("needs a FIFO of root's own")
        for sig in (signal.SIGTERM, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                later = self.path("later-%d" % sig)
                fifo = os.path.join(later, "fifo")
                errors = self.path("errors")
                with open(errors, "wb") as e:
                    result = subprocess.run([BIN, fifo, "seq", "30000"], stdout=subprocess.PIPE,
                                            stderr=e, timeout=DEADLINE)
                self.assertEqual(result.returncode, 0)
                saver = self.single_saver()
                self.saver_pausing(saver)
                os.mkdir(later)
                os.mkfifo(fifo)
                holder = os.open(fifo, os.O_RDWR)
                self.addCleanup(os.close, holder)
                self.wait_until(lambda: blocked_in(saver, SYS_POLL, SYS_PPOLL, 1),
                                "the saver blocked writing")
                os.kill(saver, sig)
                self.assertEqual(reap_orphans(DEADLINE), {saver: 1})
                with open(errors, "rb") as e:
                    self.assertEqual(e.read(), b"%s: log %s not saved in full: ended by a signal\n"
                                     % (BIN.encode(), fifo.encode()))


class IgnoredSignals(OutcatchTest):
    def test_program_starts_with_the_dispositions_outcatch_got(self):
        script = "trap '' HUP INT QUIT TERM; exec \"$0\" \"$1\" grep SigIgn /proc/self/status"
        for ignored, wanted in ((True, {1, 2, 3, 15}), (False, set())):
            with self.subTest(ignored=ignored):
                command = ["sh", "-c", script if ignored else script.split("; ", 1)[1]]
                result = subprocess.run(command + [BIN, self.log], capture_output=True,
                                        timeout=DEADLINE)
                self.assertEqual(result.returncode, 0, result.stderr)
                mask = int(result.stdout.split()[1], 16)
                found = {sig for sig in (1, 2, 3, 15) if mask & (1 << (sig - 1))}
                self.assertEqual(found, wanted)


if __name__ == "__main__":
    unittest.main()
