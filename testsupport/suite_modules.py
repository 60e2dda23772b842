# SPDX-License-Identifier: ISC
"""What the module tests share: loading a built module by path without
disturbing the interpreter's own module of the same name, the leak loop of a
debug interpreter, and the host's own error texts as oracle."""
import importlib.machinery
import importlib.util
import os
import sys
import unittest

MODULE_DIR = os.path.abspath(os.environ.get("SUITE_MODULE_DIR", "build/python"))
# Our modules are loaded under this package name, so that sys.modules[name]
# keeps whatever the interpreter put there: several of our modules share
# their name with one of the interpreter's own.
PRIVATE_PACKAGE = "kestrel_under_test"

# A leak of one reference or block per call shows as RUNS; a few are the
# noise of the measurement itself (caches, free lists).
RUNS = 10000
WARM_UP = 200
NOISE = 50

_ABSENT = object()


def module_path(name, directory=MODULE_DIR):
    """The file of the built module NAME in DIRECTORY."""
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = os.path.join(directory, name + suffix)
        if os.path.exists(path):
            return path
    raise ImportError("no %s module built in %s" % (name, directory))


def private_spec(name, path=None):
    """The importlib module_spec that loads our built module NAME (or the file PATH) under the
    name kestrel_under_test.NAME."""
    if path is None:
        path = module_path(name)
    private = PRIVATE_PACKAGE + "." + name
    loader = importlib.machinery.ExtensionFileLoader(private, path)
    return importlib.util.spec_from_file_location(private, path, loader=loader)


def load(name, path=None):
    """A fresh module object made from our built module NAME (or the file
    PATH), under the name kestrel_under_test.NAME. Fails unless the module
    came from PATH and sys.modules[NAME] is what it was before."""
    module_spec = private_spec(name, path)
    path, private = module_spec.origin, module_spec.name
    before = sys.modules.get(name, _ABSENT)
    had_private = private in sys.modules
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    # The host enters a single-phase module in sys.modules as it creates it.
    if not had_private:
        sys.modules.pop(private, None)
    if sys.modules.get(name, _ABSENT) is not before:
        raise AssertionError("loading %s changed sys.modules[%r]" % (path, name))
    if os.path.abspath(module.__file__) != os.path.abspath(path):
        raise AssertionError("%s came from %s, not %s" % (name, module.__file__, path))
    return module


def short_name(module):
    """The module's name without the package it was loaded into."""
    return module.__name__.rpartition(".")[2]


def assert_ours(module, name):
    """Fails unless MODULE is our built NAME from the module folder, loaded
    under its own name in a package and absent from sys.modules[NAME]."""
    if os.path.dirname(os.path.abspath(module.__file__)) != MODULE_DIR:
        raise AssertionError("%s came from %s, not %s" % (name, module.__file__, MODULE_DIR))
    if short_name(module) != name:
        raise AssertionError("%s is named %r" % (name, module.__name__))
    if sys.modules.get(name) is module:
        raise AssertionError("%s is in sys.modules[%r]" % (module.__file__, name))


def require_leak_totals():
    """Skips unless the interpreter keeps reference totals (a debug build)."""
    if not hasattr(sys, "gettotalrefcount"):
        raise unittest.SkipTest("reference counts are totalled only by a debug interpreter "
                                "(python3.X-dbg)")


def moved(operation, runs=RUNS, warm_up=WARM_UP, settle=None):
    """How far the interpreter's total reference count and its count of
    allocated blocks move over RUNS calls of OPERATION, after WARM_UP calls
    that fill the caches. SETTLE, when given, runs before each reading to
    drop what the calls rightly leave behind (such as recorded events)."""
    for _ in range(warm_up):
        operation()
    if settle is not None:
        settle()
    refs = sys.gettotalrefcount()
    blocks = sys.getallocatedblocks()
    for _ in range(runs):
        operation()
    if settle is not None:
        settle()
    return sys.gettotalrefcount() - refs, sys.getallocatedblocks() - blocks


def assert_steady(what, operation, runs=RUNS, warm_up=WARM_UP):
    """Fails when OPERATION leaks, or releases once too often, a reference
    or a block per call. A module built without the debug headers takes
    references the totals miss, which shows as a release too many."""
    refs, blocks = moved(operation, runs, warm_up)
    if abs(refs) >= NOISE or abs(blocks) >= NOISE:
        raise AssertionError("%s: over %d calls the total references moved by %d, the "
                             "allocated blocks by %d" % (what, runs, refs, blocks))


def host_error(call):
    """The exception a call into the host raises, as (type, text): the
    oracle for a module that must fail as the host's own functions do."""
    try:
        call()
    except Exception as e:
        return type(e), str(e)
    raise AssertionError("the oracle call did not fail")


def assert_raises_text(kind, text, call, *args, **kwargs):
    """Fails unless CALL(*ARGS, **KWARGS) raises exactly KIND with TEXT."""
    try:
        call(*args, **kwargs)
    except Exception as e:
        if type(e) is not kind or str(e) != text:
            raise AssertionError("%r raised %s(%r), not %s(%r)"
                                 % (call, type(e).__name__, str(e), kind.__name__, text))
        return
    raise AssertionError("%r did not raise %s(%r)" % (call, kind.__name__, text))


def failing(kinds, call, *args, **kwargs):
    """An operation for the leak loop: CALL(*ARGS, **KWARGS), which must
    raise one of KINDS (an exception class or a tuple of them)."""
    def operation():
        try:
            call(*args, **kwargs)
        except kinds:
            return
        raise AssertionError("%r did not raise %r" % (call, kinds))
    return operation


def allocator_faults():
    """The interpreter's _testcapi test module, whose set_nomemory makes the
    allocator fail; skips the calling test when it is not there."""
    try:
        import _testcapi
    except ImportError:
        raise unittest.SkipTest("this Python has no _testcapi test module to make "
                                "allocations fail")
    if not hasattr(_testcapi, "set_nomemory"):
        raise unittest.SkipTest("this Python's _testcapi cannot make allocations fail")
    return _testcapi


def until_memory_suffices(call, limit=1000):
    """Runs CALL with every allocation failing from the Nth on, for N = 0, 1,
    2 ... until a run succeeds, so that each allocation CALL makes fails once
    in turn. Every failed run must raise MemoryError; returns the successful
    run's result and how many runs failed."""
    faults = allocator_faults()
    for start in range(limit):
        faults.set_nomemory(start, 0)
        try:
            result = call()
        except MemoryError:
            continue
        finally:
            faults.remove_mem_hooks()
        return result, start
    raise AssertionError("%r still failed with %d allocations allowed" % (call, limit))


# Loads and runs a module by path in a fresh interpreter with every
# allocation from the Nth on failing; prints "MemoryError", or the module's
# file and its public names.
_IMPORT_WITHOUT_MEMORY = """
import importlib.machinery, importlib.util, sys, _testcapi
name, path, start = sys.argv[1], sys.argv[2], int(sys.argv[3])
private = "kestrel_under_test." + name
loader = importlib.machinery.ExtensionFileLoader(private, path)
spec = importlib.util.spec_from_file_location(private, path, loader=loader)
_testcapi.set_nomemory(start, 0)
try:
    module = loader.create_module(spec)
    loader.exec_module(module)
except MemoryError:
    _testcapi.remove_mem_hooks()
    print("MemoryError")
    sys.exit(0)
_testcapi.remove_mem_hooks()
# The import system's own steps (module_from_spec) loop forever on some
# hosts when memory runs out, so the loader is called bare, and a
# multi-phase module gets no __file__ from it: the spec names the file.
print(getattr(module, "__file__", spec.origin))
print(" ".join(sorted(n for n in dir(module) if not n.startswith("__"))))
"""


def _host_crashed(run, path):
    """The run died of a signal, or, in a sanitized build, AddressSanitizer
    reported a wild access whose innermost frame is neither in our file
    PATH nor in our sources."""
    if run.returncode < 0:
        return True
    if "AddressSanitizer: SEGV" not in run.stderr:
        return False
    frames = [line for line in run.stderr.splitlines() if line.strip().startswith("#0 ")]
    return bool(frames) and not any(ours in frames[0]
                                    for ours in (os.path.basename(path), "modules/"))


def imports_until_memory_suffices(name, path, limit=400):
    """Imports our module NAME from PATH in a fresh interpreter each time,
    with the Nth allocation on failing, for N = 0, 1, 2 ... until the import
    succeeds: its initialisation fails at each of its allocations in turn.
    Every failed import must raise MemoryError (not crash, not another
    error). Returns what the successful import printed: the module's file and
    its public names, space-separated."""
    import subprocess
    allocator_faults()
    for start in range(limit):
        run = subprocess.run([sys.executable, "-c", _IMPORT_WITHOUT_MEMORY, name, path,
                              str(start)], capture_output=True, text=True, timeout=300)
        if _host_crashed(run, path) and sys.version_info[:2] == (3, 13):
            # Seen with 3.13.0: its importer dereferences a null pointer
            # when an allocation fails after the module's init has returned.
            raise unittest.SkipTest("this Python's importer itself crashes with allocation %d "
                                    "on failing" % start)
        if run.returncode != 0:
            raise AssertionError("importing %s with allocation %d on failing: status %d\n%s"
                                 % (path, start, run.returncode, run.stderr))
        lines = run.stdout.splitlines()
        if lines != ["MemoryError"]:
            if start == 0:
                raise AssertionError("importing %s allocates nothing that can fail" % path)
            return lines
    raise AssertionError("%s still failed to import with %d allocations allowed" % (path, limit))
