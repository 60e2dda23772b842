# SPDX-License-Identifier: ISC
"""Black-box tests of outcatch under the faults of real use: closed standard
descriptors, a log that cannot be written, a console reader that goes away,
a log path planted by another user or taken by a FIFO, and callers that read
the output of a run whose log is saved later. Root-only cases run with a
scratch user and skip without root.
"""
import json
import os
import pwd
import resource
import select
import signal
import subprocess
import unittest

from outcatch_harness import (BIN, DEADLINE, HYPHENS, OutcatchTest, become_subreaper, orphans,
                              reap_orphans)
from suite_programs import require_root, scratch_user, tool

SEQ = "".join("%d\n" % i for i in range(1, 30001)).encode()


def setUpModule():
    become_subreaper()


def file_size_limit(size):
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return limit


def close_descriptors(*fds):
    def close():
        for fd in fds:
            os.close(fd)
    return close


class ClosedDescriptors(OutcatchTest):
    def test_closed_console_is_not_taken_for_the_log(self):
        result = subprocess.run([BIN, "-v", self.log, "printf", "one\\n"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                preexec_fn=close_descriptors(1), timeout=DEADLINE)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(self.body(self.read_log()), b"one\n")

    def test_closed_input_is_not_the_log(self):
        result = subprocess.run([BIN, self.log, "sh", "-c", "echo X >&0"],
                                capture_output=True, preexec_fn=close_descriptors(0),
                                timeout=DEADLINE)
        self.assertEqual((result.returncode, result.stdout), (0, b""))
        self.assertEqual(self.body(self.read_log()), b"")

    def test_program_inherits_the_log_above_2(self):
        # The unknown option's message goes to the closed error output, not
        # into the log.
        source = ("import json, os, sys\n"
                  "fds = sorted(int(fd) for fd in os.listdir('/proc/self/fd'))\n"
                  "print(os.readlink('/proc/self/fd/0'))\n"
                  "print(json.dumps([fd for fd in fds if os.path.realpath('/proc/self/fd/%d' % fd)\n"
                  "                  == os.path.realpath(sys.argv[1])]))\n")
        result = subprocess.run([BIN, "-x", self.log] + self.python_program(source, self.log),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, preexec_fn=close_descriptors(0, 1, 2),
                                timeout=DEADLINE)
        self.assertEqual(result.returncode, 0)
        stdin, log_fds = self.body(self.read_log()).decode().splitlines()
        self.assertEqual(stdin, "/dev/null")
        log_fds = json.loads(log_fds)
        self.assertEqual(len(log_fds), 1)
        self.assertGreater(log_fds[0], 2)


class LogWriteFailure(OutcatchTest):
    def message(self, log, reason):
        return b"%s: cannot write the log %s: %s\n" % (BIN.encode(), log.encode(), reason)

    def assert_cut_log(self, log_text, words):
        """The log holds the start of the run, up to the failed write, and no trailer."""
        self.assertEqual(len(log_text), 65536)
        header = b"Log of %s \n" % words
        self.assertTrue(log_text.startswith(header))
        body = log_text[len(header) + 25 + 1:]
        self.assertTrue(SEQ.startswith(body), "log is not the start of the output")
        self.assertNotIn(HYPHENS, log_text)

    def test_full_filesystem(self):
        require_root("mounting a small tmpfs")
        unshare, mount = tool("unshare"), tool("mount")
        mountpoint = self.path("full")
        os.mkdir(mountpoint)
        script = ('%s -t tmpfs -o size=64k tmpfs "$1" || exit 99\n'
                  'shift\n'
                  '"$@" >"$OUT/console" 2>"$OUT/errors"\n'
                  'echo $? >"$OUT/status"\n'
                  'cp "$2" "$OUT/log"\n' % mount)
        for program, status in ((["seq", "30000"], 1),
                                (["sh", "-c", "seq 30000; exit 3"], 3)):
            with self.subTest(program=program):
                out = self.path("out-%d" % status)
                os.mkdir(out)
                log = os.path.join(mountpoint, "log.txt")
                # A private mount namespace: the tmpfs goes with it.
                ran = subprocess.run([unshare, "-m", "--propagation", "private", "sh", "-c",
                                      script, "sh", mountpoint, BIN, log] + program,
                                     env=dict(os.environ, OUT=out), timeout=DEADLINE)
                self.assertEqual(ran.returncode, 0)
                with open(os.path.join(out, "status")) as f:
                    self.assertEqual(int(f.read()), status)
                with open(os.path.join(out, "errors"), "rb") as f:
                    self.assertEqual(f.read(), self.message(log, b"No space left on device"))
                end = b"" if status == 1 else b"sh exited with status code 3\n"
                with open(os.path.join(out, "console"), "rb") as f:
                    self.assertTrue(f.read() == SEQ + end, "console copy differs")
                with open(os.path.join(out, "log"), "rb") as f:
                    self.assert_cut_log(f.read(), " ".join(program).encode())
        self.assertEqual(os.listdir(mountpoint), [])

    def test_file_size_limit(self):
        for program, status in ((["seq", "30000"], 1),
                                (["sh", "-c", "seq 30000; exit 3"], 3)):
            with self.subTest(program=program):
                result = self.run_tool([self.log] + program, preexec_fn=file_size_limit(65536))
                end = b"" if status == 1 else b"sh exited with status code 3\n"
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stderr, self.message(self.log, b"File too large"))
                self.assertTrue(result.stdout == SEQ + end, "console copy differs")
                self.assert_cut_log(self.read_log(), " ".join(program).encode())

    def test_saver_that_cannot_write_reports_it(self):
        log = self.path("later", "log")
        errors = self.path("errors")
        with open(errors, "wb") as e:
            result = subprocess.run([BIN, log, "seq", "30000"], stdout=subprocess.PIPE, stderr=e,
                                    preexec_fn=file_size_limit(65536), timeout=DEADLINE)
        self.assertEqual(result.returncode, 0)
        saver = self.single_saver()
        self.saver_pausing(saver)
        os.mkdir(os.path.dirname(log))
        self.assertEqual(reap_orphans(DEADLINE), {saver: 1})
        with open(errors, "rb") as e:
            self.assertEqual(e.read(), self.message(log, b"File too large"))
        self.assert_cut_log(self.read_log(log), b"seq 30000")


class ConsoleReaderGone(OutcatchTest):
    def test_log_is_complete_when_the_reader_quits(self):
        expected = SEQ[:SEQ.index(b"20001\n")]
        with open(self.path("input"), "wb") as f:
            f.write(expected)
        for command, stdin in ((["seq", "20000"], subprocess.DEVNULL),
                               (["-"], open(self.path("input"), "rb"))):
            with self.subTest(command=command):
                # Like `| head -n 1`: one line read, then the reader is gone.
                tool_run = subprocess.Popen([BIN, self.log] + command, stdin=stdin,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.addCleanup(lambda: tool_run.poll() is None and tool_run.kill())
                self.assertEqual(tool_run.stdout.readline(), b"1\n")
                tool_run.stdout.close()
                errors = tool_run.stderr.read()
                self.assertEqual((tool_run.wait(timeout=DEADLINE), errors), (0, b""))
                self.assertTrue(self.body(self.read_log()) == expected, "log copy differs")


class LogPathRules(OutcatchTest):
    def refusal(self, log, uid):
        return b"%s: refusing the log %s: symbolic link owned by uid %d\n" % (
            BIN.encode(), log.encode(), uid)

    def victim(self):
        victim = self.path("victim")
        with open(victim, "wb") as f:
            f.write(b"precious\n")
        return victim

    def plant(self, target, link, owner):
        os.symlink(target, link)
        os.lchown(link, owner.pw_uid, owner.pw_gid)

    def test_link_of_another_user_is_refused(self):
        victim = self.victim()
        with scratch_user() as user:
            for sticky in (False, True):
                directory = self.path("sticky" if sticky else "users")
                os.mkdir(directory)
                if sticky:
                    os.chmod(directory, 0o1777)
                else:
                    os.chown(directory, user.pw_uid, user.pw_gid)
                log = os.path.join(directory, "log")
                self.plant(victim, log, user)
                for code, status in ((0, 1), (3, 3)):
                    with self.subTest(sticky=sticky, code=code):
                        result = self.run_tool([log, "sh", "-c", "echo hi; exit %d" % code])
                        end = b"sh exited with status code 3\n" if code else b""
                        self.assertEqual((result.returncode, result.stdout, result.stderr),
                                         (status, b"hi\n" + end, self.refusal(log, user.pw_uid)))
                        self.assertEqual(orphans(), [], "no deferred save for a refused log")
                        self.assertEqual(self.read_log(victim), b"precious\n")

    def test_saver_refuses_a_link_planted_later(self):
        victim = self.victim()
        with scratch_user() as user:
            home = self.path("users")
            os.mkdir(home)
            os.chown(home, user.pw_uid, user.pw_gid)
            log = os.path.join(home, "missing", "log")
            errors = self.path("errors")
            saver = self.leave_saver(log, errors)
            # The user makes the missing directory and plants a link in it.
            os.mkdir(os.path.dirname(log))
            os.chown(os.path.dirname(log), user.pw_uid, user.pw_gid)
            self.plant(victim, log, user)
            self.assertEqual(reap_orphans(DEADLINE), {saver: 1})
            with open(errors, "rb") as e:
                self.assertEqual(e.read(), self.refusal(log, user.pw_uid))
            self.assertEqual(self.read_log(victim), b"precious\n")

    def test_links_of_root_and_of_the_running_user_are_followed(self):
        with scratch_user() as user:
            home = self.path("users")
            os.mkdir(home)
            os.chown(home, user.pw_uid, user.pw_gid)
            root = pwd.getpwuid(0)
            stranger = pwd.struct_passwd(("stranger", "x", 4242, 4242, "", "/", "/bin/sh"))
            cases = (("own", user, True), ("roots", root, True), ("strangers", stranger, False))
            for name, owner, followed in cases:
                with self.subTest(owner=name):
                    link, target = os.path.join(home, name), os.path.join(home, name + ".target")
                    self.plant(target, link, owner)
                    result = self.run_tool([link, "echo", name], user=user.pw_uid,
                                           group=user.pw_gid, extra_groups=[])
                    if followed:
                        self.assertEqual((result.returncode, result.stderr), (0, b""))
                        self.assertEqual(self.body(self.read_log(target)), name.encode() + b"\n")
                    else:
                        self.assertEqual((result.returncode, result.stderr),
                                         (1, self.refusal(link, 4242)))
                        self.assertFalse(os.path.exists(target))


class FifoLog(OutcatchTest):
    def read_fifo(self, reader):
        """Reads the FIFO until its writer closes it."""
        ready, _, _ = select.select([reader], [], [], DEADLINE)
        self.assertTrue(ready, "nothing written into the FIFO")
        os.set_blocking(reader, True)
        data = bytearray()
        while True:
            piece = os.read(reader, 65536)
            if not piece:
                return bytes(data)
            data += piece

    def test_fifo_without_a_reader_is_saved_later(self):
        os.mkfifo(self.log)
        result = self.run_tool([self.log, "sh", "-c", "echo hi; exit 3"])
        line = b"hi\nsh exited with status code 3\n"
        self.assertEqual((result.returncode, result.stdout), (3, line))
        saver = self.single_saver()
        reader = os.open(self.log, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        self.assertEqual(self.body(self.read_fifo(reader)), line)
        self.assertEqual(reap_orphans(DEADLINE), {saver: 3})

    def test_fifo_with_a_reader_is_written_at_once(self):
        os.mkfifo(self.log)
        reader = os.open(self.log, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        result = self.run_tool([self.log, "echo", "hi"])
        self.assertEqual((result.returncode, result.stdout), (0, b"hi\n"))
        self.assertEqual(orphans(), [])
        self.assertEqual(self.body(self.read_fifo(reader)), b"hi\n")


class SaverLetsGo(OutcatchTest):
    def saver_descriptors(self, saver):
        return [os.readlink("/proc/%d/fd/%d" % (saver, fd)) for fd in range(3)]

    def test_reading_the_output_does_not_wait_for_the_saver(self):
        log = self.path("later", "x.log")
        # As in x=$(outcatch ...), ... | cat and the same with 2>&1.
        for name, stderr in (("pipe", subprocess.PIPE), ("2>&1", subprocess.STDOUT)):
            with self.subTest(stderr=name):
                result = subprocess.run([BIN, log, "echo", "hi"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=stderr, timeout=DEADLINE)
                self.assertEqual((result.returncode, result.stdout), (0, b"hi\n"))
                saver = self.single_saver()
                self.assertEqual(self.saver_descriptors(saver), ["/dev/null"] * 3)
                os.kill(saver, signal.SIGTERM)
                self.assertEqual(reap_orphans(DEADLINE), {saver: 1})

    def test_saver_keeps_a_file_for_its_messages_and_ends_on_a_signal(self):
        log = self.path("never", "x.log")
        errors = self.path("errors")
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                with open(errors, "wb") as e:
                    result = subprocess.run([BIN, log, "echo", "hi"], stdout=subprocess.PIPE,
                                            stderr=e, timeout=DEADLINE)
                self.assertEqual(result.returncode, 0)
                saver = self.single_saver()
                self.saver_pausing(saver)
                self.assertEqual(self.saver_descriptors(saver)[2], errors)
                os.kill(saver, sig)
                self.assertEqual(reap_orphans(DEADLINE), {saver: 1})
                with open(errors, "rb") as e:
                    self.assertEqual(e.read(), b"%s: log %s not saved: No such file or directory\n"
                                     % (BIN.encode(), log.encode()))

    def test_signal_lets_the_saver_make_one_last_attempt(self):
        log = self.path("later", "x.log")
        result = self.run_tool([log, "sh", "-c", "echo hi; exit 6"])
        self.assertEqual(result.returncode, 6)
        saver = self.single_saver()
        self.saver_pausing(saver)
        os.mkdir(os.path.dirname(log))
        os.kill(saver, signal.SIGTERM)
        self.assertEqual(reap_orphans(DEADLINE), {saver: 6})
        self.assertEqual(self.body(self.read_log(log)), b"hi\nsh exited with status code 6\n")


if __name__ == "__main__":
    unittest.main()
