"""The node side of a lab on a Slurm job (slurm.py): what the job's steps run on each node.

  node-run --run-dir RUN --node NODE    the node's share of the routers and of the link proxies
      (each link's on its first end's node), each router with its console in a window of a tmux
      server of the node's own (its socket in the node's private folder), started
      by the same runner as a lab on one machine (lifecycle.py). The tmux server runs in the
      foreground as this process's child, so that everything of the lab on the node belongs to the
      step and ends with it. Prints one line "ready {JSON}" (the routers' windows and PIDs) or
      "failed: MESSAGE", then stays until the step is signalled or cancelled; then ends its
      routers, consoles and tmux server, checks by PID that none is left, and prints
      "down: ..." ("nothing left" when so).
  node-call --run-dir RUN --node NODE   the helper that carries a lab command's requests to the
      node's consoles: reads requests on standard input, one JSON object a line, and answers each
      on standard output, by id, as soon as it has the answer:
        {"id", "op": "call", "router", "req": {...}, "timeout"}  the request to the router's console
        {"id", "op": "kill", "router", "pid"}       SIGKILL to the router, when PID is still it
        {"id", "op": "ports", "router"}             {"taken": [...]}: its UDP ports held on this node
        {"id", "op": "open", "router"}              {"window"}: a new window with its console
        {"id", "op": "proxy", "link", "lines", "show", "timeout"}   lines to the link proxy's
                                                    control socket: {"alive", "replies", "shown"},
                                                    or {"refused": its message}
        {"id", "op": "clock" | "probe-...", ...}    an experiment's probes here (slurmprobe.py)
      -> {"id", "reply": {...}} or {"id", "error": TEXT}. The first line out is {"hello": NODE}.
      Only routers and link proxies placed on this node are served; it ends when its input ends.
  node-capture --run-dir RUN --node NODE --link ID [--direction D] [--count N] [--seconds S]
      the capture of one of the node's link proxies: the pcap stream on standard output.

All refuse to run anywhere but in a Slurm step on NODE.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from . import console, lifecycle, ports, procs, proxyclient, runstate, slurm, slurmprobe, tmux
from .errors import EXIT_USAGE, LabError


@dataclass
class NodeState:
    """The part of a running lab's state that lifecycle's runner reads, for this node's routers."""
    session: str
    python: str
    bin: str
    log_level: str
    sock_dir: str
    routers: dict[str, runstate.RouterRun]
    proxies: dict = field(default_factory=dict)
    weftlink: str = ""
    tmux_pid: int | None = None   # the node's tmux server


class NodeLab:
    """This node's share of the lab as lifecycle's open_windows, wait_started and teardown take a
    lab: its consoles are asked directly on their sockets here."""

    def __init__(self, state: slurm.SlurmState, run_dir: Path, node: str) -> None:
        if node not in state.nodes:
            raise LabError(f"lab {state.name} has no node {node}")
        self.name = state.name
        self.node = node
        self.lab_dir = Path(run_dir)
        self.dir = Path(state.nodes[node].dir)
        self.run_dir = self.dir      # the routers' working folder, private to this node
        self.manifest = slurm.plan_of(state)
        self.tmux = ["tmux", "-S", str(self.dir / "tmux")]
        self.share = state.on(node)
        self.state = NodeState(
            session=state.session, python=state.python, bin=state.bin, log_level=state.log_level,
            sock_dir=str(self.dir),
            routers={r: runstate.RouterRun(socket=state.routers[r].socket, log=state.routers[r].log, relay_pid=None,
                                           pid=None, window=None) for r in self.share},
            proxies={k: runstate.ProxyRun(pid=state.proxies[k].pid, control=state.proxies[k].control, log=state.proxies[k].log,
                                          ends=list(state.proxies[k].ends)) for k in state.proxies_on(node)},
            weftlink=state.weftlink)
        self.proxied = [lk for lk in self.manifest.links if lk.id in self.state.proxies]

    def config(self, router: str) -> str:
        return str(self.lab_dir / self.manifest.by_name[router].config)

    def save(self) -> None:
        """Nothing to save here: the node's runner reports what it started on its output."""

    def status(self, router: str) -> dict | None:
        try:
            st = console.call(self.state.routers[router].socket, {"op": "status"}, 5.0)
        except console.ConsoleError:
            return None
        return st if st.get("ok") else None

    def statuses(self, routers: list[str] | None = None) -> dict[str, dict | None]:
        return {r: self.status(r) for r in (self.share if routers is None else routers)}

    def taken(self, routers: list[str], proxies: bool = False) -> list[str]:
        """The UDP ports of routers (and of this node's link proxies) that another process holds
        on this node."""
        out = []
        for r in routers:
            for i in self.manifest.by_name[r].interfaces:
                host = i.endpoint.rsplit(":", 1)[0]
                why = ports.port_free(i.port, host)
                if why:
                    out.append(f"UDP port {i.port} of {r} {i.name} ({i.endpoint}) on {self.node}: {why}")
        for lk in self.proxied if proxies else []:
            assert lk.proxy is not None
            for listen in (lk.proxy.listen_a, lk.proxy.listen_b):
                host, port = listen.rsplit(":", 1)
                why = ports.port_free(int(port), host)
                if why:
                    out.append(f"UDP port {port} of the link proxy {lk.title} ({listen}) on {self.node}: {why}")
        return out


def check_here(node: str) -> None:
    """LabError unless this runs in a Slurm step on node."""
    here = os.environ.get("SLURMD_NODENAME")
    if here is None:
        raise LabError("this runs only in a Slurm job step (started by weftlab up --slurm)")
    if here != node:
        raise LabError(f"this step runs on node {here}, not on {node}")


def private_dir(path: Path) -> None:
    """Makes path and its parent folders of mode 0700, refusing ones that are not ours alone."""
    for d in (path.parent, path):
        with contextlib.suppress(FileExistsError):
            d.mkdir(mode=0o700)
        st = os.lstat(d)
        if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid() or st.st_mode & 0o077:
            raise LabError(f"{d} is not a private folder of this user (a folder of mode 0700 owned by uid "
                           f"{os.getuid()}): remove it, or have it made so")


def prepare(lab: NodeLab, bin_path: str) -> None:
    """Checks what the node needs before anything starts: tmux, the router binary and its console,
    the description files, free ports, the private folder."""
    if shutil.which("tmux") is None:
        raise LabError(f"tmux is not installed on node {lab.node}: install the package tmux there")
    if not os.access(bin_path, os.X_OK):
        raise LabError(f"no router binary at {bin_path} on node {lab.node}: the run folder, the router binary and "
                       f"weftlab must be at the same paths on every node (a shared file system)")
    try:
        lifecycle.find_console(bin_path)
    except LabError as e:
        raise LabError(f"on node {lab.node}: {e.message}") from None
    if lab.proxied and not os.access(lab.state.weftlink, os.X_OK):
        raise LabError(f"no link proxy binary at {lab.state.weftlink} on node {lab.node}: it must be at the same "
                       f"path on every node (a shared file system)")
    for r in lab.share:
        if not os.access(lab.config(r), os.R_OK):
            raise LabError(f"{lab.config(r)} is not readable on node {lab.node}: the run folder must be at the same "
                           f"path on every node (a shared file system)")
    taken = lab.taken(lab.share, proxies=True)
    if taken:
        raise LabError("; ".join(taken) + ": end the process that holds it, or give the lab another [lab] base_port")
    private_dir(lab.dir)


class Stopped(Exception):
    """The step was signalled while the routers were starting."""


def node_run(run_dir: Path, node: str, say: Callable[[str], None]) -> int:
    try:
        check_here(node)
        state = slurm.read_state(run_dir)
        lab = NodeLab(state, run_dir, node)
        prepare(lab, state.bin)
    except LabError as e:
        say(f"failed: {e.message}")
        return 1
    stop = threading.Event()
    starting = [True]

    def on_signal(signo: int, _frame: object) -> None:
        stop.set()
        if starting[0]:
            raise Stopped(signal.Signals(signo).name)

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    server = None
    try:
        # The node's tmux server in the foreground, a child of this step (-D), before any window.
        server = subprocess.Popen([*lab.tmux, "-D"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, cwd=lab.dir, start_new_session=False)
        sock = Path(lab.tmux[-1])
        deadline = time.monotonic() + 10.0
        # Bounded by the deadline.
        while not (sock.exists() and stat.S_ISSOCK(os.stat(sock).st_mode)):
            if server.poll() is not None or time.monotonic() > deadline:
                raise LabError(f"the tmux server on {node} did not start (exit status {server.poll()})")
            time.sleep(0.02)
        lab.state.tmux_pid = server.pid
        # The node's link proxies before its routers, as on one machine.
        lifecycle.start_proxies(lab, lab.proxied, lab.state.log_level)  # type: ignore[arg-type]
        lifecycle.open_windows(lab, lab.share, first=True)  # type: ignore[arg-type]
        lifecycle.wait_started(lab, lab.share, 15.0 + 0.15 * len(lab.share))  # type: ignore[arg-type]
        starting[0] = False
    except (LabError, OSError, Stopped) as e:
        starting[0] = False
        say(f"failed: {getattr(e, 'message', None) or e}")
        finish(lab, server, say)
        return 1
    say("ready " + json.dumps({"node": node, "routers": {
        r: {"window": info.window, "pid": info.pid, "relay_pid": info.relay_pid}
        for r, info in lab.state.routers.items()},
        "proxies": {str(k): info.pid for k, info in lab.state.proxies.items()}}))
    # Stays until the step ends (its signal), or its tmux server does.
    while not stop.wait(0.5):
        if server.poll() is not None:
            say(f"note: the tmux server on {node} ended (exit status {server.returncode})")
            break
    finish(lab, server, say)
    return 0


def finish(lab: NodeLab, server: subprocess.Popen | None, say: Callable[[str], None]) -> None:
    """Ends the node's routers, consoles and tmux server and says what, if anything, is left."""
    running = 0
    with contextlib.suppress(LabError, OSError):
        running, _ = lifecycle.teardown(lab)  # type: ignore[arg-type]
    if server is not None:
        with contextlib.suppress(OSError):
            server.terminate()
        try:
            server.wait(timeout=3)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    left = []
    for r, info in lab.state.routers.items():
        if procs.is_router(info.pid, lab.state.bin, lab.config(r)):
            left.append(f"{r} (pid {info.pid})")
        if procs.is_console(info.relay_pid, info.socket):
            left.append(f"{r}'s console (pid {info.relay_pid})")
    for k, pinfo in lab.state.proxies.items():
        if procs.is_proxy(pinfo.pid, lab.state.weftlink, pinfo.control):
            left.append(f"the link proxy of link {k} (pid {pinfo.pid})")
    with contextlib.suppress(OSError):
        for p in lab.dir.iterdir():
            if p.is_socket():
                p.unlink()
        lab.dir.rmdir()
    what = "nothing left" if not left else "left: " + ", ".join(left)
    # The step's signal may have reached the proxies before the teardown: those started count.
    ended = sum(1 for k, info in lab.state.proxies.items() if info.pid and f"link {k} " not in what)
    through = f" and {ended} link proxies" if lab.state.proxies else ""
    say(f"down: {running} routers{through} ended on {lab.node}; {what}")


def answer(lab: NodeLab, msg: dict) -> dict:
    """The reply to one node-call request (the id is added by the caller)."""
    if msg.get("op") == "proxy":
        return proxy_answer(lab, msg)
    if msg.get("op") in slurmprobe.OPS:  # an experiment's probes: they name this node's routers
        return slurmprobe.answer(lab, msg)
    router = msg.get("router")
    if not isinstance(router, str) or router not in lab.state.routers:
        raise LabError(f"router {router!r} does not run on node {lab.node}")
    op = msg.get("op")
    if op == "call":
        timeout = msg.get("timeout", 5.0)
        if not isinstance(msg.get("req"), dict) or not isinstance(timeout, (int, float)) or not 0 < timeout <= 86400:
            raise LabError("bad call request")
        return console.call(lab.state.routers[router].socket, msg["req"], float(timeout))
    if op == "kill":
        pid = msg.get("pid")
        if not isinstance(pid, int) or not procs.is_router(pid, lab.state.bin, lab.config(router)):
            raise LabError(f"{router} (pid {pid}) is not running on {lab.node}")
        os.kill(pid, signal.SIGKILL)
        return {"ok": True}
    if op == "ports":
        return {"ok": True, "taken": lab.taken([router])}
    if op == "open":
        first = not tmux.has_session(lab.tmux, lab.state.session)
        lifecycle.open_windows(lab, [router], first=first)  # type: ignore[arg-type]
        return {"ok": True, "window": lab.state.routers[router].window}
    raise LabError(f"unknown op {op!r}")


def proxy_answer(lab: NodeLab, msg: dict) -> dict:
    """A proxy request: {"link", "lines", "show", "timeout"} -> {"alive"} and, when it runs,
    {"replies", "shown"}, or {"refused": the proxy's message} for a command it refuses."""
    link, lines, timeout = msg.get("link"), msg.get("lines", []), msg.get("timeout", 5.0)
    if not isinstance(link, int) or link not in lab.state.proxies:
        raise LabError(f"link {link!r} has no link proxy on node {lab.node}")
    if not isinstance(lines, list) or not all(isinstance(x, str) for x in lines) \
            or not isinstance(timeout, (int, float)) or not 0 < timeout <= 3600:
        raise LabError("bad proxy request")
    info = lab.state.proxies[link]
    if not procs.is_proxy(info.pid, lab.state.weftlink, info.control):
        return {"ok": True, "alive": False}
    if not lines and not msg.get("show"):
        return {"ok": True, "alive": True}
    try:
        replies, shown = proxyclient.session(info.control, lines, bool(msg.get("show")), float(timeout))
    except LabError as e:
        if e.code == EXIT_USAGE:
            return {"ok": True, "alive": True, "refused": e.message}
        raise
    return {"ok": True, "alive": True, "replies": replies, "shown": shown}


def node_capture(run_dir: Path, node: str, link: int, direction: str, count: int | None,
                 seconds: float | None) -> int:
    """The capture of one of this node's link proxies, as a pcap stream on standard output."""
    try:
        check_here(node)
        lab = NodeLab(slurm.read_state(run_dir), run_dir, node)
        if link not in lab.state.proxies:
            raise LabError(f"link {link} has no link proxy on node {node}")
        info = lab.state.proxies[link]
        if not procs.is_proxy(info.pid, lab.state.weftlink, info.control):
            raise LabError(f"the link proxy of link {link} is not running on {node} (its log: {info.log})")
    except LabError as e:
        print(f"weftlab node-capture: {e.message}", file=sys.stderr, flush=True)
        return 1
    # Ended by srun passing on a signal: the records written so far are whole.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        proxyclient.capture(info.control, sys.stdout.buffer, direction, packets=count, seconds=seconds)
    except LabError as e:
        if e.code == EXIT_USAGE:   # the proxy refused: its words go through as it said them
            sys.stdout.buffer.write(b"error: " + e.message.encode() + b"\n")
            sys.stdout.buffer.flush()
            return 0
        print(f"weftlab node-capture: {e.message}", file=sys.stderr, flush=True)
        return 1
    except BrokenPipeError:
        return 0
    return 0


def node_call(run_dir: Path, node: str) -> int:
    lock = threading.Lock()

    def send(obj: dict) -> None:
        line = json.dumps(obj) + "\n"
        with lock:
            sys.stdout.write(line)
            sys.stdout.flush()

    try:
        check_here(node)
        lab = NodeLab(slurm.read_state(run_dir), run_dir, node)
    except LabError as e:
        print(f"weftlab node-call: {e.message}", file=sys.stderr, flush=True)
        return 1
    send({"hello": node, "pid": os.getpid()})

    def one(msg: dict) -> None:
        try:
            send({"id": msg.get("id"), "reply": answer(lab, msg)})
        except LabError as e:
            send({"id": msg.get("id"), "error": e.message})
        except (console.ConsoleError, OSError, ValueError, TypeError) as e:
            send({"id": msg.get("id"), "error": str(e)})

    with ThreadPoolExecutor(max_workers=64) as pool:
        for raw in sys.stdin.buffer:
            try:
                msg = json.loads(raw)
            except ValueError:
                continue
            if isinstance(msg, dict):
                pool.submit(one, msg)
    return 0


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(prog="weftlab-node", description="The node side of a lab on a Slurm job.")
    ap.add_argument("command", choices=("node-run", "node-call", "node-capture"))
    ap.add_argument("--run-dir", required=True)
    ap.add_argument("--node", required=True)
    ap.add_argument("--link", type=int, default=-1)
    ap.add_argument("--direction", choices=proxyclient.DIRECTIONS, default="both")
    ap.add_argument("--count", type=int)
    ap.add_argument("--seconds", type=float)
    args = ap.parse_args(argv)
    run_dir = Path(args.run_dir)
    if args.command == "node-call":
        return node_call(run_dir, args.node)
    if args.command == "node-capture":
        return node_capture(run_dir, args.node, args.link, args.direction, args.count, args.seconds)
    return node_run(run_dir, args.node, lambda line: print(line, flush=True))
