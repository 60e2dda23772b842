# SPDX-License-Identifier: ISC
__version__: str
