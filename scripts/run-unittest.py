# SPDX-License-Identifier: ISC
"""Runs one unittest file for ctest.

Exit status: 0 when the tests pass, 1 when any fails, 77 (ctest's "skipped")
when every test in the file was skipped, so that a run without the needed
privileges or components shows up as skipped, not as passed.
"""
import importlib.util
import os
import sys
import unittest


class Result(unittest.TextTestResult):
    """Counts the tests that passed: whether testsRun includes skipped tests
    differs between Python versions (3.12 leaves them out)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.passed = 0

    def addSuccess(self, test):
        super().addSuccess(test)
        self.passed += 1


def main():
    path = os.path.abspath(sys.argv[1])
    sys.path.insert(0, os.path.dirname(path))
    # The helpers that tests of many deliverables share.
    sys.path.insert(1, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                    "testsupport"))
    name = os.path.splitext(os.path.basename(path))[0]
    module_spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(module_spec)
    sys.modules[name] = module
    module_spec.loader.exec_module(module)
    suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2, resultclass=Result).run(suite)
    if not result.wasSuccessful():
        return 1
    ran = result.passed + len(result.expectedFailures)
    if ran == 0 and result.skipped:
        return 77
    if ran == 0:
        print("no tests ran")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
