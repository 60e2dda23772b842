# SPDX-License-Identifier: ISC
"""Loads the built _md5 and _sha1 by path, and OpenSSL's digests as oracle."""
import glob
import importlib.machinery
import importlib.util
import os
import sys
import unittest

MODULE_DIR = os.path.abspath(os.environ.get("SUITE_MODULE_DIR", "build/python"))

# What each module offers: function, type attribute, type name, digest size.
MODULES = {
    "_md5": ("md5", "MD5Type", "_md5.md5", 16, "MD5"),
    "_sha1": ("sha1", "SHA1Type", "_sha1.sha1", 20, "SHA1"),
}


def load(name):
    """The module built for this interpreter, never one the interpreter has
    of its own under the same name."""
    paths = [p for p in glob.glob(os.path.join(MODULE_DIR, name + ".*"))
             if p.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))]
    if len(paths) != 1:
        raise AssertionError("expected one %s module in %s, found %r" % (name, MODULE_DIR, paths))
    path = paths[0]
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    module_spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    if os.path.dirname(os.path.abspath(module.__file__)) != MODULE_DIR:
        raise AssertionError("%s came from %s, not %s" % (name, module.__file__, MODULE_DIR))
    return module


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
