# SPDX-License-Identifier: ISC
"""coverage-table.py SUMMARY.json: prints gcovr's JSON summary as one line
per file (lines and branches, each as percent and reached/all) and the
totals, last, as "lines: N%" and "branches: N%". Files under the line floor
are marked, so that they stand out in a long table."""

import json
import sys

LINE_FLOOR = 90.0


def percent(covered, total):
    # A file without branches has none left unreached.
    return 100.0 * covered / total if total else 100.0


def main(path):
    with open(path) as f:
        summary = json.load(f)
    files = sorted(summary["files"], key=lambda entry: entry["filename"])
    width = max([len(entry["filename"]) for entry in files] + [4])
    print("%-*s %16s %16s" % (width, "file", "lines", "branches"))
    for entry in files:
        lines = percent(entry["line_covered"], entry["line_total"])
        branches = percent(entry["branch_covered"], entry["branch_total"])
        mark = "  < %d%% of lines" % LINE_FLOOR if lines < LINE_FLOOR else ""
        print("%-*s %5.1f%% %9s %5.1f%% %9s%s" % (
            width, entry["filename"],
            lines, "%d/%d" % (entry["line_covered"], entry["line_total"]),
            branches, "%d/%d" % (entry["branch_covered"], entry["branch_total"]),
            mark))
    print("lines: %.1f%% (%d of %d)" % (
        percent(summary["line_covered"], summary["line_total"]),
        summary["line_covered"], summary["line_total"]))
    print("branches: %.1f%% (%d of %d)" % (
        percent(summary["branch_covered"], summary["branch_total"]),
        summary["branch_covered"], summary["branch_total"]))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: coverage-table.py SUMMARY.json")
    sys.exit(main(sys.argv[1]))
