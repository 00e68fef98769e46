"""The state file of a running lab (RUN/state.json): what `up` started and where to find it.

    {"version": 1, "name", "session", "tmux": [tmux command line of the lab's own server], "bin",
     "python", "manifest": path, "sock_dir", "log_level", "started": time,
     "routers": {NAME: {"socket", "log", "relay_pid", "pid", "window"}},
     "weftlink": path or "", "proxies": {LINK ID: {"pid", "control", "log", "ends": [a, b]}},
     "links_down": [link ids]   (once `weftlab link A B down|up` ran),
     "complete": bool, "tmux_pid": int, "plan": the manifest as up ran it,
     "clean": {window id: where its pane stood when weftlab last cleared it}}

`up` writes the file before it starts the first process and again as they start: "complete" turns
true once every router showed its prompt. "plan" is a copy of the manifest that the lab was
started from; the commands on a running lab read it rather than manifest.json, which `gen` may
have rewritten since. Files of older versions lack the last four keys.

Read into dataclasses and written back key for key in that form (other tools read the file).
"""

from __future__ import annotations

import json
import os
import tempfile
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any

STATE = "state.json"
VERSION = 1


@dataclass
class RouterRun:
    socket: str              # its console's Unix socket
    log: str
    relay_pid: int | None    # its console's PID
    pid: int | None          # the router's PID
    window: str | None       # its tmux window's id


@dataclass
class ProxyRun:
    pid: int | None
    control: str             # the proxy's control socket, absolute
    log: str
    ends: list[str]          # the link's routers, a then b


@dataclass
class RunState:
    name: str
    session: str
    tmux: list[str]
    bin: str
    python: str
    manifest: str            # the manifest's path, absolute
    sock_dir: str
    log_level: str
    started: float
    routers: dict[str, RouterRun]
    weftlink: str            # the link proxy binary; "" when no link has a proxy
    proxies: dict[int, ProxyRun] = field(default_factory=dict)
    links_down: list[int] | None = None   # links taken down by `weftlab link`; None: never asked
    version: int = VERSION
    complete: bool | None = None          # every router started; None: not recorded
    tmux_pid: int | None = None           # the lab's tmux server, once it runs
    plan: dict[str, Any] | None = None    # the manifest's JSON as up ran it; None: not recorded
    clean: dict[str, str] | None = None   # window id -> its pane's place when it was last cleared

    @classmethod
    def from_json(cls, data: dict[str, Any]) -> RunState:
        """The state of its JSON form; KeyError or TypeError for what up never writes."""
        return cls(
            name=data["name"], session=data["session"], tmux=list(data["tmux"]), bin=data["bin"],
            python=data["python"], manifest=data["manifest"], sock_dir=data["sock_dir"],
            log_level=data["log_level"], started=data["started"],
            routers={r: RouterRun(**info) for r, info in data["routers"].items()},
            weftlink=data["weftlink"],
            proxies={int(k): ProxyRun(**info) for k, info in data["proxies"].items()},
            links_down=data.get("links_down"), version=data["version"], complete=data.get("complete"),
            tmux_pid=data.get("tmux_pid"), plan=data.get("plan"), clean=data.get("clean"))

    def to_json(self) -> dict[str, Any]:
        out = {"version": self.version, "name": self.name, "session": self.session, "tmux": self.tmux,
               "bin": self.bin, "python": self.python, "manifest": self.manifest, "sock_dir": self.sock_dir,
               "log_level": self.log_level, "started": self.started,
               "routers": {r: asdict(info) for r, info in self.routers.items()}, "weftlink": self.weftlink,
               "proxies": {str(k): asdict(info) for k, info in self.proxies.items()}}
        for key in ("links_down", "complete", "tmux_pid", "plan", "clean"):
            if getattr(self, key) is not None:
                out[key] = getattr(self, key)
        return out


def read(run_dir: Path) -> RunState:
    """The state in run_dir; OSError, ValueError, KeyError or TypeError when there is none that up wrote."""
    return RunState.from_json(json.loads((Path(run_dir) / STATE).read_text()))


def write(run_dir: Path, state: RunState) -> None:
    """Replaces the state file at once (never half written)."""
    path = Path(run_dir) / STATE
    fd, tmp = tempfile.mkstemp(prefix=".state-", dir=path.parent)
    with os.fdopen(fd, "w") as f:
        json.dump(state.to_json(), f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


def remove(run_dir: Path) -> None:
    (Path(run_dir) / STATE).unlink(missing_ok=True)
