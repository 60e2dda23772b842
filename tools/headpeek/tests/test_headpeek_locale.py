# SPDX-License-Identifier: ISC
"""headpeek in German: help and error texts come from the osprey catalogue,
the report lines stay as they are."""
import os
import struct
import tempfile
import unittest

from suite_programs import locale_env, locale_test_program, require_locale, run, run_into_full_disk
from test_headpeek import BUG_ADDRESS, HOME_PAGE, VERSION_LINE

# This copy reads the catalogues compiled into the build tree.
BIN = locale_test_program("headpeek")
LOCALE = "de_DE.UTF-8"


def setUpModule():
    require_locale(LOCALE)


def run_german(args, stdin=b""):
    return run([BIN] + args, stdin, env=locale_env(LOCALE))


class German(unittest.TestCase):
    def test_help(self):
        result = run_german(["--help"])
        self.assertEqual(result.stdout.decode(),
                         "Aufruf: %s [--help] [--version] [DATEI]...\n"
                         "Zeigt die im Kopf von .lzma-Dateien gespeicherten Angaben an\n"
                         "Ohne DATEI, oder wenn DATEI - ist, wird die Standardeingabe gelesen.\n"
                         "\n"
                         "Fehler bitte an <%s> melden "
                         "(auf Englisch oder Finnisch).\n"
                         "Kestrel-Webseite: <%s>\n" % (BIN, BUG_ADDRESS, HOME_PAGE))
        self.assertEqual(result.returncode, 0)

    def test_version_is_not_translated(self):
        self.assertEqual(run_german(["--version"]).stdout, VERSION_LINE.encode())

    def test_errors_translated_report_not(self):
        with tempfile.TemporaryDirectory() as tmp:
            short = os.path.join(tmp, "short")
            bad = os.path.join(tmp, "bad")
            with open(short, "wb") as f:
                f.write(b"\x5d")
            with open(bad, "wb") as f:
                f.write(b"\xff" * 13)
            good = b"\x5d" + struct.pack("<IQ", 1 << 23, 1 << 20)
            result = run_german([short, bad, "-"], stdin=good)
        self.assertEqual(result.stderr.decode(),
                         "%s: %s: Die Datei ist zu klein für eine .lzma-Datei\n"
                         "%s: %s: Keine .lzma-Datei\n" % (BIN, short, BIN, bad))
        self.assertEqual(result.stdout.decode(),
                         "\n\n\n"
                         "Uncompressed size:             1 MB (1048576 bytes)\n"
                         "Dictionary size:               8 MB (2^23 bytes)\n"
                         "Literal context bits (lc):     3\n"
                         "Literal pos bits (lp):         0\n"
                         "Number of pos bits (pb):       2\n")
        self.assertEqual(result.returncode, 1)

    def test_write_failure(self):
        result = run_into_full_disk([BIN, "--version"], env=locale_env(LOCALE))
        self.assertTrue(result.stderr.decode().startswith(
            "%s: Schreiben in die Standardausgabe fehlgeschlagen: " % BIN), result.stderr)
        self.assertEqual(result.returncode, 1)


if __name__ == "__main__":
    unittest.main()
