"""The live view's only door to the rest of the lab tool: reading a running lab, acting on it,
talking to its link proxies and knowing which link settings exist.

Everything the view needs from the lab tool's other modules (the running lab's state and
relays, link up/down, kill and start, the link proxies' control sockets, the settings a link
takes and how they are checked, what convergence means, how `li` and `lr` read) is named here
and nowhere else in this package.
"""

from __future__ import annotations

import os
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

from .. import check, linkctl, links, model, runner
from ..errors import LabError, RunError
from ..listings import parse_li, parse_lr

__all__ = ["DIRS", "LabError", "Poll", "ProxyError", "RunError", "RunnerBackend", "parse_lr", "proxy_call",
           "required_routes", "resolve", "route_gaps", "settings_line", "settings_table"]

DIRS = linkctl.DIRECTIONS  # a>b, b>a, both
PROXY_ASKS = 8             # link proxies asked at once in one poll

required_routes = check.required_routes
route_gaps = check.route_gaps


# ---- link settings ---------------------------------------------------------------------------------

_HELP = {
    "loss": ("share of datagrams dropped", "5%"),
    "delay": ("added one-way delay: us, ms or s (a bare number is ms)", "20ms"),
    "jitter": ("each datagram's delay varies by up to this much, never reordering them", "5ms"),
    "duplicate": ("share of datagrams sent twice", "1%"),
    "reorder": ("share of datagrams held back behind the next one", "2%"),
    "rate": ("off, or a limit: bit, kbit, mbit, gbit (per second) or pps, like 1.5mbit or 100pps", "1mbit"),
}


def settings_table() -> list[dict]:
    """The settings a proxied link takes while it runs, one row each: name, kind ("percent",
    "duration" or "rate"), min, max, unit, help, example. The page builds its form from these."""
    rows = []
    order = list(_HELP)
    for name in sorted(links.SETTINGS, key=lambda n: order.index(n) if n in order else len(order)):
        help_text, example = _HELP.get(name, (name, ""))
        if name in links.PERCENT_SETTINGS:
            row = {"kind": "percent", "min": 0, "max": 100, "unit": "%"}
        elif name in links.DURATION_SETTINGS:
            row = {"kind": "duration", "min": 0, "max": model.MAX_DELAY_MS, "unit": "ms"}
        else:
            row = {"kind": "rate", "min": 8, "max": int(model.MAX_RATE_BPS), "unit": "bit/s"}
        rows.append({"name": name, **row, "help": help_text, "example": example})
    return rows


def settings_line(direction: str, settings: object) -> str:
    """The proxy's control line for settings from the page ({"loss": "5%", "down": true, ...}) on
    one direction; LabError for anything the lab tool would not take from `weftlab link`."""
    names = [row["name"] for row in settings_table()]
    if direction not in DIRS:
        raise LabError(f"dir must be one of {', '.join(DIRS)}, not {direction!r}")
    if not isinstance(settings, dict) or not settings:
        raise LabError("settings: give at least one of " + ", ".join([*names, "down"]))
    words: list[str] = []
    for key, value in settings.items():
        if key == "down":
            if not isinstance(value, bool):
                raise LabError("down: want true or false")
            words.append("down" if value else "up")
        elif key in names:
            if not isinstance(value, str) or not value.strip():
                raise LabError(f"{key}: want a value such as {_HELP.get(key, ('', '1'))[1]}, got {value!r}")
            words += [key, value.strip()]
        else:
            raise LabError(f"unknown setting {key!r}: want " + ", ".join([*names, "down"]))
    try:
        text = links.parse_settings(words, oneway=True)
    except LabError as e:
        raise LabError(e.message.removeprefix("link: ")) from None
    return linkctl.settings_command(direction, text)


# ---- link proxies ----------------------------------------------------------------------------------

class ProxyError(Exception):
    """A link's proxy could not be asked, or refused a command."""


def proxy_call(state: dict, link: dict, line: str) -> dict | None:
    """Sends one control line ("show", "set a>b loss 5%", "clear both") to the proxy of link and
    gives back its reply ({"ok": true, "reply": text} for a change, the JSON of show); None when
    the link has no proxy.

    The control socket is named by the running lab's state ("proxies": {ID: {"control": ABSOLUTE
    PATH}}), else by the manifest's link ("proxy": {"control": PATH}) when that path is absolute:
    the manifest's own paths are relative to the run folder, which need not be the working
    directory."""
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
        if line == "show":
            return linkctl.show(sock)
        return {"ok": True, "reply": linkctl.command(sock, line)}
    except LabError as e:  # the proxy refused, or could not be reached
        raise ProxyError(e.message) from None
    except (OSError, ValueError) as e:
        raise ProxyError(f"link proxy {sock}: {e}") from None


# ---- polling and acting --------------------------------------------------------------------------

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


def resolve(lab_arg: str | None) -> str:
    """The name of the running lab meant by a name, a lab file or nothing (the only lab up)."""
    return runner.resolve(lab_arg).name


class RunnerBackend:
    """The running lab, through the lab tool's public functions. Every call blocks: the server
    runs them on its bounded worker threads."""

    def __init__(self, name: str) -> None:
        self.name = name
        lab = runner.RunningLab(name)
        self.manifest = lab.manifest
        self.state = lab.state

    def poll(self) -> Poll:
        p = Poll(at=time.monotonic(), wall=time.time())
        try:
            lab = runner.RunningLab(self.name)
        except LabError:
            p.error = f"lab {self.name} is not up; this page follows it again once `weftlab up` brings it back"
        else:
            if lab.manifest != self.manifest:
                p.error = (f"lab {self.name} was brought up again from another lab file: start weftlab web "
                           "again to see it")
        if p.error:
            p.seconds = time.monotonic() - p.at
            return p
        self.state = lab.state
        for r, st in lab.statuses().items():
            p.routers[r] = {"running": bool(st and st.get("running")), "relay": st is not None,
                            "pid": (st or {}).get("pid"), "exit": (st or {}).get("exit")}
        replies = lab.exec_all({r: ["li", "lr"] for r, st in p.routers.items() if st["running"]})
        for r, rep in replies.items():
            if rep.get("ok") and len(rep.get("outputs") or []) == 2:
                p.ifaces[r] = parse_li(rep["outputs"][0])
                p.tables[r] = parse_lr(rep["outputs"][1])

        def ask(lk: dict) -> dict | None:
            try:
                return proxy_call(lab.state, lk, "show")
            except ProxyError as e:
                return {"error": str(e)}
        all_links = lab.manifest["links"]
        with ThreadPoolExecutor(max_workers=max(1, min(PROXY_ASKS, len(all_links)))) as ex:
            for lk, show in zip(all_links, ex.map(ask, all_links)):
                if show is not None:
                    p.proxies[lk["id"]] = show
        p.seconds = time.monotonic() - p.at
        return p

    def routes(self, router: str) -> str:
        lab = runner.RunningLab(self.name)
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
        status = runner.link(self.name, a, b, state, link["prefix"], out=lines.append)
        if status:
            raise RunError("; ".join(lines))
        return "\n".join(lines)

    def kill(self, router: str) -> str:
        lines: list[str] = []
        runner.kill(self.name, router, out=lines.append)
        return "\n".join(lines)

    def start(self, router: str) -> str:
        lines: list[str] = []
        runner.start_router(self.name, router, out=lines.append)
        return "\n".join(lines)

    def proxy(self, link: dict, line: str) -> dict | None:
        return proxy_call(self.state, link, line)
