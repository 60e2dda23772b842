# SPDX-License-Identifier: ISC
"""dirweigh against `du -s --apparent-size` on a tree of 98,211 entries, run
in turns, with warm caches and (as root) with the page cache dropped before
every run; prints the ratio of the median times for both (goal: at most 0.6
each) and dirweigh's peak memory on the tree and on a fourteenth of it (goal:
under 16 MB, and no growth with the tree).

The tree is made in the folder named by DIRWEIGH_BENCH_DIR, else in the
system's temporary folder. On a rotational disk dirweigh walks with one
thread, but a virtio disk, which says rotational whatever stores it, gets
the pool; the report says which kind of device it ran on."""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BIN = os.path.join(os.environ.get("SUITE_BIN", "build/bin"), "dirweigh")
WARM_ROUNDS = 15
COLD_ROUNDS = 7
GOAL = 0.6
MEMORY_GOAL = 16 << 20
PARTS = 14


def make_tree(top):
    """14 x 14 directories of 500 entries each, with a few links and holes."""
    entries = 1
    for i in range(PARTS):
        for j in range(14):
            d = os.path.join(top, "part%02d" % i, "unit%02d" % j)
            os.makedirs(d)
            entries += 1 + (j == 0)
            for k in range(500):
                path = os.path.join(d, "file%03d.dat" % k)
                if k % 50 == 0:
                    os.symlink("file%03d.dat" % (k + 1) + "-" * 80 * (k % 100 == 0), path)
                else:
                    with open(path, "wb") as f:
                        if k % 7 == 0:
                            f.truncate(1 << 20)
                        else:
                            f.write(b"x" * (k * 17))
            entries += 500
    return entries


def device_of(path):
    """What the disk under path says of itself: its rotational flag and its
    driver."""
    device = os.stat(path).st_dev
    for disk in ("", "../"):
        block = "/sys/dev/block/%d:%d/%s" % (os.major(device), os.minor(device), disk)
        try:
            with open(block + "queue/rotational") as f:
                flag = "rotational" if f.read(1) == "1" else "non-rotational"
        except OSError:
            continue
        try:
            return "%s %s disk" % (flag, os.path.basename(os.readlink(block + "device/driver")))
        except OSError:
            return flag + " disk"
    return "memory or network filesystem"


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def timed(argv, before=None):
    """Seconds the run took, its peak resident memory in bytes and the CPU
    seconds it used (which a loaded machine distorts less)."""
    if before is not None:
        before()
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    error = child.stderr.read()
    child.stderr.close()
    if child.returncode != 0:
        sys.exit("%s failed: %s" % (argv[0], error.decode()))
    return elapsed, usage.ru_maxrss * 1024, usage.ru_utime + usage.ru_stime


def compare(ours, reference, rounds, before=None):
    """Times of both, run in turns with alternating order."""
    mine, theirs = [], []
    for n in range(rounds):
        pair = [(mine, ours), (theirs, reference)]
        for runs, argv in (pair if n % 2 else pair[::-1]):
            runs.append(timed(argv, before))
    return mine, theirs


def report(label, result):
    mine, theirs = result
    ours = statistics.median(run[0] for run in mine)
    du = statistics.median(run[0] for run in theirs)
    ratio = ours / du
    print("%s: dirweigh median %.1f ms (min %.1f, CPU %.1f ms), du median %.1f ms "
          "(min %.1f, CPU %.1f ms), ratio %.2f (goal <= %.1f: %s)"
          % (label, ours * 1000, min(run[0] for run in mine) * 1000,
             statistics.median(run[2] for run in mine) * 1000, du * 1000,
             min(run[0] for run in theirs) * 1000,
             statistics.median(run[2] for run in theirs) * 1000, ratio, GOAL,
             "met" if ratio <= GOAL else "missed"))


def main():
    du = shutil.which("du")
    if du is None:
        sys.exit("du is not installed: nothing to compare with")
    top = tempfile.mkdtemp(prefix="dirweigh-bench.", dir=os.environ.get("DIRWEIGH_BENCH_DIR"))
    try:
        entries = make_tree(top)
        ours = [BIN, top]
        reference = [du, "-s", "--apparent-size", top]
        print("tree: %d entries in %s, on a %s; %d CPUs"
              % (entries, top, device_of(top), len(os.sched_getaffinity(0))))
        for argv in (ours, reference, ours, reference):
            timed(argv)
        report("warm caches, %d rounds" % WARM_ROUNDS, compare(ours, reference, WARM_ROUNDS))
        if os.geteuid() == 0:
            report("cold caches, %d rounds" % COLD_ROUNDS,
                   compare(ours, reference, COLD_ROUNDS, before=drop_caches))
        else:
            print("cold caches: skipped, only root can drop the page cache")
        # The kernel counts the memory of the image that exec replaced, and
        # a child of this interpreter starts as one: GNU time, a small
        # program, starts dirweigh and reports its peak.
        gnu_time = shutil.which("time", path="/usr/bin:/bin")
        if gnu_time is None:
            print("peak memory: skipped, GNU time (/usr/bin/time) is not installed")
            return

        def peak(directory):
            with tempfile.NamedTemporaryFile("r") as out:
                timed([gnu_time, "-f", "%M", "-o", out.name, BIN, directory])
                return int(out.read().split()[-1]) * 1024
        whole = max(peak(top) for _ in range(3))
        part = max(peak(os.path.join(top, "part00")) for _ in range(3))
        print("peak memory: %.1f MB on the tree, %.1f MB on a fourteenth of it "
              "(goal < %d MB: %s)" % (whole / 1048576, part / 1048576, MEMORY_GOAL >> 20,
                                      "met" if whole < MEMORY_GOAL else "missed"))
    finally:
        shutil.rmtree(top)


if __name__ == "__main__":
    main()
