"""What an experiment run measured, from its raw series: probe outages, convergence and ghost
routes per event. Pure: numbers in, numbers out; every time is in seconds from t = 0.

- An outage is a run of consecutive lost probes of one pair: it starts at the first lost probe's
  send time and ends at the send time of the next probe that arrived (None: none did before the
  end of the run).
- An event's window runs from the event to the next one (the last: to the end of the run). The
  probes it lost are those sent in its window; a pair is affected when it lost any; its outage is
  the time its outages that start in the window lasted together (one that never ended: until the
  end of the run).
- Convergence is read from polls of every router, each saying whether the lab was converged as
  check means it. An event converged at the first poll in its window after which every poll of
  the window is converged (0 when all are; None when the last is not).
- A ghost is a route that a router still lists to a LAN it has no path to any more (a killed
  router's, one cut off). A ghost period runs from the first poll that sees one (from the event
  itself when that is the window's first poll) to the first poll that sees none.
"""

from __future__ import annotations

import math
import statistics
from dataclasses import dataclass


@dataclass(frozen=True)
class Poll:
    t: float            # when the routers were read
    converged: bool
    ghosts: int         # routes to LANs without a path, over all routers


def outages(sent: list[float], received: list[float | None], end: float | None = None) -> list[tuple[float, float | None]]:
    """The outages of one pair's probes (in send order); end closes one still open when given."""
    out: list[tuple[float, float | None]] = []
    start = None
    for s, r in zip(sent, received):
        lost = r is None or (isinstance(r, float) and math.isnan(r))
        if lost and start is None:
            start = s
        elif not lost and start is not None:
            out.append((start, s))
            start = None
    if start is not None:
        out.append((start, end))
    return out


def windows(event_times: list[float], duration: float) -> list[tuple[float, float]]:
    """[t, next event's t) for each event, the last one ending at duration."""
    return [(t, event_times[i + 1] if i + 1 < len(event_times) else duration) for i, t in enumerate(event_times)]


def pair_outage_in(outs: list[tuple[float, float | None]], lo: float, hi: float, duration: float) -> float:
    """How long the outages that start in [lo, hi) lasted together."""
    return sum((duration if e is None else e) - s for s, e in outs if lo <= s < hi)


def summary(values: list[float]) -> dict[str, float | None]:
    if not values:
        return {"max": None, "median": None}
    return {"max": round(max(values), 3), "median": round(statistics.median(values), 3)}


def converged_after(polls: list[Poll], lo: float, hi: float) -> float | None:
    """Seconds from lo to the moment the lab converged for good within [lo, hi)."""
    inside = [p for p in polls if lo <= p.t < hi]
    if not inside:
        return None
    if not inside[-1].converged:
        return None
    last_bad = max((k for k, p in enumerate(inside) if not p.converged), default=-1)
    if last_bad < 0:
        return 0.0
    return round(inside[last_bad + 1].t - lo, 3)


def ghost_periods(polls: list[Poll], starts: list[float], end: float) -> list[tuple[float, float]]:
    """Periods in which some router listed a ghost route. A period whose first poll is the first
    after an event starts at the event; one still open at the last poll ends at end."""
    out = []
    open_at = None
    prev_t = None
    for p in polls:
        if p.ghosts and open_at is None:
            open_at = p.t
            # The ghost began with the event when no poll came between them.
            for s in starts:
                if (prev_t is None or prev_t < s) and s <= p.t:
                    open_at = s
        elif not p.ghosts and open_at is not None:
            out.append((open_at, p.t))
            open_at = None
        prev_t = p.t
    if open_at is not None:
        out.append((open_at, end))
    return out


def ghost_in(periods: list[tuple[float, float]], lo: float, hi: float) -> float:
    return sum(e - s for s, e in periods if lo <= s < hi)


def hop_changes(sent: list[float], ttls: list[int], hops_of) -> list[list[float | int]]:
    """[[t, hops], ...]: the hops of arriving probes each time they change (t: the send time)."""
    out: list[list[float | int]] = []
    last = None
    for s, ttl in zip(sent, ttls):
        if ttl < 0:
            continue
        h = hops_of(ttl)
        if h != last:
            out.append([round(s, 3), h])
            last = h
    return out


def event_rows(events: list[dict], starts: list[float], pairs: list[dict], polls: list[Poll],
               duration: float) -> list[dict]:
    """Per event (starts: when each was carried out): converged_seconds, pairs_affected,
    outage_seconds (max, median over the pairs affected), lost and ghost_seconds, added to the
    event's own dict, from the pairs' probes (each with "sent", "received" and "outages") and the
    polls."""
    ghosts = ghost_periods(polls, starts, duration)
    rows = []
    for e, (lo, hi) in zip(events, windows(starts, duration)):
        lost_total, affected, lengths = 0, 0, []
        for p in pairs:
            lost = sum(1 for s, r in zip(p["sent"], p["received"]) if lo <= s < hi and (r is None or math.isnan(r)))
            if lost:
                affected += 1
                lost_total += lost
                lengths.append(pair_outage_in(p["outages"], lo, hi, duration))
        rows.append({**e, "converged_seconds": converged_after(polls, lo, hi), "pairs_affected": affected,
                     "outage_seconds": summary(lengths), "lost": lost_total,
                     "ghost_seconds": round(ghost_in(ghosts, lo, hi), 3)})
    return rows
