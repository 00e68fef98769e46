"""The lab as the page sees it: each poll made into a snapshot, the API's actions, and the
convergence after each change. Nothing here knows HTTP; every method is safe to call from any
thread (the server calls the blocking ones on its worker threads).

The snapshot:
  {"lab", "server" (this server's start, so a page tells a restarted server from an old one),
   "up", "error", "version", "polled_at" (epoch s), "poll_seconds",
   "timing": {"poll", "settling_poll", "keepalive", "rate_window"} (seconds),
   "settings": [{"name", "kind", "min", "max", "unit", "help", "example"}] (what a proxied link takes),
   "layout": {"width", "height", "engine", "sizes": {"router": [w, h], "lan": [w, h]},
              "routers": {R: [x, y]}, "lans": {"R/IFACE": [x, y]}},
   "routers": [{"name", "routing", "state": "running" | "ended" | "gone" | "unknown", "pid", "exit",
                "routes", "table" (a fingerprint of its lr rows, null when not known),
                "variant": null (a static router) | {"update", "sweep", "max_age" (seconds),
                           "poison_from_next_hop", "withdraw_on_down"} (the RIP timers and rules it runs),
                "variant_text": null | "default" | what differs from the defaults
                                ("update 1s, max-age 3s, poison, withdraw"),
                "interfaces": [{"name", "kind", "address", "prefix", "state": "up" | "down" | null}]}],
   "links": [{"id", "prefix", "ends": [{"router", "interface", "address", "state"}],
              "state": "up" | "down" | "unknown", "proxied": bool,
              "proxy": null | {"error", "a_to_b": DIR, "b_to_a": DIR}}],
   "tables": {"converged": bool, "missing": int, "stale": int},
   "convergence": null | {"what", "started_at", "state": "settling" | "settled" | "timeout" | "superseded",
                          "seconds", "polls", "changes"},
   "history": [convergence, ...] (newest first),
   "events": [{"time", "text", "level": "info" | "ok" | "error" | "experiment", "kind": "lab" | "experiment"}]
             (newest first),
   "experiment": null | the experiment running on the lab, as its records tell it (see expview.py),
   "busy"}
where DIR is {"text", "settings", "counters", "rates": {"in_pps", "out_pps", "out_bps", "seconds"} | null}.

An experiment (`weftlab run`) on the lab records what it does as it does it; each poll brings the
records written since the one before, and each makes an event of kind "experiment", timed when
the experiment wrote it.

A link is down when either end's interface is down as `li` shows it, and unknown when an end's
router is not running. Link impairments and packet rates come only from a link's proxy: a link
without one shows "not proxied", and no rate is made up.
"""

from __future__ import annotations

import hashlib
import json
import threading
import time
from typing import Any, Callable

from . import backend
from .backend import (DIRS, RIP_DEFAULTS, RIP_FLAGS, RIP_TIMERS, LabError, Link, Manifest, Poll, ProxyError, Router,
                      RunError, parse_lr)
from .convergence import (Rates, Settle, describe_change, rate_window, settle_limit, table_health,
                          table_signature)
from .expview import KIND as EXPERIMENT, Experiment
from .layout import layout

POLL_IDLE = 1.0       # seconds between polls
POLL_SETTLING = 0.25  # while tables settle
KEEPALIVE = 15.0      # an event stream says something at least this often
EVENTS_KEPT = 60
HISTORY_KEPT = 10
ACTION_WAIT = 30.0    # an action waits this long for the one before it


class ApiError(Exception):
    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.message = message


def _digest(rows: list | None) -> str | None:
    """A short fingerprint of a route table: the page fetches a table again when it changes."""
    if rows is None:
        return None
    return hashlib.sha1(json.dumps(sorted(rows)).encode()).hexdigest()[:12]


# How a router's variant reads when every timer and rule is the protocol's own.
DEFAULT_VARIANT = "default"
VARIANT_WORDS = {"update": "update", "sweep": "sweep", "max_age": "max-age",
                 "poison_from_next_hop": "poison", "withdraw_on_down": "withdraw"}


def _seconds(v: float) -> str:
    """5 -> "5", 0.5 -> "0.5", to the nanosecond the router counts."""
    return f"{v:.9f}".rstrip("0").rstrip(".")


def variant_text(variant: dict | None) -> str | None:
    """A router's variant in a few words: "default", or what differs from the defaults ("update 1s,
    max-age 3s, poison, withdraw"); None for a static router."""
    if variant is None:
        return None
    parts = [f"{VARIANT_WORDS[k]} {_seconds(variant[k])}s" for k in RIP_TIMERS if variant[k] != RIP_DEFAULTS[k]]
    parts += [VARIANT_WORDS[k] for k in RIP_FLAGS if variant[k]]
    return ", ".join(parts) or DEFAULT_VARIANT


def _router_state(st: dict | None) -> str:
    if st is None:
        return "unknown"
    if st["running"]:
        return "running"
    return "ended" if st["relay"] else "gone"


class View:
    """The last poll made into a snapshot; the actions the page asks for."""

    def __init__(self, lab: Any, layout_engine: Callable[[Manifest], dict] | None = None,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.backend = lab
        self.clock = clock  # the clock of Poll.at
        self.manifest: Manifest = lab.manifest
        self.name = self.manifest.name
        self.routers: dict[str, Router] = self.manifest.by_name
        self.links: dict[int, Link] = {lk.id: lk for lk in self.manifest.links}
        self.variants = {name: backend.router_variant(r) for name, r in self.routers.items()}
        self.variant_texts = {name: variant_text(v) for name, v in self.variants.items()}
        self.settle_limit = settle_limit(self.variants.values())
        self.rate_window = rate_window(self.variants.values())
        self.layout = (layout_engine or layout)(self.manifest)
        self.settings = backend.settings_table()
        self.started = round(time.time(), 3)
        self.lock = threading.Lock()
        self.action_lock = threading.Lock()
        # Called (from any thread, without the lock) after every new snapshot.
        self.on_change: Callable[[], None] | None = None
        self.version = 0
        self.poll: Poll | None = None
        self.sig: tuple | None = None
        self.health = (0, 0)
        self.settle: Settle | None = None
        self.history: list[dict] = []
        self.events: list[dict] = []
        self.experiment = Experiment()
        self.busy: str | None = None
        self.rates = Rates(self.rate_window)
        self.link_rates: dict[tuple[int, str], dict] = {}
        self.snapshot: dict = {}
        with self.lock:
            self._make_snapshot()

    def _changed(self) -> None:
        if self.on_change is not None:
            self.on_change()

    # Events and convergence
    def note(self, text: str, level: str = "info", kind: str = "lab", at: float | None = None) -> None:
        self.events.insert(0, {"time": time.time() if at is None else at, "text": text, "level": level,
                               "kind": kind})
        del self.events[EVENTS_KEPT:]

    def _take_experiment(self, poll: Poll) -> None:
        for rec in poll.experiment:
            event = self.experiment.take(rec)
            if event is not None:
                wall = rec.get("wall")
                at = wall if isinstance(wall, (int, float)) and not isinstance(wall, bool) else poll.wall or None
                self.note(*event, kind=EXPERIMENT, at=at)
        if poll.experiment_bad:
            self.note(f"the experiment's record: {poll.experiment_bad} line{'s' if poll.experiment_bad != 1 else ''}"
                      " not understood, passed over", "error", kind=EXPERIMENT, at=poll.wall or None)

    def _start_settle(self, what: str, at: float, wall: float) -> None:
        if self.settle is not None and self.settle.state == "settling":
            self.settle.state = "superseded"
            self.history.insert(0, self.settle.json(at))
            del self.history[HISTORY_KEPT:]
        self.settle = Settle(what, at, wall, self.settle_limit)

    def settling(self) -> bool:
        with self.lock:
            return self.settle is not None and self.settle.state == "settling"

    def take(self, poll: Poll) -> None:
        """Takes a poll: an experiment's events, convergence, rates, a new snapshot."""
        with self.lock:
            self._take_experiment(poll)
            if poll.error is None:
                sig = table_signature(poll)
                ok_missing, ok_stale = self.health = table_health(self.manifest, poll)
                ok = not ok_missing and not ok_stale
                if self.sig is not None and self.busy is None and sig[:2] != self.sig[:2] \
                        and (self.settle is None or self.settle.state != "settling"):
                    what = describe_change(self.sig, sig)
                    prev_at = self.poll.at if self.poll else poll.at
                    self._start_settle(what, prev_at, time.time() - (poll.at - prev_at))
                    self.note(f"seen: {what}")
                self.sig = sig
                s = self.settle
                if s is not None and s.state == "settling" and s.feed(poll.at, sig, ok, poll.at + poll.seconds):
                    self.history.insert(0, s.json())
                    del self.history[HISTORY_KEPT:]
                    if s.state == "settled":
                        self.note(f"tables settled {s.seconds:.2f} s after {s.what}", "ok")
                    else:
                        self.note(f"tables not settled {s.limit:.0f} s after {s.what}: {ok_missing} routes "
                                  f"missing, {ok_stale} left to LANs out of reach", "error")
                self.link_rates = self.rates.take(poll.at, poll.proxies)
            elif self.poll is None or self.poll.error is None:
                self.note(poll.error, "error")
            self.poll = poll
            self._make_snapshot()
        self._changed()

    def _make_snapshot(self) -> None:
        poll = self.poll or Poll()
        routers = []
        for r in self.manifest.routers:
            st = poll.routers.get(r.name)
            ifs = poll.ifaces.get(r.name, {})
            routers.append({
                "name": r.name, "routing": r.routing, "state": _router_state(st),
                "pid": (st or {}).get("pid"), "exit": (st or {}).get("exit"),
                "routes": len(poll.tables[r.name]) if r.name in poll.tables else None,
                "table": _digest(poll.tables.get(r.name)),
                "variant": self.variants[r.name], "variant_text": self.variant_texts[r.name],
                "interfaces": [{"name": i.name, "kind": i.kind, "address": i.address, "prefix": i.prefix,
                                "state": ifs.get(i.name)} for i in r.interfaces],
            })
        links = []
        for lk in self.manifest.links:
            ends = [{"router": e.router, "interface": e.interface, "address": e.address,
                     "state": poll.ifaces.get(e.router, {}).get(e.interface)} for e in lk.ends]
            states = [e["state"] for e in ends]
            state = "down" if "down" in states else "up" if all(s == "up" for s in states) else "unknown"
            show = poll.proxies.get(lk.id)
            proxy = None
            if show is not None:
                proxy = {"error": show.get("error")}
                for d in ("a_to_b", "b_to_a"):
                    ds = show.get(d) or {}
                    proxy[d] = {"text": ds.get("text"), "settings": ds.get("settings"),
                                "counters": ds.get("counters"), "rates": self.link_rates.get((lk.id, d))}
            links.append({"id": lk.id, "prefix": lk.prefix, "ends": ends, "state": state,
                          "proxied": show is not None, "proxy": proxy})
        missing, stale = self.health
        self.version += 1
        self.snapshot = {
            "lab": self.name, "server": self.started, "up": poll.error is None and self.poll is not None,
            "error": poll.error, "version": self.version, "polled_at": poll.wall or None,
            "poll_seconds": round(poll.seconds, 3),
            "timing": {"poll": POLL_IDLE, "settling_poll": POLL_SETTLING, "keepalive": KEEPALIVE,
                       "rate_window": self.rate_window},
            "settings": self.settings, "layout": self.layout, "routers": routers, "links": links,
            "tables": {"converged": self.poll is not None and poll.error is None and not missing and not stale,
                       "missing": missing, "stale": stale},
            "convergence": self.settle.json(self.clock()) if self.settle else None,
            "history": list(self.history), "events": list(self.events),
            "experiment": self.experiment.json(poll.wall or time.time()), "busy": self.busy,
        }

    def failed_poll(self, error: Exception) -> Poll:
        """The poll that stands for a round that raised: the view goes on."""
        return Poll(at=self.clock(), wall=time.time(), error=f"poll failed: {type(error).__name__}: {error}")

    # API
    def lab(self) -> dict:
        with self.lock:
            return self.snapshot

    def check_router(self, router: str) -> Router:
        r = self.routers.get(router)
        if r is None:
            raise ApiError(404, f"lab {self.name} has no router {router!r}")
        return r

    def check_link(self, body: dict) -> Link:
        lid = body.get("link")
        if isinstance(lid, bool) or not isinstance(lid, int) or lid not in self.links:
            raise ApiError(404, f"lab {self.name} has no link {lid!r} (links are numbered 0 to {len(self.links) - 1})")
        return self.links[lid]

    def routes(self, router: str) -> dict:
        """Blocks: asks the router for its table."""
        self.check_router(router)
        try:
            text = self.backend.routes(router)
        except LabError as e:
            raise ApiError(409, e.message) from None
        rows = [{"type": t, "prefix": p, "via": v, "cost": c} for t, p, v, c in parse_lr(text)]
        return {"router": router, "text": text, "routes": rows}

    def _set_busy(self, what: str | None) -> None:
        with self.lock:
            self.busy = what
            self._make_snapshot()
        self._changed()

    def _act(self, what: str, fn: Callable[[], str]) -> dict:
        if not self.action_lock.acquire(timeout=ACTION_WAIT):
            raise ApiError(409, f"another action is still running ({self.busy}); try again")
        try:
            self._set_busy(what)
            try:
                message = fn()
            except ProxyError as e:
                with self.lock:
                    self.note(f"{what}: {e}", "error")
                raise ApiError(409, str(e)) from None
            except LabError as e:
                with self.lock:
                    self.note(f"{what}: {e.message}", "error")
                raise ApiError(409 if isinstance(e, RunError) else 400, e.message) from None
            with self.lock:
                self._start_settle(what, self.clock(), time.time())
                self.note(what)
            return {"ok": True, "message": message}
        finally:
            self._set_busy(None)
            self.action_lock.release()

    def link_action(self, body: dict) -> dict:
        """Blocks: takes a link down or up, or changes its proxy's settings."""
        lk = self.check_link(body)
        action = body.get("action")
        name = f"link {lk.title}"
        if action in ("down", "up"):
            return self._act(f"{name} {action}", lambda: self.backend.link(lk, action))
        if action in ("set", "clear"):
            direction = body.get("dir", "both")
            if action == "set":
                try:
                    line = backend.settings_line(direction, body.get("settings"))
                except LabError as e:
                    raise ApiError(400, e.message) from None
            elif direction in DIRS:
                line = f"clear {direction}"
            else:
                raise ApiError(400, f"dir must be one of {', '.join(DIRS)}, not {direction!r}")

            def change() -> str:
                reply = self.backend.proxy(lk, line)
                if reply is None:
                    raise ProxyError(f"{name} is not proxied: its impairments cannot be changed")
                return f"{name}: {line}"
            return self._act(f"{name}: {line}", change)
        raise ApiError(400, f"action must be down, up, set or clear, not {action!r}")

    def router_action(self, router: str, action: str) -> dict:
        """Blocks: kills or starts a router."""
        self.check_router(router)
        if action == "kill":
            return self._act(f"kill {router}", lambda: self.backend.kill(router))
        if action == "start":
            return self._act(f"start {router}", lambda: self.backend.start(router))
        raise ApiError(404, f"no action {action!r} on a router (kill or start)")
