"""An experiment running on the lab, as its records tell it (each a dict with a "kind"; see the
lab tool's expevents.py): the event each record makes for the page's events panel, and what the
page's line about the run shows.

The run in the snapshot:
  {"name", "variant", "repeat" (from 0), "seed", "lab", "duration" (s), "events" (how many planned),
   "state": "converging" | "running" | "ended", "t0" (epoch s of t = 0, null before it),
   "t" (s since t = 0 at the last poll, or when it ended; null before t = 0),
   "applied", "failed" (faults carried out, and how many of those failed),
   "how": null | "done" | "failed" | "interrupted", "error": text}

A record is taken as it comes: a field of the wrong type reads as not given, a text is cut to
TEXT_LIMIT characters, a kind this view does not know is passed over.
"""

from __future__ import annotations

import math
from typing import Any

TEXT_LIMIT = 300
KIND = "experiment"   # the kind of the events made here; level "experiment" or "error"


def _number(rec: dict, key: str) -> float | None:
    v = rec.get(key)
    if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
        return None
    return v


def _integer(rec: dict, key: str) -> int | None:
    v = rec.get(key)
    return v if isinstance(v, int) and not isinstance(v, bool) else None


def _text(rec: dict, key: str) -> str:
    v = rec.get(key)
    if not isinstance(v, str):
        return ""
    v = " ".join(v.split())
    return v if len(v) <= TEXT_LIMIT else v[:TEXT_LIMIT - 1] + "…"


def _at(t: float | None) -> str:
    return "t = ?" if t is None else f"t = {t:.1f} s"


class Experiment:
    """What the records read so far say about the experiment on the lab; None before any."""

    def __init__(self) -> None:
        self.run: dict[str, Any] | None = None

    def _current(self) -> dict[str, Any]:
        if self.run is None:  # its start was not read: the run is known by what follows
            self._begin({})
        assert self.run is not None
        return self.run

    def _begin(self, rec: dict) -> None:
        self.run = {"name": _text(rec, "experiment") or "?", "variant": _text(rec, "variant") or "?",
                    "repeat": _integer(rec, "repeat"), "seed": _integer(rec, "seed"), "lab": _text(rec, "lab"),
                    "duration": _number(rec, "duration"), "events": _integer(rec, "events"),
                    "state": "converging", "t0": None, "t": None, "applied": 0, "failed": 0, "how": None,
                    "error": ""}

    def title(self) -> str:
        run = self._current()
        return f"experiment {run['name']}, variant {run['variant']}"

    def take(self, rec: dict) -> tuple[str, str] | None:
        """Takes one record; the event it makes as (text, level), or None for a kind not known."""
        kind = rec.get("kind")
        if kind == "start":
            self._begin(rec)
            assert self.run is not None
            repeat, seed = self.run["repeat"], self.run["seed"]
            which = ", ".join(p for p in (f"repeat {repeat + 1}" if repeat is not None else "",
                                          f"seed {seed}" if seed is not None else "") if p)
            return f"{self.title()}{f' ({which})' if which else ''} started: waiting for the lab to converge", KIND
        run = self._current()
        if kind == "t0":
            run["state"], run["t0"], run["t"] = "running", _number(rec, "wall"), 0.0
            after = _number(rec, "converged_after")
            took = f" after {after:.1f} s" if after is not None else ""
            going = f" for {run['duration']:g} s" if run["duration"] is not None else ""
            return f"{self.title()}: lab converged{took}; t = 0, probes going{going}", KIND
        if kind == "event":
            ok = rec.get("ok") is True
            run["applied"] += 1
            run["failed"] += not ok
            output = _text(rec, "output")
            return (f"{_at(_number(rec, 'at'))}: {_text(rec, 'do') or '?'}: {'ok' if ok else 'FAILED'}"
                    f"{f' ({output})' if output else ''}", KIND if ok else "error")
        if kind == "end":
            how = rec.get("how") if rec.get("how") in ("done", "failed", "interrupted") else "failed"
            run.update(state="ended", how=how, error=_text(rec, "error"), t=_number(rec, "t"))
            at = f" at {_at(run['t'])}" if run["t"] is not None else " before t = 0"
            if how == "done":
                failed = f", {run['failed']} failed" if run["failed"] else ""
                n = run["applied"]
                return f"{self.title()}: ended{at}; {n} fault{'s' if n != 1 else ''} carried out{failed}", KIND
            if how == "interrupted":
                return f"{self.title()}: interrupted{at}", "error"
            return f"{self.title()}: stopped{at}: {run['error'] or 'an error'}", "error"
        return None

    def json(self, wall: float) -> dict | None:
        """The run as the snapshot shows it, t reckoned at wall (epoch s) while it runs."""
        if self.run is None:
            return None
        run = dict(self.run)
        if run["state"] == "running" and run["t0"] is not None:
            run["t"] = round(max(0.0, wall - run["t0"]), 3)
        return run
