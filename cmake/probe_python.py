# SPDX-License-Identifier: ISC
# Prints what the build needs to know about one interpreter, one value a line:
# executable, X.Y version, extension suffix, include directory, debug build
# (1/0), install directory relative to the installation prefix.
import os
import sys
import sysconfig

scheme = "posix_prefix"
if hasattr(sysconfig, "get_default_scheme"):
    scheme = sysconfig.get_default_scheme()
marker = "/@prefix@"
platlib = sysconfig.get_path("platlib", scheme,
                             {"base": marker, "platbase": marker,
                              "installed_base": marker,
                              "installed_platbase": marker})
rel = platlib[len(marker) + 1:] if platlib.startswith(marker + "/") else \
    "lib/python%d.%d/site-packages" % sys.version_info[:2]
# Debian's "posix_local" scheme places packages under <prefix>/local; the
# install prefix already says where local installs go.
if rel.startswith("local/"):
    rel = rel[len("local/"):]

print(os.path.realpath(sys.executable))
print("%d.%d" % sys.version_info[:2])
print(sysconfig.get_config_var("EXT_SUFFIX") or ".so")
print(sysconfig.get_paths()["include"])
print(1 if hasattr(sys, "gettotalrefcount") else 0)
print(rel)
