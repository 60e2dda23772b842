# SPDX-License-Identifier: ISC
"""Black-box tests of the plinth module built for this interpreter."""
import gc
import os
import subprocess
import sys
import unittest
import weakref

import suite_modules
from suite_modules import (assert_ours, assert_steady, failing, imports_until_memory_suffices,
                           load, module_path, require_leak_totals, until_memory_suffices)

LONG_MAX = 2 ** 63 - 1


def setUpModule():
    global plinth
    plinth = load("plinth")


class Module(unittest.TestCase):
    def test_contents(self):
        assert_ours(plinth, "plinth")
        self.assertEqual(plinth.__doc__, "This is a template module just for instruction.")
        self.assertEqual(sorted(n for n in dir(plinth) if not n.startswith("__")),
                         ["Null", "Str", "Xxo", "error", "foo", "new", "roj"])
        self.assertEqual(plinth.roj.__doc__, "roj(a,b) -> None")
        self.assertEqual(plinth.foo.__doc__, "foo(i,j)\n\nReturn the sum of i and j.")
        self.assertEqual(plinth.new.__doc__, "new() -> new Xx object")
        self.assertEqual(plinth.Xxo.__doc__, "The Xxo type")
        self.assertEqual(plinth.Xxo.demo.__doc__, "demo() -> None")
        self.assertTrue(issubclass(plinth.error, Exception))
        self.assertEqual((plinth.error.__module__, plinth.error.__name__), ("plinth", "error"))
        for name in ("Xxo", "Str", "Null"):
            t = getattr(plinth, name)
            self.assertEqual((t.__module__, t.__name__), ("plinth", name))

    def test_instances_share_the_exception_only(self):
        other = load("plinth")
        self.assertIsNot(other, plinth)
        self.assertIs(other.error, plinth.error)
        for name in ("Xxo", "Str", "Null"):
            self.assertIsNot(getattr(other, name), getattr(plinth, name), name)
        with self.assertRaises(plinth.error):
            raise other.error("shared")

    def test_foo(self):
        self.assertEqual(plinth.foo(2, 3), 5)
        self.assertEqual(plinth.foo(-7, 3), -4)
        self.assertEqual(plinth.foo(LONG_MAX, 1), -LONG_MAX - 1)      # wraps around
        self.assertEqual(plinth.foo(-LONG_MAX - 1, -1), LONG_MAX)
        for args in [(1,), (), (1, 2, 3), ("2", 3), (2, 3.0)]:
            with self.assertRaises(TypeError, msg=args):
                plinth.foo(*args)
        with self.assertRaises(TypeError) as caught:
            plinth.foo(1)
        self.assertIn("foo", str(caught.exception))
        with self.assertRaises(OverflowError):
            plinth.foo(LONG_MAX + 1, 0)

    def test_roj_never_crashes(self):
        # The host's parser has no "O#" unit: one argument is refused as a
        # bad format string, other counts as the wrong number of arguments.
        with self.assertRaises(SystemError):
            plinth.roj(b"ab")
        for args in [(), (1, 2)]:
            with self.assertRaises(TypeError):
                plinth.roj(*args)


class Xxo(unittest.TestCase):
    def test_new(self):
        x = plinth.new()
        self.assertEqual(type(x).__name__, "Xxo")
        self.assertEqual(type(x).__module__, "plinth")
        # new() makes instances of its own type, not of the attribute Xxo.
        self.assertIsNot(type(x), plinth.Xxo)
        self.assertIs(type(plinth.new()), type(x))
        with self.assertRaises(AttributeError):
            x.a
        with self.assertRaises(TypeError):
            plinth.new(1)

    def test_new_before_the_first_exec(self):
        # The host creates the module before running its exec step; new()
        # reached in between must refuse, not crash. A fresh process, since
        # the type it would make is kept process-wide.
        script = (
            "import importlib.util, sys\n"
            "sys.path.insert(0, sys.argv[1])\n"
            "from suite_modules import private_spec\n"
            "s = private_spec('plinth', sys.argv[2])\n"
            "m = importlib.util.module_from_spec(s)\n"
            "try:\n"
            "    m.new()\n"
            "except RuntimeError as e:\n"
            "    print(e)\n"
            "s.loader.exec_module(m)\n"
            "print(type(m.new()).__name__)\n")
        support = os.path.dirname(os.path.abspath(suite_modules.__file__))
        run = subprocess.run([sys.executable, "-c", script, support, plinth.__file__],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             universal_newlines=True, timeout=60)
        self.assertEqual((run.returncode, run.stdout),
                         (0, "plinth module not executed yet\nXxo\n"), run.stderr)

    def test_attributes(self):
        x = plinth.new()
        x.a = 1
        x.b = [2]
        self.assertEqual((x.a, x.b), (1, [2]))
        x.a = "again"
        self.assertEqual(x.a, "again")
        del x.a
        with self.assertRaises(AttributeError) as caught:
            del x.a
        self.assertEqual(str(caught.exception), "delete non-existing Xxo attribute")
        with self.assertRaises(AttributeError):
            x.a
        self.assertEqual(x.b, [2])
        with self.assertRaises(TypeError):
            setattr(x, 3, 4)

    def test_delete_on_fresh_instance(self):
        x = plinth.new()
        with self.assertRaises(AttributeError) as caught:
            del x.missing
        self.assertEqual(str(caught.exception), "delete non-existing Xxo attribute")
        # The instance now has an empty dictionary, which it shows the collector.
        self.assertEqual(gc.get_referents(x), [{}])
        self.assertEqual(gc.get_referents(plinth.new()), [])

    def test_own_attribute_hides_the_method(self):
        x = plinth.new()
        x.demo = 42
        self.assertEqual(x.demo, 42)
        del x.demo
        self.assertIsNone(x.demo())

    def test_demo(self):
        x = plinth.new()
        s = "a string " * 3
        self.assertIs(x.demo(s), s)
        st = plinth.Str("made by plinth")
        self.assertIs(x.demo(st), st)

        class Sub(str):
            pass

        sub = Sub("sub")
        self.assertIs(x.demo(sub), sub)
        self.assertIsNone(x.demo(1))
        self.assertIsNone(x.demo(b"bytes"))
        self.assertIsNone(x.demo())
        with self.assertRaises(TypeError):
            x.demo(1, 2)
        self.assertIsNone(type(x).demo(x))

    def test_not_subclassable(self):
        with self.assertRaises(TypeError):
            class Sub(plinth.Xxo):
                pass
        with self.assertRaises(TypeError):
            class Sub2(type(plinth.new())):
                pass


class UnhashableName(str):
    """An attribute name whose hash fails, as a lookup in the instance's
    own attributes must report."""
    def __hash__(self):
        raise ZeroDivisionError("no hash for " + str.__str__(self))

    __eq__ = str.__eq__


class Failures(unittest.TestCase):
    def test_lookup_error_in_own_attributes_is_reported(self):
        x = plinth.new()
        with self.assertRaises(AttributeError):
            getattr(x, UnhashableName("absent"))    # no own attributes yet
        x.kept = 1
        with self.assertRaises(ZeroDivisionError) as caught:
            getattr(x, UnhashableName("kept"))
        self.assertEqual(str(caught.exception), "no hash for kept")
        self.assertEqual(x.kept, 1)

    def test_failed_allocations_raise_memory_error(self):
        x, failures = until_memory_suffices(plinth.new)
        self.assertGreater(failures, 0)
        self.assertIs(type(x), type(plinth.new()))

        def first_attribute():
            y = plinth.new()
            y.first = "set"
            return y
        y, failures = until_memory_suffices(first_attribute)
        self.assertGreater(failures, 1)
        self.assertEqual(y.first, "set")

    def test_import_fails_cleanly_wherever_memory_runs_out(self):
        path = module_path("plinth")
        loaded = imports_until_memory_suffices("plinth", path)
        self.assertEqual(loaded, [path, "Null Str Xxo error foo new roj"])


class StrAndNull(unittest.TestCase):
    def test_str(self):
        s = plinth.Str("abc")
        self.assertIsInstance(s, str)
        self.assertEqual(s, "abc")
        self.assertEqual(s + "d", "abcd")
        self.assertEqual(s.upper(), "ABC")
        self.assertEqual(len(s), 3)
        self.assertEqual(hash(s), hash("abc"))

        class Sub(plinth.Str):
            pass

        self.assertEqual(Sub("xy")[::-1], "yx")

    def test_null(self):
        a, b = plinth.Null(), plinth.Null()
        self.assertTrue(a == a)
        self.assertFalse(a == b)
        self.assertTrue(a != b)
        self.assertFalse(a != a)
        self.assertFalse(a == 1)
        for op in ("__lt__", "__le__", "__gt__", "__ge__", "__eq__", "__ne__"):
            self.assertIs(getattr(a, op)(b), NotImplemented, op)
        with self.assertRaises(TypeError):
            a < b
        with self.assertRaises(TypeError):
            a >= 1

        class Sub(plinth.Null):
            pass

        s = Sub()
        self.assertTrue(s == s)
        self.assertFalse(s == a)


class Collection(unittest.TestCase):
    """Objects from new() are tracked, so cycles through them are collected."""

    def test_tracked(self):
        self.assertTrue(gc.is_tracked(plinth.new()))

    def test_cycle_through_attributes_is_collected(self):
        class Probe:
            pass

        x = plinth.new()
        p = Probe()
        x.probe = p
        p.owner = x
        gone = weakref.ref(p)
        del x, p
        gc.collect()
        self.assertIsNone(gone())

    def test_self_cycle_is_collected(self):
        xxo_type = type(plinth.new())

        def count():
            return sum(1 for o in gc.get_objects() if type(o) is xxo_type)

        gc.collect()
        before = count()
        for _ in range(10):
            x = plinth.new()
            x.me = x
            x.box = [x]
        del x
        self.assertEqual(count(), before + 10)
        gc.collect()
        self.assertEqual(count(), before)

    def test_attributes_released_with_the_instance(self):
        class Probe:
            pass

        x = plinth.new()
        x.p = Probe()
        gone = weakref.ref(x.p)
        del x
        self.assertIsNone(gone())


class ReferenceLeaks(unittest.TestCase):
    def setUp(self):
        require_leak_totals()

    def test_no_leaks(self):
        def attributes():
            x = plinth.new()
            x.a = [1]
            x.a
            x.demo
            del x.a
            failing(AttributeError, delattr, x, "a")()
            failing(AttributeError, getattr, x, "a")()

        def cycles():
            for _ in range(20):
                x = plinth.new()
                x.me = x
            gc.collect()

        x = plinth.new()
        s = "text"
        assert_steady("foo", lambda: plinth.foo(2, 3))
        assert_steady("attributes", attributes)
        assert_steady("demo(str)", lambda: x.demo(s))
        assert_steady("demo(int)", lambda: x.demo(1))
        assert_steady("Null ==", lambda: plinth.Null() == plinth.Null())
        assert_steady("Null <", failing(TypeError, lambda: plinth.Null() < plinth.Null()))
        assert_steady("Str", lambda: plinth.Str("abc"))
        assert_steady("foo(str)", failing(TypeError, plinth.foo, "a", 1))
        assert_steady("new(argument)", failing(TypeError, plinth.new, 1))
        assert_steady("roj", failing(SystemError, plinth.roj, 1))
        assert_steady("demo(two arguments)", failing(TypeError, x.demo, 1, 2))
        # Each call collects the whole heap: fewer runs, the same verdict.
        assert_steady("collected cycles", cycles, runs=500, warm_up=20)


if __name__ == "__main__":
    unittest.main()
