# SPDX-License-Identifier: ISC
"""make install's script: what it installs for each interpreter lands only
in a folder that interpreter searches, with modes that do not follow the
umask, and uninstall takes back what imports wrote beside it."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from suite_programs import BUILD_DIR, SOURCE_DIR, build_setting

SCRIPT = os.path.join(SOURCE_DIR, "scripts", "install-tree")
PROBE = "import site, sys, sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX')); " \
        "print('\\n'.join(site.getsitepackages() + [site.getusersitepackages()]))"


def interpreters():
    """(executable, extension suffix, folders searched) for every
    interpreter the build made modules for."""
    found = []
    with open(os.path.join(BUILD_DIR, "python-modules.txt")) as f:
        for line in f:
            exe = line.split()[1]
            out = subprocess.run([exe, "-I", "-c", PROBE], capture_output=True, text=True,
                                 check=True).stdout.split("\n")
            found.append((exe, out[0], {os.path.normpath(p) for p in out[1:] if p}))
    return found


class InstallTree(unittest.TestCase):
    def setUp(self):
        self.dest = tempfile.mkdtemp(prefix="kestrel-install.")
        self.addCleanup(shutil.rmtree, self.dest, True)
        self.records = tempfile.mkdtemp(prefix="kestrel-records.")
        self.addCleanup(shutil.rmtree, self.records, True)
        self.prefix = build_setting("CMAKE_INSTALL_PREFIX", "/usr/local")
        self.env = dict(os.environ, DESTDIR=self.dest, INSTALL_RECORDS=self.records)

    def run_script(self, action, umask=0o022):
        result = subprocess.run(["sh", SCRIPT, action, BUILD_DIR], env=self.env,
                                capture_output=True, text=True, timeout=600,
                                preexec_fn=lambda: os.umask(umask))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout

    def installed_packages(self):
        """The installed kestrel folders, as the interpreters see them."""
        found = []
        for folder, dirs, files in os.walk(self.dest):
            if os.path.basename(folder) == "kestrel" and "__init__.py" in files:
                found.append(folder[len(self.dest):])
        return found

    def test_only_searched_folders_and_skips_named(self):
        out = self.run_script("install", umask=0)
        everyone = interpreters()
        packages = self.installed_packages()
        for package in packages:
            folder = os.path.dirname(package)
            for name in os.listdir(self.dest + package):
                if not name.endswith(".so"):
                    continue
                readers = [exe for exe, suffix, searched in everyone
                           if name.endswith(suffix) and folder in searched]
                self.assertTrue(readers, "%s is in %s, which no interpreter built for with "
                                "its suffix searches" % (name, folder))
        for exe, suffix, searched in everyone:
            mine = [p for p in packages if os.path.dirname(p) in searched and
                    any(n.endswith(suffix) for n in os.listdir(self.dest + p))]
            if not mine:
                self.assertIn("(%s): it searches no package folder under %s" %
                              (exe, self.prefix), out)
            else:
                self.assertNotIn("(%s): it searches" % exe, out)
        for folder, dirs, files in os.walk(self.dest):
            if folder == self.dest:
                continue
            self.assertEqual(os.stat(folder).st_mode & 0o7777, 0o755, folder)
            for name in files:
                mode = os.lstat(os.path.join(folder, name)).st_mode & 0o7777
                self.assertIn(mode, (0o644, 0o755), os.path.join(folder, name))

    def test_uninstall_takes_back_compiled_files(self):
        self.run_script("install")
        packages = self.installed_packages()
        if not packages:
            self.skipTest("no interpreter searches a folder under " + self.prefix)
        for package in packages:
            # An import as root would do it: __pycache__ beside the package.
            subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
                            "import kestrel; print(kestrel.__version__)",
                            os.path.dirname(self.dest + package)],
                           check=True, capture_output=True,
                           env={k: v for k, v in os.environ.items()
                                if k != "PYTHONDONTWRITEBYTECODE"})
            self.assertTrue(os.path.isdir(os.path.join(self.dest + package, "__pycache__")))
        self.run_script("uninstall")
        left = [os.path.join(folder, name) for folder, dirs, files in os.walk(self.dest)
                for name in dirs + files]
        self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main()
