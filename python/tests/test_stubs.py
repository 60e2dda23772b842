# SPDX-License-Identifier: ISC
"""The package's type stubs against the modules as built for this
interpreter: the same names, of the same kinds, with the same parameters
where the module states them; and Debian's mypy accepts code that calls
every function through them."""
import ast
import builtins
import glob
import inspect
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import suite_modules

SOURCE_DIR = os.path.abspath(os.environ.get("SUITE_SOURCE_DIR", "."))
PACKAGE = os.path.join(SOURCE_DIR, "python", "kestrel")
SAMPLE = os.path.join(SOURCE_DIR, "python", "tests", "typing_sample.py")


def public(names):
    return {n for n in names if not (n.startswith("__") and n.endswith("__"))}


def stub_members(body):
    """Name -> node of what a stub body declares (TypeVars and imports are
    the stub's own helpers)."""
    found = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            found[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            found[node.target.id] = node
    return found


def stub_parameters(node):
    args = node.args
    names = [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs]
    return [n for n in names if n != "self"]


def module_names():
    return sorted(os.path.basename(p)[:-4] for p in glob.glob(os.path.join(PACKAGE, "*.pyi"))
                  if not os.path.basename(p).startswith("_version"))


class Stubs(unittest.TestCase):
    def test_every_module_has_a_stub(self):
        built = sorted(os.path.basename(p).split(".")[0]
                       for p in glob.glob(os.path.join(suite_modules.MODULE_DIR, "*.so")))
        self.assertTrue(built, "no module built in " + suite_modules.MODULE_DIR)
        self.assertEqual(module_names(), built)
        self.assertTrue(os.path.isfile(os.path.join(PACKAGE, "py.typed")))

    def test_stub_matches_module(self):
        for name in module_names():
            with self.subTest(module=name):
                module = suite_modules.load(name)
                suite_modules.assert_ours(module, name)
                with open(os.path.join(PACKAGE, name + ".pyi")) as f:
                    members = stub_members(ast.parse(f.read()).body)
                self.assertEqual(set(members), public(dir(module)))
                for member, node in members.items():
                    self.check_member(name, getattr(module, member), node)

    def check_member(self, where, value, node):
        what = "%s.%s" % (where, node.name if hasattr(node, "name") else node.target.id)
        if isinstance(node, ast.ClassDef):
            self.assertIsInstance(value, type, what)
            for base in node.bases:
                self.assertTrue(issubclass(value, getattr(builtins, base.id)), what)
            inner = stub_members(node.body)
            self.assertEqual(public(inner), public(vars(value)), what)
            for member, inner_node in inner.items():
                if member in vars(value):
                    self.check_member(what, vars(value)[member], inner_node)
        elif isinstance(node, ast.FunctionDef):
            if any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list):
                self.assertTrue(inspect.isdatadescriptor(value), what)
                return
            self.assertTrue(callable(value) and not isinstance(value, type), what)
            if getattr(value, "__text_signature__", None):
                stated = [p for p in inspect.signature(value).parameters if p != "self"]
                self.assertEqual(stub_parameters(node), stated, what)
        else:
            self.assertEqual(type(value).__name__, node.annotation.id, what)


class Mypy(unittest.TestCase):
    def test_sample_passes(self):
        if os.environ.get("SUITE_PYTHON_TAG") != "default" or \
                os.environ.get("SUITE_SANITIZE") == "1":
            self.skipTest("mypy checks the stubs once, in the plain build's default interpreter's test")
        mypy = shutil.which("mypy", path="/usr/bin:" + os.environ.get("PATH", ""))
        if mypy is None:
            self.skipTest("mypy is not installed (Debian package mypy)")
        # Not in the build tree, which the package build's tests cannot write.
        cache = tempfile.mkdtemp(prefix="kestrel-mypy.")
        self.addCleanup(shutil.rmtree, cache, True)
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
        env["MYPYPATH"] = os.path.join(SOURCE_DIR, "python")
        result = subprocess.run([mypy, "--strict", "--no-error-summary", "--cache-dir", cache,
                                 SAMPLE], capture_output=True, text=True, env=env, timeout=900)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # A wrong call is caught: the stubs are read, not ignored.
        bad = os.path.join(cache, "bad_sample.py")
        with open(bad, "w") as f:
            f.write("from kestrel import plinth\nplinth.foo('a', 2)\n")
        result = subprocess.run([mypy, "--strict", "--cache-dir", cache, bad],
                                capture_output=True, text=True, env=env, timeout=900)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn('Argument 1 to "foo" has incompatible type "str"', result.stdout)


if __name__ == "__main__":
    unittest.main()
