# SPDX-License-Identifier: ISC
"""One scenario's sweep: the clean run, the plan of injections, and each
injected run with its verdict."""
import os
import shlex
import shutil
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor

from . import calls, runner, scenarios, trace, verdict

# After this many hangs of one call and error in one scenario, its later
# indexes are not run: each hang costs the whole time limit.
HANGS_ENOUGH = 2


def strace_refused(strace):
    """Why strace cannot trace here (a container without ptrace, say), or
    None when it can."""
    probe = subprocess.run([strace, "-f", "-o", "/dev/null", "--", "true"], capture_output=True,
                           text=True)
    if probe.returncode == 0:
        return None
    return "strace cannot trace here: " + (probe.stderr.strip().splitlines() or ["?"])[-1]


def set_up(scenario, bin_dir, work):
    """Makes the scenario's inputs; returns its context or a skip reason."""
    program = os.path.join(bin_dir, scenario["program"])
    if not os.access(program, os.X_OK):
        return "%s is not built" % program
    folder = os.path.join(work, scenario["name"])
    os.makedirs(folder)
    return scenario["make"]({"bin": program, "dir": folder, "program_dir": bin_dir})


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        return ("(unreadable: %s)" % e.strerror).encode()


def one_run(strace, scenario, ctx, inject=None, nonblock=False):
    """Runs the scenario once (injecting INJECT, a (call, errname, index)
    triple, if given); returns the normalised result, the failed calls'
    trace lines, the trace path and the job."""
    run_dir = tempfile.mkdtemp(prefix="run.", dir=ctx["dir"])
    job = scenario["prepare"](ctx, run_dir)
    job["program_dir"] = ctx["program_dir"]
    job["nonblock"] = nonblock
    trace_path = os.path.join(run_dir, "trace")
    try:
        status, out, err = runner.run(strace, job, trace_path, inject)
        norm = lambda data: scenarios.normalize(data, job, run_dir)
        got = {"status": status, "out": norm(out), "err": norm(err),
               "files": [norm(_read(p)) for p in job.get("outputs", [])]}
        # Names as the normalised messages show them.
        text = lambda name: norm(os.fsencode(name)).decode(errors="replace")
        job["shown_paths"] = [text(p) for p in job.get("paths", [])]
        job["aliases"] = {text(job["stdin"]): "(stdin)"} if job.get("stdin") else {}
        injected = [text(line) for line in trace.injected_lines(trace_path)]
        return got, injected, trace_path, job, run_dir
    finally:
        if job.get("cleanup"):
            job["cleanup"]()


def baseline(strace, scenario, ctx, find=None):
    """The clean run and what to inject: [(call, errno, [indexes])], the
    unreachable count, and for FIND, a (call, text) pair, the index of the
    first such call whose trace line holds the text (or None)."""
    got, _, trace_path, job, run_dir = one_run(strace, scenario, ctx)
    handlers = trace.has_handlers(trace_path)
    found, unreachable = trace.injectable(trace_path, calls.failable(ctx["bin"]),
                                          calls.is_sanitizer_build(ctx["bin"]))
    index = trace.first_index(trace_path, *find) if find else None
    shutil.rmtree(run_dir, ignore_errors=True)
    return got, handlers, found, unreachable, index


def plan(found, handlers, quick, limit):
    groups = []
    for call in sorted(found):
        picked = calls.sample(found[call], calls.QUICK_SAMPLE if quick else limit)
        for number in calls.errors_for(call, handlers, quick):
            groups.append((call, number, picked))
    return groups


def reproduce(strace, job, call, number, index):
    argv = trace.strace_argv(strace, "/dev/null", job["argv"],
                             (call, calls.error_name(number), index))
    line = shlex.join(argv)
    if job.get("stdin"):
        line += " < " + shlex.quote(job["stdin"])
    return line


def run_group(strace, scenario, ctx, base, group):
    """The injected runs of one call and error; returns [(class, detail,
    call, errname, index, injected, strace line)] and the count skipped."""
    call, number, indexes = group
    results, hangs = [], 0
    for n, index in enumerate(indexes):
        if hangs >= HANGS_ENOUGH:
            return results, len(indexes) - n
        inject = (call, calls.error_name(number), index)
        got, injected, trace_path, job, run_dir = one_run(strace, scenario, ctx, inject)
        if got["err"].startswith(os.fsencode(strace) + b":"):
            raise RuntimeError("strace refused %s: %s" % (inject, got["err"][:200]))
        kind, detail = verdict.classify(base, got, number, injected, job["shown_paths"],
                                        job["aliases"], trace.told_to_null(trace_path))
        hangs += kind == "hang"
        line = reproduce(strace, job, call, number, index)
        results.append((kind, detail, call, calls.error_name(number), index, bool(injected),
                        line))
        if kind == "clean":
            shutil.rmtree(run_dir, ignore_errors=True)
    return results, 0


def nonblocking(strace, scenario, ctx):
    """The scenario once with its standard output (and input) on
    non-blocking pipes served slowly, against its run on blocking ones."""
    base, _, _, _, _ = baseline(strace, scenario, ctx)
    got, _, _, job, run_dir = one_run(strace, scenario, ctx, nonblock=True)
    kind, detail = verdict.same_result(base, got)
    line = shlex.join(job["argv"]) + "  # standard output%s on O_NONBLOCK pipes" % (
        " and input" if job.get("stdin") else "")
    if kind == "clean":
        shutil.rmtree(run_dir, ignore_errors=True)
    return {"base": base, "results": [(kind, detail, "(none)", "EAGAIN", 0, True, line)],
            "skipped": 0, "unreachable": 0}


def sweep(strace, scenario, ctx, jobs, quick):
    """All injected runs of one scenario, JOBS at a time."""
    if scenario.get("nonblock"):
        return nonblocking(strace, scenario, ctx)
    base, handlers, found, unreachable, _ = baseline(strace, scenario, ctx)
    ended = verdict.ended_badly(base)
    if ended:
        # Nothing to compare with: the clean run itself is the finding.
        line = "(the clean run of %s, without injection)" % scenario["name"]
        return {"base": base, "skipped": 0, "unreachable": unreachable,
                "results": [(ended[0], "the clean run: " + ended[1], "(none)", "-", 0, True,
                             line)]}
    groups = plan(found, handlers, quick, scenario.get("sample", calls.FULL_SAMPLE))
    results, skipped = [], 0
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for got, left in pool.map(lambda g: run_group(strace, scenario, ctx, base, g), groups):
            results += got
            skipped += left
    return {"base": base, "results": results, "skipped": skipped,
            "unreachable": unreachable}


NO_SUCH_CALL = "the clean run makes no "


def run_case(strace, bin_dir, case, work):
    """One named injection, SCENARIO:CALL:ERROR:INDEX, after the scenario's
    clean run; INDEX is a number, or @TEXT for the first such call whose
    trace line holds TEXT. A non-blocking scenario is named alone. Returns the result tuple of run_group, or a
    string: "skipped: why", or why the case cannot be run."""
    name, _, rest = case.partition(":")
    scenario = {s["name"]: s for s in scenarios.SCENARIOS}[name]
    ctx = set_up(scenario, bin_dir, tempfile.mkdtemp(prefix="case.", dir=work))
    if isinstance(ctx, str):
        return "skipped: " + ctx
    if scenario.get("nonblock"):
        return nonblocking(strace, scenario, ctx)["results"][0]
    call, err, index = rest.split(":", 2)
    find = (call, index[1:]) if index.startswith("@") else None
    try:
        base, _, _, _, found = baseline(strace, scenario, ctx, find)
        if find and found is None:
            return NO_SUCH_CALL + "%s call about %s" % (call, index[1:])
        results, _ = run_group(strace, scenario, ctx, base,
                               (call, getattr(calls.E, err), [found or int(index)]))
        return results[0]
    finally:
        if scenario.get("teardown"):
            scenario["teardown"](ctx)
