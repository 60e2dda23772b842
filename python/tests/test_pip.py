# SPDX-License-Identifier: ISC
"""The package as a Python programmer gets it, offline: pip installs the
source tree into a virtual environment that sees Debian's build backend, and
the build frontend makes a wheel and a source distribution that builds on its
own. Each builds a copy of the tree, never the tree itself."""
import json
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest
import zipfile

SOURCE_DIR = os.path.abspath(os.environ.get("SUITE_SOURCE_DIR", "."))
# Debian's interpreter, beside which Debian's setuptools, wheel and build live.
PYTHON = "/usr/bin/python3"
MODULES = ["_md5", "_sha1", "syslog", "_statistics", "_bisect", "plinth"]
# A build may take minutes on a loaded machine.
LIMIT = 1800

CHECK = r"""
import importlib, importlib.metadata as md, json, sys, sysconfig
import kestrel
found = {"version": kestrel.__version__, "metadata": md.version("kestrel"),
         "platlib": sysconfig.get_paths()["platlib"], "package": kestrel.__file__,
         "files": {}, "meta": {}}
for name in sys.argv[1:]:
    found["files"][name] = importlib.import_module("kestrel." + name).__file__
meta = md.metadata("kestrel")
for key in ("Name", "License", "Summary", "Requires-Python"):
    found["meta"][key] = meta.get(key)
found["installed"] = sorted(str(f) for f in md.files("kestrel") if str(f).startswith("kestrel/"))
print(json.dumps(found))
"""


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"^project\(kestrel VERSION ([0-9.]+)", f.read(), re.M).group(1)


def needs(module, package):
    if subprocess.run([PYTHON, "-c", "import " + module], capture_output=True).returncode:
        raise unittest.SkipTest("%s has no %s (Debian package %s)" % (PYTHON, module, package))


def copy_tree(into):
    """The source tree without build output or the repository."""
    def ignore(folder, names):
        return [n for n in names if n.startswith("build") or n in (".git", "dist", "__pycache__")
                or n.endswith(".egg-info")]
    target = os.path.join(into, "src")
    shutil.copytree(SOURCE_DIR, target, ignore=ignore, symlinks=True)
    return target


class PythonPackage(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(PYTHON):
            self.skipTest("no Debian interpreter " + PYTHON)
        needs("ensurepip", "python3-venv")
        needs("setuptools", "python3-setuptools")
        needs("wheel", "python3-wheel")
        self.tmp = tempfile.mkdtemp(prefix="kestrel-pip.")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # Offline: no index, no proxy, no configuration of the caller's.
        self.env = dict(os.environ, PIP_NO_INDEX="1", PIP_CONFIG_FILE=os.devnull,
                        PIP_DISABLE_PIP_VERSION_CHECK="1", CMAKE_BUILD_PARALLEL_LEVEL="2",
                        HOME=self.tmp)
        for key in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV"):
            self.env.pop(key, None)

    def run_ok(self, argv, **kwargs):
        result = subprocess.run(argv, capture_output=True, text=True, env=self.env,
                                timeout=LIMIT, **kwargs)
        self.assertEqual(result.returncode, 0, "%s\n%s\n%s" % (
            " ".join(argv), result.stdout[-4000:], result.stderr[-4000:]))
        return result.stdout

    def venv(self):
        venv = os.path.join(self.tmp, "venv")
        self.run_ok([PYTHON, "-m", "venv", "--system-site-packages", venv])
        return os.path.join(venv, "bin", "python")

    def test_pip_install_into_venv(self):
        python = self.venv()
        tree = copy_tree(self.tmp)
        self.run_ok([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "."],
                    cwd=tree)
        found = json.loads(self.run_ok([python, "-I", "-c", CHECK] + MODULES, cwd=self.tmp))
        version = project_version()
        self.assertEqual((found["version"], found["metadata"]), (version, version))
        package = os.path.join(found["platlib"], "kestrel")
        self.assertTrue(found["platlib"].startswith(os.path.join(self.tmp, "venv") + os.sep),
                        found["platlib"])
        self.assertEqual(found["package"], os.path.join(package, "__init__.py"))
        for name, path in found["files"].items():
            self.assertEqual(os.path.dirname(path), package, name)
            self.assertTrue(os.path.basename(path).startswith(name + "."), path)
        self.assertEqual(found["meta"], {"Name": "kestrel", "License": "ISC",
                                          "Summary": found["meta"]["Summary"],
                                          "Requires-Python": ">=3.8"})
        self.assertIn("_md5", found["meta"]["Summary"])
        for name in MODULES + ["_version"]:
            self.assertIn("kestrel/%s.pyi" % name, found["installed"])
        self.assertIn("kestrel/py.typed", found["installed"])
        # Nothing was written into the tree but the build's own folders.
        self.assertFalse(os.path.exists(os.path.join(tree, "build")))

    def test_build_wheel_and_sdist(self):
        needs("build", "python3-build")
        tree = copy_tree(self.tmp)
        out = os.path.join(self.tmp, "dist")
        # By default the frontend builds the wheel from the unpacked sdist,
        # so a wheel shows that the sdist builds on its own.
        self.run_ok([PYTHON, "-m", "build", "--no-isolation", "--outdir", out, tree])
        version = project_version()
        names = sorted(os.listdir(out))
        self.assertEqual(len(names), 2, names)
        sdist = os.path.join(out, "kestrel-%s.tar.gz" % version)
        self.assertIn(os.path.basename(sdist), names)
        with tarfile.open(sdist) as t:
            members = set(t.getnames())
        top = "kestrel-%s/" % version
        for need in ("CMakeLists.txt", "pyproject.toml", "setup.py", "cmake/SuitePython.cmake",
                     "python/kestrel/__init__.py", "modules/hash/md5.cc", "PKG-INFO"):
            self.assertIn(top + need, members)
        wheel = [n for n in names if n.endswith(".whl")][0]
        self.assertRegex(wheel, r"^kestrel-%s-cp3\d+-cp3\d+-linux_x86_64\.whl$" % re.escape(version))
        with zipfile.ZipFile(os.path.join(out, wheel)) as z:
            inside = z.namelist()
        for name in MODULES:
            self.assertTrue([n for n in inside if re.match(r"kestrel/%s\.cpython-.*\.so$" % name, n)],
                            name)
        self.assertIn("kestrel/_version.py", inside)
        self.assertIn("kestrel/py.typed", inside)


if __name__ == "__main__":
    unittest.main()
