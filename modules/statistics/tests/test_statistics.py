# SPDX-License-Identifier: ISC
"""Black-box tests of the _statistics module built for this interpreter.

The inverse CDF is checked against the root of the normal CDF found with
mpmath at 200 bits, which shares nothing with the rational approximation.
"""
import math
import os
import struct
import sys
import unittest

from suite_modules import assert_ours, assert_steady, failing, load, require_leak_totals

MPMATH_DIR = "/usr/lib/python3/dist-packages"
MESSAGE = "inv_cdf undefined for these parameters"


def setUpModule():
    global stats, inv_cdf
    stats = load("_statistics")
    inv_cdf = stats._normal_dist_inv_cdf


def ulp(x):
    """Distance from |x| to the next larger double."""
    x = abs(x)
    bits = struct.unpack("<q", struct.pack("<d", x))[0]
    return struct.unpack("<d", struct.pack("<q", bits + 1))[0] - x


def import_mpmath():
    if MPMATH_DIR not in sys.path and os.path.isdir(MPMATH_DIR):
        sys.path.append(MPMATH_DIR)
    try:
        import mpmath
    except ImportError:
        raise unittest.SkipTest("mpmath (Debian's python3-mpmath) is not installed")
    return mpmath


class Loading(unittest.TestCase):
    def test_ours_by_path(self):
        assert_ours(stats, "_statistics")
        self.assertEqual(stats.__doc__, "Accelerators for the statistics module.\n")
        names = sorted(n for n in dir(stats) if not n.startswith("__"))
        self.assertEqual(names, ["_normal_dist_inv_cdf"])
        self.assertEqual(inv_cdf.__text_signature__, "($module, p, mu, sigma, /)")
        self.assertIsNone(inv_cdf.__doc__)


class Accuracy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mpmath = import_mpmath()

    def exact(self, p, guess):
        """The root of ncdf(x) = p by Newton's method at 200 bits."""
        mp = self.mpmath
        with mp.workprec(200):
            p = mp.mpf(p)
            x = mp.mpf(guess)
            tiny = mp.mpf(2) ** -150
            for _ in range(40):
                step = (mp.ncdf(x) - p) / mp.npdf(x)
                x -= step
                if abs(step) <= abs(x) * tiny + tiny ** 3:
                    return x
        self.fail("no root found for p=%r" % p)

    def sweep(self):
        ps = set()
        for k in range(1, 1200):             # central and near tails, irregular steps
            ps.add((k + 0.3183098861837907 * (k % 7)) / 1203.0)
        e = 1.0
        while e <= 300.0:                   # lower tail down to 1e-300
            for m in (1.0, 3.7):
                ps.add(m * 10.0 ** -e)
            e += 0.5
        for k in range(2, 54):              # upper tail, 1 - p exact
            ps.add(1.0 - 2.0 ** -k)
        for e in range(1, 16):
            ps.add(1.0 - 10.0 ** -e)
        ps.update((0.075, 0.925, 0.5 - 1e-9, 0.5 + 2 ** -40, 5e-324, 2.2250738585072014e-308))
        return sorted(p for p in ps if 0.0 < p < 1.0)

    def test_error_within_a_few_ulps(self):
        # The prescribed double-precision evaluation (notably 0.180625 - q*q
        # and the long Horner chains) costs up to about 6 ulps; the
        # approximation itself is within a fraction of an ulp.
        errors = []
        for p in self.sweep():
            got = inv_cdf(p, 0.0, 1.0)
            self.assertTrue(math.isfinite(got), p)
            want = self.exact(p, got)
            errors.append((float(abs(got - want)) / ulp(float(want)), p))
        worst = max(errors)
        mean = sum(e for e, _ in errors) / len(errors)
        print("\n_normal_dist_inv_cdf over %d values of p: largest error %.2f ulp "
              "(p=%r), mean %.2f ulp" % (len(errors), worst[0], worst[1], mean),
              file=sys.stderr)
        self.assertLessEqual(worst[0], 8.0)
        self.assertLess(mean, 1.5)

    def test_scaled(self):
        for p, mu, sigma in [(0.025, 100.0, 15.0), (1e-12, -3.5, 0.25),
                             (0.999, 1e6, 1e3), (0.7, 0.0, 1e-300)]:
            want = self.exact(p, inv_cdf(p, 0.0, 1.0)) * sigma + mu
            got = inv_cdf(p, mu, sigma)
            self.assertLessEqual(float(abs(got - want)), 4 * ulp(float(want)), (p, mu, sigma))


class Values(unittest.TestCase):
    def test_median_is_mu(self):
        for mu, sigma in [(0.0, 1.0), (-7.25, 3.0), (1e300, 1e-300), (-1.0, 2.0)]:
            self.assertEqual(inv_cdf(0.5, mu, sigma), mu)
        # A result of exactly -1.0 is a result, not an error.
        self.assertEqual(inv_cdf(0.5, -1.0, 1.0), -1.0)
        self.assertEqual(math.copysign(1.0, inv_cdf(0.5, 0.0, 1.0)), 1.0)

    def test_symmetry(self):
        for k in list(range(1, 1024, 7)) + [1, 2, 3]:
            p = k / 2048.0
            self.assertEqual(inv_cdf(p, 0.0, 1.0), -inv_cdf(1.0 - p, 0.0, 1.0), p)
        for e in (3, 10, 30, 52, 53):              # 1 - p exact, tails included
            p = 2.0 ** -e
            self.assertEqual(inv_cdf(p, 0.0, 1.0), -inv_cdf(1.0 - p, 0.0, 1.0), p)

    def test_monotonic_across_the_splits(self):
        # Around |p - 0.5| = 0.425 and sqrt(-log(r)) = 5, where the formula changes.
        for centre in (0.075, 0.925, math.exp(-25.0), 1.0 - math.exp(-25.0)):
            ps = sorted({centre * (1.0 + k * 1e-13) for k in range(-40, 41)})
            xs = [inv_cdf(p, 0.0, 1.0) for p in ps if 0.0 < p < 1.0]
            self.assertEqual(xs, sorted(xs), centre)

    def test_far_tail(self):
        x = inv_cdf(1e-300, 0.0, 1.0)
        self.assertTrue(-37.1 < x < -37.0, x)
        self.assertTrue(math.isfinite(inv_cdf(5e-324, 0.0, 1.0)))
        self.assertGreater(inv_cdf(1.0 - 2.0 ** -53, 0.0, 1.0), 8.0)

    def test_nan_and_infinity(self):
        nan, inf = float("nan"), float("inf")
        for args in [(nan, 0.0, 1.0), (0.3, nan, 1.0), (0.3, 0.0, nan), (0.9, nan, nan)]:
            self.assertTrue(math.isnan(inv_cdf(*args)), args)
        self.assertEqual(inv_cdf(0.3, 0.0, inf), -inf)
        self.assertEqual(inv_cdf(0.7, 0.0, inf), inf)
        self.assertEqual(inv_cdf(0.3, inf, 1.0), inf)
        self.assertTrue(math.isnan(inv_cdf(0.7, -inf, inf)))

    def test_domain(self):
        inf = float("inf")
        for args in [(0.0, 0.0, 1.0), (-0.0, 0.0, 1.0), (1.0, 0.0, 1.0), (-0.5, 0.0, 1.0),
                     (1.5, 0.0, 1.0), (inf, 0.0, 1.0), (-inf, 0.0, 1.0),
                     (0.5, 0.0, 0.0), (0.3, 0.0, -0.0), (0.3, 0.0, -2.0), (0.3, 0.0, -inf)]:
            with self.assertRaises(ValueError) as caught:
                inv_cdf(*args)
            self.assertEqual(str(caught.exception), MESSAGE, args)


class Conversion(unittest.TestCase):
    def test_int_and_float_conversion(self):
        class Half:
            def __float__(self):
                return 0.5

        class MinusOne:
            def __float__(self):
                return -1.0

        class Sub(float):
            pass

        self.assertEqual(inv_cdf(Half(), 3, 2), 3.0)
        self.assertIs(type(inv_cdf(Half(), 3, 2)), float)
        self.assertEqual(inv_cdf(0.5, MinusOne(), 1), -1.0)
        self.assertEqual(inv_cdf(Sub(0.25), 0, 1), inv_cdf(0.25, 0.0, 1.0))
        self.assertEqual(inv_cdf(0.975, 10, True), inv_cdf(0.975, 10.0, 1.0))
        with self.assertRaises(ValueError):
            inv_cdf(1, 0, 1)
        with self.assertRaises(OverflowError):
            inv_cdf(0.5, 10 ** 400, 1)

    def test_conversion_errors_stop_early(self):
        seen = []

        class Broken:
            def __float__(self):
                raise ZeroDivisionError("no float here")

        class Watched:
            def __float__(self):
                seen.append(self)
                return 1.0

        with self.assertRaises(ZeroDivisionError):
            inv_cdf(Broken(), Watched(), Watched())
        with self.assertRaises(ZeroDivisionError):
            inv_cdf(0.5, Broken(), Watched())
        self.assertEqual(seen, [])
        for bad in ("0.5", None, [0.5], 1j):
            with self.assertRaises(TypeError):
                inv_cdf(bad, 0.0, 1.0)
            with self.assertRaises(TypeError):
                inv_cdf(0.5, 0.0, bad)

    def test_argument_count_and_keywords(self):
        for args in [(), (0.5,), (0.5, 0.0), (0.5, 0.0, 1.0, 2.0)]:
            with self.assertRaises(TypeError) as caught:
                inv_cdf(*args)
            self.assertEqual(str(caught.exception),
                             "_normal_dist_inv_cdf expected 3 arguments, got %d" % len(args))
        with self.assertRaises(TypeError) as caught:
            inv_cdf(0.5, 0.0, sigma=1.0)
        self.assertIn("keyword", str(caught.exception))
        with self.assertRaises(TypeError):
            inv_cdf(p=0.5, mu=0.0, sigma=1.0)


class ReferenceLeaks(unittest.TestCase):
    def setUp(self):
        require_leak_totals()

    def test_no_leaks(self):
        class F:
            def __float__(self):
                return 0.25

        assert_steady("inv_cdf", lambda: inv_cdf(0.3, 1.0, 2.0))
        assert_steady("inv_cdf(__float__)", lambda: inv_cdf(F(), 1, 2))
        assert_steady("inv_cdf(tail)", lambda: inv_cdf(1e-200, 0.0, 1.0))
        assert_steady("inv_cdf(p=0)", failing(ValueError, inv_cdf, 0.0, 0.0, 1.0))
        assert_steady("inv_cdf(two arguments)", failing(TypeError, inv_cdf, 0.5, 0.0))
        assert_steady("inv_cdf(str p)", failing(TypeError, inv_cdf, "x", 0.0, 1.0))
        assert_steady("inv_cdf(str sigma)", failing(TypeError, inv_cdf, 0.5, 0.0, "x"))


if __name__ == "__main__":
    unittest.main()
