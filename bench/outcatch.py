# SPDX-License-Identifier: ISC
"""outcatch against tee: 1 GiB of program output through each (console to
/dev/null, log in a temporary folder), runs interleaved; and the CPU time
outcatch spends while its program has closed its output and sleeps 3 s."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BIN = os.path.join(os.environ.get("SUITE_BIN", "build/bin"), "outcatch")
ROUNDS = 5
TOTAL = 1 << 30
WRITER = """import sys
block = b"".join(b"line %06d of the program's output, as a log would hold it\\n" % i
                 for i in range(18000))[:1 << 20]
out = sys.stdout.buffer
for _ in range(BLOCKS):
    out.write(block)
out.flush()
""".replace("BLOCKS", str(TOTAL >> 20))


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def through_outcatch(tmp, writer):
    log = os.path.join(tmp, "outcatch.log")
    subprocess.run([BIN, log, sys.executable, writer], stdout=subprocess.DEVNULL, check=True)
    size = os.path.getsize(log)
    os.remove(log)
    if size < TOTAL:
        raise SystemExit("outcatch logged %d bytes only" % size)


def through_tee(tmp, writer):
    log = os.path.join(tmp, "tee.log")
    program = subprocess.Popen([sys.executable, writer], stdout=subprocess.PIPE)
    tee = subprocess.Popen(["tee", log], stdin=program.stdout, stdout=subprocess.DEVNULL)
    program.stdout.close()
    if program.wait() != 0 or tee.wait() != 0:
        raise SystemExit("program | tee failed")
    os.remove(log)


def idle_cpu(tmp, command):
    """CPU seconds of the process (and what it waited for) running command."""
    pid = os.posix_spawn(command[0], command, os.environ)
    _, _, usage = os.wait4(pid, 0)
    return usage.ru_utime + usage.ru_stime


def main():
    tmp = tempfile.mkdtemp(prefix="outcatch-bench-")
    try:
        writer = os.path.join(tmp, "writer.py")
        with open(writer, "w") as f:
            f.write(WRITER)
        times = {"outcatch": [], "tee": []}
        for _ in range(ROUNDS):
            times["outcatch"].append(timed(lambda: through_outcatch(tmp, writer)))
            times["tee"].append(timed(lambda: through_tee(tmp, writer)))
        ours, theirs = statistics.median(times["outcatch"]), statistics.median(times["tee"])
        print("1 GiB, median of %d interleaved rounds:" % ROUNDS)
        print("  outcatch           %6.2f s  (runs: %s)"
              % (ours, " ".join("%.2f" % t for t in times["outcatch"])))
        print("  program | tee      %6.2f s  (runs: %s)"
              % (theirs, " ".join("%.2f" % t for t in times["tee"])))
        print("  ratio              %6.2f  (goal <= 1.25)" % (ours / theirs))

        program = ["/bin/sh", "-c", "exec >&- 2>&-; sleep 3"]
        alone = idle_cpu(tmp, program)
        with_tool = idle_cpu(tmp, [BIN, os.path.join(tmp, "idle.log")] + program)
        print("program closes its output and sleeps 3 s:")
        print("  CPU of outcatch    %6.3f s  (goal < 0.1; the program alone: %.3f s)"
              % (with_tool, alone))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
