"""Running labs: the router processes, their tmux session, and the commands that act on them.

`up` generates the lab's description files, then starts one tmux window per router (session
"weftlab-NAME"). Each window runs a relay (relay.py) that starts the router on a terminal of its
own, writes its output to RUN/logs/ROUTER.log and answers the lab commands on a Unix socket in
RUN/sock/. What is known about the running lab (the session, the binary, the PIDs of relays and
routers) is in RUN/state.json; the lab itself is described by RUN/manifest.json.

A link that goes through a link proxy (the manifest's link has "proxy") gets a weftlink process,
started before the routers with its output in RUN/logs/linkID.proxy.log and its control socket at
the manifest's path (RUN/sock/linkID.ctl, or beside the relays' sockets when the run folder is too
deep for a socket address); the state file records, per link id, its PID and control socket
("proxies"). weftlink is found beside the router binary, else on PATH.

Only this module starts and ends processes. Processes are started with argument lists; they are
ended by the PIDs recorded here, each checked first against /proc/PID/cmdline to still be the
process that was started.

Each lab has a tmux server of its own (tmux -L weftlab-NAME): labs never touch the user's own
sessions nor each other, and `down` ends the server at once (closing a session of a hundred
windows one by one takes tmux seconds).
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Callable, Iterator

from . import paths, relay
from .listings import parse_li, parse_lr
from .ports import port_free as _port_free
from .errors import LabError, RunError

STATE = "state.json"
STATE_VERSION = 1
RELAY_SCRIPT = Path(__file__).resolve().parent / "relay.py"
# Room for the socket path in a sockaddr_un, with its terminating zero.
SUN_PATH_MAX = 107
# Window size of a detached session; a client that attaches resizes it.
WINDOW_COLS, WINDOW_ROWS = 200, 50
EXEC_TIMEOUT = 10.0

Out = Callable[[str], None]


def _print(text: str) -> None:
    print(text, flush=True)


def session_name(lab: str) -> str:
    return f"weftlab-{lab}"


def tmux_base(lab: str) -> list[str]:
    """The tmux command line of the lab's own server."""
    return ["tmux", "-L", f"weftlab-{lab}"]


def _tmux_arg(arg: str) -> str:
    # tmux takes an argument ending in ";" as the end of a command; "\;" stands for a real one.
    return arg[:-1] + "\\;" if arg.endswith(";") else arg


def _tmux(base: list[str], *args: str, check: bool = True) -> subprocess.CompletedProcess:
    try:
        res = subprocess.run([*base, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20,
                             check=False)
    except FileNotFoundError:
        raise RunError("tmux is not installed: install the package tmux (scripts/deps.sh does)") from None
    except subprocess.TimeoutExpired:
        raise RunError(f"tmux did not answer within 20 s ({' '.join(args[:2])})") from None
    if check and res.returncode != 0:
        raise RunError(f"tmux {args[0]} failed: {res.stderr.strip() or res.returncode}")
    return res


# ---- /proc: is this PID still the process we started? -------------------------------------------

def _cmdline(pid: int) -> list[str] | None:
    try:
        raw = Path(f"/proc/{pid}/cmdline").read_bytes()
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    # A zombie has ended already; only its parent's wait is missing.
    if stat[stat.rfind(")") + 2:].startswith("Z"):
        return None
    return [a.decode(errors="replace") for a in raw.split(b"\0")[:-1]]


def is_router(pid: int | None, bin_path: str, config: str) -> bool:
    if not pid:
        return False
    args = _cmdline(pid)
    return bool(args) and args[0] == bin_path and "-config" in args and config in args


def is_relay(pid: int | None, sock: str) -> bool:
    if not pid:
        return False
    args = _cmdline(pid)
    return bool(args) and str(RELAY_SCRIPT) in args and sock in args


def is_proxy(pid: int | None, bin_path: str, control: str) -> bool:
    if not pid:
        return False
    args = _cmdline(pid)
    return bool(args) and args[0] == bin_path and "-control" in args and control in args


def _signal(pid: int, sig: int) -> None:
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.kill(pid, sig)


# ---- the running lab ---------------------------------------------------------------------------

class RunningLab:
    """A lab that `up` started: its manifest, its state file and its relays."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.run_dir = paths.run_dir(name)
        try:
            self.state = json.loads((self.run_dir / STATE).read_text())
            self.manifest = json.loads(Path(self.state["manifest"]).read_text())
        except (OSError, ValueError, KeyError) as e:
            raise RunError(f"lab {name} is not up (no readable {self.run_dir / STATE}: {e})") from None
        self.routers = {r["name"]: r for r in self.manifest["routers"]}
        self.tmux = self.state.get("tmux") or tmux_base(name)

    # State
    def save(self) -> None:
        _write_json(self.run_dir / STATE, self.state)

    def socket(self, router: str) -> str:
        return self.state["routers"][router]["socket"]

    def config(self, router: str) -> str:
        return str(self.run_dir / self.routers[router]["config"])

    def check_router(self, router: str) -> None:
        if router not in self.routers:
            names = ", ".join(self.routers)
            raise LabError(f"lab {self.name} has no router {router!r} (its routers: {names})")

    def call(self, router: str, req: dict, timeout: float = 5.0) -> dict:
        return relay.call(self.socket(router), req, timeout)

    def status(self, router: str) -> dict | None:
        """The relay's report on its router, or None when the relay is not there."""
        try:
            st = self.call(router, {"op": "status"})
        except relay.RelayError:
            return None
        return st if st.get("ok") else None

    def statuses(self, routers: list[str] | None = None) -> dict[str, dict | None]:
        names = list(self.routers) if routers is None else routers
        with ThreadPoolExecutor(max_workers=min(64, max(1, len(names)))) as ex:
            return dict(zip(names, ex.map(self.status, names)))

    def exec(self, router: str, commands: list[str], timeout: float = EXEC_TIMEOUT,
             budget: float | None = None) -> dict:
        """Runs commands on router's shell one after the other; the relay's reply. timeout bounds
        each command, budget (default: enough for all of them) the whole call: past it the
        relay drops the commands not yet begun."""
        if budget is None:
            budget = timeout * len(commands) + 5
        try:
            return self.call(router, {"op": "exec", "commands": commands, "timeout": timeout}, budget)
        except relay.RelayError as e:
            return {"ok": False, "error": f"{router}'s relay: {e}", "outputs": []}

    def exec_all(self, jobs: dict[str, list[str]], timeout: float = EXEC_TIMEOUT,
                 budget: float | None = None) -> dict[str, dict]:
        """exec on several routers at once."""
        names = list(jobs)
        if not names:
            return {}
        with ThreadPoolExecutor(max_workers=len(names)) as ex:
            return dict(zip(names, ex.map(lambda r: self.exec(r, jobs[r], timeout, budget), names)))

    def relay_alive(self, router: str) -> bool:
        info = self.state["routers"].get(router, {})
        return is_relay(info.get("relay_pid"), info.get("socket", "\0"))

    def any_alive(self) -> bool:
        return any(self.relay_alive(r) for r in self.state["routers"]) or \
            any(self.proxy_alive(k) for k in self.state.get("proxies", {}))

    # Link proxies
    def proxy_info(self, link_id: int | str) -> dict | None:
        """The state's entry of a link's proxy ({"pid", "control", "log", "ends"}), or None."""
        return self.state.get("proxies", {}).get(str(link_id))

    def proxy_alive(self, link_id: int | str) -> bool:
        info = self.proxy_info(link_id)
        return bool(info) and is_proxy(info.get("pid"), self.state.get("weftlink", ""), info.get("control", "\0"))

    def proxy_cut_links(self) -> set[int]:
        """Ids of proxied links that carry nothing either way: the proxy is not running, or drops
        every datagram in both directions (down, or loss 100%)."""
        from . import linkctl
        cut = set()
        for lk in self.manifest["links"]:
            if not lk.get("proxy"):
                continue
            info = self.proxy_info(lk["id"])
            if not info or not self.proxy_alive(lk["id"]):
                cut.add(lk["id"])
                continue
            try:
                shown = linkctl.show(info["control"], timeout=2.0)
            except LabError:
                continue  # busy or changing: left as it is
            if all(_drops_all(shown.get(d, {}).get("settings", {})) for d in ("a_to_b", "b_to_a")):
                cut.add(lk["id"])
        return cut

    def relay_argv(self, router: str) -> list[str]:
        info = self.state["routers"][router]
        # -I -S: the relay needs nothing but the standard library, and starts faster without site.
        argv = [self.state["python"], "-I", "-S", str(RELAY_SCRIPT), "--name", router, "--lab", self.name,
                "--bin", self.state["bin"], "--config", self.config(router), "--log", info["log"],
                "--socket", info["socket"], "--cwd", str(self.run_dir), "--session", self.state["session"]]
        if self.state.get("log_level"):
            argv += ["--log-level", self.state["log_level"]]
        return argv


def _drops_all(settings: dict) -> bool:
    return bool(settings.get("down")) or settings.get("loss") == 100 or \
        ((settings.get("burst") or {}).get("bad") == 100 and (settings.get("burst") or {}).get("exit") == 0)


def _write_json(path: Path, data: dict) -> None:
    fd, tmp = tempfile.mkstemp(prefix=".state-", dir=path.parent)
    with os.fdopen(fd, "w") as f:
        json.dump(data, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


@contextlib.contextmanager
def _lock(run_dir: Path) -> Iterator[None]:
    """Serialises up, down, start and kill of one lab."""
    run_dir.mkdir(parents=True, exist_ok=True)
    with open(run_dir / ".lock", "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def is_up(name: str) -> bool:
    try:
        lab = RunningLab(name)
    except LabError:
        return False
    return lab.any_alive()


def running_labs() -> list[str]:
    """Names of the labs that are up, in name order."""
    base = paths.labs_dir()
    if not base.is_dir():
        return []
    return sorted(d.name for d in base.iterdir() if (d / STATE).is_file() and is_up(d.name))


def resolve(lab: str | None) -> RunningLab:
    """The running lab named by lab (a name or a lab file), or the only one that is up."""
    if lab is None:
        up = running_labs()
        if not up:
            raise RunError("no lab is up: start one with `weftlab up LAB.toml`")
        if len(up) > 1:
            raise LabError(f"several labs are up ({', '.join(up)}): name one with --lab NAME")
        name = up[0]
    elif lab.endswith(".toml") or os.sep in lab:
        from . import model
        name = model.load(lab).name
    else:
        name = lab
    if not is_up(name):
        raise RunError(f"lab {name} is not up: start it with `weftlab up LAB.toml`")
    return RunningLab(name)


# ---- up ----------------------------------------------------------------------------------------

def find_bin(bin_path: str | None) -> str:
    if bin_path:
        path = Path(bin_path)
        what = f"the router binary {bin_path} given with --bin"
    else:
        found = paths.default_router_bin()
        if found is None:
            raise RunError("no router binary found: build it (scripts/build.sh) or name it with --bin PATH")
        path = found
        what = f"the router binary {path}"
    if not path.is_file():
        hint = "build it (scripts/build.sh)" if not bin_path else "check the path"
        raise RunError(f"{what} does not exist: {hint}, or name another with --bin PATH")
    if not os.access(path, os.X_OK):
        raise RunError(f"{what} is not executable")
    return str(path.resolve())


def find_weftlink(router_bin: str) -> str:
    """The link proxy binary: weftlink beside the router binary, else on PATH."""
    beside = Path(router_bin).parent / "weftlink"
    if beside.is_file() and os.access(beside, os.X_OK):
        return str(beside.resolve())
    found = shutil.which("weftlink")
    if found:
        return str(Path(found).resolve())
    raise RunError(f"the lab has links through a link proxy, but weftlink is neither beside the router "
                   f"binary ({beside}) nor on PATH: build it (target weftlink, built with the router by "
                   f"scripts/build.sh), or take out the lab file's impairments and proxy = true")


def taken_ports(manifest: dict) -> list[str]:
    """The lab's UDP ports that another process holds, each named with its router and interface,
    or with its link proxy."""
    out = []
    for r in manifest["routers"]:
        for i in r["interfaces"]:
            why = _port_free(int(i["port"]))
            if why:
                out.append(f"UDP port {i['port']} of {r['name']} {i['name']} ({i['endpoint']}): {why}")
    for lk in manifest.get("links", []):
        px = lk.get("proxy")
        if not px:
            continue
        for side, key in ((0, "listen_a"), (1, "listen_b")):
            port = int(px[key].rsplit(":", 1)[1])
            why = _port_free(port)
            if why:
                a, b = lk["ends"][0]["router"], lk["ends"][1]["router"]
                out.append(f"UDP port {port} of the link proxy {a}-{b} (link {lk['id']}, its socket facing "
                           f"{lk['ends'][side]['router']}, {px[key]}): {why}")
    return out


def _sock_dir(run_dir: Path, routers: list[str]) -> Path:
    d = run_dir / "sock"
    longest = max((len(n) for n in routers), default=1)
    if len(str(d)) + longest + 6 <= SUN_PATH_MAX:
        d.mkdir(mode=0o700, exist_ok=True)
        os.chmod(d, 0o700)
        return d
    # The run folder is too deep for a socket address: a private folder elsewhere.
    return Path(tempfile.mkdtemp(prefix="weftlab-"))


def up(lab_file: str, bin_path: str | None = None, wait: bool = False, timeout: float = 60.0,
       log_level: str = "", out: Out = _print) -> RunningLab:
    """Generates the lab and starts it; with wait, returns once it has converged."""
    from . import gen, model

    lab = model.load(lab_file)
    run_dir = paths.run_dir(lab.name)
    t0 = time.monotonic()
    with _lock(run_dir):
        if is_up(lab.name):
            raise RunError(f"lab {lab.name} is already up (tmux session {session_name(lab.name)}): "
                           f"`weftlab down --lab {lab.name}` first")
        binary = find_bin(bin_path)
        if shutil.which("tmux") is None:
            raise RunError("tmux is not installed: install the package tmux (scripts/deps.sh does)")
        manifest_path = gen.write(lab, run_dir)
        started = start(run_dir, manifest_path, binary, log_level)
    first = next(iter(started.routers))
    proxies = len(started.state.get("proxies", {}))
    through = f", {proxies} of its links through link proxies" if proxies else ""
    out(f"lab {lab.name} is up: {len(started.routers)} routers, each in a window of tmux session "
        f"{started.state['session']}{through}; logs in {run_dir / 'logs'}\n"
        f"a shell: weftlab connect --lab {lab.name} {first}   (leave it with Ctrl-B d)")
    if wait:
        from . import check
        took = check.wait_converged(started, time.monotonic() + timeout, out=None)
        if took is None:
            raise RunError(f"lab {lab.name} did not converge within {timeout:g} s (it stays up; "
                           f"`weftlab check` shows what is missing)")
        out(f"converged {time.monotonic() - t0:.1f} s after the start")
    return started


def start(run_dir: Path, manifest_path: Path, binary: str, log_level: str = "") -> RunningLab:
    """Starts every router of the manifest in run_dir; on any failure nothing is left running."""
    manifest = json.loads(Path(manifest_path).read_text())
    name = manifest["name"]
    taken = taken_ports(manifest)
    if taken:
        raise RunError(f"cannot start lab {name}: " + "; ".join(taken)
                       + ". End the process that holds it, or give the lab another [lab] base_port")
    base = tmux_base(name)
    session = session_name(name)
    if _tmux(base, "has-session", "-t", f"={session}", check=False).returncode == 0:
        raise RunError(f"the tmux server {base[-1]} already has a session {session}: end it "
                       f"(tmux -L {base[-1]} kill-server) and try again")
    routers = [r["name"] for r in manifest["routers"]]
    proxied = [lk for lk in manifest["links"] if lk.get("proxy")]
    weftlink = find_weftlink(binary) if proxied else ""
    logs = run_dir / "logs"
    logs.mkdir(exist_ok=True)
    sock_dir = _sock_dir(run_dir, routers + [f"link{lk['id']}" for lk in proxied])
    state = {
        "version": STATE_VERSION, "name": name, "session": session, "tmux": base, "bin": binary,
        "python": sys.executable, "manifest": str(Path(manifest_path).resolve()), "sock_dir": str(sock_dir),
        "log_level": log_level, "started": time.time(), "routers": {}, "weftlink": weftlink, "proxies": {},
    }
    for lk in proxied:
        control = run_dir / lk["proxy"]["control"]
        if control.parent != sock_dir:
            control = sock_dir / control.name
        log = logs / f"link{lk['id']}.proxy.log"
        state["proxies"][str(lk["id"])] = {"pid": None, "control": str(control), "log": str(log),
                                           "ends": [e["router"] for e in lk["ends"]]}
    for r in routers:
        log = logs / f"{r}.log"
        log.write_text("")
        state["routers"][r] = {"socket": str(sock_dir / f"{r}.sock"), "log": str(log), "relay_pid": None,
                               "pid": None, "window": None}
    _write_json(run_dir / STATE, state)
    lab = RunningLab(name)
    try:
        _start_proxies(lab, proxied, log_level)
        _open_windows(lab, routers, first=True)
        _wait_started(lab, routers, 15.0 + 0.15 * len(routers))
    except BaseException:
        teardown(lab)
        raise
    return lab


def proxy_argv(weftlink: str, link: dict, control: str, log_level: str = "") -> list[str]:
    """The argument list of a link's proxy: end a is the first of the link's ends."""
    px = link["proxy"]
    argv = [weftlink, "-a", link["ends"][0]["endpoint"], "-b", link["ends"][1]["endpoint"],
            "-listen-a", px["listen_a"], "-listen-b", px["listen_b"], "-control", control,
            "-seed", str(px.get("seed", 1))]
    if px.get("set"):
        argv += ["-set", px["set"]]
    if log_level:
        argv += ["-log-level", log_level]
    return argv


def _start_proxies(lab: RunningLab, links: list[dict], log_level: str) -> None:
    """Starts the proxies of the links and waits for each one's "ready" line (in its log); one that
    ends or stays silent fails the start with the end of its log."""
    if not links:
        return
    procs: dict[str, subprocess.Popen] = {}
    for lk in links:
        key = str(lk["id"])
        info = lab.state["proxies"][key]
        argv = proxy_argv(lab.state["weftlink"], lk, info["control"], log_level)
        with open(info["log"], "wb") as log:
            try:
                procs[key] = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                              cwd=lab.run_dir, start_new_session=True, close_fds=True)
            except OSError as e:
                lab.save()
                raise RunError(f"cannot start the link proxy {lab.state['weftlink']}: {e.strerror or e}") from None
        info["pid"] = procs[key].pid
    lab.save()
    deadline = time.monotonic() + 10.0 + 0.05 * len(links)
    waiting = dict(procs)
    # Bounded by the deadline.
    while waiting:
        for key, proc in list(waiting.items()):
            info = lab.state["proxies"][key]
            try:
                text = Path(info["log"]).read_text(errors="replace")
            except OSError:
                text = ""
            if any(ln.startswith("ready ") for ln in text.splitlines()):
                del waiting[key]
            elif proc.poll() is not None:
                a, b = info["ends"]
                raise RunError(f"the link proxy of {a}-{b} (link {key}) ended at start (exit status "
                               f"{proc.returncode}); the end of its log {info['log']}:\n{_tail(info['log'])}")
        if not waiting:
            break
        if time.monotonic() > deadline:
            key = sorted(waiting, key=int)[0]
            info = lab.state["proxies"][key]
            raise RunError(f"{len(waiting)} link proxies did not start within {deadline - time.monotonic():.0f} s, "
                           f"link {key} among them; the end of its log:\n{_tail(info['log'])}")
        time.sleep(0.02)


def _tail(path: str, lines: int = 8) -> str:
    try:
        text = Path(path).read_text(errors="replace")
    except OSError:
        return "  (no log)"
    tail = [ln for ln in text.splitlines() if ln.strip()][-lines:]
    return "\n".join("  " + ln for ln in tail) or "  (empty)"


# tmux takes a command line of at most 16 kB from its client: windows are opened in batches.
TMUX_BATCH_BYTES = 8000


def _open_windows(lab: RunningLab, routers: list[str], first: bool = False) -> None:
    """Opens a window for each router (the first one with the session when first), in as few
    tmux calls as fit, and records the windows' ids."""
    session = lab.state["session"]
    pending = list(routers)
    # Bounded: every pass opens at least one window.
    while pending:
        args: list[str] = []
        batch: list[str] = []
        while pending:
            r = pending[0]
            argv = [_tmux_arg(a) for a in lab.relay_argv(r)]
            if first:
                cmd = ["new-session", "-d", "-s", session, "-n", r, "-x", str(WINDOW_COLS), "-y", str(WINDOW_ROWS),
                       "-P", "-F", "#{window_id}", *argv]
            else:
                cmd = ["new-window", "-d", "-t", f"={session}:", "-n", r, "-P", "-F", "#{window_id}", *argv]
            if batch and sum(len(a) + 1 for a in args + cmd) > TMUX_BATCH_BYTES:
                break
            args += ([";"] if args else []) + cmd
            batch.append(r)
            pending.pop(0)
            first = False
        res = _tmux(lab.tmux, *args)
        ids = res.stdout.split()
        if len(ids) != len(batch):
            raise RunError(f"tmux opened {len(ids)} of {len(batch)} windows: {res.stderr.strip()}")
        for r, wid in zip(batch, ids):
            lab.state["routers"][r]["window"] = wid
    lab.save()


def _wait_started(lab: RunningLab, routers: list[str], limit: float) -> None:
    """Waits until every router shows its prompt; a router that ends or a relay that never
    answers fails the start with the end of its log."""
    deadline = time.monotonic() + limit
    waiting = set(routers)
    # Bounded by the deadline.
    while waiting:
        for r in sorted(waiting):
            st = lab.status(r)
            if st is None:
                continue
            if st.get("exit") is not None:
                raise RunError(f"{r} ended at start ({_how(st['exit'])}); the end of its log "
                               f"{lab.state['routers'][r]['log']}:\n{_log_tail(lab, r)}")
            if st.get("ready"):
                lab.state["routers"][r]["relay_pid"] = st["relay_pid"]
                lab.state["routers"][r]["pid"] = st["pid"]
                waiting.discard(r)
        if not waiting:
            break
        if time.monotonic() > deadline:
            r = sorted(waiting)[0]
            raise RunError(f"{len(waiting)} routers did not start within {limit:.0f} s, {r} among them; "
                           f"the end of its log:\n{_log_tail(lab, r)}")
        time.sleep(0.05)
    lab.save()


def _how(exit_info: dict) -> str:
    if "signal" in exit_info:
        return f"killed by signal {exit_info['signal']}"
    return f"exit status {exit_info.get('status')}"


def _log_tail(lab: RunningLab, router: str, lines: int = 8) -> str:
    return _tail(lab.state["routers"][router]["log"], lines)


# ---- down ----------------------------------------------------------------------------------------

def teardown(lab: RunningLab) -> tuple[int, int]:
    """Ends the lab's routers, relays, link proxies and tmux server; returns how many routers and
    how many link proxies were running."""
    live = lab.statuses(list(lab.state["routers"]))
    ours: list[Callable[[], bool]] = []  # each tells whether its process still runs
    pids: list[int] = []
    running = 0
    for r, info in lab.state["routers"].items():
        st = live.get(r) or {}
        pid, config = st.get("pid") or info.get("pid"), lab.config(r)
        if is_router(pid, lab.state["bin"], config):
            running += 1
            pids.append(pid)
            ours.append(lambda p=pid, c=config: is_router(p, lab.state["bin"], c))
        rpid, sock = st.get("relay_pid") or info.get("relay_pid"), info["socket"]
        if is_relay(rpid, sock):
            pids.append(rpid)
            ours.append(lambda p=rpid, s=sock: is_relay(p, s))
    proxies = 0
    weftlink = lab.state.get("weftlink", "")
    for info in lab.state.get("proxies", {}).values():
        pid, control = info.get("pid"), info.get("control", "\0")
        if is_proxy(pid, weftlink, control):
            proxies += 1
            pids.append(pid)
            ours.append(lambda p=pid, c=control: is_proxy(p, weftlink, c))
    # The lab's own server first, while it is idle: it closes every window at once, and the relays
    # end their routers on the hangup. Busy with a hundred windows closing, it would take seconds
    # to answer later. A new server on the same socket must wait until this one has ended.
    server = _tmux(lab.tmux, "display-message", "-p", "#{pid} #{socket_path}", check=False).stdout.split(None, 1)
    _tmux(lab.tmux, "kill-server", check=False)
    if len(server) == 2 and server[0].isdigit():
        spid, spath = int(server[0]), server[1].strip()
        pids.append(spid)
        ours.append(lambda p=spid: lab.tmux[-1] in (_cmdline(p) or []))
    for pid, alive in zip(pids, ours):
        if alive():
            _signal(pid, signal.SIGTERM)
    # Bounded: three seconds for everything to end by itself, then the stragglers are killed.
    left = list(zip(pids, ours))
    deadline = time.monotonic() + 3.0
    while left and time.monotonic() < deadline:
        left = [(p, alive) for p, alive in left if alive()]
        if left:
            time.sleep(0.02)
    for pid, alive in left:
        if alive():
            _signal(pid, signal.SIGKILL)
    if len(server) == 2 and Path(spath).name == lab.tmux[-1]:
        with contextlib.suppress(OSError):
            os.unlink(spath)
    for info in lab.state["routers"].values():
        with contextlib.suppress(OSError):
            os.unlink(info["socket"])
    for info in lab.state.get("proxies", {}).values():
        # A proxy removes its own socket; one that was killed leaves it behind.
        path = Path(info.get("control", ""))
        with contextlib.suppress(OSError):
            if path.is_socket():
                path.unlink()
    sock_dir = Path(lab.state.get("sock_dir", ""))
    if sock_dir.name and sock_dir.is_dir():
        with contextlib.suppress(OSError):
            sock_dir.rmdir()
    with contextlib.suppress(OSError):
        (lab.run_dir / STATE).unlink()
    return running, proxies


def down(lab_arg: str | None, out: Out = _print) -> None:
    lab = resolve(lab_arg)
    with _lock(lab.run_dir):
        n, proxies = teardown(lab)
    ended = f"{n} routers and {proxies} link proxies ended" if lab.state.get("proxies") else f"{n} routers ended"
    out(f"lab {lab.name} is down: {ended}; logs stay in {lab.run_dir / 'logs'}")


# ---- status, exec, connect ----------------------------------------------------------------------

def status_rows(lab: RunningLab) -> list[dict]:
    live = lab.statuses()
    running = [r for r, st in live.items() if st and st.get("running")]
    replies = lab.exec_all({r: ["li", "lr"] for r in running})
    rows = []
    for r in lab.routers:
        st = live.get(r)
        row = {"router": r, "running": bool(st and st.get("running")), "pid": (st or {}).get("pid"),
               "interfaces": {}, "routes": None, "exit": (st or {}).get("exit"), "relay": st is not None}
        rep = replies.get(r)
        if rep and rep.get("ok"):
            row["interfaces"] = parse_li(rep["outputs"][0])
            row["routes"] = len(parse_lr(rep["outputs"][1]))
        rows.append(row)
    return rows


def format_status(name: str, rows: list[dict]) -> str:
    lines = [f"lab {name}: {sum(r['running'] for r in rows)} of {len(rows)} routers running"]
    width = max([len(r["router"]) for r in rows] + [6])
    lines.append(f"{'router':<{width}}  {'state':<8} {'pid':>7}  {'routes':>6}  interfaces")
    for r in rows:
        if r["running"]:
            state = "running"
        elif not r["relay"]:
            state = "gone"
        else:
            state = "ended"
        ifaces = " ".join(f"{k}:{v}" for k, v in r["interfaces"].items())
        if not r["running"] and r["exit"]:
            ifaces = f"({_how(r['exit'])})"
        routes = "-" if r["routes"] is None else str(r["routes"])
        lines.append(f"{r['router']:<{width}}  {state:<8} {r['pid'] or '-':>7}  {routes:>6}  {ifaces}")
    return "\n".join(lines)


def proxy_rows(lab: RunningLab) -> list[dict]:
    """One row per proxied link: link id, prefix, ends, running, pid, and what its proxy shows
    (settings text and counters per direction, as "a_to_b" and "b_to_a"), or an error."""
    from . import linkctl
    rows = []
    for lk in lab.manifest["links"]:
        if not lk.get("proxy"):
            continue
        info = lab.proxy_info(lk["id"]) or {}
        row = {"link": lk["id"], "prefix": lk["prefix"], "ends": [e["router"] for e in lk["ends"]],
               "running": lab.proxy_alive(lk["id"]), "pid": info.get("pid"), "control": info.get("control"),
               "a_to_b": None, "b_to_a": None, "error": None}
        if row["running"]:
            try:
                shown = linkctl.show(info["control"], timeout=2.0)
                for d in ("a_to_b", "b_to_a"):
                    row[d] = {"text": shown[d].get("text", ""), "settings": shown[d].get("settings", {}),
                              "counters": shown[d].get("counters", {})}
            except (LabError, KeyError, TypeError, AttributeError) as e:
                row["error"] = getattr(e, "message", str(e))
        rows.append(row)
    return rows


def format_proxies(rows: list[dict]) -> str:
    """The link proxies' part of status: one line per proxied link."""
    lines = [f"link proxies: {sum(r['running'] for r in rows)} of {len(rows)} running"]
    ends = [f"{r['ends'][0]}-{r['ends'][1]}" for r in rows]
    width = max([len(e) for e in ends] + [4])
    lines.append(f"{'link':<{width}}  {'state':<8} {'pid':>7}  {'prefix':<18} impairments")
    for r, e in zip(rows, ends):
        a, b = r["ends"]
        if not r["running"]:
            what = ""
        elif r["error"]:
            what = f"(no answer: {r['error']})"
        else:
            what = "; ".join(f"{x}>{y} {r[d]['text'] or 'none'}" for x, y, d in ((a, b, "a_to_b"), (b, a, "b_to_a")))
        state = "running" if r["running"] else "gone"
        pid = r["pid"] if r["running"] else "-"
        lines.append(f"{e:<{width}}  {state:<8} {pid:>7}  {r['prefix']:<18} {what}".rstrip())
    return "\n".join(lines)


def exec_command(lab_arg: str | None, router: str, words: list[str], timeout: float = EXEC_TIMEOUT) -> int:
    """Runs one shell command on a running router and writes its output; the exit status."""
    if not words:
        raise LabError("exec needs a command after the router's name, such as: weftlab exec r1 lr")
    line = " ".join(words)
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in line):
        raise LabError("the command holds a control character (a line end, a tab...): give one shell line")
    lab = resolve(lab_arg)
    lab.check_router(router)
    st = lab.status(router)
    if st is None or not st.get("running"):
        raise RunError(f"{router} is not running (`weftlab start --lab {lab.name} {router}` starts it)")
    rep = lab.exec(router, [line], timeout)
    outputs = rep.get("outputs") or []
    if outputs:
        sys.stdout.write(outputs[0])
        if outputs[0] and not outputs[0].endswith("\n") and sys.stdout.isatty():
            sys.stdout.write("\n")
        sys.stdout.flush()
    if rep.get("ok"):
        return 0
    if rep.get("ended") and outputs:
        print(f"weftlab: {router} ended", file=sys.stderr, flush=True)
        return 0
    raise RunError(f"{router}: {rep.get('error')}")


def connect(lab_arg: str | None, router: str, down_on_exit: bool = False) -> int:
    """Attaches the terminal to router's window (or switches to it inside tmux)."""
    lab = resolve(lab_arg)
    lab.check_router(router)
    window = lab.state["routers"][router].get("window")
    if not window or _tmux(lab.tmux, "select-window", "-t", window, check=False).returncode != 0:
        raise RunError(f"{router}'s window is gone: `weftlab start --lab {lab.name} {router}` opens it again")
    if not (sys.stdin.isatty() and sys.stdout.isatty()):
        raise RunError("connect needs a terminal; without one, `weftlab exec` runs single commands")
    if down_on_exit:
        with contextlib.suppress(relay.RelayError):
            lab.call(router, {"op": "detach_on_exit"})
    env = dict(os.environ)
    inside = os.environ.get("TMUX", "")
    if inside:
        ours = _tmux(lab.tmux, "display-message", "-p", "#{socket_path}", check=False).stdout.strip()
        if ours and inside.split(",")[0] == ours and not down_on_exit:
            _tmux(lab.tmux, "switch-client", "-t", window)
            return 0
        # The lab's server inside the user's tmux: its prefix key is typed twice (Ctrl-B Ctrl-B d).
        env.pop("TMUX", None)
    status = subprocess.call([*lab.tmux, "attach-session", "-t", f"={lab.state['session']}"], env=env)
    if down_on_exit:
        down(lab.name)
    return status


# ---- faults --------------------------------------------------------------------------------------

def link(lab_arg: str | None, a: str, b: str, state: str, prefix: str | None = None, out: Out = _print) -> int:
    """Brings every link between a and b (or the one on prefix) down or up at both ends."""
    lab = resolve(lab_arg)
    lab.check_router(a)
    lab.check_router(b)
    links = [lk for lk in lab.manifest["links"]
             if {e["router"] for e in lk["ends"]} == {a, b} and (prefix is None or lk["prefix"] == prefix)]
    if not links:
        which = f" on {prefix}" if prefix else ""
        raise LabError(f"lab {lab.name} has no link between {a} and {b}{which}")
    live = lab.statuses([a, b])
    status = 0
    down_links = set(lab.state.get("links_down", []))
    for lk in links:
        done, missed = [], []
        for e in lk["ends"]:
            r = e["router"]
            st = live.get(r)
            if not (st and st.get("running")):
                missed.append(f"{r} is not running")
                continue
            rep = lab.exec(r, [f"{state} {e['interface']}"])
            if rep.get("ok"):
                done.append(f"{r} {e['interface']}")
            else:
                missed.append(f"{r}: {rep.get('error')}")
        if state == "down":
            down_links.add(lk["id"])
        else:
            down_links.discard(lk["id"])
        line = f"link {a}-{b} ({lk['prefix']}) {state}: {', '.join(done) or 'no interface changed'}"
        if missed:
            line += "; " + "; ".join(missed)
            status = 1
        out(line)
    lab.state["links_down"] = sorted(down_links)
    with _lock(lab.run_dir):
        fresh = RunningLab(lab.name)
        fresh.state["links_down"] = lab.state["links_down"]
        fresh.save()
    return status


def kill(lab_arg: str | None, router: str, out: Out = _print) -> None:
    lab = resolve(lab_arg)
    lab.check_router(router)
    st = lab.status(router)
    pid = (st or {}).get("pid")
    if not (st and st.get("running")) or not is_router(pid, lab.state["bin"], lab.config(router)):
        raise RunError(f"{router} is not running")
    os.kill(pid, signal.SIGKILL)
    # Bounded: the relay sees the end at once.
    deadline = time.monotonic() + 5.0
    while time.monotonic() < deadline:
        st = lab.status(router)
        if st is None or not st.get("running"):
            break
        time.sleep(0.02)
    out(f"{router} killed (pid {pid})")


def start_router(lab_arg: str | None, router: str, out: Out = _print) -> None:
    """Starts a router that ended, in its window, with the same description file and ports."""
    lab = resolve(lab_arg)
    lab.check_router(router)
    with _lock(lab.run_dir):
        lab = RunningLab(lab.name)
        st = lab.status(router)
        if st and st.get("running"):
            raise RunError(f"{router} is running already (pid {st.get('pid')})")
        taken = taken_ports({"routers": [lab.routers[router]]})
        if taken:
            raise RunError(f"cannot start {router}: " + "; ".join(taken))
        if st is not None:
            try:
                rep = lab.call(router, {"op": "start", "timeout": 10}, 15)
            except relay.RelayError as e:
                raise RunError(f"{router}'s relay did not answer: {e}") from None
            if not rep.get("ok"):
                raise RunError(f"{router} did not start: {rep.get('error')}; the end of its log:\n"
                               f"{_log_tail(lab, router)}")
            lab.state["routers"][router]["pid"] = rep["pid"]
        else:
            # The window is gone with its relay: a new one.
            _open_windows(lab, [router])
            _wait_started(lab, [router], 15.0)
        lab.save()
        pid = lab.state["routers"][router]["pid"]
    out(f"{router} started (pid {pid})")


# ---- for graph --------------------------------------------------------------------------------------

def lab_status(name: str) -> dict | None:
    """{"routers": {name: {"running": bool}}, "links": {id: {"up": bool}}} of a lab that is up,
    or None. A link is up when both its routers run and both its interfaces are up, and its link
    proxy, if it has one, runs and carries something at least one way."""
    if not is_up(name):
        return None
    lab = RunningLab(name)
    live = lab.statuses()
    running = {r: bool(st and st.get("running")) for r, st in live.items()}
    replies = lab.exec_all({r: ["li"] for r, ok in running.items() if ok})
    ifaces = {r: parse_li(rep["outputs"][0]) for r, rep in replies.items() if rep.get("ok")}
    cut = lab.proxy_cut_links()
    links = {}
    for lk in lab.manifest["links"]:
        links[lk["id"]] = {"up": lk["id"] not in cut and all(
            running.get(e["router"]) and ifaces.get(e["router"], {}).get(e["interface"]) == "up" for e in lk["ends"])}
    return {"routers": {r: {"running": ok} for r, ok in running.items()}, "links": links}
