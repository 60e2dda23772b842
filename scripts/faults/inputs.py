# SPDX-License-Identifier: ISC
"""Inputs the sweep makes for itself: compressed files written with the
Python interpreter's lzma module, ext images made with mke2fs and debugfs,
directory trees and fingerprint files written by hand."""
import lzma
import os
import random
import shutil
import struct
import subprocess
import zlib

SYSTEM_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/local/sbin", "/usr/sbin",
                               "/sbin"])


def tool(name):
    return shutil.which(name, path=SYSTEM_PATH)


def text_data(seed, size):
    """Compressible, not trivially so: numbered lines of random words."""
    rng = random.Random(seed)
    words = ["kestrel", "falcon", "merlin", "osprey", "harrier", "hobby", "saker"]
    lines, total, n = [], 0, 0
    while total < size:
        line = "%06d %s\n" % (n, " ".join(rng.choice(words) for _ in range(8)))
        lines.append(line)
        total += len(line)
        n += 1
    return "".join(lines).encode()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def compressed(folder, name, data, fmt):
    return write(os.path.join(folder, name), lzma.compress(data, format=fmt))


def _varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def _pad4(data):
    return data + b"\0" * (-len(data) % 4)


def _crc(data):
    return struct.pack("<I", zlib.crc32(data))


def xz_blocks(path, pieces):
    """An .xz file with one block per piece whose headers record both sizes,
    as multi-threaded compressors write them: the decoder may then decode
    the blocks in parallel. The container is laid out here; the data of each
    block is the lzma module's raw LZMA2."""
    filters = [{"id": lzma.FILTER_LZMA2, "preset": 6}]
    props = lzma._encode_filter_properties(filters[0])
    flags = b"\0\x01"  # CRC32 checks
    out, records = [b"\xfd7zXZ\0" + flags + _crc(flags)], []
    for piece in pieces:
        packed = lzma.compress(piece, format=lzma.FORMAT_RAW, filters=filters)
        fields = (b"\xc0" + _varint(len(packed)) + _varint(len(piece)) + _varint(0x21)
                  + _varint(len(props)) + props)
        body = _pad4(b"\0" + fields)
        header = bytes([(len(body) + 4) // 4 - 1]) + body[1:]
        header += _crc(header)
        out += [header, _pad4(packed), _crc(piece)]
        records.append(_varint(len(header) + len(packed) + 4) + _varint(len(piece)))
    index = _pad4(b"\0" + _varint(len(records)) + b"".join(records))
    index += _crc(index)
    tail = struct.pack("<I", len(index) // 4 - 1) + flags
    out += [index, _crc(tail) + tail + b"YZ"]
    return write(path, b"".join(out))


def dir_tree(folder, name):
    """A small tree: files of several sizes, a sparse file, short and long
    links, a FIFO, nested folders."""
    root = os.path.join(folder, name)
    for sub in ("a", "a/b", "a/b/c", "d"):
        os.makedirs(os.path.join(root, sub))
    for i in range(12):
        write(os.path.join(root, "a" if i % 2 else "d", "f%02d" % i), b"x" * (i * 1500))
    with open(os.path.join(root, "a/b/sparse"), "wb") as f:
        f.truncate(1 << 20)
    os.symlink("f01", os.path.join(root, "a/short"))
    os.symlink("t" * 90, os.path.join(root, "a/b/long"))
    os.mkfifo(os.path.join(root, "a/b/c/fifo"))
    return root


def ext_image(folder, name, fstype="ext4", size_mb=16):
    """A populated image whose free space lies in pieces: files written by
    mke2fs -d, every other one removed by debugfs."""
    tree = os.path.join(folder, name + ".d")
    os.mkdir(tree)
    rng = random.Random(7)
    names = []
    for i in range(30):
        names.append("f%02d" % i)
        write(os.path.join(tree, names[-1]), os.urandom(rng.choice([1, 5, 40, 200]) * 1024))
    image = os.path.join(folder, name + ".img")
    with open(image, "wb") as f:
        f.truncate(size_mb << 20)
    subprocess.run([tool("mke2fs"), "-q", "-F", "-t", fstype, "-b", "1024", "-d", tree, image],
                   check=True, capture_output=True)
    script = write(os.path.join(folder, name + ".debugfs"),
                   "".join("rm /%s\n" % n for n in names[::2]).encode())
    subprocess.run([tool("debugfs"), "-w", "-f", script, image], check=True, capture_output=True)
    return image


def loop_mount(image, mount_point):
    """Mounts IMAGE read-only through a loop device; returns the device."""
    os.makedirs(mount_point, exist_ok=True)
    subprocess.run(["mount", "-o", "loop,ro", image, mount_point], check=True,
                   capture_output=True)
    found = subprocess.run(["findmnt", "-n", "-o", "SOURCE", mount_point], check=True,
                           capture_output=True, text=True).stdout.strip()
    return found


def unmount(mount_point):
    subprocess.run(["umount", mount_point], capture_output=True)


def fingerprints(path, tag, count=4, malformed=False):
    """A fingerprints file whose genres carry TAG, so that parallel runs and
    other users of the kernel table never share an entry."""
    lines = ["# fingerprints for the fault sweep\n", "\n"]
    layouts = ["M*,S,T,N,W7", "M*,N,W%4,N,N,T", "M%512,N,WT2,N,N,S", "."]
    for i in range(count):
        lines.append("S%d:64:1:60:%s:%s%d:1.%d::sweep stack %d\n"
                     % (i + 2, layouts[i % len(layouts)], tag, i, i, i))
    if malformed:
        lines.append("64240:64:1:60\n")
    return write(path, "".join(lines).encode())
