# SPDX-License-Identifier: ISC
"""The keyword unpacking of pyhost_keywords.h, for every parameter shape,
against the interpreter's own argument-clinic test functions of the same
names and shapes (its _testclinic module): the same results and the same
errors, word for word, for every mix of positions and keywords tried. Where
the interpreter still offers its unpacker the helper is that unpacker, and
the test checks the probe's wiring; from 3.13 on it checks our own."""
import itertools
import os
import unittest

from suite_modules import load, module_path

PROBE_DIR = os.path.join(os.environ.get("SUITE_PROBE_ROOT", "build/modules/hash/tests"),
                         os.path.basename(os.environ.get("SUITE_MODULE_DIR", "python")))

# Function name: its parameter names in order ("" where positional-only).
SHAPES = {
    "posonly_keywords": ["a", "b"],
    "keywords_kwonly": ["a", "b"],
    "posonly_kwonly": ["a", "b"],
    "keyword_only_parameter": ["a"],
    "posonly_keywords_opt_kwonly_opt": ["a", "b", "c", "d", "e"],
    "keywords_opt": ["a", "b", "c"],
    "posonly_opt_keywords_opt": ["a", "b", "c", "d"],
    "keywords_kwonly_opt": ["a", "b", "c"],
}

# Keywords that name no parameter: plain, near misses the newer hosts
# suggest a name for (a letter's case, a letter too many, two swapped), one
# too long to compare, and one that is no valid UTF-8.
STRANGERS = ["z", "A", "bb", "cd", "dc", "ab", "q" * 45, "\udc80"]


def outcome(call, *args, **kwargs):
    try:
        return ("result", call(*args, **kwargs))
    except TypeError as e:
        return ("error", str(e))


def calls(names):
    """Every positional count up to one too many, with every set of at most
    two keywords from the parameters and the strangers."""
    keywords = names + STRANGERS
    for count in range(len(names) + 2):
        positional = tuple("p%d" % i for i in range(count))
        for size in range(3):
            for chosen in itertools.combinations(keywords, size):
                yield positional, {k: "k_" + k for k in chosen}


class KeywordUnpacking(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        try:
            import _testclinic
        except ImportError:
            raise unittest.SkipTest("this Python has no _testclinic test module to compare with")
        cls.oracle = _testclinic
        cls.probe = load("_keywords_probe", module_path("_keywords_probe", PROBE_DIR))

    def test_probe_is_ours(self):
        self.assertEqual(os.path.dirname(os.path.abspath(self.probe.__file__)),
                         os.path.abspath(PROBE_DIR))

    def assert_same(self, name, ours, theirs):
        tried = 0
        for args, kwargs in calls(SHAPES[name]):
            expected = outcome(theirs, *args, **kwargs)
            got = outcome(ours, *args, **kwargs)
            self.assertEqual(got, expected, "%s(*%r, **%r)" % (name, args, kwargs))
            tried += 1
        return tried

    def test_every_shape_as_the_host_unpacks_it(self):
        for name in SHAPES:
            theirs = getattr(self.oracle, name, None)
            if theirs is None:
                continue
            with self.subTest(name=name):
                self.assertGreater(self.assert_same(name, getattr(self.probe, name), theirs), 0)

    def test_keywords_given_as_a_dictionary(self):
        # The unpacking of functions called with a tuple and a dictionary.
        theirs = getattr(self.oracle, "keywords_opt", None)
        if theirs is None:
            self.skipTest("_testclinic has no keywords_opt here")
        self.assert_same("keywords_opt", self.probe.keywords_opt_dict, theirs)

    def test_errors_and_results_are_both_reached(self):
        # A comparison of errors only, or of results only, would prove little.
        kinds = set()
        for args, kwargs in calls(SHAPES["keywords_opt"]):
            kinds.add(outcome(self.probe.keywords_opt, *args, **kwargs)[0])
        self.assertEqual(kinds, {"result", "error"})
        self.assertEqual(self.probe.keywords_opt("x", c="z"), ("x", None, "z"))


if __name__ == "__main__":
    unittest.main()
