# SPDX-License-Identifier: ISC
# The inverse of the normal distribution's CDF.

def _normal_dist_inv_cdf(p: float, mu: float, sigma: float, /) -> float: ...
