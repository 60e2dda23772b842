# SPDX-License-Identifier: ISC
"""The strace command line, and what a run's trace tells.

Every run is `strace -f -b execve -o TRACE`: -f follows the program's
threads and the processes it forks (outcatch's child, its saver), and
-b execve lets go of a child once it executes another program, so that the
program outcatch runs is never traced and never sees an injected fault.

strace counts `when=N` per tracee: the N-th call of that name in every
thread and process. The sweep reads the clean run's trace tracee by tracee
and injects every index that some tracee reaches; one run may therefore fail
the N-th call of two tracees at once, and the printed strace line
reproduces exactly that.

The dynamic loader's calls before main are the first tracee's calls up to
the loader's last act (the unmapping of its cache after the thread set-up;
failing that, the last set-up call). An index at or below the loader's count
of that call is never injected: in the first tracee it would fail the
loader, not the program. A forked child's first calls share those indexes,
so they cannot be failed alone; the sweep counts them as unreachable.

A sanitizer build's runtime starts up after the loader, before main: it
reads its command line, environment and memory map from /proc. There the
start-up ends at the first tracee's last call on its /proc/PID/maps, which
the programs themselves never read."""
import re

CALL = re.compile(r"^(\d+)\s+([a-z_0-9]+)\(")
SETUP_CALLS = ("set_robust_list", "rseq", "set_tid_address")
RUNTIME_MAP = re.compile(r"</proc/\d+/maps>")
HANDLED = re.compile(r"rt_sigaction\((SIG(?:INT|TERM|HUP|CHLD|ALRM|USR1|USR2|PIPE|WINCH|QUIT)),"
                     r" \{sa_handler=0x")


def strace_argv(strace, trace_path, argv, inject=None):
    command = [strace, "-f", "-b", "execve", "-q", "-y", "-s", "48", "-o", trace_path]
    if inject:
        command += ["-e", "inject=%s:error=%s:when=%d" % inject]
    return command + ["--"] + list(argv)


def read_calls(trace_path):
    """The calls of each tracee in order: {pid: [name, ...]}, and the first
    tracee's pid."""
    calls, first = {}, None
    with open(trace_path, errors="replace") as f:
        for line in f:
            m = CALL.match(line)
            if not m:
                continue
            pid = int(m.group(1))
            first = pid if first is None else first
            calls.setdefault(pid, []).append(m.group(2))
    return calls, first


def loader_end(names):
    """The position of the dynamic loader's last call in the first tracee."""
    setup = max((i for i, n in enumerate(names) if n in SETUP_CALLS), default=-1)
    if setup < 0:
        return -1
    for i in range(setup + 1, len(names)):
        if names[i] == "munmap":
            return i
        if names[i] not in ("mprotect", "prlimit64", "rseq"):
            break
    return setup


def runtime_end(trace_path, first):
    """The position of the sanitizer runtime's last start-up call in the
    first tracee, or -1."""
    end, position = -1, -1
    with open(trace_path, errors="replace") as f:
        for line in f:
            m = CALL.match(line)
            if not m or int(m.group(1)) != first:
                continue
            position += 1
            if RUNTIME_MAP.search(line):
                end = position
    return end


def injectable(trace_path, wanted, sanitizer=False):
    """For each call of WANTED the clean run makes after the loader (and,
    in a SANITIZER build, after its runtime's start-up): the sorted indexes
    to inject, and how many child calls were unreachable."""
    calls, first = read_calls(trace_path)
    end = loader_end(calls.get(first, []))
    if sanitizer:
        end = max(end, runtime_end(trace_path, first))
    loader = {}
    for name in calls.get(first, [])[:end + 1]:
        loader[name] = loader.get(name, 0) + 1
    found, unreachable = {}, 0
    for names in calls.values():
        seen = {}
        for name in names:
            seen[name] = seen.get(name, 0) + 1
            if name not in wanted:
                continue
            if seen[name] <= loader.get(name, 0):
                unreachable += pid_is_child(names, calls, first)
                continue
            found.setdefault(name, set()).add(seen[name])
    return {name: sorted(v) for name, v in found.items()}, unreachable


def first_index(trace_path, call, text):
    """The per-tracee index of the first CALL whose line holds TEXT: a case
    named by what the call is about keeps its meaning when the program
    makes more or fewer calls before it."""
    seen = {}
    with open(trace_path, errors="replace") as f:
        for line in f:
            m = CALL.match(line)
            if not m or m.group(2) != call:
                continue
            pid = m.group(1)
            seen[pid] = seen.get(pid, 0) + 1
            if text in line:
                return seen[pid]
    return None


def pid_is_child(names, calls, first):
    return 0 if names is calls.get(first) else 1


def has_handlers(trace_path):
    with open(trace_path, errors="replace") as f:
        return any(HANDLED.search(line) for line in f)


UNFINISHED = " <unfinished ...>"
RESUMED = re.compile(r"^(\d+)\s+<\.\.\. [a-z_0-9]+ resumed>")


def injected_lines(trace_path):
    """The lines of the calls strace failed on purpose. A call that strace
    split in two (another tracee ran in between) is joined again, so that
    the line shows what the call was about."""
    try:
        with open(trace_path, errors="replace") as f:
            lines = [line.rstrip("\n") for line in f]
    except OSError:
        return []
    started, found = {}, []
    for line in lines:
        m = CALL.match(line)
        if m and line.endswith(UNFINISHED):
            started[m.group(1)] = line[:-len(UNFINISHED)]
            continue
        resumed = RESUMED.match(line)
        if resumed:
            line = started.pop(resumed.group(1), "") + line[resumed.end():]
        if "(INJECTED)" in line:
            found.append(line)
    return found


NULL_STDERR = re.compile(r"^(\d+)\s+write\(2</dev/null>")
CONSOLE_GONE = re.compile(r"^\d+\s+write\(1[<,].*= -1 EPIPE")


def told_to_null(trace_path):
    """Whether every tracee that met an injected failure (other than a
    console whose reader went away) wrote to a standard error that was
    /dev/null after it: outcatch's saver, once it has let its caller's
    pipes go, has no one left to tell."""
    failed = {line.split()[0] for line in injected_lines(trace_path)
              if not CONSOLE_GONE.match(line)}
    if not failed:
        return False
    told, seen = set(), set()
    with open(trace_path, errors="replace") as f:
        for line in f:
            pid = line.split(maxsplit=1)[0] if line.strip() else ""
            if pid in failed and "(INJECTED)" in line:
                seen.add(pid)
            elif pid in seen and NULL_STDERR.match(line):
                told.add(pid)
    return failed <= told
