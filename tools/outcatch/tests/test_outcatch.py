# SPDX-License-Identifier: ISC
"""Black-box tests of outcatch: the log's frame, the console copy, skip mode,
standard input, signals, the deferred save, and the copy loop's promises
(nothing lost, no busy waiting). The faults of real-world use (closed
descriptors, full disks, vanished readers, planted paths) are tested in
test_outcatch_faults.py.
"""
import os
import random
import resource
import signal
import subprocess
import time
import unittest

from outcatch_harness import (BIN, DEADLINE, HYPHENS, SYS_POLL, SYS_WAIT4, SYS_WRITE,
                              OutcatchTest, become_subreaper, blocked_in, children, proc_stat,
                              reap_orphans)

DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun",
          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def setUpModule():
    become_subreaper()


def ctime_text(t, offset):
    """ctime(3) of t in a zone offset seconds east of UTC, without its newline."""
    tm = time.gmtime(t + offset)
    return "%s %s %2d %02d:%02d:%02d %d" % (DAYS[tm.tm_wday], MONTHS[tm.tm_mon - 1], tm.tm_mday,
                                           tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year)


def skip_filter(data):
    """The log and console copies of skip mode, worked out byte by byte."""
    log, console, inside = bytearray(), bytearray(), False
    for byte in data:
        if byte not in (1, 2):
            console.append(byte)
        if inside:
            inside = byte != 2
        elif byte == 1:
            inside = True
        else:
            log.append(byte)
    return bytes(log), bytes(console)


class Frame(OutcatchTest):
    def test_header_words_each_followed_by_a_blank(self):
        result = self.run_tool([self.log, "echo", "a", "b c", ""])
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, b"a b c \n")
        words, _, body, _ = self.split_log(self.read_log())
        self.assertEqual(words, b"echo a b c  ")
        self.assertEqual(body, b"a b c \n")
        self.assertTrue(self.read_log().startswith(b"Log of echo a b c  \n"))

    def test_time_lines_are_local_ctime_taken_at_start_and_end(self):
        env = dict(os.environ, TZ="ABC-5:30")
        before = int(time.time())
        # The program ends once the clock has passed into the next second.
        tick = self.python_program("import time\nstart = int(time.time())\n"
                                   "while int(time.time()) == start: time.sleep(0.01)\n")
        self.run_tool([self.log] + tick, env=env)
        after = int(time.time())
        _, start, _, end = self.split_log(self.read_log())
        offset = 5 * 3600 + 1800
        starts = [ctime_text(t, offset).encode() for t in range(before, after + 1)]
        self.assertIn(start, starts)
        self.assertIn(end, starts)
        self.assertGreater(starts.index(end), starts.index(start))

    def test_without_v_the_console_gets_only_the_output(self):
        result = self.run_tool([self.log, "sh", "-c", "echo out; echo err >&2"])
        self.assertEqual(result.stdout, b"out\nerr\n")
        self.assertEqual(result.stderr, b"")
        self.assertEqual(self.body(self.read_log()), b"out\nerr\n")

    def test_with_v_the_console_gets_the_frame_too(self):
        for options in (["-v"], ["-vv"], ["-v", "-v"]):
            result = self.run_tool(options + [self.log, "sh", "-c", "echo out"])
            self.assertEqual(result.returncode, 0)
            self.assertEqual(result.stdout, self.read_log())
            self.assertEqual(self.split_log(result.stdout)[0], b"sh -c echo out ")

    def test_nonzero_exit_code_gives_an_end_line(self):
        for code in (3, 255):
            result = self.run_tool([self.log, "sh", "-c", "echo before; exit %d" % code])
            line = b"sh exited with status code %d\n" % code
            self.assertEqual(result.returncode, code)
            self.assertEqual(result.stdout, b"before\n" + line)
            self.assertEqual(self.body(self.read_log()), b"before\n" + line)

    def test_zero_exit_code_gives_no_end_line(self):
        result = self.run_tool([self.log, "true"])
        self.assertEqual((result.returncode, result.stdout), (0, b""))
        self.assertEqual(self.body(self.read_log()), b"")

    def test_death_by_signal_gives_an_end_line_and_status_1(self):
        for number in (9, 15):
            result = self.run_tool([self.log, "sh", "-c", "kill -%d $$" % number])
            line = b"sh died with signal %d\n" % number
            self.assertEqual((result.returncode, result.stdout), (1, line))
            self.assertEqual(self.body(self.read_log()), line)

    def test_truncates_without_a_and_appends_with_it(self):
        with open(self.log, "wb") as f:
            f.write(b"old contents\n" * 100)
        self.run_tool([self.log, "echo", "first"])
        first = self.read_log()
        self.assertEqual(self.body(first), b"first\n")
        self.run_tool(["-a", self.log, "echo", "second"])
        both = self.read_log()
        self.assertTrue(both.startswith(first))
        self.assertEqual(self.body(both[len(first):]), b"second\n")

    def test_new_log_has_mode_0644(self):
        subprocess.run([BIN, self.log, "true"], preexec_fn=lambda: os.umask(0), check=True)
        self.assertEqual(os.stat(self.log).st_mode & 0o7777, 0o644)


class CommandLine(OutcatchTest):
    def test_usage_with_fewer_than_two_operands(self):
        for args in ([], [self.log], ["-a", "-s", "-v", self.log]):
            result = self.run_tool(args)
            self.assertEqual(result.stdout, b"Usage: %s [-asv] logfile program\n" % BIN.encode())
            self.assertEqual(result.stderr, b"")
            self.assertEqual(result.returncode, 1)
            self.assertFalse(os.path.exists(self.log))

    def test_unknown_option_is_reported_and_ignored(self):
        result = self.run_tool(["-x", self.log, "echo", "hi"])
        self.assertEqual(result.stderr, b"%s: invalid option -- 'x'\n" % BIN.encode())
        self.assertEqual((result.returncode, result.stdout), (0, b"hi\n"))
        self.assertEqual(self.body(self.read_log()), b"hi\n")

    def test_options_after_the_program_belong_to_it(self):
        result = self.run_tool([self.log, "echo", "-v", "-a"])
        self.assertEqual(result.stdout, b"-v -a\n")
        self.assertEqual(self.split_log(self.read_log())[0], b"echo -v -a ")

    def test_program_is_searched_along_path(self):
        bindir = self.path("bin")
        os.mkdir(bindir)
        with open(os.path.join(bindir, "greet"), "w") as f:
            f.write("#!/bin/sh\necho greetings \"$@\"\nexit 7\n")
        os.chmod(os.path.join(bindir, "greet"), 0o755)
        env = dict(os.environ, PATH=bindir + ":" + os.environ.get("PATH", ""))
        result = self.run_tool([self.log, "greet", "x"], env=env)
        self.assertEqual(result.returncode, 7)
        self.assertEqual(result.stdout, b"greetings x\ngreet exited with status code 7\n")

    def test_program_that_cannot_be_started(self):
        result = self.run_tool([self.log, "no-such-program-here", "arg"])
        expected = (b"no-such-program-here: No such file or directory\n"
                    b"no-such-program-here exited with status code 1\n")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (1, expected, b""))
        self.assertEqual(self.body(self.read_log()), expected)

    def test_pipe_failure(self):
        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4))
        # LeakSanitizer needs descriptors of its own to look at the process.
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        result = self.run_tool([self.log, "echo", "hi"], preexec_fn=few_descriptors, env=env)
        self.assertEqual(result.stderr, b"pipe: Too many open files\n")
        self.assertEqual((result.returncode, result.stdout), (1, b""))


class StandardInput(OutcatchTest):
    def test_copies_standard_input_and_ignores_later_words(self):
        data = bytes(range(256)) * 1000 + b"end\n"
        result = self.run_tool([self.log, "-", "these", "words", "are", "ignored"], stdin=data)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, data, b""))
        words, _, body, _ = self.split_log(self.read_log())
        self.assertEqual((words, body), (b"stdin", data))

    def test_non_blocking_input_is_waited_for(self):
        read_end, write_end = os.pipe()
        os.set_blocking(read_end, False)
        tool = subprocess.Popen([BIN, self.log, "-"], stdin=read_end, stdout=subprocess.PIPE)
        os.close(read_end)
        self.addCleanup(lambda: tool.poll() is None and tool.kill())
        with os.fdopen(write_end, "wb", buffering=0) as feed:
            feed.write(b"first\n")
            self.assertEqual(tool.stdout.readline(), b"first\n")
            # Nothing to read for now is not the end of the input.
            self.wait_until(lambda: blocked_in(tool.pid, SYS_POLL), "outcatch waiting for input")
            feed.write(b"later\n")
        out, _ = tool.communicate(timeout=DEADLINE)
        self.assertEqual((tool.returncode, out), (0, b"later\n"))
        self.assertEqual(self.body(self.read_log()), b"first\nlater\n")

    def test_read_failure_ends_without_a_trailer(self):
        directory = os.open(self.tmp, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, directory)
        result = subprocess.run([BIN, self.log, "-"], stdin=directory, capture_output=True,
                                timeout=30)
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertEqual(result.stderr, b"read: Is a directory\n")
        log = self.read_log()
        self.assertTrue(log.startswith(b"Log of stdin\n"))
        self.assertNotIn(HYPHENS, log)

    def test_skip_mode_chunks_inside_a_stretch_count_as_data(self):
        # Several full reads fall inside the stretch; the copy must go on.
        data = b"head\n\x01" + b"x" * 700000 + b"\x02tail\n"
        result = self.run_tool(["-s", self.log, "-"], stdin=data)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, b"head\n" + b"x" * 700000 + b"tail\n")
        self.assertEqual(self.body(self.read_log()), b"head\ntail\n")


class SkipMode(OutcatchTest):
    def test_marked_stretch_stays_out_of_the_log(self):
        result = self.run_tool(["-s", self.log, "printf", r"a\001x\002b\n"])
        self.assertEqual(result.stdout, b"axb\n")
        self.assertEqual(self.body(self.read_log()), b"ab\n")

    def test_without_s_markers_are_plain_bytes(self):
        result = self.run_tool([self.log, "printf", r"a\001x\002b\n"])
        self.assertEqual(result.stdout, b"a\x01x\x02b\n")
        self.assertEqual(self.body(self.read_log()), b"a\x01x\x02b\n")

    def test_long_stretch_and_nul_bytes(self):
        rng = random.Random(5)
        data = b"\0start\0" + b"\x01" + b"hidden\0" * 50000 + b"\x02" + b"\0mid\x02dle\0"
        data += bytes(rng.choice(b"\0\1\2abc\n") for _ in range(200000)) + b"\x02\nend\0\n"
        source = self.path("out.bin")
        with open(source, "wb") as f:
            f.write(data)
        result = self.run_tool(["-s", self.log, "cat", source])
        log, console = skip_filter(data)
        self.assertIn(b"\0start\0\0mid\x02dle\0", log)
        self.assertEqual(result.stdout, console)
        self.assertEqual(self.body(self.read_log()), log)

    def test_end_line_and_trailer_reach_the_log_after_an_open_stretch(self):
        result = self.run_tool(["-s", self.log, "sh", "-c", r"printf 'a\001b'; exit 2"])
        self.assertEqual(result.stdout, b"absh exited with status code 2\n")
        self.assertEqual(self.body(self.read_log()), b"ash exited with status code 2\n")


class LargeOutput(OutcatchTest):
    def test_large_binary_output_reaches_both_in_full(self):
        data = os.urandom(12 << 20)
        source = self.path("out.bin")
        with open(source, "wb") as f:
            f.write(data)
        result = self.run_tool([self.log, "cat", source])
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout == data, "console copy differs")
        self.assertTrue(self.body(self.read_log()) == data, "log copy differs")

    def test_slow_non_blocking_console_loses_nothing_and_does_not_spin(self):
        data = os.urandom(1 << 20)
        source = self.path("out.bin")
        with open(source, "wb") as f:
            f.write(data)
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        tool = subprocess.Popen([BIN, self.log, "cat", source], stdout=write_end)
        self.addCleanup(lambda: tool.poll() is None and tool.kill())
        os.close(write_end)
        # A full console makes the tool sleep until there is room again.
        self.wait_until(lambda: blocked_in(tool.pid, SYS_POLL), "outcatch waiting for room")
        received = bytearray()
        with os.fdopen(read_end, "rb") as f:
            while True:
                piece = f.read(65536)
                if not piece:
                    break
                received += piece
        self.assertEqual(tool.wait(timeout=DEADLINE), 0)
        self.assertTrue(bytes(received) == data, "console copy differs")


class Waiting(OutcatchTest):
    def test_no_busy_wait_after_the_program_closes_its_output(self):
        go = self.path("go")
        os.mkfifo(go)
        tool = subprocess.Popen([BIN, self.log, "sh", "-c",
                                 'echo before; exec >&- 2>&-; read x < "$1"; exit 5', "sh", go],
                                stdout=subprocess.PIPE)
        self.addCleanup(lambda: tool.poll() is None and tool.kill())
        # With the output closed, the tool sleeps in waitpid until the
        # program ends: no spinning on the pipe's end.
        self.wait_until(lambda: blocked_in(tool.pid, SYS_WAIT4), "outcatch blocked in waitpid")
        with open(go, "w") as f:
            f.write("go\n")
        out, _ = tool.communicate(timeout=DEADLINE)
        expected = b"before\nsh exited with status code 5\n"
        self.assertEqual((tool.returncode, out), (5, expected))
        self.assertEqual(self.body(self.read_log()), expected)

    def test_background_process_holding_the_pipe_does_not_hang_the_tool(self):
        # The background sleep outlives the deadline; the cleanup ends it.
        result = self.run_tool([self.log, "sh", "-c", "sleep 3600 & echo early; exit 4"])
        expected = b"early\nsh exited with status code 4\n"
        self.assertEqual((result.returncode, result.stdout), (4, expected))
        self.assertEqual(self.body(self.read_log()), expected)

    def test_background_writer_that_never_stops_does_not_hold_the_tool(self):
        # The console is read slowly, so the background writer keeps the
        # pipe from the program full from before the program ends onwards.
        go = self.path("go")
        os.mkfifo(go)
        tool = subprocess.Popen([BIN, self.log, "sh", "-c", 'yes & read x < "$1"; exit 3', "sh", go],
                                stdout=subprocess.PIPE)
        self.addCleanup(tool.stdout.close)
        self.addCleanup(lambda: tool.poll() is None and tool.kill())
        self.wait_until(lambda: blocked_in(tool.pid, SYS_WRITE), "a full console")
        with open(go, "w") as f:
            f.write("go\n")
        console, deadline = bytearray(), time.monotonic() + DEADLINE
        while True:
            piece = tool.stdout.read1(4096)
            if not piece:
                break
            console += piece
            self.assertLess(time.monotonic(), deadline, "outcatch never stopped copying")
            time.sleep(0.01)
        self.assertEqual(tool.wait(timeout=DEADLINE), 3)
        line = b"sh exited with status code 3\n"
        self.assertTrue(console.startswith(b"y\ny\n") and console.endswith(line))
        self.assertTrue(self.body(self.read_log()) == console, "log copy differs")

    def test_output_left_in_the_pipe_is_copied_in_full(self):
        # The program widens the pipe, fills it with far more than one read
        # takes and ends while the tool is stopped, so the tool finds it
        # already ended; a background process keeps the pipe open meanwhile.
        started, trigger = self.path("started"), self.path("go")
        data = b"".join(b"%07d\n" % i for i in range(100000))
        source = ("import fcntl, os, subprocess, sys, time\n"
                  "fcntl.fcntl(1, getattr(fcntl, 'F_SETPIPE_SZ', 1031), 1 << 20)\n"
                  "subprocess.Popen(['sleep', '60'])\n"
                  "with open(sys.argv[1], 'w') as f: f.write(str(os.getpid()))\n"
                  "while not os.path.exists(sys.argv[2]): time.sleep(0.01)\n"
                  "data = b''.join(b'%07d\\n' % i for i in range(100000))\n"
                  "while data: data = data[os.write(1, data):]\n")
        console = self.path("console")
        with open(console, "wb") as out:
            tool = subprocess.Popen([BIN, self.log] + self.python_program(source, started, trigger),
                                    stdout=out)
        self.wait_until(lambda: os.path.exists(started) and os.path.getsize(started) > 0,
                        "the program's start")
        with open(started) as f:
            program = int(f.read())
        tool.send_signal(signal.SIGSTOP)
        try:
            open(trigger, "w").close()
            self.wait_until(lambda: proc_stat(program)[0] == "Z", "the program's end")
        finally:
            tool.send_signal(signal.SIGCONT)
        self.assertEqual(tool.wait(timeout=DEADLINE), 0)
        with open(console, "rb") as f:
            self.assertTrue(f.read() == data, "console copy differs")
        self.assertTrue(self.body(self.read_log()) == data, "log copy differs")


class Signals(OutcatchTest):
    def start_until_ready(self, command, **kwargs):
        tool = subprocess.Popen([BIN, self.log] + command, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, **kwargs)
        self.addCleanup(lambda: tool.poll() is None and tool.kill())
        self.assertEqual(tool.stdout.readline(), b"ready\n")
        return tool

    def test_signals_are_passed_on_to_the_program(self):
        def no_core_file():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                tool = self.start_until_ready(["sh", "-c", "echo ready; exec sleep 3600"],
                                              preexec_fn=no_core_file)
                self.program_of(tool, "sleep")
                tool.send_signal(sig)
                out, err = tool.communicate(timeout=DEADLINE)
                line = b"sh died with signal %d\n" % sig
                self.assertEqual((tool.returncode, out, err), (1, line, b""))
                self.assertEqual(self.body(self.read_log()), b"ready\n" + line)

    def test_sigterm_reaches_a_program_that_closed_its_output(self):
        tool = self.start_until_ready(["sh", "-c", "echo ready; exec sleep 3600 >&- 2>&-"])
        self.program_of(tool, "sleep")
        tool.send_signal(signal.SIGTERM)
        out, _ = tool.communicate(timeout=DEADLINE)
        self.assertEqual((tool.returncode, out), (1, b"sh died with signal 15\n"))
        self.assertEqual(self.body(self.read_log()), b"ready\nsh died with signal 15\n")

    def test_program_that_takes_the_signal_runs_on(self):
        source = ("import signal\n"
                  "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})\n"
                  "print('ready', flush=True)\n"
                  "signal.sigwait({signal.SIGTERM})\n"
                  "print('still here', flush=True)\n")
        tool = self.start_until_ready(self.python_program(source))
        tool.send_signal(signal.SIGTERM)
        out, _ = tool.communicate(timeout=DEADLINE)
        self.assertEqual((tool.returncode, out), (0, b"still here\n"))

    def test_signals_after_the_program_ended_are_absorbed(self):
        # The console fills up with the first part of the output; the rest
        # waits in the pipe when the program ends, so the tool is still
        # copying it after the program has been reaped.
        go = self.path("go")
        os.mkfifo(go)
        tool = subprocess.Popen([BIN, self.log, "sh", "-c",
                                 'head -c 70000 /dev/zero; read x < "$1"; head -c 60000 /dev/zero',
                                 "sh", go], stdout=subprocess.PIPE)
        self.addCleanup(lambda: tool.poll() is None and tool.kill())
        self.addCleanup(tool.stdout.close)
        self.wait_until(lambda: blocked_in(tool.pid, SYS_WRITE), "a full console")
        with open(go, "w") as f:
            f.write("go\n")
        program = children(tool.pid)[0]
        self.wait_until(lambda: proc_stat(program)[0] == "Z", "the program's end")
        console = bytearray()

        def reaped_while_copying():
            if not children(tool.pid) and blocked_in(tool.pid, SYS_WRITE):
                return True
            console.extend(os.read(tool.stdout.fileno(), 4096))
            return False
        self.wait_until(reaped_while_copying, "the program reaped before the copy ends")
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
            tool.send_signal(sig)
        console += tool.stdout.read()
        self.assertEqual(tool.wait(timeout=DEADLINE), 0)
        self.assertTrue(console == bytes(130000), "console copy differs")
        self.assertTrue(self.body(self.read_log()) == bytes(130000), "log copy differs")


class DeferredSave(OutcatchTest):
    def run_with_files(self, args):
        """Runs the tool with its console in files; returns (status, output, errors)."""
        out, err = self.path("console"), self.path("errors")
        with open(out, "wb") as o, open(err, "wb") as e:
            status = subprocess.run([BIN] + args, stdout=o, stderr=e, timeout=DEADLINE).returncode
        with open(out, "rb") as o, open(err, "rb") as e:
            return status, o.read(), e.read()

    def test_log_saved_once_its_directory_appears(self):
        log = self.path("later", "dir", "log")
        status, console, errors = self.run_with_files(
            ["-v", log, "sh", "-c", "echo one; echo two >&2; exit 4"])
        self.assertEqual((status, errors), (4, b""))
        announce = b"Backgrounding to save %s later\n" % log.encode()
        self.assertTrue(console.endswith(announce))
        shown = console[:-len(announce)]
        self.assertEqual(self.body(shown), b"one\ntwo\nsh exited with status code 4\n")

        # The foreground has ended while the saver keeps trying.
        saver = self.single_saver()
        self.saver_pausing(saver)
        self.assertEqual(int(proc_stat(saver)[3]), saver, "saver leads its own session")
        self.assertFalse(os.path.exists(log))
        os.makedirs(os.path.dirname(log))
        # One attempt a second and a second's pause after the one that
        # succeeds: about two seconds, three on a loaded machine.
        self.assertLess(self.wait_for_trailer(log), 10)
        self.assertEqual(self.read_log(log), shown)
        self.assertEqual(reap_orphans(DEADLINE), {saver: 4})

    def test_saver_without_v_is_silent_and_appends_with_a(self):
        parent = self.path("p")
        log = os.path.join(parent, "log")
        status, console, errors = self.run_with_files(["-a", log, "sh", "-c", "echo kept"])
        self.assertEqual((status, console, errors), (0, b"kept\n", b""))
        saver = self.single_saver()
        self.saver_pausing(saver)

        staging = self.path("staging")
        os.mkdir(staging)
        with open(os.path.join(staging, "log"), "wb") as f:
            f.write(b"earlier run\n")
        os.rename(staging, parent)
        self.wait_for_trailer(log)
        saved = self.read_log(log)
        self.assertTrue(saved.startswith(b"earlier run\nLog of sh -c echo kept \n"))
        self.assertEqual(self.body(saved[len(b"earlier run\n"):]), b"kept\n")
        self.assertEqual(reap_orphans(DEADLINE), {saver: 0})

    def test_standard_input_copy_is_saved_later_too(self):
        log = self.path("missing", "log")
        data = os.urandom(300000)
        source = self.path("in.bin")
        with open(source, "wb") as f:
            f.write(data)
        with open(source, "rb") as stdin, open(self.path("console"), "wb") as out:
            status = subprocess.run([BIN, log, "-"], stdin=stdin, stdout=out,
                                    timeout=DEADLINE).returncode
        self.assertEqual(status, 0)
        saver = self.single_saver()
        os.mkdir(os.path.dirname(log))
        self.wait_for_trailer(log)
        words, _, body, _ = self.split_log(self.read_log(log))
        self.assertEqual(words, b"stdin")
        self.assertTrue(body == data, "saved copy differs")
        self.assertEqual(reap_orphans(DEADLINE), {saver: 0})


if __name__ == "__main__":
    unittest.main()
