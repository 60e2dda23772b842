# SPDX-License-Identifier: ISC
"""The fault sweep behind scripts/check-faults: the calls and errors it
injects (calls), strace traces and their reading (trace), the programs' runs
on inputs made here (scenarios, inputs), and the verdict on each run
(verdict)."""
