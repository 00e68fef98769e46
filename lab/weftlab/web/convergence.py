"""How the view follows the lab over time: whether the routers' tables have settled after a
change, and the packet rates of proxied links over a sliding window.

Convergence after a change (an action taken on the page, or a router or interface seen to
change): the routers' tables are polled until two successive polls show the same tables and
those tables are what `check` waits for (every LAN within reach at its shortest cost, no route
left to a LAN that cannot be reached); the time from the change to the first of those two polls
is how long the tables took to settle. How long it waits, and the window of the rates, follow
the RIP routers' timers.
"""

from __future__ import annotations

from collections import deque
from typing import Any, Iterable

from .backend import RIP_DEFAULTS, Manifest, Poll, required_routes, route_gaps

RIP_INFINITY = 16

# Giving up on tables that do not settle: the slowest change is a dead router's routes, which its
# neighbors keep until they age out (max age, plus up to a sweep period), then withdraw; the view
# waits SETTLE_AGES times that (120 s with the protocol's own timers), and never less than
# SETTLE_FLOOR, so that a lab with short timers still gets a few slow polls.
SETTLE_AGES = 5
SETTLE_FLOOR = 30.0
SETTLE_LIMIT = SETTLE_AGES * float(RIP_DEFAULTS["max_age"] + RIP_DEFAULTS["sweep"])
# Packet rates are counted over RATE_UPDATES update periods of the slowest RIP router: a quiet lab
# sends a routing message each update period on each link, which a window of one poll would show
# as nothing at all (20 s with the protocol's own 5 s). Bounded both ways: a few polls at least,
# and not a window that holds hours of samples.
RATE_UPDATES = 4
RATE_WINDOW = RATE_UPDATES * float(RIP_DEFAULTS["update"])
RATE_WINDOW_MIN, RATE_WINDOW_MAX = 5.0, 300.0


def _slowest(variants: Iterable[dict[str, Any] | None], *keys: str) -> float | None:
    """The largest sum of keys over the RIP routers' variants (None for a static router); None
    when no router runs RIP."""
    sums = [sum(float(v[k]) for k in keys) for v in variants if v is not None]
    return max(sums) if sums else None


def settle_limit(variants: Iterable[dict[str, Any] | None]) -> float:
    """How long after a change the view waits for tables to settle, from the routers' timers."""
    slowest = _slowest(variants, "max_age", "sweep")
    return SETTLE_LIMIT if slowest is None else max(SETTLE_FLOOR, SETTLE_AGES * slowest)


def rate_window(variants: Iterable[dict[str, Any] | None]) -> float:
    """The window packet rates are counted over, from the routers' update periods."""
    slowest = _slowest(variants, "update")
    if slowest is None:
        return RATE_WINDOW
    return min(RATE_WINDOW_MAX, max(RATE_WINDOW_MIN, RATE_UPDATES * slowest))


def table_health(manifest: Manifest, poll: Poll) -> tuple[int, int]:
    """(routes missing or not at their shortest cost, routes left to LANs that cannot be reached
    now) over the running RIP routers, as `check` sees convergence."""
    running = {r for r, st in poll.routers.items() if st["running"] and r in poll.tables}
    required, _ = required_routes(manifest, running, poll.ifaces)
    missing = len(route_gaps(required, poll.tables))
    lans = {i.prefix for r in manifest.routers for i in r.lans}
    stale = 0
    for r, want in required.items():
        for kind, prefix, _, cost in poll.tables.get(r, []):
            if kind == "R" and cost < RIP_INFINITY and prefix in lans and prefix not in want:
                stale += 1
    return missing, stale


def table_signature(poll: Poll) -> tuple:
    """Everything a change of the lab shows in: who runs, interface states, route tables."""
    return (tuple(sorted((r, st["running"]) for r, st in poll.routers.items())),
            tuple(sorted((r, tuple(sorted(i.items()))) for r, i in poll.ifaces.items())),
            tuple(sorted((r, tuple(sorted(rows))) for r, rows in poll.tables.items())))


def row_changes(a: tuple, b: tuple) -> int:
    """How many route rows differ between two signatures."""
    old = {(r, row) for r, rows in a[2] for row in rows}
    new = {(r, row) for r, rows in b[2] for row in rows}
    return len(old ^ new)


def describe_change(old: tuple, new: tuple) -> str:
    """What changed between two signatures, in words: "r3 not running, r1 eth0 down"."""
    parts = []
    was = dict(old[0])
    for r, running in new[0]:
        if was.get(r) != running:
            parts.append(f"{r} {'running' if running else 'not running'}")
    old_if = {r: dict(i) for r, i in old[1]}
    for r, i in new[1]:
        for name, st in i:
            if r in old_if and name in old_if[r] and old_if[r][name] != st:
                parts.append(f"{r} {name} {st}")
    return ", ".join(parts[:4]) + (" ..." if len(parts) > 4 else "") or "a change"


class Settle:
    """Follows the tables after a change until they settle (or limit seconds pass)."""

    def __init__(self, what: str, at: float, wall: float, limit: float = SETTLE_LIMIT) -> None:
        self.what = what
        self.at = at
        self.wall = wall
        self.limit = limit
        self.state = "settling"
        self.seconds: float | None = None
        self.polls = 0
        self.changes = 0
        self.prev: tuple | None = None
        self.prev_at = 0.0
        self.prev_ok = False

    def feed(self, poll_at: float, sig: tuple, ok: bool, done_at: float | None = None) -> bool:
        """Takes one poll (begun at poll_at, after the change; all its answers in by done_at); True
        once the outcome is known. The time to settle is from the change to the end of the first of
        two polls that show the same tables: by then every table had its final form."""
        if self.state != "settling" or poll_at < self.at:
            return self.state != "settling"
        done_at = poll_at if done_at is None else done_at
        self.polls += 1
        if self.prev is not None:
            if sig == self.prev and ok and self.prev_ok:
                self.state = "settled"
                self.seconds = max(0.0, self.prev_at - self.at)
                return True
            self.changes += row_changes(self.prev, sig)
        if poll_at - self.at > self.limit:
            self.state = "timeout"
            self.seconds = poll_at - self.at
            return True
        self.prev, self.prev_at, self.prev_ok = sig, done_at, ok
        return False

    def json(self, now: float | None = None) -> dict:
        seconds = self.seconds
        if seconds is None and now is not None:
            seconds = max(0.0, now - self.at)
        return {"what": self.what, "started_at": self.wall, "state": self.state,
                "seconds": None if seconds is None else round(seconds, 3), "polls": self.polls,
                "changes": self.changes}


class Rates:
    """Packet and bit rates of each direction of each proxied link, from the proxies' counters
    over the last `window` seconds (over what there is while the window fills)."""

    def __init__(self, window: float = RATE_WINDOW) -> None:
        self.window = window
        self.samples: dict[tuple[int, str], deque[tuple[float, dict]]] = {}

    def take(self, at: float, proxies: dict[int, dict]) -> dict[tuple[int, str], dict]:
        """Adds one poll's counters (taken at `at`); gives (link id, direction) -> rates."""
        rates = {}
        for lid, show in proxies.items():
            for d in ("a_to_b", "b_to_a"):
                c = ((show.get(d) or {}).get("counters") if isinstance(show, dict) else None) or {}
                if not c:
                    continue
                q = self.samples.setdefault((lid, d), deque())
                if q and (at <= q[-1][0] or any(_less(c, q[-1][1], k) for k in ("received", "sent", "sent_bytes"))):
                    q.clear()  # a clock that went back, or counters that were reset (a new proxy)
                q.append((at, c))
                # Keep the newest sample at or before the window's start, so the window is full.
                while len(q) > 2 and q[1][0] <= at - self.window:
                    q.popleft()
                if len(q) < 2:
                    continue
                t0, c0 = q[0]
                dt = at - t0

                def rate(key: str) -> float | None:
                    if not isinstance(c.get(key), int) or not isinstance(c0.get(key), int):
                        return None
                    return round((c[key] - c0[key]) / dt, 2)
                bps = rate("sent_bytes")
                rates[(lid, d)] = {"in_pps": rate("received"), "out_pps": rate("sent"),
                                   "out_bps": None if bps is None else round(bps * 8), "seconds": round(dt, 1)}
        return rates


def _less(new: dict, old: dict, key: str) -> bool:
    return isinstance(new.get(key), int) and isinstance(old.get(key), int) and new[key] < old[key]
