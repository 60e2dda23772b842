# SPDX-License-Identifier: ISC
# Prints what the build needs to know about one interpreter, one value a line:
#   implementation, executable, X.Y version, extension suffix, include
#   directory, debug build (1/0),
#   its prefix and where packages go under an install prefix equal to it,
#   the user base and where packages go under it,
#   where packages go under any other install prefix,
#   the package folders it searches, colon-separated.
# The package folders are relative to the install prefix.
import os
import site
import sys
import sysconfig

MARKER = "/@prefix@"


def relative_platlib(scheme):
    """The scheme's platlib relative to its base, or None."""
    if scheme not in sysconfig.get_scheme_names():
        return None
    path = sysconfig.get_path("platlib", scheme,
                              {"base": MARKER, "platbase": MARKER,
                               "installed_base": MARKER,
                               "installed_platbase": MARKER,
                               "userbase": MARKER})
    if not path.startswith(MARKER + "/"):
        return None
    return path[len(MARKER) + 1:]


scheme = "posix_prefix"
if hasattr(sysconfig, "get_default_scheme"):
    scheme = sysconfig.get_default_scheme()
other = relative_platlib(scheme) or \
    "lib/python%d.%d/site-packages" % sys.version_info[:2]
# Debian's "posix_local" scheme puts packages under <prefix>/local: the
# install prefix (/usr/local) already says that.
if other.startswith("local/"):
    other = other[len("local/"):]
# The distribution's own packages (installed with prefix /usr) go where its
# python3 looks for them, which is not the local scheme's folder.
own = relative_platlib("deb_system") or other
user = relative_platlib("posix_user") or other

print(sys.implementation.name)
print(os.path.realpath(sys.executable))
print("%d.%d" % sys.version_info[:2])
print(sysconfig.get_config_var("EXT_SUFFIX") or ".so")
print(sysconfig.get_paths()["include"])
print(1 if hasattr(sys, "gettotalrefcount") else 0)
print(os.path.normpath(sys.prefix))
print(own)
print(os.path.normpath(site.getuserbase()))
print(user)
print(other)
searched = site.getsitepackages() if hasattr(site, "getsitepackages") else []
if site.ENABLE_USER_SITE is not False:
    searched.append(site.getusersitepackages())
print(":".join(os.path.normpath(p) for p in searched))
