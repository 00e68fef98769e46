"""RIP variants in a lab file: the routers' timers and two rules, for the whole lab and per router.

    [lab]
    rip = { update = 1, sweep = 1, max_age = 3, poison_from_next_hop = true, withdraw_on_down = true }
    [routers.r2]
    rip = { max_age = 6 }          # key by key over [lab] rip

Each key becomes one line of the router's description file, written only when the lab file gives
it (a lab without `rip` generates the same files as ever):

    update                 rip update-period SECONDS   a full update to every RIP neighbor (default 5)
    sweep                  rip sweep-period SECONDS    how often learned routes are aged (default 12)
    max_age                rip max-age SECONDS         a route older than this expires (default 12)
    poison_from_next_hop   rip poison-from-next-hop    an unreachable cost from a route's own next hop
                                                       withdraws it at once
    withdraw_on_down       rip withdraw-on-down        an interface going down withdraws the routes
                                                       learned through it at once

SECONDS is from 0.1 to 3600, counted to the nanosecond as the router counts them; max_age shorter
than update is refused, as the router refuses it. Only RIP routers take these settings.
"""

from __future__ import annotations

from typing import Any

from .manifest import Manifest

TIMERS = {"update": "update-period", "sweep": "sweep-period", "max_age": "max-age"}
FLAGS = {"poison_from_next_hop": "poison-from-next-hop", "withdraw_on_down": "withdraw-on-down"}
KEYS = tuple(TIMERS) + tuple(FLAGS)
DEFAULTS: dict[str, Any] = {"update": 5.0, "sweep": 12.0, "max_age": 12.0,
                            "poison_from_next_hop": False, "withdraw_on_down": False}
MIN_NS, MAX_NS = 100_000_000, 3600 * 1_000_000_000
EXAMPLE = "rip = { update = 1, sweep = 1, max_age = 3, poison_from_next_hop = true }"


def seconds_text(seconds: float) -> str:
    """Seconds the short way, as the router writes them back: 5, 0.5, 2.25."""
    ns = round(seconds * 1_000_000_000)
    whole, frac = divmod(ns, 1_000_000_000)
    return f"{whole}" + (f".{frac:09d}".rstrip("0") if frac else "")


def check_table(ld: Any, value: Any, path: tuple) -> dict[str, Any]:
    """The keys of one `rip` table (the lab's, a router's, an experiment variant's), checked by the
    loader ld (model._Loader): key -> seconds (float) or bool, only the keys given."""
    t = ld.table(value, path, f"RIP settings, like {EXAMPLE}")
    ld.keys(t, KEYS, path)
    out: dict[str, Any] = {}
    for key, v in t.items():
        kpath = path + (key,)
        if key in FLAGS:
            out[key] = ld.boolean(v, kpath)
            continue
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            raise ld.fail(kpath, f"must be a number of seconds like {key} = 2.5, not {_type(v)}")
        ns = round(v * 1_000_000_000) if v == v and abs(v) < 1e12 else -1  # NaN and huge: out of range
        if not MIN_NS <= ns <= MAX_NS:
            raise ld.fail(kpath, f"{v!r} is out of range: the router takes from 0.1 to 3600 seconds")
        out[key] = ns / 1_000_000_000
    return out


def effective(given: dict[str, Any]) -> dict[str, Any]:
    """Every setting of a RIP router: the given ones over the protocol's defaults."""
    return {**DEFAULTS, **given}


def order_problem(given: dict[str, Any]) -> str | None:
    """What is wrong with the timers together, or None: a route must live through an update period."""
    eff = effective(given)
    if eff["max_age"] < eff["update"]:
        return (f"max_age {seconds_text(eff['max_age'])} is shorter than the update period "
                f"{seconds_text(eff['update'])}: routes would expire between two updates; make max_age at "
                f"least update")
    return None


def directives(given: dict[str, Any]) -> list[str]:
    """The description-file lines of the given settings, in a fixed order; a flag set false writes
    nothing (that is the router's default)."""
    lines = []
    for key in KEYS:
        if key not in given:
            continue
        if key in TIMERS:
            lines.append(f"rip {TIMERS[key]} {seconds_text(given[key])}")
        elif given[key]:
            lines.append(f"rip {FLAGS[key]}")
    return lines


def slowest_expiry(manifest: Manifest) -> float:
    """The longest time a RIP router of the manifest may take to drop a dead route (max age plus a
    sweep period); the protocol's own timers give 24 s."""
    worst = 0.0
    for r in manifest.routers:
        if r.routing != "rip":
            continue
        eff = effective(r.rip or {})
        worst = max(worst, eff["max_age"] + eff["sweep"])
    return worst or DEFAULTS["max_age"] + DEFAULTS["sweep"]


def _type(value: Any) -> str:
    return {bool: "a boolean", str: "a string", list: "an array", dict: "a table"}.get(type(value),
                                                                                      type(value).__name__)
