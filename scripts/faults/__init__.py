# SPDX-License-Identifier: ISC
"""The fault sweep behind scripts/check-faults: the calls and errors it
injects (calls), strace's command line and traces (trace), running one
command under it (runner), the programs' runs on inputs made here
(scenarios, inputs), one scenario's sweep (sweep) and the verdict on each
run (verdict)."""
