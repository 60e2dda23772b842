# SPDX-License-Identifier: ISC
"""packcat decoding on several threads against packcat on one CPU, whose
single-threaded decoder is the reference: on every input, well-formed, cut
short or damaged, both write the same standard output and standard error
and end with the same status.

Multi-block inputs come from xz_blocks (liblzma's threaded encoder, which
records the sizes the threaded decoder needs); single-block ones from
Python's lzma module. A run on one CPU is the reference: packcat then uses
the plain decoder.
"""
import concurrent.futures
import fcntl
import lzma
import os
import random
import resource
import subprocess
import tempfile
import time
import unittest

from suite_programs import SANITIZED, TRACED_ENV, ScratchTest, program, tool
from test_streamcat import text

PACKCAT = program("packcat")
XZ_BLOCKS = os.environ.get("XZ_BLOCKS", os.path.join("build", "tests", "xz_blocks"))
CPUS = sorted(os.sched_getaffinity(0))
CHECKS = {"none": 0, "crc32": 1, "crc64": 4, "sha256": 10}
DEADLINE = 120  # seconds for any one run or wait, far beyond what it needs
MiB = 1 << 20


def blocks(data, block_size, check="crc64"):
    """One .xz stream of blocks of block_size bytes, sizes in every header."""
    return subprocess.run([XZ_BLOCKS, str(block_size), str(CHECKS[check])], input=data,
                          capture_output=True, check=True, timeout=DEADLINE).stdout


def pin_to_one_cpu():
    # A thread's affinity passes to the processes it starts.
    os.sched_setaffinity(0, {CPUS[0]})


# Reference runs start from threads that may use one CPU only.
ONE_CPU = concurrent.futures.ThreadPoolExecutor(2, initializer=pin_to_one_cpu)
ALL_CPUS = concurrent.futures.ThreadPoolExecutor(2)


def run(args, stdin=b"", cwd=None):
    result = subprocess.run(["packcat"] + args, executable=PACKCAT, input=stdin,
                            capture_output=True, cwd=cwd, timeout=DEADLINE)
    return result.stdout, result.stderr.decode(errors="replace"), result.returncode


def both(args, stdin=b"", cwd=None):
    """Starts the reference run and the threaded run."""
    return (ONE_CPU.submit(run, args, stdin, cwd), ALL_CPUS.submit(run, args, stdin, cwd))


class WithWorkers(ScratchTest):
    """Tests that need a second CPU for a worker and xz_blocks for inputs."""

    def setUp(self):
        if len(CPUS) < 2:
            self.skipTest("only one CPU may be used: no worker thread to compare with")
        if not os.path.exists(XZ_BLOCKS):
            self.skipTest("xz_blocks is not built")
        super().setUp()


class Differential(WithWorkers):

    def compare(self, cases):
        """cases: (label, args, stdin, expected stdout or None). Returns the
        threaded runs' results, in order."""
        started = [(label, expected, both(args, stdin, self.tmp.name))
                   for label, args, stdin, expected in cases]
        results = []
        for label, expected, (ref, mt) in started:
            ref, mt = ref.result(), mt.result()
            with self.subTest(label):
                self.assertEqual(mt[1], ref[1])
                self.assertEqual(mt[2], ref[2])
                self.assertTrue(mt[0] == ref[0], "stdout differs: %d bytes threaded, %d on one "
                                "thread" % (len(mt[0]), len(ref[0])))
                if expected is not None:
                    self.assertEqual((mt[0], mt[1], mt[2]), (expected, "", 0))
            results.append(mt)
        return results

    def test_block_sizes_from_one_byte_to_megabytes(self):
        cases = []
        for size, block_size in [(0, 1000), (1, 1), (3000, 1), (5000, 7), (100000, 1000),
                                 (300000, 8192), (300000, 65536), (3 * MiB, MiB),
                                 (7 * MiB + 5, 3 * MiB), (2 * MiB, 4 * MiB)]:
            data = text(size, block_size)
            name = "b%d-%d" % (size, block_size)
            self.write(name, blocks(data, block_size))
            cases.append((name, [name], b"", data))
        noise = random.Random(5).randbytes(200000)
        self.write("noise", blocks(noise, 50000))
        cases.append(("incompressible", ["noise"], b"", noise))
        self.compare(cases)

    def test_every_check(self):
        data = text(150000, 3)
        cases = []
        for check in CHECKS:
            self.write(check, blocks(data, 20000, check))
            cases.append((check, [check], b"", data))
        self.compare(cases)

    def test_single_block_files(self):
        data = text(400000, 4)
        self.write("python", lzma.compress(data))
        self.write("one-block", blocks(data, 1 << 30))
        self.compare([("without sizes", ["python"], b"", data),
                      ("with sizes", ["one-block"], b"", data)])

    def test_concatenated_streams_and_padding(self):
        a, b, c = text(90000, 5), text(20000, 6), text(70000, 7)
        joined = (blocks(a, 10000) + b"\0" * 8 + lzma.compress(b) + blocks(c, 9000, "sha256")
                  + b"\0" * 4)
        self.write("joined", joined)
        self.compare([("joined", ["joined"], b"", a + b + c),
                      ("joined on standard input", [], joined, a + b + c),
                      ("bad padding", [], blocks(a, 10000) + b"\0" * 3, None),
                      ("garbage after", [], blocks(a, 10000) + b"garbage", None),
                      ("one byte after", [], blocks(a, 10000) + b"x", None)])

    def test_operands_quiet_and_failures(self):
        a, b = text(60000, 8), text(50000, 9)
        good = blocks(a, 5000)
        bad = bytearray(blocks(b, 5000))
        bad[len(bad) // 2] ^= 0x55
        self.write("good", good)
        self.write("bad", bytes(bad))
        self.write("cut", good[:len(good) * 2 // 3])
        self.compare([("dash between", ["good", "-", "good"], good, a + a + a),
                      ("dash twice", ["-", "-"], good, None),
                      ("missing after good", ["good", "missing", "good"], b"", None),
                      ("corrupt after good", ["good", "bad", "good"], b"", None),
                      ("quiet", ["-q", "bad"], b"", None),
                      ("quiet twice", ["-q", "-q", "cut"], b"", None),
                      ("cut on standard input", ["good", "-"], good[:-100], None)])

    # The unit tests cut at every offset and flip a thousand bytes in
    # process; here a sample of both goes through the whole program.
    def test_cuts(self):
        packed = blocks(text(500, 10), 60)
        self.assertGreaterEqual(packed.count(b"\x21\x01"), 8)  # LZMA2 in every block header
        cases = []
        for cut in list(range(0, len(packed), 13)) + list(range(len(packed) - 30, len(packed))):
            name = "cut%d" % cut
            self.write(name, packed[:cut])
            cases.append((name, [name], b"", None))
        results = self.compare(cases)
        self.assertIn("Unexpected end of input", results[-1][1])

    def test_byte_flips(self):
        data = text(40000, 11)
        rng = random.Random(1414)
        cases = []
        for check in CHECKS:
            packed = blocks(data, 3000, check)
            for i in range(30):
                damaged = bytearray(packed)
                damaged[rng.randrange(len(packed))] ^= rng.randrange(1, 256)
                name = "%s-flip%d" % (check, i)
                self.write(name, bytes(damaged))
                cases.append((name, [name], b"", None))
        results = self.compare(cases)
        self.assertGreater(sum(status != 0 for _, _, status in results), 60)


def repeated_text(size, seed):
    """Megabytes that compress to almost nothing, and fast."""
    stretch = text(1 << 16, seed)
    return (stretch * (size // len(stretch) + 1))[:size]


def run_to_digest(argv, path, preexec_fn=None, executable=PACKCAT, env=None):
    """Runs argv on the file at path; stdout comes back as its SHA-256 and
    size, so that runs of many megabytes are cheap to compare."""
    import hashlib
    with tempfile.TemporaryFile() as out:
        result = subprocess.run(argv + [path], executable=executable, stdout=out,
                                stderr=subprocess.PIPE, preexec_fn=preexec_fn,
                                timeout=DEADLINE, env=env)
        out.seek(0)
        digest = hashlib.sha256()
        size = 0
        for chunk in iter(lambda: out.read(MiB), b""):
            digest.update(chunk)
            size += len(chunk)
    return (digest.hexdigest(), size), result.stderr.decode(errors="replace"), result.returncode


class Fallback(WithWorkers):
    """Threads that cannot start and buffers that cannot be had must not end
    a file that one thread decodes: the run is the run on one CPU."""

    def reference(self, path, preexec_fn=None):
        def one_cpu():
            pin_to_one_cpu()
            if preexec_fn is not None:
                preexec_fn()
        return run_to_digest(["packcat"], path, one_cpu)

    def test_a_worker_that_cannot_start(self):
        strace = tool("strace")
        data = repeated_text(12 * MiB, 31)
        path = self.write("blocks", blocks(data, MiB))
        expected = self.reference(path)
        self.assertEqual(expected[1:], ("", 0))
        # The start-up check starts one thread per CPU; the next clone is the
        # first worker. Older C libraries, or a kernel without clone3, use
        # clone instead.
        probes = min(len(CPUS), 256)
        injections = {"clone3": ["-e", "inject=clone3:error=EAGAIN:when=%d"],
                      "clone": ["-e", "inject=clone3:error=ENOSYS",
                                "-e", "inject=clone:error=EAGAIN:when=%d"]}
        for call, inject in injections.items():
            for when in (1, probes, probes + 1):
                with self.subTest(call=call, when=when):
                    argv = [strace, "-f", "-o", "/dev/null"] + [
                        a % when if "when" in a else a for a in inject] + [PACKCAT]
                    self.assertEqual(
                        run_to_digest(argv, path, executable=strace, env=TRACED_ENV), expected)
            # A later worker may fail after output has left: then the error
            # stands, after what one thread would have written up to there.
            with self.subTest(call=call, when=probes + 2):
                argv = [strace, "-f", "-o", "/dev/null"] + [
                    a % (probes + 2) if "when" in a else a for a in inject] + [PACKCAT]
                got = run_to_digest(argv, path, executable=strace, env=TRACED_ENV)
                if got != expected:
                    self.assertEqual(got[1:], ("%s: %s: Cannot allocate memory\n"
                                               % (PACKCAT, path), 1))

    @unittest.skipIf(SANITIZED, "the sanitizer runtime needs more address space than the limits")
    def test_memory_limits(self):
        # Two blocks: 64 MiB, whose worker buffers alone come near the
        # limits, and 1 MiB.
        data = repeated_text(65 * MiB, 32)
        path = self.write("big-blocks", blocks(data, 64 * MiB, "crc32"))
        for resource_name, kib in [("RLIMIT_AS", 30000), ("RLIMIT_AS", 50000),
                                   ("RLIMIT_AS", 70000), ("RLIMIT_AS", 100000),
                                   ("RLIMIT_AS", 150000), ("RLIMIT_AS", 300000),
                                   ("RLIMIT_DATA", 20000), ("RLIMIT_DATA", 70000),
                                   ("RLIMIT_DATA", 100000)]:
            which = getattr(resource, resource_name)

            def limit(which=which, kib=kib):
                resource.setrlimit(which, (kib * 1024, kib * 1024))

            with self.subTest(resource=resource_name, kib=kib):
                expected = self.reference(path, limit)
                self.assertEqual(expected[1:], ("", 0), "one thread fails at this limit")
                self.assertEqual(run_to_digest(["packcat"], path, limit), expected)


def task_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def blocked_writing(pid):
    """The main thread sits in write(2): the output pipe is full."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            return f.read().split()[0] == "1"
    except (OSError, IndexError):
        return False


class Threads(unittest.TestCase):
    def setUp(self):
        if len(CPUS) < 2:
            self.skipTest("only one CPU may be used")
        if not os.path.exists(XZ_BLOCKS):
            self.skipTest("xz_blocks is not built")
        self.packed = blocks(text(3 * MiB, 12), 20000)

    def threads_while_blocked(self, pin):
        """Threads of a run whose output nobody reads, once it waits to write.
        Workers, once started, stay until the process ends; the output pipe
        holds 1 MiB, some fifty blocks, so both have long been asked for."""
        pool = ONE_CPU if pin else ALL_CPUS
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, MiB)
        with tempfile.TemporaryFile() as f:
            f.write(self.packed)
            f.seek(0)
            proc = pool.submit(subprocess.Popen, [PACKCAT], stdin=f, stdout=write_end).result()
        os.close(write_end)
        try:
            deadline = time.monotonic() + DEADLINE
            while not blocked_writing(proc.pid) and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertTrue(blocked_writing(proc.pid), "packcat never filled its output pipe")
            return task_count(proc.pid)
        finally:
            proc.kill()
            proc.wait()
            os.close(read_end)

    def test_blocks_are_decoded_by_workers(self):
        if not os.access("/proc/self/syscall", os.R_OK):
            self.skipTest("/proc/PID/syscall cannot be read here")
        one = self.threads_while_blocked(pin=True)
        many = self.threads_while_blocked(pin=False)
        self.assertGreaterEqual(many, one + 2)

    @unittest.skipIf(SANITIZED, "the sanitizer runtime needs more address space than the limit")
    def test_threads_that_cannot_start_leave_one(self):
        # Thread stacks the size of RLIMIT_STACK do not fit in the address
        # space: no thread can be started.
        def limits():
            resource.setrlimit(resource.RLIMIT_STACK, (3 << 30, 3 << 30))
            resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))

        result = subprocess.run([PACKCAT], input=self.packed, capture_output=True,
                                preexec_fn=limits, timeout=DEADLINE)
        self.assertEqual((result.stderr, result.returncode), (b"", 0))
        self.assertEqual(result.stdout, text(3 * MiB, 12))


if __name__ == "__main__":
    unittest.main()
