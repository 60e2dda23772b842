# SPDX-License-Identifier: ISC
"""packcat and legacycat against a bare liblzma decode loop.

Makes a ~100 MB .xz and a ~100 MB .lzma file of word-like text (Python's
lzma module, one block; kept in the build folder for later runs), compiles
a plain single-threaded decode loop with 1 MiB buffers, and times both
writing to /dev/null, interleaved, in the same run. Prints each one's
throughput, peak memory and the ratio packcat / bare loop (legacycat / bare
loop); the goal is at least 0.97.

Then the same for 100 MB of the text compressed by liblzma's threaded
encoder into 4 MiB blocks, which packcat decodes on every CPU it may use;
the goal there is at least 1.7 on two CPUs.
"""
import hashlib
import json
import lzma
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BIN = os.environ.get("SUITE_BIN", "build/bin")
DATA_DIR = os.path.join(os.environ.get("SUITE_BUILD_DIR", "build"), "bench-data", "streamcat")
REPS = int(os.environ.get("BENCH_REPS", "5"))
RAW_SIZE = 300 << 20          # compresses to roughly 100 MB at preset 1
DATA_VERSION = "words-v1"
GOAL = 0.97
LAUNCH = None  # built in main
BLOCKS_RAW_SIZE = 100 * 1000 * 1000
BLOCKS_GOAL = 1.7

BARE_LOOP = r"""
// The reference: liblzma's decoder with 1 MiB buffers and plain read/write.
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>

static std::uint8_t in[1 << 20], out[1 << 20];

static bool write_all(const std::uint8_t *p, std::size_t n)
{
    while (n > 0) {
        ssize_t w = write(1, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_ret r = std::strcmp(argv[1], "xz") == 0
                     ? lzma_stream_decoder(&s, UINT64_MAX, LZMA_CONCATENATED)
                     : lzma_alone_decoder(&s, UINT64_MAX);
    int fd = open(argv[2], O_RDONLY);
    if (r != LZMA_OK || fd < 0)
        return 2;
    lzma_action action = LZMA_RUN;
    s.next_out = out;
    s.avail_out = sizeof out;
    for (;;) {
        if (s.avail_in == 0 && action == LZMA_RUN) {
            ssize_t n = read(fd, in, sizeof in);
            if (n < 0)
                return 2;
            s.next_in = in;
            s.avail_in = static_cast<std::size_t>(n);
            if (n == 0)
                action = LZMA_FINISH;
        }
        r = lzma_code(&s, action);
        if (s.avail_out == 0 || r != LZMA_OK) {
            if (!write_all(out, sizeof out - s.avail_out))
                return 2;
            s.next_out = out;
            s.avail_out = sizeof out;
        }
        if (r == LZMA_STREAM_END)
            return 0;
        if (r != LZMA_OK)
            return 1;
    }
}
"""


BLOCK_ENCODER = r"""
// Standard input to one .xz stream of 4 MiB blocks, by liblzma's threaded
// encoder (both sizes go into every block header).
#include <cstdint>
#include <cstdio>
#include <lzma.h>

static std::uint8_t in[1 << 20], out[1 << 20];

int main()
{
    lzma_mt mt{};
    mt.threads = 2;
    mt.block_size = 4 << 20;
    mt.preset = 1;
    mt.check = LZMA_CHECK_CRC64;
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_stream_encoder_mt(&s, &mt) != LZMA_OK)
        return 2;
    lzma_action action = LZMA_RUN;
    s.next_out = out;
    s.avail_out = sizeof out;
    for (;;) {
        if (s.avail_in == 0 && action == LZMA_RUN) {
            s.next_in = in;
            s.avail_in = std::fread(in, 1, sizeof in, stdin);
            if (std::feof(stdin))
                action = LZMA_FINISH;
        }
        lzma_ret r = lzma_code(&s, action);
        if (s.avail_out == 0 || r != LZMA_OK) {
            std::fwrite(out, 1, sizeof out - s.avail_out, stdout);
            s.next_out = out;
            s.avail_out = sizeof out;
        }
        if (r == LZMA_STREAM_END)
            return std::fclose(stdout) == 0 ? 0 : 2;
        if (r != LZMA_OK)
            return 2;
    }
}
"""


# Runs a command and prints its peak resident memory (KiB) on standard
# error. A process started by Python itself would report Python's size: the
# peak memory survives exec.
LAUNCHER = r"""
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int, char **argv)
{
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status;
    struct rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return 2;
    std::fprintf(stderr, "%ld\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
"""


def word_text(total, seed=7):
    """Yields ~1 MB pieces of text from a skewed 20000-word vocabulary with
    numbers mixed in: about 3:1 for LZMA, so decoding does real work."""
    rng = random.Random(seed)
    letters = "etaoinshrdlcumwfgypbvkjxqz"
    weights = [12, 9, 8, 8, 7, 7, 6, 6, 6, 4, 4, 3, 3, 2, 2, 2, 2, 2, 2, 1.5, 1, 0.8,
               0.2, 0.2, 0.1, 0.1]
    words = ["".join(rng.choices(letters, weights, k=rng.randint(1, 10))) for _ in range(20000)]
    cumulative = []
    acc = 0.0
    for i in range(len(words)):
        acc += 1.0 / (i + 1)
        cumulative.append(acc)
    made = 0
    while made < total:
        line = " ".join(rng.choices(words, cum_weights=cumulative, k=170000))
        line = line.replace(" e ", " %d, " % rng.randrange(10**6)) + "\n"
        piece = line.encode()[:total - made]
        made += len(piece)
        yield piece


def make_data():
    """The .xz and .lzma files and the digest of what they hold, made once."""
    os.makedirs(DATA_DIR, exist_ok=True)
    meta_path = os.path.join(DATA_DIR, DATA_VERSION + ".json")
    paths = {fmt: os.path.join(DATA_DIR, "%s.%s" % (DATA_VERSION, fmt)) for fmt in ("xz", "lzma")}
    if os.path.exists(meta_path) and all(os.path.exists(p) for p in paths.values()):
        with open(meta_path) as f:
            return paths, json.load(f)
    print("making %d MiB of text and compressing it twice (once only; kept in %s) ..."
          % (RAW_SIZE >> 20, DATA_DIR), flush=True)
    started = time.time()
    compressors = {"xz": lzma.LZMACompressor(lzma.FORMAT_XZ, preset=1),
                   "lzma": lzma.LZMACompressor(lzma.FORMAT_ALONE, preset=1)}
    files = {fmt: open(paths[fmt] + ".part", "wb") for fmt in paths}
    digest = hashlib.sha256()
    for piece in word_text(RAW_SIZE):
        digest.update(piece)
        for fmt, c in compressors.items():
            files[fmt].write(c.compress(piece))
    for fmt, c in compressors.items():
        files[fmt].write(c.flush())
        files[fmt].close()
        os.replace(paths[fmt] + ".part", paths[fmt])
    meta = {"size": RAW_SIZE, "sha256": digest.hexdigest()}
    with open(meta_path, "w") as f:
        json.dump(meta, f)
    print("made in %.0f s" % (time.time() - started))
    return paths, meta


def build(tmp, name, text):
    source = os.path.join(tmp, name + ".cc")
    binary = os.path.join(tmp, name)
    with open(source, "w") as f:
        f.write(text)
    compiler = shutil.which("c++") or "g++"
    subprocess.run([compiler, "-O2", "-o", binary, source, "-llzma"], check=True)
    return binary


def make_blocks_data(tmp):
    """100 MB of the text in 4 MiB blocks, and the digest of what it holds."""
    os.makedirs(DATA_DIR, exist_ok=True)
    path = os.path.join(DATA_DIR, DATA_VERSION + "-blocks.xz")
    meta_path = path + ".json"
    if os.path.exists(meta_path) and os.path.exists(path):
        with open(meta_path) as f:
            return path, json.load(f)
    print("compressing %d MB of text into 4 MiB blocks (once only) ..."
          % (BLOCKS_RAW_SIZE // 1000000), flush=True)
    encoder = build(tmp, "block_encoder", BLOCK_ENCODER)
    digest = hashlib.sha256()
    with open(path + ".part", "wb") as out:
        proc = subprocess.Popen([encoder], stdin=subprocess.PIPE, stdout=out)
        for piece in word_text(BLOCKS_RAW_SIZE):
            digest.update(piece)
            proc.stdin.write(piece)
        proc.stdin.close()
        if proc.wait() != 0:
            sys.exit("the block encoder failed")
    os.replace(path + ".part", path)
    meta = {"size": BLOCKS_RAW_SIZE, "sha256": digest.hexdigest()}
    with open(meta_path, "w") as f:
        json.dump(meta, f)
    return path, meta


def output_digest(command):
    proc = subprocess.Popen(command, stdout=subprocess.PIPE)
    digest = hashlib.sha256()
    size = 0
    for block in iter(lambda: proc.stdout.read(1 << 20), b""):
        digest.update(block)
        size += len(block)
    if proc.wait() != 0:
        sys.exit("%s failed" % command[0])
    return size, digest.hexdigest()


def timed(command):
    """Wall and CPU seconds and peak memory (MB) of one run with standard
    output on /dev/null."""
    with open(os.devnull, "wb") as null:
        started = time.perf_counter()
        proc = subprocess.Popen([LAUNCH] + command, stdout=null, stderr=subprocess.PIPE)
        peak = proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - started
    if status != 0:
        sys.exit("%s failed with status %d" % (command[0], status))
    return wall, usage.ru_utime + usage.ru_stime, int(peak) / 1024


def compare(name, fmt, path, meta, bare, goal=GOAL):
    ours = [os.path.join(BIN, name), path]
    reference = [bare, fmt, path]
    for command in (ours, reference):
        if output_digest(command) != (meta["size"], meta["sha256"]):
            sys.exit("%s does not give back the data" % command[0])
    runs = {"ours": [], "bare": []}
    for rep in range(REPS):
        order = [("ours", ours), ("bare", reference)]
        if rep % 2:
            order.reverse()
        for who, command in order:
            runs[who].append(timed(command))
    mb = meta["size"] / 1e6
    print("\n%s on %s (%.0f MB compressed, %.0f MB out), %d interleaved runs each"
          % (name, os.path.basename(path), os.path.getsize(path) / 1e6, mb, REPS))
    for who, label in (("ours", name), ("bare", "bare loop")):
        walls = [w for w, _, _ in runs[who]]
        cpus = [c for _, c, _ in runs[who]]
        peaks = [m for _, _, m in runs[who]]
        print("  %-10s best %6.1f MB/s  median %6.1f MB/s  (cpu best %.2f s, peak memory %.1f MB)"
              % (label, mb / min(walls), mb / statistics.median(walls), min(cpus), max(peaks)))
    wall_ratio = min(w for w, _, _ in runs["bare"]) / min(w for w, _, _ in runs["ours"])
    cpu_ratio = min(c for _, c, _ in runs["bare"]) / min(c for _, c, _ in runs["ours"])
    median_ratio = (statistics.median(w for w, _, _ in runs["bare"])
                    / statistics.median(w for w, _, _ in runs["ours"]))
    verdict = "meets" if median_ratio >= goal else "misses"
    print("  ratio %s / bare loop: %.3f by median wall time (%s the goal of %.2f), "
          "%.3f by best wall time, %.3f by CPU time" % (name, median_ratio, verdict, goal,
                                                        wall_ratio, cpu_ratio))
    return median_ratio >= goal


def main():
    only = os.environ.get("BENCH_CASES", "single,blocks").split(",")
    met = []
    with tempfile.TemporaryDirectory() as tmp:
        bare = build(tmp, "bare_loop", BARE_LOOP)
        global LAUNCH
        LAUNCH = build(tmp, "launch", LAUNCHER)
        if "single" in only:
            paths, meta = make_data()
            met += [compare("packcat", "xz", paths["xz"], meta, bare),
                    compare("legacycat", "lzma", paths["lzma"], meta, bare)]
        if "blocks" in only:
            path, meta = make_blocks_data(tmp)
            print("\npackcat may use %d CPUs" % len(os.sched_getaffinity(0)))
            met.append(compare("packcat", "xz", path, meta, bare, BLOCKS_GOAL))
    return 0 if all(met) else 1


if __name__ == "__main__":
    sys.exit(main())
