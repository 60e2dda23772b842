# SPDX-License-Identifier: ISC
"""setuptools' side of the Python package: it runs the project's CMake
build for the interpreter that runs it and takes the modules that build
made, with the package files and the version the build wrote. How a module
is compiled is said in the CMake files alone."""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Distribution, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))


def project_version():
    """The version in CMakeLists.txt's project(), the one place it lives."""
    with open(os.path.join(HERE, "CMakeLists.txt")) as f:
        found = re.search(r"^project\(\s*kestrel\s+VERSION\s+([0-9][0-9.]*)", f.read(), re.M)
    if not found:
        sys.exit("setup.py: no project(kestrel VERSION ...) in CMakeLists.txt")
    return found.group(1)


class CMakeBuild(build_ext):
    """Configures and builds the modules for this interpreter alone, without
    the tests, in the build's own temporary folder."""

    def run(self):
        cmake = shutil.which("cmake")
        if cmake is None:
            sys.exit("setup.py: cmake is needed to build the modules")
        tree = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        configure = [cmake, "-S", HERE, "-B", tree, "-DSUITE_TESTS=OFF",
                     "-DSUITE_PYTHONS=" + sys.executable, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
        self.spawn(configure)
        # The build's own list: "default <exe> <folder> <suffix> <module>..."
        with open(os.path.join(tree, "python-modules.txt")) as f:
            fields = f.readline().split()
        suffix, modules = fields[3], fields[4:]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        self.spawn([cmake, "--build", tree, "-j", jobs, "--target"] +
                   [m + ".default" for m in modules])
        package = os.path.join(os.path.abspath(self.build_lib), "kestrel")
        self.mkpath(package)
        for m in modules:
            self.copy_file(os.path.join(tree, "python", m + suffix), package)
        self.copy_file(os.path.join(tree, "kestrel", "_version.py"), package)

    def get_outputs(self):
        return []


class BinaryDistribution(Distribution):
    """The package holds compiled modules, though setuptools builds none."""

    def has_ext_modules(self):
        return True


setup(
    version=project_version(),
    distclass=BinaryDistribution,
    cmdclass={"build_ext": CMakeBuild},
    # Away from build/, the CMake build's own folder.
    options={"build": {"build_base": "build-setuptools"}},
)
