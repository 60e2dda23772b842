# SPDX-License-Identifier: ISC
"""_md5 and _sha1 against hashlib's OpenSSL-backed md5 and sha1.

Both sides run in this process, interleaved round by round, and the best
round of each counts: throughput on one 64 MiB buffer, and calls per second
of md5(b'abc').hexdigest(). Prints each ratio (ours / hashlib's) with its
goal.
"""
import glob
import hashlib
import importlib.machinery
import importlib.util
import os
import sys
import time

BUILD = os.environ.get("SUITE_BUILD_DIR", "build")
MODULE_DIR = os.path.join(BUILD, "python")
ROUNDS = 15
SIZE = 64 << 20


def load(name):
    paths = glob.glob(os.path.join(MODULE_DIR, name + ".*.so"))
    if not paths:
        sys.exit("%s is not built in %s" % (name, MODULE_DIR))
    path = os.path.abspath(paths[0])
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    module_spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    assert module.__file__ == path
    return module


def reference(name):
    import _hashlib
    constructor = getattr(_hashlib, "openssl_" + name)
    if getattr(hashlib, name) is not constructor:
        sys.exit("hashlib.%s is not OpenSSL's here" % name)
    return constructor


def best_interleaved(ours, theirs):
    """Best time of each over ROUNDS alternating rounds."""
    best = [float("inf"), float("inf")]
    for _ in range(ROUNDS):
        for i, run in enumerate((ours, theirs)):
            start = time.perf_counter()
            run()
            best[i] = min(best[i], time.perf_counter() - start)
    return best


def throughput(name, ours, theirs, data, goal):
    if ours(data).digest() != theirs(data).digest():
        sys.exit("%s: digests differ" % name)
    ours_s, theirs_s = best_interleaved(lambda: ours(data).digest(),
                                        lambda: theirs(data).digest())
    ratio = theirs_s / ours_s
    print("%-5s 64 MiB: ours %7.1f MB/s, hashlib %7.1f MB/s, ratio %.3f (goal >= %.2f)%s"
          % (name, SIZE / ours_s / 1e6, SIZE / theirs_s / 1e6, ratio, goal,
             "" if ratio >= goal else "  BELOW GOAL"))
    return ratio


def call_rate(ours, theirs, goal):
    calls = 200000

    def loop(f):
        def run():
            for _ in range(calls):
                f(b"abc").hexdigest()
        return run

    ours_s, theirs_s = best_interleaved(loop(ours), loop(theirs))
    ratio = theirs_s / ours_s
    print("md5(b'abc').hexdigest(): ours %.0f calls/s, hashlib %.0f calls/s, ratio %.2f "
          "(goal >= %.1f)%s" % (calls / ours_s, calls / theirs_s, ratio, goal,
                                 "" if ratio >= goal else "  BELOW GOAL"))
    return ratio


def main():
    md5 = load("_md5").md5
    sha1 = load("_sha1").sha1
    print("Python %s, %s" % (sys.version.split()[0], hashlib.md5().__class__))
    data = bytes(range(256)) * (SIZE // 256)
    throughput("MD5", md5, reference("md5"), data, 0.95)
    throughput("SHA-1", sha1, reference("sha1"), data, 0.90)
    call_rate(md5, reference("md5"), 1.5)


if __name__ == "__main__":
    main()
