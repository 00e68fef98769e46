"""The live view of a running lab in the browser: `weftlab web`.

A small HTTP server from the standard library (ThreadingHTTPServer) on 127.0.0.1 only. It serves
three static files shipped in web/ beside this module (the page, its script and its style; nothing
is fetched from elsewhere) and a JSON API:

  GET  /api/lab                      the lab now (the snapshot below)
  GET  /api/events                   server-sent events: event "lab" with a snapshot after every poll
  GET  /api/router/R/routes          R's `lr`: {"router", "text", "routes": [{"type", "prefix",
                                     "via", "cost"}]}
  POST /api/link                     {"link": ID, "action": "down" | "up"} both ends' interfaces;
                                     {"link": ID, "action": "set", "dir": "a>b" | "b>a" | "both",
                                      "settings": {"loss": "5%", "delay": "20ms", ...}} and
                                     {"link": ID, "action": "clear", "dir": ...} on a proxied link
  POST /api/router/R/kill            kill -9 (as `weftlab kill`)
  POST /api/router/R/start           start again (as `weftlab start`)

Replies to POST: {"ok": true, "message": text} or {"ok": false, "error": text} with status 400
(bad request), 404 (no such router or link), 409 (not possible now: a router that does not run, an
end not proxied) or 500.

A poller asks every router for `li` and `lr` once a second (four times a second while tables
settle) and makes the snapshot:
  {"lab", "up", "error", "version", "polled_at" (epoch s), "poll_seconds",
   "layout": {"width", "height", "engine", "routers": {R: [x, y]}, "lans": {"R/IFACE": [x, y]}},
   "routers": [{"name", "routing", "state": "running" | "ended" | "gone", "pid", "exit", "routes",
                "table" (a fingerprint of its lr rows, null when not known),
                "interfaces": [{"name", "kind", "address", "prefix", "state": "up" | "down" | null}]}],
   "links": [{"id", "prefix", "ends": [{"router", "interface", "address", "state"}],
              "state": "up" | "down" | "unknown", "proxied": bool,
              "proxy": null | {"error", "a_to_b": DIR, "b_to_a": DIR}}],
   "tables": {"converged": bool, "missing": int, "stale": int},
   "convergence": null | {"what", "started_at", "state": "settling" | "settled" | "timeout" | "superseded",
                          "seconds", "polls", "changes"},
   "history": [convergence, ...] (newest first), "events": [{"time", "text", "level"}], "busy"}
where DIR is {"text", "settings", "counters", "rates": {"in_pps", "out_pps", "out_bps"} | null}.

A link is down when either end's interface is down as `li` shows it, and unknown when an end's
router is not running. Link impairments and packet rates come only from a link's proxy: a link
without one shows "not proxied", and no rate is made up.

Convergence after a change (an action taken here, or a router or interface seen to change): the
routers' tables are polled until two successive polls show the same tables and those tables are
what `check` waits for (every LAN within reach at its shortest cost, no route left to a LAN that
cannot be reached); the time from the change to the first of those two polls is how long the
tables took to settle.

Safety: the server binds 127.0.0.1; it answers only requests whose Host header is 127.0.0.1:PORT or
localhost:PORT (a page on another site cannot reach it by rebinding a name to 127.0.0.1), takes a
POST only with a JSON body, a Content-Type of application/json and no foreign Origin (another
site's page cannot send one), and acts only on routers and links named in the lab's manifest.
Every command it has a router or proxy run is built here from checked values.
"""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import importlib
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Callable
from urllib.parse import unquote

from .errors import LabError, RunError
from .listings import parse_li, parse_lr

DEFAULT_PORT = 8470
STATIC_DIR = Path(__file__).resolve().parent / "web"
# The only files served: URL path -> (file in STATIC_DIR, content type).
STATIC_FILES = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/index.html": ("index.html", "text/html; charset=utf-8"),
    "/app.js": ("app.js", "text/javascript; charset=utf-8"),
    "/style.css": ("style.css", "text/css; charset=utf-8"),
}
SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                               "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}
BODY_LIMIT = 64 << 10
EVENT_CLIENTS_MAX = 16
EVENT_KEEPALIVE = 15.0

POLL_IDLE = 1.0       # seconds between polls
POLL_SETTLING = 0.25  # while tables settle
SETTLE_LIMIT = 120.0  # give up waiting for tables to settle after this
EVENTS_KEPT = 60
HISTORY_KEPT = 10
RIP_INFINITY = 16

DIRS = ("a>b", "b>a", "both")


# ---- link proxies ------------------------------------------------------------------------------

class ProxyError(Exception):
    """A link's proxy could not be asked, or refused a command."""


def proxy_call(state: dict, link: dict, line: str) -> dict | None:
    """Sends one control line ("show", "set a>b loss 5%", "clear both") to the proxy of link and
    gives back its reply ({"ok": true} for a change, the JSON of show); None when the link has
    no proxy, or when the proxy client (linkctl) is not installed with this package.

    This is the only place that knows where a link's proxy is and how to talk to it: the control
    socket is named by the running lab's state ("proxies": {ID: {"control": ABSOLUTE PATH}}), else by
    the manifest's link ("proxy": {"control": PATH}) when that path is absolute: the manifest's own
    paths are relative to the run folder, which need not be the working directory."""
    entry = (state.get("proxies") or {}).get(str(link["id"])) or {}
    sock = entry.get("control") or entry.get("socket") if isinstance(entry, dict) else entry
    if not sock:
        proxy = link.get("proxy")
        sock = proxy.get("control") or proxy.get("socket") if isinstance(proxy, dict) else proxy
        if isinstance(sock, str) and not os.path.isabs(sock):
            sock = None
    if not sock or not isinstance(sock, str):
        return None
    try:
        linkctl = importlib.import_module(".proxyclient", __package__)
    except ImportError:
        return None
    try:
        if line == "show":
            return linkctl.show(sock)
        return {"ok": True, "reply": linkctl.command(sock, line)}
    except LabError as e:  # the proxy refused, or could not be reached
        raise ProxyError(e.message) from None
    except (OSError, ValueError) as e:
        raise ProxyError(f"link proxy {sock}: {e}") from None


# Values the page may set on a proxied link; each is checked against its pattern before it goes
# into a control line, so nothing else can be added to the line.
PERCENT = r"(?:100|\d{1,2})(?:\.\d{1,4})?%"
DURATION = r"(?:0|\d{1,5}(?:\.\d{1,3})?(?:us|ms|s))"
SETTINGS = {
    "loss": re.compile(PERCENT),
    "delay": re.compile(DURATION),
    "jitter": re.compile(DURATION),
    "duplicate": re.compile(PERCENT),
    "reorder": re.compile(PERCENT),
    "rate": re.compile(r"off|\d{1,12}(?:pps|bit|kbit|mbit|gbit)"),
}


def impairment_line(direction: str, settings: dict) -> str:
    """The proxy's control line for a "set" from the page; LabError for anything not allowed."""
    if direction not in DIRS:
        raise LabError(f"dir must be one of {', '.join(DIRS)}, not {direction!r}")
    if not isinstance(settings, dict) or not settings:
        raise LabError("settings: give at least one of " + ", ".join([*SETTINGS, "down"]))
    words = []
    for key, value in settings.items():
        if key == "down":
            if not isinstance(value, bool):
                raise LabError("down: want true or false")
            words.append("down" if value else "up")
            continue
        pattern = SETTINGS.get(key)
        if pattern is None:
            raise LabError(f"unknown setting {key!r}: want " + ", ".join([*SETTINGS, "down"]))
        text = value.strip().lower() if isinstance(value, str) else ""
        if key in ("delay", "jitter", "loss", "duplicate", "reorder") and re.fullmatch(r"\d+(?:\.\d+)?", text):
            text += "%" if key in ("loss", "duplicate", "reorder") else "ms"
        if not pattern.fullmatch(text):
            examples = {"loss": "5%", "duplicate": "1%", "reorder": "2%", "delay": "20ms", "jitter": "5ms",
                        "rate": "1mbit, 500pps or off"}
            raise LabError(f"{key}: want a value such as {examples[key]}, got {value!r}")
        if key == "loss" or key in ("duplicate", "reorder"):
            if float(text[:-1]) > 100:
                raise LabError(f"{key}: at most 100%")
        words += [key, text]
    return f"set {direction} " + " ".join(words)


# ---- polling the lab ---------------------------------------------------------------------------

@dataclass
class Poll:
    """What one round of questions to the routers found."""

    at: float = 0.0          # time.monotonic() when the round began
    wall: float = 0.0        # time.time() then
    seconds: float = 0.0     # how long it took
    error: str | None = None  # the lab could not be read (not up)
    routers: dict[str, dict] = field(default_factory=dict)    # name -> {"running", "relay", "pid", "exit"}
    ifaces: dict[str, dict[str, str]] = field(default_factory=dict)   # name -> {iface: "up"|"down"}
    tables: dict[str, list] = field(default_factory=dict)     # name -> lr rows (type, prefix, via, cost)
    proxies: dict[int, dict] = field(default_factory=dict)    # link id -> show reply or {"error": text}


class RunnerBackend:
    """The running lab, through runner's public functions."""

    def __init__(self, name: str) -> None:
        from . import faults, running
        self.running, self.faults = running, faults
        self.name = name
        lab = running.open_lab(name)
        self.manifest = lab.manifest.to_json()
        self.state = lab.state.to_json()

    def poll(self) -> Poll:
        p = Poll(at=time.monotonic(), wall=time.time())
        try:
            lab = self.running.open_lab(self.name)
        except LabError:
            p.error = f"lab {self.name} is not up; this page follows it again once `weftlab up` brings it back"
        else:
            if lab.manifest.to_json() != self.manifest:
                p.error = (f"lab {self.name} was brought up again from another lab file: start weftlab web "
                           "again to see it")
        if p.error:
            p.seconds = time.monotonic() - p.at
            return p
        self.state = lab.state.to_json()
        live = lab.statuses()
        for r, st in live.items():
            p.routers[r] = {"running": bool(st and st.get("running")), "relay": st is not None,
                            "pid": (st or {}).get("pid"), "exit": (st or {}).get("exit")}
        replies = lab.exec_all({r: ["li", "lr"] for r, st in p.routers.items() if st["running"]})
        for r, rep in replies.items():
            if rep.get("ok") and len(rep.get("outputs") or []) == 2:
                p.ifaces[r] = parse_li(rep["outputs"][0])
                p.tables[r] = parse_lr(rep["outputs"][1])
        def ask(lk: dict) -> dict | None:
            try:
                return proxy_call(self.state, lk, "show")
            except ProxyError as e:
                return {"error": str(e)}
        links = self.manifest["links"]
        with ThreadPoolExecutor(max_workers=max(1, min(32, len(links)))) as ex:
            for lk, show in zip(links, ex.map(ask, links)):
                if show is not None:
                    p.proxies[lk["id"]] = show
        p.seconds = time.monotonic() - p.at
        return p

    def routes(self, router: str) -> str:
        lab = self.running.open_lab(self.name)
        st = lab.status(router)
        if not (st and st.get("running")):
            raise RunError(f"{router} is not running")
        rep = lab.exec(router, ["lr"])
        if not rep.get("ok"):
            raise RunError(f"{router}: {rep.get('error')}")
        return rep["outputs"][0]

    def link(self, link: dict, state: str) -> str:
        a, b = (e["router"] for e in link["ends"])
        lines: list[str] = []
        status = self.faults.link_interfaces(self.name, a, b, state, link["prefix"], out=lines.append)
        if status:
            raise RunError("; ".join(lines))
        return "\n".join(lines)

    def kill(self, router: str) -> str:
        lines: list[str] = []
        self.faults.kill(self.name, router, out=lines.append)
        return "\n".join(lines)

    def start(self, router: str) -> str:
        lines: list[str] = []
        self.faults.start_router(self.name, router, out=lines.append)
        return "\n".join(lines)

    def proxy(self, link: dict, line: str) -> dict | None:
        return proxy_call(self.state, link, line)


# ---- convergence -------------------------------------------------------------------------------

def table_health(manifest: dict, poll: Poll) -> tuple[int, int]:
    """(routes missing or not at their shortest cost, routes left to LANs that cannot be reached
    now) over the running RIP routers, as `check` sees convergence."""
    from . import check
    from .manifest import Manifest
    running = {r for r, st in poll.routers.items() if st["running"] and r in poll.tables}
    required, _ = check.required_routes(Manifest.from_json(manifest), running, poll.ifaces)
    missing = len(check.route_gaps(required, poll.tables))
    lans = {i["prefix"] for r in manifest["routers"] for i in r["interfaces"] if i["kind"] == "lan"}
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


def _row_changes(a: tuple, b: tuple) -> int:
    """How many route rows differ between two signatures."""
    old = {(r, row) for r, rows in a[2] for row in rows}
    new = {(r, row) for r, rows in b[2] for row in rows}
    return len(old ^ new)


class Settle:
    """Follows the tables after a change until they settle (or SETTLE_LIMIT passes)."""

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
            self.changes += _row_changes(self.prev, sig)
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


# ---- the view ------------------------------------------------------------------------------------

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


def _router_state(st: dict | None) -> str:
    if st is None:
        return "unknown"
    if st["running"]:
        return "running"
    return "ended" if st["relay"] else "gone"


class View:
    """The lab as the page sees it: the last poll made into a snapshot, the API's actions, and the
    convergence after each change."""

    def __init__(self, backend: Any, layout_engine: Callable[[dict], dict] | None = None,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.backend = backend
        self.clock = clock  # the clock of Poll.at
        self.manifest = backend.manifest
        self.name = self.manifest["name"]
        self.routers = {r["name"]: r for r in self.manifest["routers"]}
        self.links = {lk["id"]: lk for lk in self.manifest["links"]}
        self.layout = (layout_engine or layout)(self.manifest)
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.action_lock = threading.Lock()
        self.wake = threading.Event()
        self.stopping = threading.Event()
        self.version = 0
        self.poll: Poll | None = None
        self.sig: tuple | None = None
        self.health = (0, 0)
        self.settle: Settle | None = None
        self.history: list[dict] = []
        self.events: list[dict] = []
        self.busy: str | None = None
        self.counters: dict[tuple[int, str], tuple[float, dict]] = {}
        self.rates: dict[tuple[int, str], dict] = {}
        self.snapshot: dict = {}
        self.event_clients = 0
        with self.lock:
            self._make_snapshot()

    # Events and convergence
    def note(self, text: str, level: str = "info") -> None:
        self.events.insert(0, {"time": time.time(), "text": text, "level": level})
        del self.events[EVENTS_KEPT:]

    def _start_settle(self, what: str, at: float, wall: float) -> None:
        if self.settle is not None and self.settle.state == "settling":
            self.settle.state = "superseded"
            self.history.insert(0, self.settle.json(at))
            del self.history[HISTORY_KEPT:]
        self.settle = Settle(what, at, wall)

    def take(self, poll: Poll) -> None:
        """Takes a poll: convergence, rates, a new snapshot; wakes the event streams."""
        with self.lock:
            if poll.error is None:
                sig = table_signature(poll)
                ok_missing, ok_stale = self.health = table_health(self.manifest, poll)
                ok = not ok_missing and not ok_stale
                if self.sig is not None and self.busy is None and sig[:2] != self.sig[:2] \
                        and (self.settle is None or self.settle.state != "settling"):
                    what = self._describe_change(self.sig, sig)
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
                self._rates(poll)
            elif self.poll is None or self.poll.error is None:
                self.note(poll.error, "error")
            self.poll = poll
            self._make_snapshot()

    def _describe_change(self, old: tuple, new: tuple) -> str:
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

    def _rates(self, poll: Poll) -> None:
        self.rates = {}
        for lid, show in poll.proxies.items():
            for d in ("a_to_b", "b_to_a"):
                c = ((show.get(d) or {}).get("counters") if isinstance(show, dict) else None) or {}
                if not c:
                    continue
                prev = self.counters.get((lid, d))
                self.counters[(lid, d)] = (poll.at, c)
                if prev is None or poll.at <= prev[0]:
                    continue
                dt = poll.at - prev[0]
                pc = prev[1]

                def rate(key: str) -> float | None:
                    if not isinstance(c.get(key), int) or not isinstance(pc.get(key), int) or c[key] < pc[key]:
                        return None  # counters reset
                    return round((c[key] - pc[key]) / dt, 1)
                bps = rate("sent_bytes")
                self.rates[(lid, d)] = {"in_pps": rate("received"), "out_pps": rate("sent"),
                                        "out_bps": None if bps is None else round(bps * 8)}

    def _make_snapshot(self) -> None:
        poll = self.poll or Poll()
        routers = []
        for r in self.manifest["routers"]:
            st = poll.routers.get(r["name"])
            ifs = poll.ifaces.get(r["name"], {})
            routers.append({
                "name": r["name"], "routing": r["routing"], "state": _router_state(st),
                "pid": (st or {}).get("pid"), "exit": (st or {}).get("exit"),
                "routes": len(poll.tables[r["name"]]) if r["name"] in poll.tables else None,
                "table": _digest(poll.tables.get(r["name"])),
                "interfaces": [{"name": i["name"], "kind": i["kind"], "address": i["address"], "prefix": i["prefix"],
                                "state": ifs.get(i["name"])} for i in r["interfaces"]],
            })
        links = []
        for lk in self.manifest["links"]:
            ends = [{"router": e["router"], "interface": e["interface"], "address": e["address"],
                     "state": poll.ifaces.get(e["router"], {}).get(e["interface"])} for e in lk["ends"]]
            states = [e["state"] for e in ends]
            state = "down" if "down" in states else "up" if all(s == "up" for s in states) else "unknown"
            show = poll.proxies.get(lk["id"])
            proxy = None
            if show is not None:
                proxy = {"error": show.get("error")}
                for d in ("a_to_b", "b_to_a"):
                    ds = show.get(d) or {}
                    proxy[d] = {"text": ds.get("text"), "settings": ds.get("settings"),
                                "counters": ds.get("counters"), "rates": self.rates.get((lk["id"], d))}
            links.append({"id": lk["id"], "prefix": lk["prefix"], "ends": ends, "state": state,
                          "proxied": show is not None, "proxy": proxy})
        missing, stale = self.health
        now = self.clock()
        self.version += 1
        self.snapshot = {
            "lab": self.name, "up": poll.error is None and self.poll is not None, "error": poll.error,
            "version": self.version, "polled_at": poll.wall or None, "poll_seconds": round(poll.seconds, 3),
            "layout": self.layout, "routers": routers, "links": links,
            "tables": {"converged": self.poll is not None and poll.error is None and not missing and not stale,
                       "missing": missing, "stale": stale},
            "convergence": self.settle.json(now) if self.settle else None,
            "history": list(self.history), "events": list(self.events), "busy": self.busy,
        }
        self.changed.notify_all()

    # Polling
    def run_poller(self) -> None:
        """Polls until stopped: once a second, four times a second while tables settle, at once
        after an action."""
        while not self.stopping.is_set():
            self.wake.clear()
            try:
                poll = self.backend.poll()
            except Exception as e:  # keep the view alive whatever one round met
                poll = Poll(at=time.monotonic(), wall=time.time(), error=f"poll failed: {e}")
            self.take(poll)
            settling = self.settle is not None and self.settle.state == "settling"
            pause = POLL_SETTLING if settling else max(POLL_IDLE, 2 * poll.seconds)
            self.wake.wait(pause)

    def wait_version(self, seen: int, timeout: float) -> tuple[int, dict]:
        with self.lock:
            self.changed.wait_for(lambda: self.version != seen or self.stopping.is_set(), timeout)
            return self.version, self.snapshot

    # API
    def lab(self) -> dict:
        with self.lock:
            return self.snapshot

    def check_router(self, router: str) -> dict:
        r = self.routers.get(router)
        if r is None:
            raise ApiError(404, f"lab {self.name} has no router {router!r}")
        return r

    def check_link(self, body: dict) -> dict:
        lid = body.get("link")
        if isinstance(lid, bool) or not isinstance(lid, int) or lid not in self.links:
            raise ApiError(404, f"lab {self.name} has no link {lid!r} (links are numbered 0 to {len(self.links) - 1})")
        return self.links[lid]

    def routes(self, router: str) -> dict:
        self.check_router(router)
        try:
            text = self.backend.routes(router)
        except LabError as e:
            raise ApiError(409, e.message) from None
        rows = [{"type": t, "prefix": p, "via": v, "cost": c} for t, p, v, c in parse_lr(text)]
        return {"router": router, "text": text, "routes": rows}

    def _act(self, what: str, fn: Callable[[], str]) -> dict:
        if not self.action_lock.acquire(timeout=60):
            raise ApiError(409, f"another action is still running ({self.busy}); try again")
        try:
            with self.lock:
                self.busy = what
                self._make_snapshot()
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
            with self.lock:
                self.busy = None
                self._make_snapshot()
            self.action_lock.release()
            self.wake.set()

    def link_action(self, body: dict) -> dict:
        lk = self.check_link(body)
        action = body.get("action")
        a, b = (e["router"] for e in lk["ends"])
        name = f"link {a}-{b} ({lk['prefix']})"
        if action in ("down", "up"):
            return self._act(f"{name} {action}", lambda: self.backend.link(lk, action))
        if action in ("set", "clear"):
            direction = body.get("dir", "both")
            if action == "set":
                line = impairment_line(direction, body.get("settings"))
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
        self.check_router(router)
        if action == "kill":
            return self._act(f"kill {router}", lambda: self.backend.kill(router))
        if action == "start":
            return self._act(f"start {router}", lambda: self.backend.start(router))
        raise ApiError(404, f"no action {action!r} on a router (kill or start)")


# ---- layout ------------------------------------------------------------------------------------

# Sizes in the page's units (points), the same the graph layout is given.
ROUTER_W, ROUTER_H = 84, 40
LAN_W, LAN_H = 104, 22
MARGIN = 40


def layout(manifest: dict) -> dict:
    """Positions of routers and LANs: Graphviz neato when it is installed, else a circle."""
    if shutil.which("neato"):
        with contextlib.suppress(OSError, ValueError, KeyError, subprocess.SubprocessError):
            return _neato_layout(manifest)
    return circle_layout(manifest)


def _lan_ids(manifest: dict) -> list[tuple[str, str]]:
    return [(r["name"], i["name"]) for r in manifest["routers"] for i in r["interfaces"] if i["kind"] == "lan"]


def _neato_layout(manifest: dict) -> dict:
    def q(s: str) -> str:
        return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'
    lines = ["graph lab {", '  graph [overlap=false, sep="+14", splines=false, start=1, mode=major];',
             f"  node [shape=box, fixedsize=true, width={ROUTER_W / 72:.3f}, height={ROUTER_H / 72:.3f}];"]
    for r in manifest["routers"]:
        lines.append(f"  {q('r:' + r['name'])};")
    for r, i in _lan_ids(manifest):
        lines.append(f"  {q(f'l:{r}/{i}')} [width={LAN_W / 72:.3f}, height={LAN_H / 72:.3f}];")
        lines.append(f"  {q('r:' + r)} -- {q(f'l:{r}/{i}')} [len=0.9];")
    for lk in manifest["links"]:
        a, b = (e["router"] for e in lk["ends"])
        lines.append(f"  {q('r:' + a)} -- {q('r:' + b)} [len=1.6];")
    lines.append("}")
    proc = subprocess.run(["neato", "-Tjson"], input="\n".join(lines).encode(), capture_output=True, timeout=60,
                          check=True)
    data = json.loads(proc.stdout)
    x0, y0, x1, y1 = (float(v) for v in data["bb"].split(","))
    routers, lans = {}, {}
    for obj in data.get("objects", []):
        name, pos = obj.get("name", ""), obj.get("pos")
        if not pos:
            continue
        x, y = (float(v) for v in pos.split(","))
        # Graphviz's y grows upwards, the page's downwards.
        pt = [round(x - x0 + MARGIN, 1), round(y1 - y + MARGIN, 1)]
        if name.startswith("r:"):
            routers[name[2:]] = pt
        elif name.startswith("l:"):
            lans[name[2:]] = pt
    if set(routers) != {r["name"] for r in manifest["routers"]}:
        raise ValueError("neato left out a router")
    return {"engine": "neato", "width": round(x1 - x0 + 2 * MARGIN), "height": round(y1 - y0 + 2 * MARGIN),
            "routers": routers, "lans": lans}


def circle_layout(manifest: dict) -> dict:
    """Routers evenly on a circle, each LAN outside its router."""
    names = [r["name"] for r in manifest["routers"]]
    n = max(1, len(names))
    radius = max(120.0, n * (ROUTER_W + 40) / (2 * math.pi))
    outer = radius + 70
    c = outer + LAN_W / 2 + MARGIN
    routers, lans = {}, {}
    for k, name in enumerate(names):
        angle = 2 * math.pi * k / n - math.pi / 2
        routers[name] = [round(c + radius * math.cos(angle), 1), round(c + radius * math.sin(angle), 1)]
    for r, i in _lan_ids(manifest):
        k = names.index(r)
        same = [x for x in _lan_ids(manifest) if x[0] == r]
        angle = 2 * math.pi * k / n - math.pi / 2 + 0.25 * (same.index((r, i)) - (len(same) - 1) / 2)
        lans[f"{r}/{i}"] = [round(c + outer * math.cos(angle), 1), round(c + outer * math.sin(angle), 1)]
    return {"engine": "circle", "width": round(2 * c), "height": round(2 * c), "routers": routers, "lans": lans}


# ---- HTTP ----------------------------------------------------------------------------------------

ROUTES_RE = re.compile(r"/api/router/([^/]+)/routes")
ROUTER_ACTION_RE = re.compile(r"/api/router/([^/]+)/([a-z]+)")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, view: View, port: int) -> None:
        self.view = view
        super().__init__(("127.0.0.1", port), Handler)
        bound = self.server_address[1]
        self.hosts = {f"127.0.0.1:{bound}", f"localhost:{bound}"}
        self.origins = {f"http://{h}" for h in self.hosts}


class Handler(BaseHTTPRequestHandler):
    server: Server
    def version_string(self) -> str:
        return "weftlab-web"

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - the base class's name
        pass  # requests are not logged; the page shows what happened

    # Replies
    def _send(self, status: int, body: bytes, ctype: str, extra: dict | None = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in {**SECURITY_HEADERS, **(extra or {})}.items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, status: int, data: dict) -> None:
        self._send(status, json.dumps(data).encode(), "application/json")

    def _error(self, status: int, message: str) -> None:
        self._json(status, {"ok": False, "error": message})

    def _host_ok(self) -> bool:
        if self.headers.get("Host", "") in self.server.hosts:
            return True
        self._error(HTTPStatus.FORBIDDEN, "this server answers only to http://127.0.0.1:PORT or http://localhost:PORT")
        return False

    def _path(self) -> str:
        return self.path.split("?", 1)[0].split("#", 1)[0]

    # GET
    def do_GET(self) -> None:  # noqa: N802 - the base class's name
        if not self._host_ok():
            return
        path = self._path()
        view = self.server.view
        try:
            if path in STATIC_FILES:
                name, ctype = STATIC_FILES[path]
                try:
                    body = (STATIC_DIR / name).read_bytes()
                except OSError:
                    raise ApiError(500, f"the page's file {name} is missing from {STATIC_DIR}") from None
                self._send(200, body, ctype)
            elif path == "/api/lab":
                self._json(200, view.lab())
            elif path == "/api/events":
                self._events()
            elif (m := ROUTES_RE.fullmatch(path)) is not None:
                self._json(200, view.routes(unquote(m.group(1))))
            else:
                raise ApiError(404, "not found")
        except ApiError as e:
            self._error(e.status, e.message)
        except Exception as e:  # a fault of this server: said to the page, and the server goes on
            self._error(500, f"internal error: {type(e).__name__}: {e}")

    def _events(self) -> None:
        view = self.server.view
        with view.lock:
            if view.event_clients >= EVENT_CLIENTS_MAX:
                raise ApiError(503, "too many pages are open on this view")
            view.event_clients += 1
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            for k, v in SECURITY_HEADERS.items():
                self.send_header(k, v)
            self.end_headers()
            seen = -1
            # Ends when the page goes away (a write fails) or the server stops.
            while not view.stopping.is_set():
                version, snap = view.wait_version(seen, EVENT_KEEPALIVE)
                if version == seen:
                    self.wfile.write(b": keepalive\n\n")
                else:
                    seen = version
                    self.wfile.write(b"event: lab\ndata: " + json.dumps(snap).encode() + b"\n\n")
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, TimeoutError):
            pass
        finally:
            with view.lock:
                view.event_clients -= 1
            self.close_connection = True

    # POST
    def do_POST(self) -> None:  # noqa: N802 - the base class's name
        if not self._host_ok():
            return
        try:
            origin = self.headers.get("Origin")
            if origin is not None and origin not in self.server.origins:
                raise ApiError(403, f"requests from {origin} are not taken: use the page this server serves")
            if self.headers.get("Sec-Fetch-Site", "same-origin") not in ("same-origin", "none"):
                raise ApiError(403, "requests from another site are not taken")
            ctype = self.headers.get("Content-Type", "").split(";", 1)[0].strip().lower()
            if ctype != "application/json":
                raise ApiError(415, "send a JSON body with Content-Type: application/json")
            body = self._body()
            path = self._path()
            view = self.server.view
            if path == "/api/link":
                self._json(200, view.link_action(body))
            elif (m := ROUTER_ACTION_RE.fullmatch(path)) is not None:
                self._json(200, view.router_action(unquote(m.group(1)), m.group(2)))
            else:
                raise ApiError(404, "not found")
        except ApiError as e:
            self._error(e.status, e.message)
        except LabError as e:
            self._error(400, e.message)
        except Exception as e:  # a fault of this server: said to the page, and the server goes on
            self._error(500, f"internal error: {type(e).__name__}: {e}")

    def _body(self) -> dict:
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            raise ApiError(411, "a Content-Length is needed") from None
        if length < 0 or length > BODY_LIMIT:
            raise ApiError(413, f"the body may hold at most {BODY_LIMIT} bytes")
        raw = self.rfile.read(length)
        try:
            body = json.loads(raw or b"{}")
        except ValueError as e:
            raise ApiError(400, f"the body is not JSON: {e}") from None
        if not isinstance(body, dict):
            raise ApiError(400, "the body must be a JSON object")
        return body


# ---- the command ---------------------------------------------------------------------------------

def make_server(view: View, port: int) -> Server:
    try:
        return Server(view, port)
    except OSError as e:
        raise RunError(f"cannot serve on 127.0.0.1:{port}: {e.strerror or e}; choose another port with "
                       f"--port P (--port 0: any free one)") from None


def serve(lab_arg: str | None, port: int, out: Callable[[str], None] = print) -> int:
    from . import running
    name = running.resolve(lab_arg).name
    if not (STATIC_DIR / "index.html").is_file():
        raise RunError(f"the page's files are missing from {STATIC_DIR}: reinstall weftlab")
    view = View(RunnerBackend(name))
    server = make_server(view, port)
    poller = threading.Thread(target=view.run_poller, name="poller", daemon=True)
    poller.start()

    def stop(signum: int, frame: Any) -> None:
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)
    out(f"weftlab web: lab {name} at http://127.0.0.1:{server.server_address[1]}/ "
        f"(Ctrl-C ends the view; the lab stays up)")
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        view.stopping.set()
        view.wake.set()
        with view.lock:
            view.changed.notify_all()
        server.server_close()
    return 0


def _port(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 0 <= v <= 65535:
        raise argparse.ArgumentTypeError(f"a port is 0 to 65535, not {v}")
    return v


def register(sub: argparse._SubParsersAction) -> None:
    """Adds `web` to the parser's subcommands."""
    p = sub.add_parser(
        "web", help="show a running lab live in the browser",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Serves a page on http://127.0.0.1:PORT/ (this machine only) that shows the running lab\n"
                    "live: its routers, links and LANs; which routers run and which links are up (a link\n"
                    "is down when an end's interface is down, as `li` shows it); the route table of the\n"
                    "router you select; how long the tables took to settle after each change; and, on\n"
                    "links that run through a link proxy, impairments and packet rates (other links show\n"
                    "\"not proxied\"). Its buttons take links down and up, kill and start routers and set\n"
                    "impairments on proxied links, as the commands link, kill and start do.\n\n"
                    "The page needs nothing from the network. The server answers only requests addressed\n"
                    "to 127.0.0.1:PORT or localhost:PORT and takes changes only from its own page. It runs\n"
                    "until Ctrl-C; the lab stays up.",
        epilog="API (JSON): GET /api/lab, GET /api/events (server-sent events), GET /api/router/R/routes,\n"
               "POST /api/link {\"link\": ID, \"action\": \"down\"|\"up\"|\"set\"|\"clear\", ...},\n"
               "POST /api/router/R/kill, POST /api/router/R/start.\n\n"
               "examples:\n"
               "  weftlab web                      the only lab that is up, on port 8470\n"
               "  weftlab web --lab ring5 --port 9000\n"
               "  weftlab web --port 0             any free port (the address is printed)")
    p.add_argument("lab_pos", nargs="?", metavar="LAB",
                   help="the running lab: its name or its lab file; may be left out when exactly one lab is up")
    p.add_argument("--lab", metavar="NAME", help="the running lab (as LAB)")
    p.add_argument("--port", type=_port, default=DEFAULT_PORT, metavar="P",
                   help=f"the TCP port on 127.0.0.1 (default {DEFAULT_PORT}; 0: any free port)")

    def run(a: argparse.Namespace) -> int:
        if a.lab_pos and a.lab and a.lab_pos != a.lab:
            raise LabError(f"two labs named: {a.lab_pos} and --lab {a.lab}")
        return serve(a.lab_pos or a.lab, a.port)
    p.set_defaults(func=run)
