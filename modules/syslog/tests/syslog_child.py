# SPDX-License-Identifier: ISC
"""Loads the built syslog module, and runs one scenario with it in a fresh
interpreter whose audit hook records every syslog event.

    python syslog_child.py MODULE_PATH [--quiet] SCENARIO_CODE

The scenario is Python code run with these names:
  mod      the module under test
  events   the syslog.* audit events so far, as (name, args) pairs
  refuse   a set of event names that the hook refuses (PermissionError)
  out      a dict whose contents are reported back
  call     call(f, *args, **kwargs) -> ("ok", result) or ("raise", type, text)
  plain    turns hook arguments into literals
  moved    the leak loop of the shared test helpers
--quiet masks every priority but LOG_EMERG in the C library first, so that
nothing the scenario logs leaves the process.
The last line of standard output is repr({"events": ..., "out": ...}).
"""
import os
import sys

# Run as a script, the child finds the shared test helpers itself.
sys.path.insert(1, os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                 "..", "..", "..", "testsupport")))

from suite_modules import load, moved  # noqa: E402


def plain(value):
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, tuple):
        return tuple(plain(item) for item in value)
    return "<%s>" % type(value).__name__


def call(function, *args, **kwargs):
    try:
        return ("ok", plain(function(*args, **kwargs)))
    except Exception as error:
        return ("raise", type(error).__name__, str(error))


def main():
    path = sys.argv[1]
    quiet = sys.argv[2] == "--quiet"
    code = sys.argv[-1]
    mod = load("syslog", path)
    if quiet:
        mod.setlogmask(mod.LOG_MASK(mod.LOG_EMERG))
    events = []
    refuse = set()

    def hook(name, args):
        if not name.startswith("syslog."):
            return
        events.append((name, plain(args)))
        if name in refuse:
            raise PermissionError("refused " + name)

    sys.addaudithook(hook)
    scope = {"mod": mod, "events": events, "refuse": refuse, "out": {},
             "call": call, "plain": plain, "moved": moved}
    exec(compile(code, "<scenario>", "exec"), scope)
    print(repr({"events": events, "out": scope["out"]}), flush=True)


if __name__ == "__main__":
    main()
