# SPDX-License-Identifier: ISC
"""The class of one injected run, against the clean run of the same
command.

clean: the same status and result as the clean run (the program retried
or did without the call), or a failure status with a message that names
the injected error. silent-wrong: status 0 but the output or the saved
file differs. crash: death by a signal, or a sanitizer report. hang: no
exit within the time limit. misleading: a message that names an error
other than the injected one (alone or beside it), names a file other than
the one the failed call was about, or a failure status with no message at
all."""
import errno
import os
import re

CLASSES = ("clean", "silent-wrong", "crash", "hang", "misleading")
SANITIZER = (b"AddressSanitizer", b"LeakSanitizer", b"UndefinedBehaviorSanitizer",
             b"runtime error:")
# A failed call on standard error leaves nowhere to say so.
ON_STDERR = re.compile(r"\b[a-z0-9_]+\(2[<,)]")
# A write to standard output whose reader went away.
READER_GONE = re.compile(r"\bwrite\(1[<,].*= -1 EPIPE")


def _lines(data):
    return set(data.splitlines())


def _other_error(text, number):
    """An error text other than the injected one: a run that blames one
    failure on more than what failed (later requests that went through, say)."""
    own = os.strerror(number)
    for other in sorted({os.strerror(n) for n in errno.errorcode if n != number}, key=len,
                        reverse=True):
        if other in text.replace(own, "") and other not in own:
            return other
    return None


def _wrong_file(text, paths, injected):
    """The path a message names when the failed call concerned another."""
    involved = [p for p in paths if p in injected]
    named = [p for p in paths if p in text]
    if involved and named and not set(involved) & set(named):
        return named[0]
    return None


def ended_badly(got):
    """A hang or a crash, whatever the output."""
    if got["status"] is None:
        return "hang", "no exit within the time limit"
    if got["status"] < 0:
        return "crash", "killed by signal %d" % -got["status"]
    if any(s in got["err"] for s in SANITIZER):
        return "crash", "sanitizer report"
    return None


def classify(base, got, number, injected, paths, aliases=None, told_to_null=False):
    """BASE and GOT: dicts of status (None for a hang), out, err, files (all
    normalised bytes). NUMBER: the injected errno; INJECTED: the trace lines
    of the failed calls; PATHS: the names messages may use; ALIASES: the
    name a message uses for a file the trace names otherwise (standard
    input); TOLD_TO_NULL: every process that met the failure said so on a
    standard error that was /dev/null. Returns (class, detail)."""
    ended = ended_badly(got)
    if ended:
        return ended
    same = got["out"] == base["out"] and got["files"] == base["files"]
    known = _lines(base["out"]) | _lines(base["err"])
    complaints = sorted(_lines(got["err"]) - known) + sorted(_lines(got["out"]) - known)
    new = set(complaints)
    text = b"\n".join(complaints).decode(errors="replace")
    names = os.strerror(number) in text
    about = "\n".join(injected)
    for path, name in (aliases or {}).items():
        about = about.replace(path, name)
    wrong = _wrong_file(text, paths, about)
    first = text.splitlines()[0] if text else ""
    if got["status"] == base["status"] and same and not new:
        return "clean", "no effect, or retried"
    if (base["files"] and got["files"] == base["files"] and got["status"] == base["status"]
            and base["out"].startswith(got["out"]) and not _lines(got["err"]) - known
            and any(READER_GONE.search(line) for line in injected)):
        # Where the product is a saved file, the console copy may stop when
        # its reader goes away (a pager that quits); the file must not.
        return "clean", "the console's reader went away; the saved file is whole"
    if wrong:
        return "misleading", "names %s: %s" % (wrong, first)
    other = _other_error(text, number) if names else None
    if other:
        line = next(l for l in text.splitlines() if other in l)
        return "misleading", "blames %s too: %s" % (other, line)
    if names:
        return "clean", first
    if got["status"] == base["status"] and same:
        return "misleading", "message without the error: %s" % first
    if told_to_null and base["out"].startswith(got["out"]):
        # A background process that gave up its caller's pipes: the
        # message it wrote is all that can be done (and the console may
        # have stopped where its reader went away).
        return "clean", "said on the only standard error left, /dev/null"
    if got["status"] == 0:
        return "silent-wrong", "status 0, " + ("output" if got["out"] != base["out"]
                                              else "saved file") + " differs"
    if not new:
        if any(ON_STDERR.search(line) for line in injected):
            return "clean", "standard error failed; status %d" % got["status"]
        return "misleading", "status %d and no message" % got["status"]
    return "misleading", "status %d: %s" % (got["status"], first)


def same_result(base, got):
    """A run that only met a slower consumer must end as the clean run did."""
    ended = ended_badly(got)
    if ended:
        return ended
    if (got["status"], got["out"], got["err"]) == (base["status"], base["out"], base["err"]):
        return "clean", "the same result"
    if got["status"] == 0:
        return "silent-wrong", "status 0, output differs"
    complaint = (got["err"].splitlines() or [b""])[0].decode(errors="replace")
    return "misleading", "gave up, status %d: %s" % (got["status"], complaint)
