# SPDX-License-Identifier: ISC
"""Kestrel's Python modules: _md5, _sha1, syslog, _statistics, _bisect and
plinth, imported from this package so that they never clash with the
interpreter's own modules of the same names:

    from kestrel import _md5
"""
from kestrel._version import __version__

__all__ = ["__version__"]
