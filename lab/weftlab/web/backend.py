"""The live view's only door to the rest of the lab tool: reading a running lab, acting on it,
talking to its link proxies and knowing which link settings exist.

Everything the view needs from the lab tool's other modules (the manifest's routers and links,
the running lab as a LiveLab and its relays, link up/down, kill and start, the link proxies'
control sockets, the settings a link takes and how they are checked, the timers and rules a RIP
router runs with, what convergence means, how `li` and `lr` read, the records of an experiment
running on the lab) is named here and nowhere else in this package.
"""

from __future__ import annotations

import dataclasses
import time
from pathlib import Path
from dataclasses import dataclass, field
from typing import Any, Callable

from .. import check, expevents, faults, linksettings, paths, proxyclient, ripopts, running
from ..errors import LabError, RunError
from ..listings import parse_li, parse_lr
from ..manifest import Link, Manifest, Router
from ..running import LiveLab

__all__ = ["DIRS", "LabError", "Link", "LiveLab", "Manifest", "Poll", "ProxyError", "RIP_DEFAULTS", "RIP_FLAGS",
           "RIP_TIMERS", "Router", "RunError", "RunnerBackend", "parse_lr", "proxy_call", "required_routes",
           "resolve", "route_gaps", "router_variant", "settings_line", "settings_table"]

DIRS = proxyclient.DIRECTIONS  # a>b, b>a, both

required_routes = check.required_routes
route_gaps = check.route_gaps


# ---- a router's protocol variant ---------------------------------------------------------------------

# The routing protocol's own timers (seconds) and rules, which a lab file may change per router.
RIP_TIMERS = ("update", "sweep", "max_age")
RIP_FLAGS = ("poison_from_next_hop", "withdraw_on_down")
RIP_DEFAULTS: dict[str, Any] = ripopts.DEFAULTS


def router_variant(router: Router) -> dict[str, Any] | None:
    """The timers (seconds) and rules a RIP router runs with, key for key as RIP_DEFAULTS: what
    the manifest records for it (its `rip`) over the defaults; all defaults when the manifest
    records nothing. None for a static router. A recorded value of the wrong type counts as not
    recorded: the view shows a lab, it does not judge its manifest."""
    if router.routing != "rip":
        return None
    given = getattr(router, "rip", None)
    if dataclasses.is_dataclass(given) and not isinstance(given, type):
        given = dataclasses.asdict(given)
    if not isinstance(given, dict):
        given = {}
    out: dict[str, Any] = {}
    for key, default in RIP_DEFAULTS.items():
        v = given.get(key)
        if key in RIP_FLAGS:
            out[key] = v if isinstance(v, bool) else default
        elif isinstance(v, (int, float)) and not isinstance(v, bool) and 0 < v < float("inf"):
            out[key] = int(v) if float(v).is_integer() else v
        else:
            out[key] = default
    return out


# ---- link settings ---------------------------------------------------------------------------------

def settings_table() -> list[dict]:
    """The settings a proxied link takes while it runs, one row each: name, kind, min, max, unit,
    help, example. The page builds its form from these."""
    return linksettings.table_json()


def settings_line(direction: str, settings: object) -> str:
    """The proxy's control line for settings from the page ({"loss": "5%", "down": true, ...}) on
    one direction; LabError for anything the lab tool would not take from `weftlab link`."""
    names = list(linksettings.BY_NAME)
    if direction not in DIRS:
        raise LabError(f"dir must be one of {', '.join(DIRS)}, not {direction!r}")
    if not isinstance(settings, dict) or not settings:
        raise LabError("settings: give at least one of " + ", ".join(names))
    items: list[tuple[str, str]] = []
    for key, value in settings.items():
        if key == "down":
            if not isinstance(value, bool):
                raise LabError("down: want true or false")
            items.append(("down", "") if value else ("up", ""))
            continue
        if key not in names:
            raise LabError(f"unknown setting {key!r}: want " + ", ".join(names))
        if not isinstance(value, str) or not value.strip():
            raise LabError(f"{key}: want a value such as {linksettings.BY_NAME[key].example}, got {value!r}")
        try:
            items.append((key, linksettings.parse_value(key, value.strip())))
        except linksettings.SettingError as e:
            raise LabError(str(e)) from None
    return proxyclient.settings_command(direction, linksettings.control_words(items))


# ---- link proxies ----------------------------------------------------------------------------------

class ProxyError(Exception):
    """A link's proxy could not be asked, or refused a command."""


def proxy_call(lab: LiveLab, link_id: int, line: str) -> dict | None:
    """Sends one control line ("show", "set a>b loss 5%", "clear both") to a link's proxy and gives
    back its reply ({"ok": true, "reply": text} for a change, the JSON of show); None when the link
    has no running proxy."""
    if not lab.proxy_alive(link_id):
        return None
    try:
        if line == "show":
            return lab.proxy_commands(link_id, [], show=True)[1]
        return {"ok": True, "reply": lab.proxy_commands(link_id, [line])[0][0]}
    except LabError as e:  # the proxy refused, or could not be reached
        raise ProxyError(e.message) from None
    except (OSError, ValueError) as e:
        raise ProxyError(f"the link proxy of link {link_id}: {e}") from None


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
    experiment: list[dict] = field(default_factory=list)      # an experiment's records since the last poll
    experiment_bad: int = 0                                     # lines of its file since then that were not


def resolve(lab_arg: str | None) -> str:
    """The name of the running lab meant by a name, a lab file or nothing (the only lab up)."""
    return running.resolve(lab_arg).name


class RunnerBackend:
    """The running lab, through the lab tool's public functions. Every call blocks: the server
    runs them on its bounded worker threads. open_lab reads the lab afresh (the lab tool's
    running.open_lab: a lab on this machine or on the nodes of a Slurm job; a test may give another
    LiveLab). experiment_file is where an experiment running on the lab records what it does
    (default: the file in the lab's run folder); each poll reads what was added since the one
    before, also while the lab is not up."""

    def __init__(self, name: str, open_lab: Callable[[str], LiveLab] = running.open_lab,
                 experiment_file: Path | None = None) -> None:
        self.name = name
        self.open_lab = open_lab
        self.lab: LiveLab = open_lab(name)
        self.manifest: Manifest = self.lab.manifest
        self.experiment = expevents.Tail(experiment_file or expevents.path_in(paths.run_dir(name)))

    def poll(self) -> Poll:
        p = Poll(at=time.monotonic(), wall=time.time())
        p.experiment, p.experiment_bad = self.experiment.read()
        try:
            lab = self.open_lab(self.name)
        except LabError:
            p.error = f"lab {self.name} is not up; this page follows it again once `weftlab up` brings it back"
        else:
            if lab.manifest != self.manifest:
                p.error = (f"lab {self.name} was brought up again from another lab file: start weftlab web "
                           "again to see it")
        if p.error:
            p.seconds = time.monotonic() - p.at
            return p
        self.lab = lab
        for r, st in lab.statuses().items():
            p.routers[r] = {"running": bool(st and st.get("running")), "relay": st is not None,
                            "pid": (st or {}).get("pid"), "exit": (st or {}).get("exit")}
        replies = lab.exec_all({r: ["li", "lr"] for r, st in p.routers.items() if st["running"]})
        for r, rep in replies.items():
            if rep.get("ok") and len(rep.get("outputs") or []) == 2:
                p.ifaces[r] = parse_li(rep["outputs"][0])
                p.tables[r] = parse_lr(rep["outputs"][1])

        shows = lab.proxy_shows([lk.id for lk in self.manifest.links if lk.proxy is not None], timeout=5.0)
        p.proxies = {k: shown for k, shown in shows.items() if shown is not None}
        p.seconds = time.monotonic() - p.at
        return p

    def routes(self, router: str) -> str:
        lab = self.open_lab(self.name)
        st = lab.status(router)
        if not (st and st.get("running")):
            raise RunError(f"{router} is not running")
        rep = lab.exec(router, ["lr"])
        if not rep.get("ok"):
            raise RunError(f"{router}: {rep.get('error')}")
        return rep["outputs"][0]

    def link(self, link: Link, state: str) -> str:
        a, b = link.routers
        lines: list[str] = []
        status = faults.link_interfaces(self.name, a, b, state, link.prefix, out=lines.append)
        if status:
            raise RunError("; ".join(lines))
        return "\n".join(lines)

    def kill(self, router: str) -> str:
        lines: list[str] = []
        faults.kill(self.name, router, out=lines.append)
        return "\n".join(lines)

    def start(self, router: str) -> str:
        lines: list[str] = []
        faults.start_router(self.name, router, out=lines.append)
        return "\n".join(lines)

    def proxy(self, link: Link, line: str) -> dict | None:
        return proxy_call(self.lab, link.id, line)
