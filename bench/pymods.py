# SPDX-License-Identifier: ISC
"""Calls per second of _bisect.bisect_left and _statistics._normal_dist_inv_cdf,
each against a pure-Python version of the same algorithm, in the same run."""
import glob
import importlib.machinery
import importlib.util
import math
import os
import sys
import time

MODULE_DIR = os.path.join(os.environ.get("SUITE_BUILD_DIR", "build"), "python")


def load(name):
    path = glob.glob(os.path.join(MODULE_DIR, name + ".*.so"))[0]
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    module_spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    saved = sys.modules.get(name)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    if saved is None:
        sys.modules.pop(name, None)
    else:
        sys.modules[name] = saved
    return module


def py_bisect_left(a, x, lo=0, hi=None):
    if hi is None:
        hi = len(a)
    while lo < hi:
        mid = (lo + hi) // 2
        if a[mid] < x:
            lo = mid + 1
        else:
            hi = mid
    return lo


# AS 241 (PPND16), evaluated in the same order as the module.
A = (3.3871328727963666080e0, 1.3314166789178437745e+2, 1.9715909503065514427e+3,
     1.3731693765509461125e+4, 4.5921953931549871457e+4, 6.7265770927008700853e+4,
     3.3430575583588128105e+4, 2.5090809287301226727e+3)
B = (1.0, 4.2313330701600911252e+1, 6.8718700749205790830e+2, 5.3941960214247511077e+3,
     2.1213794301586595867e+4, 3.9307895800092710610e+4, 2.8729085735721942674e+4,
     5.2264952788528545610e+3)
C = (1.42343711074968357734e0, 4.63033784615654529590e0, 5.76949722146069140550e0,
     3.64784832476320460504e0, 1.27045825245236838258e0, 2.41780725177450611770e-1,
     2.27238449892691845833e-2, 7.74545014278341407640e-4)
D = (1.0, 2.05319162663775882187e0, 1.67638483018380384940e0, 6.89767334985100004550e-1,
     1.48103976427480074590e-1, 1.51986665636164571966e-2, 5.47593808499534494600e-4,
     1.05075007164441684324e-9)
E = (6.65790464350110377720e0, 5.46378491116411436990e0, 1.78482653991729133580e0,
     2.96560571828504891230e-1, 2.65321895265761230930e-2, 1.24266094738807843860e-3,
     2.71155556874348757815e-5, 2.01033439929228813265e-7)
F = (1.0, 5.99832206555887937690e-1, 1.36929880922735805310e-1, 1.48753612908506148525e-2,
     7.86869131145613259100e-4, 1.84631831751005468180e-5, 1.42151175831644588870e-7,
     2.04426310338993978564e-15)


def horner(c, r):
    v = c[7]
    for k in (6, 5, 4, 3, 2, 1, 0):
        v = v * r + c[k]
    return v


def py_inv_cdf(p, mu, sigma):
    if p <= 0.0 or p >= 1.0 or sigma <= 0.0:
        raise ValueError("inv_cdf undefined for these parameters")
    q = p - 0.5
    if math.fabs(q) <= 0.425:
        r = 0.180625 - q * q
        return (horner(A, r) * q) / horner(B, r) * sigma + mu
    r = p if q <= 0.0 else 1.0 - p
    r = math.sqrt(-math.log(r))
    if r <= 5.0:
        r = r - 1.6
        x = horner(C, r) / horner(D, r)
    else:
        r = r - 5.0
        x = horner(E, r) / horner(F, r)
    if q < 0.0:
        x = -x
    return x * sigma + mu


def rate(f, first, seconds, rounds=3):
    """Best calls per second of f(first, s) over every s in seconds."""
    best = 0.0
    for _ in range(rounds):
        start = time.perf_counter()
        for s in seconds:
            f(first, s)
        best = max(best, len(seconds) / (time.perf_counter() - start))
    return best


def rate3(f, args_list, rounds=3):
    best = 0.0
    for _ in range(rounds):
        start = time.perf_counter()
        for p, mu, sigma in args_list:
            f(p, mu, sigma)
        best = max(best, len(args_list) / (time.perf_counter() - start))
    return best


def keys(n, limit):
    state, out = 12345, []
    for _ in range(n):
        state = (state * 6364136223846793005 + 1442695040888963407) % 2 ** 64
        out.append(state >> 11)
    return [k % limit for k in out]


def main():
    bisect = load("_bisect")
    stats = load("_statistics")

    a = list(range(0, 2000000, 2))
    random_keys = keys(200000, 2000001)
    assert all(bisect.bisect_left(a, k) == py_bisect_left(a, k) for k in random_keys[:2000])
    # Random keys mostly measure the memory latency of a 1,000,000-item list,
    # which both versions pay; one repeated key keeps the probed path in cache.
    # An exact list of ints or floats is compared in place; a tuple takes
    # the generic probe (item reference and rich comparison).
    floats = [float(v) for v in a]
    float_keys = [float(k) for k in random_keys]
    for label, seq, sample in (("random keys", a, random_keys),
                               ("one key", a, [777777] * 200000),
                               ("floats", floats, float_keys),
                               ("tuple", tuple(a), random_keys)):
        ours, ref = rate(bisect.bisect_left, seq, sample), rate(py_bisect_left, seq, sample)
        print("bisect_left, 1,000,000 items, %-12s %10.0f calls/s; pure Python %10.0f"
              " calls/s; ratio %.1f" % (label + ":", ours, ref, ours / ref))

    ps = [((k + 0.5) / 200000.0, 0.0, 1.0) for k in range(200000)]
    ps += [(10.0 ** -(1 + k % 300), 0.0, 1.0) for k in range(50000)]
    same = sum(stats._normal_dist_inv_cdf(*c) == py_inv_cdf(*c) for c in ps)
    ours, ref = rate3(stats._normal_dist_inv_cdf, ps), rate3(py_inv_cdf, ps)
    print("_normal_dist_inv_cdf:                   %10.0f calls/s; pure Python %10.0f"
          " calls/s; ratio %.1f" % (ours, ref, ours / ref))
    print("(the two agree bit for bit on %d of %d values of p)" % (same, len(ps)))


if __name__ == "__main__":
    main()
