"""Does the lab work? Convergence, then a test message from every router to every other one.

`check` first waits until every running RIP router lists a route to the LAN of every RIP router
within 15 hops of it, at its shortest cost (RIP's horizon: a network 16 hops away is
unreachable to it). The hops are counted over the lab as it is now: routers that run, links whose
two interfaces are up (as `li` shows them) and, for a link through a link proxy, whose proxy runs
and carries something at least one way (not down or at 100% loss both ways). LANs farther away
are reported as beyond reach.

Then each router sends a test message (`send ADDRESS TOKEN`) to the first LAN address of every
other router (or its first address when it has no LAN), and the messages that arrive are read
from the routers' output: the hop count of a pair is the number of links crossed, 32 less the TTL
shown on arrival. Pairs that should be reachable but are not are sent again until the timeout,
which bounds the whole check. By default that is 60 s for the protocol's own timers (a dead
route goes 12 to 24 s after its last update), and as much more or less as the lab's slowest RIP
router takes to drop a route (max age plus sweep period; at least 20 s) when its timers differ.

What should be reachable: by default every pair within 15 hops in the lab file's topology (every
link, every router); pairs farther apart are beyond reach (reported, never failures), pairs with
no path at all are expected unreachable. `[[expect]]` entries of the lab file override the
default per pair (one way). A pair expected unreachable that is reached fails the check too.

The JSON form (`check --json`), one object:
  {"lab": NAME, "routers": [names], "running": [names],
   "converged": bool, "converged_seconds": float | null,
   "missing_routes": [{"router", "prefix", "want_cost", "cost": int | null}]   (at most 100),
   "beyond_reach": int (LANs farther than 15 hops from a RIP router, over all routers),
   "all_reachable": bool (every pair that should be reachable is),
   "passed": bool (all_reachable, and no pair expected unreachable was reached),
   "seconds": float (the whole check),
   "pairs": [{"from", "to", "address", "expected": "reachable" | "unreachable" | "beyond",
              "reachable": bool, "hops": int | null, "ok": bool, "error": str | null}]}
"""

from __future__ import annotations

import json
import secrets
import shutil
import sys
import time
from collections import Counter, deque
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Callable, TextIO

from . import gen, model, paths
from .errors import LabError, RunError
from .listings import parse_li, parse_lr
from .manifest import Expect, Link, Manifest
from .ripopts import slowest_expiry
from .running import LiveLab, differences, is_lab_file, resolve
from .tidy import tidy

RIP_REACH = 15
SEND_TTL = 32
# Labs up to this many routers get the whole matrix by default.
MATRIX_MAX = 16
FAILED_SHOWN = 40
DEFAULT_TIMEOUT = 60.0  # for the protocol's own timers: a dead route lives 12 to 24 s
MIN_TIMEOUT = 20.0


def default_timeout(manifest: dict) -> float:
    """The bound of a check: DEFAULT_TIMEOUT scaled by how long the lab's slowest RIP router takes
    to drop a dead route, against the protocol's own 24 s."""
    return max(MIN_TIMEOUT, DEFAULT_TIMEOUT * slowest_expiry(manifest) / 24.0)

Out = Callable[[str], None] | None
Progress = Callable[[str], None]


class Meter:
    """A line on a terminal that says how far a wait has got, rewritten in place and taken away
    before anything else is printed. Each change goes out in one write."""

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream
        self.shown = ""

    @staticmethod
    def wanted(stream: TextIO) -> bool:
        """Only on a terminal: a file or a pipe gets nothing but the documented output."""
        try:
            return stream.isatty()
        except (AttributeError, ValueError):
            return False

    def __call__(self, text: str) -> None:
        # Kept within the width: a line that wraps cannot be rewritten in place.
        text = text[:max(10, shutil.get_terminal_size().columns - 1)]
        if text != self.shown:
            self.stream.write("\r" + text + "\x1b[K")
            self.stream.flush()
            self.shown = text

    def clear(self) -> None:
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.shown = ""

    def out(self, line: str) -> None:
        """Prints a line of output in its place."""
        self.stream.write(("\r\x1b[K" if self.shown else "") + line + "\n")
        self.stream.flush()
        self.shown = ""


# ---- pure parts --------------------------------------------------------------------------------

def adjacency(manifest: Manifest, routers: set[str] | None = None,
              link_up: Callable[[Link], bool] | None = None) -> dict[str, set[str]]:
    """Router -> neighbor routers, over the links (all, or those link_up accepts) between
    routers of the set (all when None)."""
    adj: dict[str, set[str]] = {r.name: set() for r in manifest.routers if routers is None or r.name in routers}
    for lk in manifest.links:
        a, b = lk.routers
        if a not in adj or b not in adj or (link_up is not None and not link_up(lk)):
            continue
        adj[a].add(b)
        adj[b].add(a)
    return adj


def hops_from(adj: dict[str, set[str]], src: str) -> dict[str, int]:
    """Breadth-first: router -> hops from src, for the routers src reaches."""
    dist = {src: 0}
    queue = deque([src])
    while queue:
        cur = queue.popleft()
        for n in sorted(adj.get(cur, ())):
            if n not in dist:
                dist[n] = dist[cur] + 1
                queue.append(n)
    return dist


def expected_pairs(manifest: Manifest, expects: tuple[Expect, ...] | None = None) -> dict[tuple[str, str], str]:
    """(from, to) -> "reachable", "unreachable" or "beyond", for every ordered pair of routers;
    expects (default: the manifest's) override the topology's verdict per pair."""
    adj = adjacency(manifest)
    names = list(manifest.by_name)
    out = {}
    for src in names:
        dist = hops_from(adj, src)
        for dst in names:
            if dst == src:
                continue
            d = dist.get(dst)
            out[(src, dst)] = "unreachable" if d is None else "beyond" if d > RIP_REACH else "reachable"
    for e in manifest.expect if expects is None else expects:
        if (e.src, e.dst) in out:
            out[(e.src, e.dst)] = "reachable" if e.reachable else "unreachable"
    return out


def required_routes(manifest: Manifest, running: set[str],
                    ifaces: dict[str, dict[str, str]]) -> tuple[dict[str, dict[str, int]], int]:
    """What convergence means now: for each running RIP router, LAN prefix -> cost (its hops),
    for the LANs of the RIP routers within reach over the running RIP routers and the links whose
    interfaces are both up; and how many LANs lie beyond reach."""
    rip = {r.name for r in manifest.routers if r.routing == "rip" and r.name in running}

    def up(lk: Link) -> bool:
        return all(ifaces.get(e.router, {}).get(e.interface) == "up" for e in lk.ends)

    adj = adjacency(manifest, rip, up)
    lans = {r.name: [i.prefix for i in r.lans if ifaces.get(r.name, {}).get(i.name) == "up"]
            for r in manifest.routers if r.name in rip}
    required: dict[str, dict[str, int]] = {}
    beyond = 0
    for y in sorted(rip):
        want: dict[str, int] = {}
        for x, d in hops_from(adj, y).items():
            if x == y:
                continue
            if d > RIP_REACH:
                beyond += len(lans[x])
                continue
            for p in lans[x]:
                want[p] = d
        required[y] = want
    return required, beyond


def route_gaps(required: dict[str, dict[str, int]],
               tables: dict[str, list[tuple[str, str, str, int]]]) -> list[dict]:
    """Routes still missing or not yet at their shortest cost. A static route to the prefix
    counts as present whatever its cost."""
    gaps = []
    for router, want in required.items():
        have = {prefix: (kind, cost) for kind, prefix, _, cost in tables.get(router, [])}
        for prefix, cost in sorted(want.items()):
            got = have.get(prefix)
            if got is None:
                gaps.append({"router": router, "prefix": prefix, "want_cost": cost, "cost": None})
            elif got[0] == "R" and got[1] != cost:
                gaps.append({"router": router, "prefix": prefix, "want_cost": cost, "cost": got[1]})
    return gaps


@dataclass
class Pair:
    src: str
    dst: str
    address: str | None
    expected: str
    reachable: bool = False
    hops: int | None = None
    error: str | None = None

    @property
    def ok(self) -> bool:
        if self.expected == "reachable":
            return self.reachable
        if self.expected == "unreachable":
            return not self.reachable
        return True


@dataclass
class Result:
    lab: str
    routers: list[str]
    running: list[str]
    converged: bool
    converged_seconds: float | None
    pairs: list[Pair]
    missing_routes: list[dict] = field(default_factory=list)
    beyond_reach: int = 0
    seconds: float = 0.0

    @property
    def all_reachable(self) -> bool:
        return all(p.reachable for p in self.pairs if p.expected == "reachable")

    @property
    def passed(self) -> bool:
        return all(p.ok for p in self.pairs)


def cell(p: Pair) -> str:
    """A pair's cell in the matrix: its hops, or a mark."""
    if p.reachable:
        return f"!{p.hops}" if p.expected == "unreachable" else str(p.hops)
    return {"reachable": "x", "unreachable": "-", "beyond": "~"}[p.expected]


def format_matrix(res: Result) -> str:
    by = {(p.src, p.dst): p for p in res.pairs}
    names = res.routers
    cells = {k: cell(p) for k, p in by.items()}
    w = max([len(n) for n in names] + [len(c) for c in cells.values()] + [1])
    rw = max(len(n) for n in names)
    lines = [" " * (rw + 3) + " ".join(f"{n:>{w}}" for n in names)]
    for s in names:
        row = [f"{(cells.get((s, d), '.') if d != s else '.'):>{w}}" for d in names]
        lines.append(f"  {s:<{rw}} " + " ".join(row))
    return "\n".join(lines)


def format_report(res: Result, matrix: bool | None = None) -> str:
    """The text check prints after the convergence line."""
    lines = []
    n = len(res.routers)
    show = matrix if matrix is not None else n <= MATRIX_MAX
    marks = Counter(p.expected for p in res.pairs)
    if show:
        legend = "x: not reached"
        if marks["unreachable"]:
            legend += ", -: not reached as expected, !N: reached though expected not"
        if marks["beyond"]:
            legend += ", ~: beyond reach"
        lines.append(f"reachability: hops from each row's router to each column's LAN ({legend})")
        lines.append(format_matrix(res))
    want = [p for p in res.pairs if p.expected == "reachable"]
    got = [p for p in want if p.reachable]
    hops = Counter(p.hops for p in got)
    summary = f"{len(got)} of {len(want)} pairs reachable"
    if got:
        lo, hi = min(hops), max(hops)
        summary += f", {lo} hop" + ("" if hi == 1 else "s") if lo == hi else f", {lo} to {hi} hops"
    if not show and hops:
        summary += " (pairs per hop count: " + " ".join(f"{h}:{c}" for h, c in sorted(hops.items())) + ")"
    lines.append(summary)
    if marks["beyond"]:
        reached = sum(1 for p in res.pairs if p.expected == "beyond" and p.reachable)
        lines.append(f"{marks['beyond']} pairs more than {RIP_REACH} hops apart, beyond RIP's reach "
                     f"(not counted; {reached} reached all the same)")
    if marks["unreachable"]:
        held = sum(1 for p in res.pairs if p.expected == "unreachable" and not p.reachable)
        lines.append(f"{held} of {marks['unreachable']} pairs expected unreachable were not reached")
    bad = [p for p in res.pairs if not p.ok]
    if bad:
        lines.append("failed pairs:")
        for p in bad[:FAILED_SHOWN]:
            if p.reachable:
                why = f"reached in {p.hops} hops, expected unreachable"
            else:
                why = p.error or "not reached"
            lines.append(f"  {p.src} -> {p.dst} ({p.address or 'no address'}): {why}")
        if len(bad) > FAILED_SHOWN:
            lines.append(f"  ... and {len(bad) - FAILED_SHOWN} more (--json lists them all)")
    lines.append(f"check {'passed' if res.passed else 'FAILED'} in {res.seconds:.1f} s")
    return "\n".join(lines)


def result_json(res: Result) -> dict:
    return {
        "lab": res.lab, "routers": res.routers, "running": res.running,
        "converged": res.converged,
        "converged_seconds": None if res.converged_seconds is None else round(res.converged_seconds, 3),
        "missing_routes": res.missing_routes[:100], "beyond_reach": res.beyond_reach,
        "all_reachable": res.all_reachable, "passed": res.passed, "seconds": round(res.seconds, 3),
        "pairs": [{"from": p.src, "to": p.dst, "address": p.address, "expected": p.expected,
                   "reachable": p.reachable, "hops": p.hops, "ok": p.ok, "error": p.error} for p in res.pairs],
    }


def describe_gaps(gaps: list[dict], limit: int = 5) -> str:
    parts = []
    for g in gaps[:limit]:
        if g["cost"] is None:
            parts.append(f"{g['router']} has no route to {g['prefix']}")
        else:
            parts.append(f"{g['router']} reaches {g['prefix']} at cost {g['cost']}, not {g['want_cost']}")
    more = f" (and {len(gaps) - limit} more)" if len(gaps) > limit else ""
    return "; ".join(parts) + more


def send_error(output: str) -> str | None:
    """The reason a `send` reported, from its output; None when it went out."""
    lines = [ln for ln in output.splitlines() if ln.strip()]
    for ln in lines:
        if ln.startswith("Error during send:"):
            return ln[len("Error during send:"):].strip()
    for ln in lines:
        if ln.startswith("Sent 0 bytes"):
            return "not sent (its interface is down)"
    return None


# ---- driving a running lab ---------------------------------------------------------------------

def _poll(lab: LiveLab, routers: list[str]) -> tuple[set[str], dict[str, dict[str, str]], dict[str, list]]:
    live = lab.statuses(routers)
    running = {r for r, st in live.items() if st and st.get("running")}
    rip = [r.name for r in lab.manifest.routers if r.routing == "rip" and r.name in running]
    replies = lab.exec_all({r: ["li", "lr"] for r in rip})
    ifaces, tables = {}, {}
    for r, rep in replies.items():
        if rep.get("ok"):
            ifaces[r] = parse_li(rep["outputs"][0])
            tables[r] = parse_lr(rep["outputs"][1])
        else:
            running.discard(r)
    # A link whose proxy carries nothing either way (not running, down, loss 100%) counts as down.
    cut = lab.proxy_cut_links()
    for lk in lab.manifest.links:
        if lk.id in cut:
            for e in lk.ends:
                if e.router in ifaces:
                    ifaces[e.router][e.interface] = "down"
    return running, ifaces, tables


def converge(lab: LiveLab, deadline: float,
             progress: Progress | None = None) -> tuple[float | None, list[dict], int, set[str]]:
    """Waits until the running RIP routers have converged or the deadline passes; gives the time it
    took (None past the deadline), the gaps left, the LANs beyond reach and the running routers.
    progress gets a line on how far it got after every pass that has not converged."""
    t0 = time.monotonic()
    routers = list(lab.routers)
    # Bounded by the deadline; every pass asks every router once.
    while True:
        running, ifaces, tables = _poll(lab, routers)
        required, beyond = required_routes(lab.manifest, running, ifaces)
        gaps = route_gaps(required, tables)
        if not gaps:
            return time.monotonic() - t0, [], beyond, running
        if progress is not None:
            short = {g["router"] for g in gaps}
            progress(f"waiting for the routes: {len(required) - len(short)} of {len(required)} RIP routers "
                     f"settled, {time.monotonic() - t0:.0f} s")
        if time.monotonic() >= deadline:
            return None, gaps, beyond, running
        time.sleep(min(0.25, max(0.0, deadline - time.monotonic())))


def wait_converged(lab: LiveLab, deadline: float, out: Out = None, progress: Progress | None = None) -> float | None:
    took, gaps, _, _ = converge(lab, deadline, progress)
    if took is None and out:
        out(f"not converged: {describe_gaps(gaps)}")
    return took


def _send_round(lab: LiveLab, pairs: list[Pair], index: dict[str, int], nonce: str, rnd: int,
                running: set[str], deadline: float) -> None:
    jobs: dict[str, list[str]] = {}
    order: dict[str, list[Pair]] = {}
    for p in pairs:
        if p.src not in running or p.address is None:
            continue
        token = f"wlc-{nonce}-{index[p.src]}-{index[p.dst]}-{rnd}"
        jobs.setdefault(p.src, []).append(f"send {p.address} {token}")
        order.setdefault(p.src, []).append(p)
    replies = lab.exec_all(jobs, timeout=10.0, budget=max(1.0, deadline - time.monotonic()))
    for src, rep in replies.items():
        outputs = rep.get("outputs") or []
        for k, p in enumerate(order[src]):
            if k < len(outputs):
                p.error = send_error(outputs[k])
            else:
                p.error = f"not sent: {rep.get('error')}"
                if "no answer within" in str(rep.get("error")):
                    p.error = "not sent before the timeout"


def _collect(lab: LiveLab, pairs: dict[tuple[str, str], Pair], names: list[str], nonce: str, running: set[str]) -> None:
    prefix = f"wlc-{nonce}-"
    targets = [r for r in names if r in running]
    if not targets:
        return
    with ThreadPoolExecutor(max_workers=min(64, len(targets))) as ex:
        got = dict(zip(targets, ex.map(lambda r: lab.received(r, prefix), targets)))
    for r, msgs in got.items():
        for m in msgs:
            parts = m["data"].split("-")
            if len(parts) != 5:
                continue
            try:
                src, dst = names[int(parts[2])], names[int(parts[3])]
            except (ValueError, IndexError):
                continue
            p = pairs.get((src, dst))
            if p is None or dst != r or m["dst"] != p.address or p.reachable:
                continue
            p.reachable = True
            p.hops = SEND_TTL - int(m["ttl"])
            p.error = None


def run(lab: LiveLab, timeout: float | None = None, expects: tuple[Expect, ...] | None = None,
        out: Out = print, progress: Progress | None = None) -> Result:
    """The whole check of a running lab; out gets the convergence line as soon as it is known,
    progress a line on how far the waits have got. timeout None: default_timeout of the lab."""
    if timeout is None:
        timeout = default_timeout(lab.manifest)
    t0 = time.monotonic()
    deadline = t0 + timeout
    names = list(lab.routers)
    n = len(names)
    # Room left for one round of messages after the wait for convergence (each router's shell
    # takes 50 ms a command).
    reserve = min(timeout / 3, 2.0 + 0.07 * n)
    took, gaps, beyond, running = converge(lab, deadline - reserve, progress)
    rip_running = [r for r in names if r in running and lab.routers[r].routing == "rip"]
    if out:
        if took is not None:
            out(f"converged in {took:.1f} s: each of {len(rip_running)} RIP routers lists every LAN "
                f"within {RIP_REACH} hops at its shortest cost"
                + (f" ({beyond} beyond reach)" if beyond else ""))
        else:
            out(f"not converged after {time.monotonic() - t0:.1f} s: {describe_gaps(gaps)}")
        stopped = [r for r in names if r not in running]
        if stopped:
            out(f"not running: {', '.join(stopped)}")

    expected = expected_pairs(lab.manifest, expects)
    index = {r: i for i, r in enumerate(names)}
    pairs = {(s, d): Pair(s, d, lab.routers[d].target_address(), expected[(s, d)])
             for s in names for d in names if s != d}
    for p in pairs.values():
        if p.src not in running:
            p.error = f"{p.src} is not running"
        elif p.dst not in running:
            p.error = f"{p.dst} is not running"
    nonce = secrets.token_hex(4)
    todo = [p for p in pairs.values() if p.src in running and p.dst in running]
    want = sum(1 for p in todo if p.expected == "reachable")
    rnd = 0
    # Bounded by the deadline: each round resends only the pairs that should be reachable and
    # are not yet.
    while todo:
        _send_round(lab, todo, index, nonce, rnd, running, deadline)
        grace = time.monotonic() + 1.0
        while True:
            _collect(lab, pairs, names, nonce, running)
            missing = [p for p in todo if p.expected == "reachable" and not p.reachable]
            if not missing or time.monotonic() >= min(grace, deadline):
                break
            if progress is not None:
                progress(f"test messages: {want - len(missing)} of {want} pairs reached, "
                         f"{time.monotonic() - t0:.0f} s")
            time.sleep(0.1)
        if not missing or time.monotonic() + 0.5 >= deadline:
            break
        time.sleep(0.5)
        rnd += 1
        todo = missing
    return Result(lab=lab.name, routers=names, running=[r for r in names if r in running],
                  converged=took is not None, converged_seconds=took, pairs=list(pairs.values()),
                  missing_routes=gaps, beyond_reach=beyond, seconds=time.monotonic() - t0)


def wait_after_up(lab: LiveLab, started: float, timeout: float, out: Callable[[str], None],
                  progress: Progress | None = None) -> None:
    """`up --wait`: returns once the lab has converged, or RunError after timeout seconds."""
    took = wait_converged(lab, time.monotonic() + timeout, out=None, progress=progress)
    if took is None:
        raise RunError(f"lab {lab.name} did not converge within {timeout:g} s (it stays up; "
                       f"`{paths.command('check')}` shows what is missing)")
    out(f"converged {time.monotonic() - started:.1f} s after the start")


def check_command(lab_arg: str | None, timeout: float | None, as_json: bool, matrix: bool | None) -> int:
    """`weftlab check`: 0 when every pair is as expected, 1 otherwise (timeout None: the lab's default)."""
    if timeout is not None and timeout <= 0:
        raise LabError("--timeout must be a positive number of seconds")
    lab = resolve(lab_arg)
    expects = None
    if lab_arg and is_lab_file(lab_arg):
        # The lab file as it is now: its expectations may have changed since `up`.
        lab_file = model.load(lab_arg)
        expects = gen.manifest_of(lab_file).expect
        diff = differences(lab, lab_file, expectations=False)
        if diff:
            print(f"weftlab: note: {lab_arg} differs from lab {lab.name} as it runs ({'; '.join(diff)}): the check "
                  f"tests the lab that runs, with the file's expectations", file=sys.stderr, flush=True)
    meter = Meter(sys.stdout) if not as_json and Meter.wanted(sys.stdout) else None
    out = None if as_json else meter.out if meter else (lambda s: print(s, flush=True))
    if out:
        out(f"lab {lab.name}: {len(lab.routers)} routers")
    with tidy(lab):
        try:
            res = run(lab, timeout, expects, out, meter)
        finally:
            if meter:
                meter.clear()
    if as_json:
        print(json.dumps(result_json(res), indent=2), flush=True)
    else:
        print(format_report(res, matrix), flush=True)
    return 0 if res.passed else 1
