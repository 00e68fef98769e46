"""Benchmark section "memory": resident memory of a router, idle and under a flood.

One router forwarding between two interfaces: its resident size (RSS), proportional size (PSS: its
share of pages shared with other processes) and peak (VmHWM) after start-up, sampled every 20 ms
during a flood of 1400 B packets, and after the flood.
"""

import threading
import time

from harness import free_ports, procfs

NAME = "memory"

FULL = {"flood_count": 300_000, "settle_seconds": 1.0, "run_max_seconds": 20.0}
SMOKE = {"flood_count": 2_000, "settle_seconds": 0.2, "run_max_seconds": 5.0}
SAMPLE_SECONDS = 0.02


def run(b):
    p = b.profile(FULL, SMOKE)
    ports = free_ports(4)
    router = b.start_router("memory", b.one_router_config(ports))
    time.sleep(p["settle_seconds"])
    idle = procfs.memory(router.pid)
    path = dict(bind=ports[2], to=ports[0], sink=ports[3], dst="10.0.2.2")

    peak = {"rss": 0}
    stop = threading.Event()

    def sample():
        # Bounded by the flood's own deadline plus a margin.
        end = time.monotonic() + p["run_max_seconds"] + 30
        while not stop.is_set() and time.monotonic() < end:
            try:
                peak["rss"] = max(peak["rss"], procfs.memory(router.pid).rss_kib)
            except OSError:
                return
            stop.wait(SAMPLE_SECONDS)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        flood = b.loadgen(path, "flood", 1400, p["flood_count"], max_seconds=p["run_max_seconds"])
    finally:
        stop.set()
        sampler.join(timeout=5)
    after = procfs.memory(router.pid)
    b.procs.stop(router)
    b.results[NAME] = {"profile": p, "idle_rss_kib": idle.rss_kib, "idle_pss_kib": idle.pss_kib,
                       "idle_hwm_kib": idle.peak_kib, "flood_peak_rss_kib": peak["rss"],
                       "flood_hwm_kib": after.peak_kib, "after_rss_kib": after.rss_kib,
                       "after_pss_kib": after.pss_kib, "flood_sent": flood["sent"],
                       "flood_received": flood["received"]}


def target_rows(b):
    return []


def report(b):
    mem = b.results.get(NAME)
    if not mem:
        return []

    def pss(key):
        return f"{mem[key]:,}" if key in mem else "n/a"  # not measured before PSS was read
    return ["## Memory\n",
            "| state | RSS, KiB | PSS, KiB | VmHWM, KiB |",
            "|---|---|---|---|",
            f"| idle, after start-up | {mem['idle_rss_kib']:,} | {pss('idle_pss_kib')} | {mem['idle_hwm_kib']:,} |",
            f"| during a flood of {mem['flood_sent']:,} packets of 1400 B (peak of samples every 20 ms) | "
            f"{mem['flood_peak_rss_kib']:,} | | {mem['flood_hwm_kib']:,} |",
            f"| after the flood | {mem['after_rss_kib']:,} | {pss('after_pss_kib')} | {mem['flood_hwm_kib']:,} |",
            ""]
