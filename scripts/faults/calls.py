# SPDX-License-Identifier: ISC
"""Which calls the sweep fails, with which errors, at which indexes.

Each call gets only errors the kernel really returns for it on the
descriptors these programs use. EINTR is added only for programs that
install a handler for a signal (a run without a handler never sees it);
EAGAIN for read and write is left to runs on real non-blocking descriptors,
since a blocking descriptor never returns it. brk is never failed: the
kernel reports a failed brk by returning the old break, not -1, so an
injected -1 would show the C library something no kernel does."""
import errno

E = errno

ERRORS = {
    "read": [E.EIO],
    "write": [E.EIO, E.ENOSPC, E.EPIPE],
    "pread64": [E.EIO],
    "pwrite64": [E.EIO, E.ENOSPC],
    "openat": [E.EACCES, E.EMFILE, E.ENOMEM],
    "close": [E.EIO],
    "newfstatat": [E.EIO, E.ENOMEM],
    "statx": [E.EIO, E.ENOMEM],
    "fstat": [E.EIO, E.ENOMEM],
    "getdents64": [E.EIO, E.ENOMEM],
    "lseek": [E.EINVAL],
    "ioctl": [E.EIO, E.EOPNOTSUPP],
    "ppoll": [E.ENOMEM],
    "poll": [E.ENOMEM],
    "pipe2": [E.EMFILE, E.ENFILE],
    "clone": [E.EAGAIN, E.ENOMEM],
    "clone3": [E.EAGAIN, E.ENOMEM],
    "wait4": [],
    "dup2": [E.EBUSY, E.EMFILE],
    "dup3": [E.EBUSY, E.EMFILE],
    "fcntl": [E.EMFILE],
    "sendto": [E.ENOBUFS, E.ENOMEM],
    "recvfrom": [E.ENOBUFS, E.ENOMEM],
    "sendmsg": [E.ENOBUFS, E.ENOMEM],
    "recvmsg": [E.ENOBUFS, E.ENOMEM],
    "mmap": [E.ENOMEM],
}

# A sanitizer build's runtime maps its own shadow and heap, and ends the
# process with its own report when mmap fails; failing mmap there tests the
# runtime, not the program.
SANITIZER_OWNED = {"mmap"}
SANITIZER_MARK = b"__asan_init"


def is_sanitizer_build(program):
    """Whether PROGRAM carries the address sanitizer's runtime."""
    try:
        with open(program, "rb") as f:
            return SANITIZER_MARK in f.read()
    except OSError:
        return False


def failable(program):
    """The calls of ERRORS that the sweep fails in PROGRAM."""
    wanted = set(ERRORS)
    if is_sanitizer_build(program):
        wanted -= SANITIZER_OWNED
    return wanted


# Calls that a signal can interrupt, for programs with handlers.
INTERRUPTIBLE = {"read", "write", "close", "ppoll", "poll", "wait4",
                 "sendto", "recvfrom", "sendmsg", "recvmsg"}

FULL_SAMPLE = 60
QUICK_SAMPLE = 6


def errors_for(call, has_handlers, quick):
    """The errors to inject into CALL, in a fixed order."""
    found = list(ERRORS.get(call, []))
    if has_handlers and call in INTERRUPTIBLE:
        found.append(E.EINTR)
    if quick:
        found = found[:1]
    return found


def sample(indexes, limit):
    """INDEXES (sorted) when there are at most LIMIT of them, otherwise
    LIMIT of them spread evenly, the first and the last included."""
    if len(indexes) <= limit:
        return list(indexes)
    if limit == 1:
        return [indexes[0]]
    step = (len(indexes) - 1) / (limit - 1)
    return sorted({indexes[round(i * step)] for i in range(limit)})


# Where two names share a number, the one strace knows.
STRACE_NAMES = {E.EOPNOTSUPP: "EOPNOTSUPP", E.EAGAIN: "EAGAIN", E.EDEADLK: "EDEADLK"}


def error_name(number):
    return STRACE_NAMES.get(number) or errno.errorcode.get(number, str(number))
