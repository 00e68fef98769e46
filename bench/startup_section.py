"""Benchmark section "startup": the time from a router's process start to its first prompt "> ",
with two interfaces."""

import subprocess
import time

import harness
from harness import fmt_range, free_ports, summary

NAME = "startup"

FULL = {"runs": 20}
SMOKE = {"runs": 3}


def run(b):
    p = b.profile(FULL, SMOKE)
    times = []
    cfg = b.write_config("startup", b.one_router_config(free_ports(4)))
    for _ in range(p["runs"]):
        start = time.monotonic()
        proc = b.procs.start([b.router, "-config", cfg], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        try:
            harness.wait_for(proc.stdout, harness.PROMPT, harness.PROMPT_TIMEOUT)
            times.append((time.monotonic() - start) * 1000)
        finally:
            b.procs.stop(proc)
    b.results[NAME] = {"ms": summary(times), "runs": len(times)}


def target_rows(b):
    return []


def report(b):
    st = b.results.get(NAME)
    if not st:
        return []
    return ["## Start-up\n",
            f"From process start to the first prompt \"> \" on standard output, two interfaces: "
            f"{fmt_range(st['ms'], digits=2)} ms (median, min–max of {st['runs']} starts).\n"]
