# SPDX-License-Identifier: ISC
"""scripts/packages and debian/control's Build-Depends name the same
packages: what the build needs unmarked, what the tests need as <!nocheck>,
so that a package build in a clean chroot runs the tests make check runs."""
import os
import re
import unittest

from suite_programs import SOURCE_DIR

# In scripts/packages but rightly not in Build-Depends, with the reason.
NOT_BUILD_DEPENDS = {
    "make": "build-essential",
    "g++": "build-essential",
    "dpkg-dev": "build-essential",
    "clang": "the clang and fuzz builds, which the package build does not make",
    "libclang-rt-dev": "the clang and fuzz builds, which the package build does not make",
    "lintian": "make deb's check of the built packages",
}
# Build-Depends that stand for a package of the [deb] group.
DEBHELPER_FORMS = {"debhelper-compat": "debhelper", "dh-sequence-python3": "dh-python"}


def groups():
    found, group = {}, None
    with open(os.path.join(SOURCE_DIR, "scripts", "packages")) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if re.fullmatch(r"\[.*\]", line):
                group = line[1:-1]
                found[group] = set()
            elif line:
                found[group].add(line)
    return found


def build_depends():
    """Package -> True when marked <!nocheck>."""
    with open(os.path.join(SOURCE_DIR, "debian", "control")) as f:
        text = f.read()
    field = re.search(r"^Build-Depends:(.*?)^\S", text, re.M | re.S).group(1)
    found = {}
    for entry in field.split(","):
        entry = entry.strip()
        if not entry:
            continue
        name = re.match(r"[a-z0-9][a-z0-9+.-]*", entry).group(0)
        found[DEBHELPER_FORMS.get(name, name)] = "<!nocheck>" in entry
    return found


class PackageLists(unittest.TestCase):
    def test_lists_agree(self):
        listed = groups()
        deps = build_depends()
        want = {p: False for p in listed["build"]}
        want.update({p: True for p in listed["check"]})
        want.update({p: False for p in listed["deb"]})
        for p in NOT_BUILD_DEPENDS:
            self.assertIn(p, want, "the exception %s is in no group" % p)
            want.pop(p)
        self.assertEqual(sorted(set(deps) - set(want)), [], "only in debian/control")
        self.assertEqual(sorted(set(want) - set(deps)), [], "only in scripts/packages")
        wrong = sorted(p for p in want if want[p] != deps[p])
        self.assertEqual(wrong, [], "marked <!nocheck> in one list and not the other")


if __name__ == "__main__":
    unittest.main()
