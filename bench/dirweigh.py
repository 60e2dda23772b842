# SPDX-License-Identifier: ISC
"""dirweigh against `du -s --apparent-size` on a tree of about 100,000
entries, both with a warm cache, run in turns; prints the ratio of the
median times (goal: at most 1.2)."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BIN = os.path.join(os.environ.get("SUITE_BIN", "build/bin"), "dirweigh")
ROUNDS = 15


def make_tree(top):
    """10 x 20 directories of 500 entries each, with a few links and holes:
    100,211 entries."""
    entries = 1
    for i in range(10):
        for j in range(20):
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


def timed(argv):
    start = time.perf_counter()
    result = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit("%s failed: %s" % (argv[0], result.stderr.decode()))
    return elapsed


def main():
    du = shutil.which("du")
    if du is None:
        sys.exit("du is not installed: nothing to compare with")
    top = tempfile.mkdtemp(prefix="dirweigh-bench.")
    try:
        entries = make_tree(top)
        ours = [BIN, top]
        reference = [du, "-s", "--apparent-size", top]
        for argv in (ours, reference, ours, reference):  # warm the cache
            timed(argv)
        mine, theirs = [], []
        for n in range(ROUNDS):
            # Alternate who goes first, so neither always follows the other.
            if n % 2:
                mine.append(timed(ours))
                theirs.append(timed(reference))
            else:
                theirs.append(timed(reference))
                mine.append(timed(ours))
        ours_median, du_median = statistics.median(mine), statistics.median(theirs)
        print("tree: %d entries, %d rounds each, warm cache" % (entries, ROUNDS))
        print("dirweigh:              median %.1f ms (min %.1f)"
              % (ours_median * 1000, min(mine) * 1000))
        print("du -s --apparent-size: median %.1f ms (min %.1f)"
              % (du_median * 1000, min(theirs) * 1000))
        print("ratio dirweigh/du: %.2f (goal <= 1.2)" % (ours_median / du_median))
    finally:
        shutil.rmtree(top)


if __name__ == "__main__":
    main()
