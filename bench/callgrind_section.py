"""Benchmark section "callgrind": user-space instructions per forwarded packet.

The router runs under `valgrind --tool=callgrind` twice, forwarding a closed loop (8 in flight) of
64 B packets; the difference of the two runs' totals, divided by the difference of the packets
delivered, is the cost of one forwarded packet, with start-up and shell cancelled out. The
difference per function shows where the instructions go. Target: <= 1,500 per packet.
"""

import os
import re
import subprocess

from harness import free_ports, log

NAME = "callgrind"

FULL = {"counts": (20_000, 60_000)}
SMOKE = {"counts": (300, 900)}
TARGET = 1500


def parse_callgrind(path):
    """Total instructions of a callgrind profile and the exclusive instructions per function."""
    out = subprocess.run(["callgrind_annotate", "--threshold=100", "--inclusive=no", path],
                         capture_output=True, timeout=120, check=True).stdout.decode(errors="replace")
    total = None
    functions = {}
    for line in out.splitlines():
        line = line.strip()
        if not line or not line[0].isdigit():
            continue
        count_text, _, rest = line.partition(" ")
        try:
            count = int(count_text.replace(",", ""))
        except ValueError:
            continue
        rest = rest.strip()
        if rest.startswith("("):  # "(12.3%)" after the count in newer callgrind_annotate versions
            rest = rest.partition(")")[2].strip()
        if rest.startswith("PROGRAM TOTALS"):
            total = count
            continue
        # "file:function [object]": the object is left off when it is the previous line's.
        m = re.match(r"^(.*) \[/[^\]]*\]$", rest)
        name = m.group(1) if m else rest
        file_part, sep, fn = name.partition(":")
        if sep and (file_part == "???" or "/" in file_part or "." in file_part):
            name = fn
        functions[name] = functions.get(name, 0) + count
    if total is None:
        raise RuntimeError(f"no PROGRAM TOTALS in callgrind_annotate output of {path}")
    return total, functions


def run(b):
    p = b.profile(FULL, SMOKE)
    res = {"profile": p, "runs": []}
    for count in p["counts"]:
        ports = free_ports(4)
        out_file = os.path.join(b.work, f"callgrind.{count}.out")
        prefix = ("valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}", "--dump-instr=no")
        router = b.start_router(f"callgrind-{count}", b.one_router_config(ports), prefix=prefix)
        path = dict(bind=ports[2], to=ports[0], sink=ports[3], dst="10.0.2.2")
        # A small window and a long loss timeout: the router runs some 50 times slower here.
        r = b.loadgen(path, "window", 64, count, window=8,
                      extra=("-loss-timeout-ms", "1000", "-warmup", "0"), max_seconds=300)
        # The end of its input ends the router; callgrind then writes its file, which takes a while.
        b.procs.stop(router, grace=120.0)
        totals, functions = parse_callgrind(out_file)
        res["runs"].append({"count": count, "received": r["received"], "lost": r["lost"], "total_ir": totals,
                            "functions": functions})
        log(f"  {count} packets: {totals:,} instructions, {r['received']} received")
    short, long_ = res["runs"]
    forwarded = long_["received"] - short["received"]
    res["forwarded_delta"] = forwarded
    res["ir_per_packet"] = (long_["total_ir"] - short["total_ir"]) / forwarded if forwarded > 0 else None
    diff = []
    for fn, ir in long_["functions"].items():
        d = ir - short["functions"].get(fn, 0)
        if d > 0:
            diff.append((d / forwarded if forwarded > 0 else 0, fn))
    diff.sort(reverse=True)
    res["top"] = diff[:12]
    b.results[NAME] = res


def target_rows(b):
    cg = b.results.get(NAME)
    if not cg or cg.get("ir_per_packet") is None:
        return []
    ipp = cg["ir_per_packet"]
    return [(f"user-space instructions per forwarded packet <= {TARGET}", f"{ipp:.0f}",
             "met" if ipp <= TARGET else f"MISSED by {(ipp / TARGET - 1) * 100:.0f}%")]


def report(b):
    cg = b.results.get(NAME)
    if not cg:
        return []
    L = ["## Instructions per packet (callgrind)\n",
         "The router runs under `valgrind --tool=callgrind` twice, forwarding a closed loop (8 in flight) "
         "of 64 B packets; the difference of the two runs' totals, divided by the difference of the "
         "packets delivered, is the user-space cost of one forwarded packet, with start-up and shell "
         "cancelled out. System calls are kernel work and not counted.\n",
         "| packets sent | delivered | lost | instructions in all |",
         "|---|---|---|---|"]
    for r in cg["runs"]:
        L.append(f"| {r['count']:,} | {r['received']:,} | {r['lost']:,} | {r['total_ir']:,} |")
    L.append("")
    if cg["ir_per_packet"] is not None:
        L.append(f"**{cg['ir_per_packet']:.0f} instructions per forwarded packet** "
                 f"(over {cg['forwarded_delta']:,} packets).\n")
    L += ["Where they go (exclusive instructions per packet, difference of the two runs):\n",
          "| instructions/packet | function |",
          "|---|---|"]
    for ipp, fn in cg["top"]:
        fn = fn.replace(", 18446744073709551615ul>", ">").replace("|", "/")  # std::span's dynamic extent
        L.append(f"| {ipp:.1f} | `{fn}` |")
    L.append("")
    return L
