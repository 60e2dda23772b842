# SPDX-License-Identifier: ISC
"""The representative runs of each program. A scenario is a plain dict:
name, program, make (builds shared inputs once; returns a context, or a
string that says why the scenario is skipped), prepare (the per-run
command: argv, stdin, outputs to compare, paths its messages may name, the
CPUs it may run on),
and optionally cleanup, teardown and a smaller sample."""
import lzma
import os
import re
import shutil
import subprocess

from . import inputs

PROGRAMS = ("fingerload", "gapreport", "packcat", "legacycat", "headpeek", "dirweigh",
            "outcatch")
STAMP = re.compile(rb"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+ \d+ ", re.M)
CTIME = re.compile(rb"^[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}$", re.M)


def _streams(fmt, ext):
    def make(ctx):
        d = ctx["dir"]
        ctx["a"] = inputs.compressed(d, "a" + ext, inputs.text_data(1, 300000), fmt)
        ctx["b"] = inputs.compressed(d, "b" + ext, inputs.text_data(2, 40000), fmt)
        ctx["c"] = inputs.compressed(d, "c" + ext, inputs.text_data(3, 90000), fmt)
        return ctx
    return make


def _decoder(program, fmt, ext, nonblock=False):
    def prepare(ctx, run_dir):
        return {"argv": [ctx["bin"], ctx["a"], "-", ctx["b"]], "stdin": ctx["c"],
                "paths": [ctx["a"], ctx["b"], "(stdin)"]}
    return {"name": program + (".nonblock" if nonblock else ".files"), "program": program,
            "make": _streams(fmt, ext), "prepare": prepare, "nonblock": nonblock}


def _blocks_make(ctx):
    # Two CPUs, whatever the machine has: packcat then starts two probe
    # threads and two workers, so each thread start has the same index.
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2 or not shutil.which("taskset"):
        return "packcat decodes on threads only with two CPUs and taskset"
    ctx["cpus"] = cpus[:2]
    ctx["blocks"] = inputs.xz_blocks(os.path.join(ctx["dir"], "blocks.xz"),
                                     [inputs.text_data(10 + i, 256 << 10) for i in range(4)])
    return ctx


def _headpeek_prepare(ctx, run_dir):
    return {"argv": [ctx["bin"], ctx["a"], "-", ctx["b"]], "stdin": ctx["c"],
            "paths": [ctx["a"], ctx["b"], "(stdin)"]}


def _dirweigh_make(ctx):
    ctx["t1"] = inputs.dir_tree(ctx["dir"], "tree1")
    ctx["t2"] = inputs.dir_tree(ctx["dir"], "tree2")
    return ctx


def _dirweigh(name, options):
    def prepare(ctx, run_dir):
        return {"argv": [ctx["bin"]] + options + [ctx["t1"], ctx["t2"]],
                "paths": [ctx["t1"], ctx["t2"]]}
    return {"name": "dirweigh." + name, "program": "dirweigh", "make": _dirweigh_make,
            "prepare": prepare}


def _gap_image_make(ctx):
    if not inputs.tool("mke2fs") or not inputs.tool("debugfs"):
        return "mke2fs or debugfs is not installed"
    ctx["image"] = inputs.ext_image(ctx["dir"], "free")
    return ctx


def _gap_mounted_make(ctx):
    if os.geteuid() != 0:
        return "mounting the image through a loop device needs root"
    made = _gap_image_make(ctx)
    if isinstance(made, str):
        return made
    ctx["mnt"] = os.path.join(ctx["dir"], "mnt")
    try:
        ctx["device"] = inputs.loop_mount(ctx["image"], ctx["mnt"])
    except subprocess.CalledProcessError as e:
        return "the loop mount failed: %s" % e.stderr.decode(errors="replace").strip()
    return ctx


def _fingerload_make(ctx):
    if os.geteuid() != 0:
        return "loading fingerprints into the kernel needs root"
    modprobe = inputs.tool("modprobe")
    for module in ("nfnetlink_osf", "xt_osf"):
        if modprobe:
            subprocess.run([modprobe, module], capture_output=True)
    # A remove request for a genre nobody has is answered with ENOENT, which
    # remove mode passes over in silence: status 0 only when the kernel has
    # the subsystem.
    probe = inputs.fingerprints(os.path.join(ctx["dir"], "probe"), "ksprobe%d" % os.getpid(), 1)
    answer = subprocess.run([ctx["bin"], "-f", probe, "-d"], capture_output=True, text=True)
    if answer.returncode != 0:
        return ("the kernel's OS-fingerprint subsystem is not available: "
                + answer.stdout.strip().splitlines()[-1])
    return ctx


def _fingerload(name, remove):
    def prepare(ctx, run_dir):
        tag = "ks%x" % (abs(hash(run_dir)) % 0xffffff)
        path = inputs.fingerprints(os.path.join(run_dir, "fp"), tag)
        drop = lambda: subprocess.run([ctx["bin"], "-f", path, "-d"], capture_output=True)
        if remove:
            subprocess.run([ctx["bin"], "-f", path], capture_output=True)
        return {"argv": [ctx["bin"], "-f", path] + (["-d"] if remove else []),
                "paths": [path], "cleanup": drop, "tag": tag.encode()}
    return {"name": "fingerload." + name, "program": "fingerload", "make": _fingerload_make,
            "prepare": prepare}


LINES = ["seq", "-f", "line %g of the program's output, long enough to fill a pipe", "1", "3000"]


def _outcatch(name, deferred=False, stdin=False, sample=None):
    def prepare(ctx, run_dir):
        folder = os.path.join(run_dir, "later") if deferred else run_dir
        log = os.path.join(folder, "log")
        job = {"argv": [ctx["bin"]] + (["-v"] if deferred else []) + [log]
                + (["-"] if stdin else LINES),
                "outputs": [log], "paths": [log]}
        if deferred:
            job["after_exit"] = lambda: os.makedirs(folder, exist_ok=True)
        if stdin:
            job["stdin"] = inputs.write(os.path.join(run_dir, "in"),
                                         inputs.text_data(5, 100000))
        return job
    made = {"name": "outcatch." + name, "program": "outcatch", "make": lambda ctx: ctx,
            "prepare": prepare}
    if sample:
        made["sample"] = sample
    return made


def _unmount(ctx):
    if "mnt" in ctx:
        inputs.unmount(ctx["mnt"])


SCENARIOS = [
    _fingerload("add", False),
    _fingerload("remove", True),
    {"name": "gapreport.image", "program": "gapreport", "make": _gap_image_make,
     "prepare": lambda ctx, d: {"argv": [ctx["bin"], "-c", "64", ctx["image"]],
                                "paths": [ctx["image"]]}},
    {"name": "gapreport.mounted", "program": "gapreport", "make": _gap_mounted_make,
     "prepare": lambda ctx, d: {"argv": [ctx["bin"], ctx["device"]],
                                "paths": [ctx["device"]]},
     "teardown": _unmount},
    _decoder("packcat", lzma.FORMAT_XZ, ".xz"),
    _decoder("packcat", lzma.FORMAT_XZ, ".xz", nonblock=True),
    {"name": "packcat.blocks", "program": "packcat", "make": _blocks_make, "sample": 20,
     "prepare": lambda ctx, d: {"argv": [ctx["bin"], ctx["blocks"]], "paths": [ctx["blocks"]],
                               "cpus": ctx["cpus"]}},
    _decoder("legacycat", lzma.FORMAT_ALONE, ".lzma"),
    _decoder("legacycat", lzma.FORMAT_ALONE, ".lzma", nonblock=True),
    {"name": "headpeek.files", "program": "headpeek",
     "make": _streams(lzma.FORMAT_ALONE, ".lzma"), "prepare": _headpeek_prepare},
    {"name": "headpeek.nonblock", "program": "headpeek", "nonblock": True,
     "make": _streams(lzma.FORMAT_ALONE, ".lzma"), "prepare": _headpeek_prepare},
    _dirweigh("verbose", ["-v"]),
    _dirweigh("debug", ["-d", "-b", "1k"]),
    _outcatch("run"),
    _outcatch("deferred", deferred=True, sample=12),
    _outcatch("stdin", stdin=True),
]


def normalize(data, job, run_dir):
    """What may differ between two good runs: time stamps, thread ids, the
    run's own folder and fingerprint genres."""
    data = STAMP.sub(b"STAMP ", data)
    data = CTIME.sub(b"TIME", data)
    data = data.replace(os.fsencode(run_dir), b"RUN")
    if job.get("tag"):
        data = data.replace(job["tag"], b"TAG")
    return data
