# SPDX-License-Identifier: ISC
# Calls every function of the package as typed code would; the stubs test
# has mypy check it.
from typing import List

import kestrel
from kestrel import _bisect, _md5, _sha1, _statistics, plinth, syslog

version: str = kestrel.__version__

h: _md5.MD5Type = _md5.md5(b"abc")
h.update(memoryview(b"def"))
copy: _md5.MD5Type = h.copy()
raw: bytes = copy.digest()
text: str = h.hexdigest() + h.name
sizes: int = h.digest_size + h.block_size

s: _sha1.SHA1Type = _sha1.sha1()
s.update(bytearray(b"abc"))
text = s.copy().hexdigest() + s.name
raw = s.digest()
sizes = s.digest_size + s.block_size

syslog.openlog("sample", syslog.LOG_PID | syslog.LOG_NDELAY, syslog.LOG_USER)
syslog.openlog(ident="sample", logoption=syslog.LOG_CONS, facility=syslog.LOG_LOCAL0)
syslog.syslog("a message")
syslog.syslog(syslog.LOG_ERR | syslog.LOG_DAEMON, "another")
old_mask: int = syslog.setlogmask(syslog.LOG_UPTO(syslog.LOG_WARNING) | syslog.LOG_MASK(syslog.LOG_ERR))
syslog.closelog()

x: float = _statistics._normal_dist_inv_cdf(0.5, 0.0, 1.0)

items: List[int] = [1, 3, 5]
where: int = _bisect.bisect_left(items, 3) + _bisect.bisect_right(items, 3, 0, len(items))
_bisect.insort_left(items, 2)
_bisect.insort_right(items, 4, lo=0, hi=len(items))

total: int = plinth.foo(2, 3)
thing: plinth.Xxo = plinth.new()
thing.colour = "green"
shown = thing.demo(plinth.Str("x"))
plinth.roj(b"x")
null: plinth.Null = plinth.Null()
try:
    raise plinth.error("sample")
except plinth.error:
    pass
