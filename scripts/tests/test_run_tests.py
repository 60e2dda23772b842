# SPDX-License-Identifier: ISC
"""debian/run-tests as root: the tests run as a throw-away user over a tree
that user cannot change, and nothing that user plants makes root write."""
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

from suite_programs import SOURCE_DIR, require_root, tool

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(probe NONE)
enable_testing()
add_test(NAME plant COMMAND sh ${CMAKE_SOURCE_DIR}/plant.sh ${CMAKE_BINARY_DIR})
# As GoogleTest's discovery does: a list written into the tree when ctest
# first reads it.
file(WRITE ${CMAKE_BINARY_DIR}/discover.cmake [[
if(NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/listed.cmake)
  file(WRITE ${CMAKE_CURRENT_LIST_DIR}/listed.cmake "add_test(listed true)\n")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/listed.cmake)
]])
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/discover.cmake)
"""
# Runs as the test user: says who it is, tries to change the build tree, and
# leaves a link where root used to write its skip list.
PLANT = """set -u
out=%(out)s
id -u >"$out/uid"
echo changed >"$1/CTestTestfile.cmake" 2>/dev/null && echo yes >"$out/wrote-build"
# As cmake --install does, which the install tests run.
echo listed >"$1/install_manifest.txt" && echo yes >"$out/wrote-manifest"
mkdir -p "$1/Testing/Temporary"
ln -s %(victim)s "$1/Testing/Temporary/LastTest.log.skips"
ln -s %(victim)s "$1/Testing/Temporary/LastTest.log.new"
exit 0
"""


class RunTestsAsRoot(unittest.TestCase):
    def setUp(self):
        require_root("the package build's tests change user only as root")
        tool("useradd")
        tool("setpriv")
        self.top = tempfile.mkdtemp(prefix="kestrel-run-tests.")
        self.addCleanup(shutil.rmtree, self.top, True)
        os.chmod(self.top, 0o755)

    def make_tree(self):
        src = os.path.join(self.top, "src")
        os.makedirs(os.path.join(src, "debian"))
        os.makedirs(os.path.join(src, "scripts"))
        shutil.copy(os.path.join(SOURCE_DIR, "debian", "run-tests"), os.path.join(src, "debian"))
        shutil.copy(os.path.join(SOURCE_DIR, "scripts", "skip-summary"),
                    os.path.join(src, "scripts"))
        out = os.path.join(self.top, "out")
        os.mkdir(out)
        os.chmod(out, 0o777)
        victim = os.path.join(self.top, "victim")
        with open(victim, "w") as f:
            f.write("root's own data\n")
        os.chmod(victim, 0o600)
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT)
        with open(os.path.join(src, "plant.sh"), "w") as f:
            f.write(PLANT % {"out": out, "victim": victim})
        build = os.path.join(src, "build")
        subprocess.run([tool("cmake"), "-S", src, "-B", build], check=True,
                       capture_output=True)
        for folder, dirs, files in os.walk(src):
            for name in dirs + files:
                os.chmod(os.path.join(folder, name), 0o755)
            os.chmod(folder, 0o755)
        return src, build, out, victim

    def test_user_cannot_redirect_or_alter(self):
        src, build, out, victim = self.make_tree()
        before = os.stat(os.path.join(build, "CTestTestfile.cmake"))
        result = subprocess.run(["sh", os.path.join(src, "debian", "run-tests"), build],
                                cwd=src, capture_output=True, text=True, timeout=600)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(victim) as f:
            self.assertEqual(f.read(), "root's own data\n")
        with open(os.path.join(out, "uid")) as f:
            uid = int(f.read())
        self.assertNotEqual(uid, 0)
        # The user existed for the run alone.
        with self.assertRaises(KeyError):
            pwd.getpwuid(uid)
        self.assertTrue(os.path.exists(os.path.join(out, "wrote-manifest")),
                        "an install as the test user cannot write its manifest")
        self.assertFalse(os.path.exists(os.path.join(out, "wrote-build")),
                         "the test user could write into the build tree")
        after = os.stat(os.path.join(build, "CTestTestfile.cmake"))
        self.assertEqual((after.st_uid, after.st_mtime_ns), (0, before.st_mtime_ns))
        self.assertEqual(os.stat(build).st_uid, 0)
        # Nothing the user owned is left in root's tree.
        for folder, dirs, files in os.walk(build):
            for name in dirs + files:
                self.assertEqual(os.lstat(os.path.join(folder, name)).st_uid, 0,
                                 os.path.join(folder, name))


if __name__ == "__main__":
    unittest.main()
