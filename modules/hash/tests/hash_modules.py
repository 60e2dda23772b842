# SPDX-License-Identifier: ISC
"""What _md5 and _sha1 offer, and OpenSSL's digests as oracle."""
import sys
import unittest

# What each module offers: function, type attribute, type name, digest size.
MODULES = {
    "_md5": ("md5", "MD5Type", "_md5.md5", 16, "MD5"),
    "_sha1": ("sha1", "SHA1Type", "_sha1.sha1", 20, "SHA1"),
}


class Text(str):
    """A str subclass, which the modules refuse as they refuse str."""


def openssl(algorithm):
    """OpenSSL's constructor for the algorithm; skips when this interpreter
    has no OpenSSL-backed hashlib."""
    try:
        import _hashlib
    except ImportError:
        raise unittest.SkipTest("this Python has no OpenSSL-backed hashlib (_hashlib)")
    constructor = getattr(_hashlib, "openssl_" + algorithm, None)
    if constructor is None:
        raise unittest.SkipTest("_hashlib has no openssl_%s here" % algorithm)
    extra = {"usedforsecurity": False} if sys.version_info >= (3, 9) else {}
    try:
        probe = constructor(b"", **extra)
    except ValueError as e:
        raise unittest.SkipTest("OpenSSL refuses %s here: %s" % (algorithm, e))
    if type(probe) is not _hashlib.HASH:
        raise unittest.SkipTest("_hashlib.openssl_%s is not OpenSSL-backed" % algorithm)
    return lambda data=b"": constructor(data, **extra)
