# SPDX-License-Identifier: ISC
"""Black-box tests of the _bisect module built for this interpreter.

Results are compared with a bisection written here in Python and, for ranges
inside the sequence, with a plain linear scan.
"""
import sys
import unittest

from suite_modules import (assert_ours, assert_steady, failing, load, require_leak_totals,
                           until_memory_suffices)

NAMES = ("bisect_right", "insort_right", "bisect_left", "insort_left")


def setUpModule():
    global mod
    mod = load("_bisect")


class Rng:
    """A small xorshift generator, so that the tests need no other module."""

    def __init__(self, seed):
        self.state = seed or 1

    def below(self, n):
        s = self.state
        s ^= (s << 13) & 0xFFFFFFFFFFFFFFFF
        s ^= s >> 7
        s ^= (s << 17) & 0xFFFFFFFFFFFFFFFF
        self.state = s
        return s % n


def reference(left, a, x, lo=0, hi=-1):
    """Bisection as the module documents it, probing the same midpoints."""
    if lo < 0:
        raise ValueError("lo must be non-negative")
    if hi == -1:
        hi = len(a)
    while lo < hi:
        mid = (lo + hi) // 2
        if (a[mid] < x) if left else not (x < a[mid]):
            lo = mid + 1
        else:
            hi = mid
    return lo


def linear(left, a, x, lo, hi):
    """First index in [lo, hi) not below x (left) or above x (right)."""
    for i in range(lo, hi):
        if (not a[i] < x) if left else (x < a[i]):
            return i
    return max(lo, hi)


def outcome(call):
    try:
        return ("value", call())
    except Exception as e:
        return ("raised", type(e), str(e))


class Key:
    """An item that logs each comparison and allows only less-than."""

    log = []

    def __init__(self, value, tag=None):
        self.value = value
        self.tag = tag

    def __lt__(self, other):
        Key.log.append((self, other))
        return self.value < other.value

    def refuse(self, other):
        raise AssertionError("only < may be asked")

    __gt__ = __le__ = __ge__ = __eq__ = __ne__ = refuse
    __hash__ = object.__hash__


class Module(unittest.TestCase):
    def test_loaded_by_path(self):
        assert_ours(mod, "_bisect")

    def test_names_and_docs(self):
        self.assertEqual(sorted(n for n in dir(mod) if not n.startswith("__")), sorted(NAMES))
        self.assertEqual(
            mod.__doc__,
            "Bisection algorithms.\n\nThis module provides support for maintaining a list in"
            " sorted order without\nhaving to sort the list after each insertion. For long"
            " lists of items with\nexpensive comparison operations, this can be an"
            " improvement over the more\ncommon approach.\n")
        bounds = ("Optional args lo (default 0) and hi (default len(a)) bound the\n"
                  "slice of a to be searched.\n")
        find = "Return the index where to insert item x in list a, assuming a is sorted.\n\n"
        keep = "Insert item x in list a, and keep it sorted assuming a is sorted.\n\n"
        self.assertEqual(mod.bisect_right.__doc__,
                         "bisect_right(a, x[, lo[, hi]]) -> index\n\n" + find +
                         "The return value i is such that all e in a[:i] have e <= x, and all"
                         " e in\na[i:] have e > x.  So if x already appears in the list, i"
                         " points just\nbeyond the rightmost x already there\n\n" + bounds)
        self.assertEqual(mod.bisect_left.__doc__,
                         "bisect_left(a, x[, lo[, hi]]) -> index\n\n" + find +
                         "The return value i is such that all e in a[:i] have e < x, and all"
                         " e in\na[i:] have e >= x.  So if x already appears in the list, i"
                         " points just\nbefore the leftmost x already there.\n\n" + bounds)
        self.assertEqual(mod.insort_right.__doc__,
                         "insort_right(a, x[, lo[, hi]])\n\n" + keep +
                         "If x is already in a, insert it to the right of the rightmost x.\n\n"
                         + bounds)
        self.assertEqual(mod.insort_left.__doc__,
                         "insort_left(a, x[, lo[, hi]])\n\n" + keep +
                         "If x is already in a, insert it to the left of the leftmost x.\n\n"
                         + bounds)


class Searches(unittest.TestCase):
    def test_examples(self):
        a = [1, 2, 2, 3]
        self.assertEqual((mod.bisect_left(a, 2), mod.bisect_right(a, 2)), (1, 3))
        self.assertEqual((mod.bisect_left([], 2), mod.bisect_right([], 2)), (0, 0))
        self.assertEqual(mod.bisect_left(a, 2, hi=-1), 1)
        self.assertEqual(mod.bisect_right(a, 0, 2, -7), 2)
        self.assertEqual(mod.bisect_left(a, 9, 10), 10)
        self.assertEqual(mod.bisect_left((1, 3, 5), 4), 2)
        self.assertEqual(mod.bisect_right("abcd", "b"), 2)

    def test_differential(self):
        rng = Rng(20240917)
        for case in range(2500):
            n = rng.below(24)
            a = sorted(rng.below(10) for _ in range(n))
            x = rng.below(12) - 1
            lo = rng.below(n + 4)
            hi = (-1, -2, -1 - rng.below(5), rng.below(n + 4), n)[rng.below(5)]
            if rng.below(4) == 0:
                lo = 0
            for left, name in ((True, "bisect_left"), (False, "bisect_right")):
                f = getattr(mod, name)
                want = outcome(lambda: reference(left, a, x, lo, hi))
                self.assertEqual(outcome(lambda: f(a, x, lo, hi)), want, (name, a, x, lo, hi))
                self.assertEqual(outcome(lambda: f(a, x, hi=hi, lo=lo)), want)
                self.assertEqual(outcome(lambda: f(x=x, a=a, lo=lo, hi=hi)), want)
                if hi == -1:
                    self.assertEqual(outcome(lambda: f(a, x, lo)), want)
                    if lo == 0:
                        self.assertEqual(f(a, x), want[1])       # fast path
                        self.assertEqual(f(a, x=x), want[1])
                if want[0] == "value" and max(lo, hi) <= n:
                    end = n if hi == -1 else hi
                    self.assertEqual(want[1], linear(left, a, x, lo, end))

    def test_only_less_than_in_order(self):
        rng = Rng(77)
        for _ in range(200):
            n = rng.below(30)
            a = [Key(v) for v in sorted(rng.below(8) for _ in range(n))]
            x = Key(rng.below(9))
            for left, f in ((True, mod.bisect_left), (False, mod.bisect_right)):
                Key.log = []
                want = reference(left, a, x)
                expected_log = Key.log
                Key.log = []
                self.assertEqual(f(a, x), want)
                self.assertEqual([(id(s), id(o)) for s, o in Key.log],
                                 [(id(s), id(o)) for s, o in expected_log])
                for s, o in Key.log:
                    self.assertIs(o if left else s, x)

    def test_big_indexes(self):
        class Naturals:
            def __len__(self):
                return sys.maxsize

            def __getitem__(self, i):
                if not 0 <= i < sys.maxsize:
                    raise IndexError(i)
                return i

        seq = Naturals()
        top = sys.maxsize
        self.assertEqual(mod.bisect_left(seq, top - 50, top - 100, top), top - 50)
        self.assertEqual(mod.bisect_right(seq, top - 50, top - 100), top - 49)
        self.assertEqual(mod.bisect_left(seq, 2 ** 61 + 5), 2 ** 61 + 5)
        self.assertEqual(mod.bisect_right(seq, -5), 0)

    def test_comparison_that_raises(self):
        class Boom(Exception):
            pass

        class Touchy:
            calls = 0

            def __lt__(self, other):
                Touchy.calls += 1
                if Touchy.calls == 3:
                    raise Boom("third comparison")
                return False

        for name in NAMES:
            Touchy.calls = 0
            a = [Touchy() for _ in range(40)]
            before = list(a)
            with self.assertRaises(Boom):
                getattr(mod, name)(a, Touchy())
            self.assertEqual(a, before)

    def test_argument_errors(self):
        for name in NAMES:
            f = getattr(mod, name)
            with self.assertRaises(ValueError) as caught:
                f(None, 1, -1)           # lo is checked before the length is asked
            self.assertEqual(str(caught.exception), "lo must be non-negative")
            with self.assertRaises(ValueError):
                f([1, 2], 1, lo=-5, hi=1)
            for args, kw in [((), {}), (([],), {}), (([], 1, 0, 1, 2), {}),
                             (([], 1), {"b": 2}), (([], 1), {"a": []})]:
                with self.assertRaises(TypeError, msg=(name, args, kw)) as caught:
                    f(*args, **kw)
                self.assertIn(name, str(caught.exception))
            for args, kw in [(([], 1), {"lo": "0"}), (([], 1, 0.5), {}),
                             (([], 1), {"hi": None})]:
                with self.assertRaises(TypeError, msg=(name, args, kw)):
                    f(*args, **kw)
            for big in (2 ** 63, -2 ** 63 - 1):
                with self.assertRaises(OverflowError):
                    f([], 1, 0, big)
            with self.assertRaises(TypeError):
                f(5, 1)                  # no length
            with self.assertRaises(TypeError):
                f(5, 1, 0, 3)            # no items
            with self.assertRaises(TypeError):
                f({1: 1}, 1)
            with self.assertRaises(IndexError):
                f([1, 2, 3], 2, 0, 10)   # a midpoint past the end

    def test_sequence_changing_during_search(self):
        # Each comparison empties the list, dropping the list's reference
        # to the item being compared; the search must carry on safely.
        class Shrinking:
            def __init__(self, value, owner):
                self.value = value
                self.owner = owner
                self.payload = list(range(50))

            def __lt__(self, other):
                del self.owner[:]
                return self.payload[-1] + self.value < other.payload[-1] + other.value

        for name in NAMES:
            a = []
            a.extend(Shrinking(v, a) for v in range(64))
            result = outcome(lambda: getattr(mod, name)(a, Shrinking(30, a)))
            self.assertIn(result[0], ("value", "raised"))
            if result[0] == "raised":
                self.assertIs(result[1], IndexError)

        class Growing:
            def __init__(self, value, owner):
                self.value = value
                self.owner = owner

            def __lt__(self, other):
                self.owner.insert(0, Growing(-1, self.owner))
                return self.value < other.value

        for name in NAMES:
            a = []
            a.extend(Growing(v, a) for v in range(64))
            r = getattr(mod, name)(a, Growing(30, a))
            self.assertTrue(r is None or 0 <= r <= len(a))


class ListsOfNumbers(unittest.TestCase):
    """Exact ints and floats in an exact list are compared in place. The same
    items in a list subclass take the generic probe, which is the reference:
    results, errors and insertions must not differ."""

    def test_against_the_generic_probe(self):
        class Plain(list):
            pass

        class IntSub(int):
            pass

        nan, inf = float("nan"), float("inf")
        pools = (
            [i - 12 for i in range(25)],
            [i / 4.0 - 3.0 for i in range(25)] + [-0.0, inf, -inf],
            [2 ** 63 - 2, 2 ** 63 - 1, 2 ** 63, -2 ** 63, -2 ** 63 - 1, 2 ** 64, -2 ** 70],
            [True, False, IntSub(3), nan, 1e19, -9.3e18, 2.0 ** 63],
        )
        rng = Rng(31337)
        for case in range(1500):
            use = [p for p in pools if rng.below(2)] or [pools[0]]
            pool = [v for p in use for v in p]
            a = sorted((pool[rng.below(len(pool))] for _ in range(rng.below(30))),
                       key=lambda v: (v != v, v))
            x = pool[rng.below(len(pool))]
            n = len(a)
            lo = rng.below(n + 3) if rng.below(3) == 0 else 0
            hi = (-1, -1, rng.below(n + 4), n + 1 + rng.below(3))[rng.below(4)]
            for name in ("bisect_left", "bisect_right"):
                f = getattr(mod, name)
                self.assertEqual(outcome(lambda: f(a, x, lo, hi)),
                                 outcome(lambda: f(Plain(a), x, lo, hi)), (name, a, x, lo, hi))
                self.assertEqual(f(a, x), f(Plain(a), x))
            for name in ("insort_left", "insort_right"):
                f = getattr(mod, name)
                ours, ref = list(a), Plain(a)
                self.assertEqual(outcome(lambda: f(ours, x, lo, hi)),
                                 outcome(lambda: f(ref, x, lo, hi)), (name, a, x, lo, hi))
                self.assertEqual([id(v) for v in ours], [id(v) for v in ref])

    def test_list_changed_by_a_generic_probe(self):
        # One item runs code that empties the list; the probes after it
        # must find the list as it now is.
        class Emptying(int):
            def __lt__(self, other):
                del self.owner[:]
                return int.__lt__(self, other)

            def __gt__(self, other):
                del self.owner[:]
                return int.__gt__(self, other)

        class Plain(list):
            pass

        for name in NAMES:
            for where in range(0, 40, 3):
                results = []
                for kind in (list, Plain):
                    a = kind(range(40))
                    a[where] = Emptying(where)
                    a[where].owner = a
                    results.append((outcome(lambda: getattr(mod, name)(a, 21)), list(a)))
                self.assertEqual(results[0], results[1], (name, where))

    def test_recursion_limit_as_in_the_generic_probe(self):
        # The host's comparison raises RecursionError near the depth limit
        # (where interpreter frames count towards it); a search over ints
        # must raise it at the same depths. A tuple is the reference here: a
        # list subclass reads its items through a call of its own, which
        # meets the limit one level earlier.
        a = list(range(100))
        b = tuple(a)

        def at(depth, seq):
            if depth:
                return at(depth - 1, seq)
            return outcome(lambda: mod.bisect_left(seq, 37))

        limit = sys.getrecursionlimit()
        for depth in range(limit - 60, limit + 5):
            try:
                got, want = at(depth, a), at(depth, b)
            except RecursionError:
                continue
            self.assertEqual(got, want, depth)


class Insertion(unittest.TestCase):
    def test_lists_keep_order_and_ties(self):
        rng = Rng(99)
        for left in (True, False):
            insort = mod.insort_left if left else mod.insort_right
            a, model = [], []
            for i in range(300):
                item = Key(rng.below(20), i)
                insort(a, item)
                model.append(item)
                # A stable sort puts later equal items after earlier ones.
                order = sorted(model, key=lambda k: (k.value, -k.tag if left else k.tag))
                self.assertEqual([k.tag for k in a], [k.tag for k in order])

    def test_bounds_on_lists(self):
        a = [1, 2, 2, 3]
        mod.insort_left(a, 2)
        self.assertEqual(a, [1, 2, 2, 2, 3])
        a = [5, 1]
        mod.insort_right(a, 3, 1)
        self.assertEqual(a, [5, 1, 3])
        a = [1, 2]
        mod.insort_left(a, 0, 7)        # lo past the end: the list appends
        self.assertEqual(a, [1, 2, 0])
        a = [4, 5, 6]
        mod.insort_left(a, 9, 0, -3)    # empty range: inserted at lo
        self.assertEqual(a, [9, 4, 5, 6])
        a = [1, 2, 3]
        with self.assertRaises(IndexError):
            mod.insort_right(a, 5, 0, 9)
        self.assertEqual(a, [1, 2, 3])

    def test_other_sequences_are_asked_to_insert(self):
        class Logged(list):
            def insert(self, index, item):
                self.calls.append((index, item))
                list.insert(self, index, item)

        class Plain(list):
            pass

        class Shelf:
            def __init__(self, items):
                self.items = list(items)
                self.calls = []

            def __len__(self):
                return len(self.items)

            def __getitem__(self, i):
                return self.items[i]

            def insert(self, index, item):
                self.calls.append((index, item))
                self.items.insert(index, item)

        for seq in (Logged([1, 2, 2, 3]), Shelf([1, 2, 2, 3])):
            seq.calls = []
            mod.insort_left(seq, 2)
            mod.insort_right(seq, 2)
            mod.insort_right(seq, 0, hi=0)
            self.assertEqual(seq.calls, [(1, 2), (4, 2), (0, 0)])
            self.assertEqual(type(seq.calls[0][0]), int)
        p = Plain([1, 3])
        mod.insort_left(p, 2)
        self.assertEqual(p, [1, 2, 3])
        self.assertIs(type(p), Plain)

    def test_insert_failures(self):
        with self.assertRaises(AttributeError):
            mod.insort_left((1, 2), 1)

        class Refusing(list):
            def insert(self, index, item):
                raise KeyError("refused")

        with self.assertRaises(KeyError):
            mod.insort_right(Refusing([1]), 1)
        self.assertIsNone(mod.insort_left([], 1))

    def test_list_that_cannot_grow(self):
        # A list made from a range holds no spare room (and small ints are
        # shared, not allocated): the insertion must grow it, and a failed
        # growth must leave the list as it was. The check allocates nothing,
        # as allocations fail while it runs.
        damaged = [False]

        def insort():
            a = list(range(0, 64, 2))
            try:
                mod.insort_left(a, 31)
            except MemoryError:
                if len(a) != 32 or 31 in a:
                    damaged[0] = True
                raise
            return a
        a, failures = until_memory_suffices(insort)
        self.assertGreater(failures, 0)
        self.assertFalse(damaged[0])
        self.assertEqual(a, sorted(list(range(0, 64, 2)) + [31]))


class ReferenceLeaks(unittest.TestCase):
    def setUp(self):
        require_leak_totals()

    def test_no_leaks(self):
        a = list(range(0, 2000, 2))

        class Seq(list):
            def insert(self, index, item):
                list.insert(self, index, item)
                self.pop()

        class Bad:
            def __lt__(self, other):
                raise KeyError(1)

        def insort_list():
            mod.insort_right(a, 777)
            a.remove(777)

        s = Seq([1, 2, 3])
        assert_steady("bisect_left", lambda: mod.bisect_left(a, 999))
        assert_steady("bisect_right(lo, hi)", lambda: mod.bisect_right(a, 999, 10, hi=500))
        assert_steady("insort_right(list)", insort_list)
        assert_steady("insort_left(subclass)", lambda: mod.insort_left(s, 2))
        assert_steady("bisect_left(lo < 0)", failing(ValueError, mod.bisect_left, a, 1, -1))
        assert_steady("bisect_right(str hi)", failing(TypeError, mod.bisect_right, a, 1, "x"))
        assert_steady("insort_left(bad keyword)",
                      failing(TypeError, mod.insort_left, a, 1, bogus=1))
        assert_steady("bisect_left(hi too far)",
                      failing(IndexError, mod.bisect_left, a, 1, 0, 5000))
        assert_steady("insort_left(tuple)", failing(AttributeError, mod.insort_left, (1, 2), 3))
        assert_steady("bisect_left(raising <)",
                      failing(KeyError, mod.bisect_left, [Bad(), Bad(), Bad()], 1))


if __name__ == "__main__":
    unittest.main()
