# SPDX-License-Identifier: ISC
"""Running one command under strace: its standard descriptors (pipes, or
non-blocking pipes served slowly), the time limit, and the processes a hung
run leaves behind."""
import os
import signal
import subprocess
import threading
import time

from . import trace

TIMEOUT = 20.0


def _reader(stream, sink):
    sink.append(stream.read())
    stream.close()


def _traced_copies(strace_pid, program):
    """The live processes strace traces that run PROGRAM, each with its
    parent's pid."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/status" % name) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            if int(fields["TracerPid"]) != strace_pid:
                continue
            if os.readlink("/proc/%s/exe" % name) == program:
                found.append(int(fields["PPid"]))
        except (OSError, KeyError, ValueError):
            continue
    return found


def wait_foreground_exit(proc, program, deadline):
    """Waits until the program strace started (not its descendants) has
    ended: a run whose log becomes openable only after that needs it. The
    foreground is strace's own child; once it is gone, only the saver it
    left (now another's child) still runs the program."""
    program = os.path.realpath(program)
    seen = False
    while time.monotonic() < deadline and proc.poll() is None:
        parents = _traced_copies(proc.pid, program)
        if proc.pid in parents:
            seen = True
        elif parents or seen:
            return True
        time.sleep(0.02)
    return proc.poll() is not None


def _kill_leftovers(trace_path, program_dir):
    """Ends tracees that left strace's process group (outcatch's saver calls
    setsid), only those whose image is one of the programs under test."""
    try:
        with open(trace_path, errors="replace") as f:
            pids = {int(m.group(1)) for m in map(trace.CALL.match, f) if m}
    except OSError:
        return
    for pid in pids:
        try:
            exe = os.readlink("/proc/%d/exe" % pid)
        except OSError:
            continue
        if os.path.dirname(exe) == program_dir:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def _slow_reader(fd, sink):
    """Reads a pipe in small pieces with a pause between them, as a busy
    consumer does: a writer on a non-blocking end meets a full pipe."""
    with os.fdopen(fd, "rb", buffering=0) as f:
        while True:
            piece = f.read(4096)
            if not piece:
                break
            sink.append(piece)
            time.sleep(0.001)


def _slow_writer(fd, path):
    """Feeds a pipe late and in small pieces: a reader on a non-blocking
    end finds it empty. Only a program that gives up on an empty pipe can
    end otherwise than on a blocking one, whatever the machine's speed."""
    with open(path, "rb") as source, os.fdopen(fd, "wb", buffering=0) as f:
        time.sleep(0.3)
        while True:
            piece = source.read(4096)
            if not piece:
                break
            try:
                f.write(piece)
            except BrokenPipeError:
                break
            time.sleep(0.001)


def _nonblocking_pipe(reading_end_blocks):
    """A pipe whose end the program gets is non-blocking (O_NONBLOCK sits on
    the open file, which the program shares), as event-loop parents leave it."""
    r, w = os.pipe()
    os.set_blocking(w if reading_end_blocks else r, False)
    return r, w


def _start(argv, run_job):
    """Starts ARGV with the standard descriptors RUN_JOB asks for; returns
    the process and the threads that collect stdout and stderr."""
    out, err, helpers, child_ends = [], [], [], []
    nonblock = run_job.get("nonblock")
    if nonblock:
        r, w = _nonblocking_pipe(True)
        stdout, child_ends = w, [w]
        helpers.append(threading.Thread(target=_slow_reader, args=(r, out)))
    else:
        stdout = subprocess.PIPE
    if nonblock and run_job.get("stdin"):
        r, w = _nonblocking_pipe(False)
        stdin = r
        child_ends.append(r)
        helpers.append(threading.Thread(target=_slow_writer, args=(w, run_job["stdin"])))
    elif run_job.get("stdin"):
        stdin = open(run_job["stdin"], "rb")
        child_ends.append(stdin)
    else:
        stdin = subprocess.DEVNULL
    # The leak checker cannot work under ptrace and ends a sanitizer build's
    # every traced run with its own fatal error; the other checks still run.
    env = dict(run_job.get("env") or os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    if run_job.get("cpus"):
        argv = ["taskset", "--cpu-list", ",".join(map(str, run_job["cpus"]))] + argv
    try:
        proc = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                cwd=run_job.get("cwd"), env=env, start_new_session=True)
    finally:
        for end in child_ends:
            if isinstance(end, int):
                os.close(end)
            else:
                end.close()
    if not nonblock:
        helpers.append(threading.Thread(target=_reader, args=(proc.stdout, out)))
    helpers.append(threading.Thread(target=_reader, args=(proc.stderr, err)))
    return proc, helpers, out, err


def run(strace, run_job, trace_path, inject=None):
    """Runs RUN_JOB's command under strace; returns (status or None on a
    hang, stdout bytes, stderr bytes)."""
    argv = trace.strace_argv(strace, trace_path, run_job["argv"], inject)
    proc, readers, out, err = _start(argv, run_job)
    for t in readers:
        t.start()
    deadline = time.monotonic() + TIMEOUT
    hook = run_job.get("after_exit")
    if hook and wait_foreground_exit(proc, run_job["argv"][0], deadline):
        hook()
    try:
        status = proc.wait(timeout=max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        status = None
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass
        _kill_leftovers(trace_path, run_job["program_dir"])
        proc.wait()
    for t in readers:
        t.join(timeout=TIMEOUT)
    return status, b"".join(out), b"".join(err)
