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
--quiet masks every priority but LOG_EMERG in the C library first, so that
nothing the scenario logs leaves the process.
The last line of standard output is repr({"events": ..., "out": ...}).
"""
import importlib.machinery
import importlib.util
import os
import sys


def module_path(directory):
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = os.path.join(directory, "syslog" + suffix)
        if os.path.exists(path):
            return path
    raise FileNotFoundError("no syslog module built in %s" % directory)


def load_module(path):
    """Loads our module from its file. The interpreter keeps a module of
    the same name, so whatever sys.modules held under it is put back."""
    missing = object()
    saved = sys.modules.get("syslog", missing)
    try:
        loader = importlib.machinery.ExtensionFileLoader("syslog", path)
        module_spec = importlib.util.spec_from_file_location("syslog", path, loader=loader)
        module = importlib.util.module_from_spec(module_spec)
        loader.exec_module(module)
    finally:
        if saved is missing:
            sys.modules.pop("syslog", None)
        else:
            sys.modules["syslog"] = saved
    if module.__file__ != path:
        raise ImportError("loaded %r instead of %r" % (module.__file__, path))
    return module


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
    mod = load_module(path)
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
             "call": call, "plain": plain}
    exec(compile(code, "<scenario>", "exec"), scope)
    print(repr({"events": events, "out": scope["out"]}), flush=True)


if __name__ == "__main__":
    main()
