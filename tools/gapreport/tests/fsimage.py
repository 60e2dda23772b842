# SPDX-License-Identifier: ISC
"""Test images for gapreport: made with mke2fs, fragmented with debugfs,
and the report expected of them worked out from dumpe2fs's free ranges."""
import os
import random
import re
import subprocess

from suite_programs import program, tool

BIN = program("gapreport")


def run(args, **kwargs):
    return subprocess.run([BIN] + args, capture_output=True, text=True, **kwargs)


def make_image(folder, name, fstype, block_size, size_mb, seed=1, extra=(), files=40):
    """A populated, fragmented image: files written by mke2fs -d, every other
    one removed again by debugfs, so that free space lies in many pieces."""
    rng = random.Random(seed)
    tree = os.path.join(folder, name + ".d")
    os.mkdir(tree)
    names = []
    for i in range(files):
        path = os.path.join(tree, "f%03d" % i)
        with open(path, "wb") as f:
            f.write(os.urandom(rng.choice([1, 3, 17, 60, 200, 900]) * 1024 + rng.randrange(1024)))
        names.append("f%03d" % i)
    image = os.path.join(folder, name + ".img")
    with open(image, "wb") as f:
        f.truncate(size_mb << 20)
    subprocess.run([tool("mke2fs"), "-q", "-F", "-t", fstype, "-b", str(block_size), "-d", tree,
                    *extra, image], check=True, capture_output=True)
    commands = "".join("rm /%s\n" % n for n in names[::2])
    script = os.path.join(folder, name + ".debugfs")
    with open(script, "w") as f:
        f.write(commands)
    debugfs(image, "-f", script)
    return image


def debugfs(image, *args):
    """Changes the image with debugfs (-w and the given arguments)."""
    subprocess.run([tool("debugfs"), "-w", *args, image], check=True, capture_output=True)


def dumpe2fs(image):
    return subprocess.run([tool("dumpe2fs"), image], check=True, capture_output=True,
                          text=True).stdout


def image_facts(image):
    """Geometry, superblock free count and free extents (merged across
    groups) as dumpe2fs tells them."""
    text = dumpe2fs(image)

    def field(name):
        match = re.search(r"^%s:\s+(\d+)" % re.escape(name), text, re.M)
        return int(match.group(1)) if match else None

    block_size = field("Block size")
    cluster = (field("Cluster size") or block_size) // block_size
    total = field("Block count")
    ranges = []
    for line in re.findall(r"^  Free blocks: (.*)$", text, re.M):
        for part in filter(None, (p.strip() for p in line.split(","))):
            first, _, last = part.partition("-")
            # With clusters, dumpe2fs names the first block of the range's
            # first cluster, and of its last one (up to 1.47.0) or that
            # cluster's last block (later versions): both lie in the last
            # cluster, which the range covers to its end.
            start = int(first) & ~(cluster - 1)
            end = int(last or first) | (cluster - 1)
            ranges.append((start, min(end, total - 1)))
    ranges.sort()
    merged = []
    for first, last in ranges:
        if merged and merged[-1][1] + 1 >= first:
            merged[-1][1] = max(merged[-1][1], last)
        else:
            merged.append([first, last])
    return {"block_size": block_size, "total": total, "free": field("Free blocks"),
            "first": field("First block"), "extents": [(a, b - a + 1) for a, b in merged]}


def unit_label(size_bytes, limit):
    """A size in the largest unit that keeps the number at or below limit."""
    value, units = size_bytes // 1024, "KMGTPEZY"
    unit = 0
    while value > limit:
        value //= 1024
        unit += 1
    return value, units[unit]


def histogram_rows(block_size, extents, free_blocks):
    buckets = {}
    for _, length in extents:
        bucket = min(length.bit_length(), 31)
        count, blocks = buckets.get(bucket, (0, 0))
        buckets[bucket] = (count + 1, blocks + length)
    rows = []
    for bucket in sorted(buckets):
        count, blocks = buckets[bucket]
        start, start_unit = unit_label(block_size << (bucket - 1), 1023)
        if bucket == 31:
            end_text = "max "
        else:
            end, end_unit = unit_label(block_size << bucket, 1024)
            end_text = "%5d%s-" % (end, end_unit)
        rows.append("%5d%s...%7s  :  %12d  %12d  %6.2f%%\n"
                    % (start, start_unit, end_text, count, blocks, blocks * 100.0 / free_blocks))
    return rows


def expected_report(device, facts, chunk_kb=0):
    """The report, computed from the facts independently of the program.
    The free block count is that of the free extents, whatever the
    superblock says."""
    block_size, total = facts["block_size"], facts["total"]
    extents = facts["extents"]
    free = sum(length for _, length in extents)
    lines = ["Device: %s\n" % device, "Blocksize: %d bytes\n" % block_size,
             "Total blocks: %d\n" % total, "Free blocks: %d (%.1f%%)\n" % (free, free * 100.0 / total)]
    if chunk_kb:
        per_chunk = chunk_kb * 1024 // block_size
        is_free = bytearray(total)
        for start, length in extents:
            is_free[start:start + length] = b"\1" * length
        chunks = -(-total // per_chunk)
        free_chunks = sum(1 for c in range(total // per_chunk)
                          if is_free.count(1, c * per_chunk, (c + 1) * per_chunk) == per_chunk)
        lines += ["\nChunksize: %d bytes (%d blocks)\n" % (chunk_kb * 1024, per_chunk),
                  "Total chunks: %d\n" % chunks,
                  "Free chunks: %d (%.1f%%)\n" % (free_chunks, free_chunks * 100.0 / chunks)]
    kb = block_size // 1024
    lengths = [length for _, length in extents]
    if lengths:
        low, high, avg = min(lengths) * kb, max(lengths) * kb, sum(lengths) // len(lengths) * kb
    else:
        low = high = avg = 0
    lines += ["\nMin. free extent: %d KB \n" % low, "Max. free extent: %d KB\n" % high,
              "Avg. free extent: %d KB\n" % avg, "Num. free extent: %d\n" % len(lengths),
              "\nHISTOGRAM OF FREE EXTENT SIZES:\n",
              "Extent Size Range :  Free extents   Free Blocks  Percent\n"]
    lines += histogram_rows(block_size, extents, free)
    return "".join(lines)
