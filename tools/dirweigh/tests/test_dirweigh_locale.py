# SPDX-License-Identifier: ISC
"""dirweigh in German: every text comes from the marlin catalogue, and the
megabytes take the locale's decimal comma."""
import os
import shutil
import subprocess
import tempfile
import unittest

from suite_programs import locale_env, locale_test_program, require_locale, run_into_full_disk

# This copy reads the catalogues compiled into the build tree.
BIN = locale_test_program("dirweigh")
LOCALE = "de_DE.UTF-8"

USAGE = ("Aufruf: dirweigh [Optionen] Verzeichnis [Verzeichnis ...]\n"
         "\t-b Blockgröße (grundlegende Blockgröße des Dateisystems)\n"
         "\t-i Loggröße (Größe des internen Logs)\n"
         "\t-e Loggröße (Größe des externen Logs)\n"
         "\t-v gibt ausführlichere Meldungen aus\n"
         "\t-V gibt die Version aus und endet\n"
         "\t-h gibt diese Hilfe aus\n"
         "\n"
         "Hinweis:\tder Blockgröße kann 'k' für x1024 angehängt werden\n"
         "\tder Loggröße auch 'm' für (1024 x 1024)\n")


def setUpModule():
    require_locale(LOCALE)


def run(args, cwd=None):
    return subprocess.run([BIN] + args, cwd=cwd, capture_output=True, env=locale_env(LOCALE))


class German(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        os.mkdir(os.path.join(self.tmp.name, "d"))
        # An empty directory of one whole block where directories take blocks.
        big = os.lstat(os.path.join(self.tmp.name, "d")).st_size >= 4096
        self.dirsize, self.blocks = (8217, 1139) if big else (4121, 1138)

    def assert_run(self, result, stdout, stderr="", status=0):
        self.assertEqual(result.stderr.decode(), stderr)
        self.assertEqual(result.stdout.decode(), stdout)
        self.assertEqual(result.returncode, status)

    def test_sentences_and_debug_lines(self):
        self.assert_run(run(["-d", "d"], cwd=self.tmp.name),
                        "dirsize=%d\nfullblocks=0\nisize=256\n0 reguläre Dateien\n"
                        "0 symbolische Verknüpfungen\n1 Verzeichnisse\n0 Spezialdateien\n"
                        "d wird etwa 4,4 Megabyte belegen\n" % self.dirsize)
        # 1 MiB external log: 256 blocks.
        self.assert_run(run(["-e", "1m", "d"], cwd=self.tmp.name),
                        "d wird etwa 0,5 Megabyte belegen\n"
                        "\tmit dem externen Log, das 256 Blöcke belegt, oder etwa 1,0 Megabyte\n")

    def test_table(self):
        self.assert_run(run(["-v", "d"], cwd=self.tmp.name),
                        "Verzeichnis                             Block   Blöcke     Megabyte"
                        "   Loggröße\n"
                        "d                                        4096     %d        4,4MB"
                        "    4096000\n" % self.blocks)

    def test_option_errors(self):
        for args, message in [(["-b", "65k"], "Blockgröße 66560 zu groß\n"),
                              (["-b", "4K"], "Blockgröße 0 zu klein\n"),
                              (["-i", "1m", "-e", "1m"],
                               "internes Log bereits angegeben, beides geht nicht\n"),
                              (["-e", "1m", "-i", "1m"],
                               "externes Log bereits angegeben, beides geht nicht\n"),
                              (["-h"], "")]:
            with self.subTest(args=args):
                self.assert_run(run(args + ["d"], cwd=self.tmp.name), "", message + USAGE, 1)
        self.assert_run(run([]), "", USAGE, 1)

    def test_version(self):
        self.assert_run(run(["-V"]), "dirweigh Version 5.9.0\n")

    def test_complaints(self):
        result = run(["missing", "d"], cwd=self.tmp.name)
        self.assertEqual(result.stdout.decode(), "missing wird etwa 4,4 Megabyte belegen\n"
                         "d wird etwa 4,4 Megabyte belegen\n")
        # The reason is the C library's own text in the locale.
        prefix = "%s: missing kann nicht durchlaufen werden: " % BIN
        self.assertTrue(result.stderr.decode().startswith(prefix), result.stderr)
        self.assertEqual(result.stderr.decode().count("\n"), 1)
        self.assertEqual(result.returncode, 1)

    def test_cut_listing(self):
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is not installed: no listing can be made to fail")
        # The leak check of a sanitized build cannot run under strace.
        env = dict(locale_env(LOCALE), ASAN_OPTIONS="detect_leaks=0")
        result = subprocess.run([strace, "-f", "-o", "/dev/null", "-e",
                                 "inject=getdents64:error=EIO:when=1", BIN, "d"],
                                cwd=self.tmp.name, capture_output=True, env=env)
        self.assertEqual(result.stdout.decode(), "d wird etwa 4,4 Megabyte belegen\n")
        prefix = "%s: d kann nicht vollständig aufgelistet werden: " % BIN
        self.assertTrue(result.stderr.decode().startswith(prefix), result.stderr)
        self.assertEqual(result.stderr.decode().count("\n"), 1)
        self.assertEqual(result.returncode, 1)

    def test_write_failure(self):
        result = run_into_full_disk([BIN, "-V"], env=locale_env(LOCALE))
        self.assertTrue(result.stderr.decode().startswith(
            "%s: Schreiben in die Standardausgabe fehlgeschlagen: " % BIN), result.stderr)
        self.assertEqual(result.returncode, 1)


if __name__ == "__main__":
    unittest.main()
