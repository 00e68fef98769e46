"""Labs across machines: one Slurm job holds the lab, one step per node runs that node's routers.

`up --slurm` asks for the nodes with sbatch (a batch job that only waits, so that the allocation
stays until the lab goes down or the job's time runs out), learns each node's address from the
controller (NodeAddr of `scontrol show node`), places the routers (placement.py), generates
description files whose links between nodes bind the nodes' addresses, and starts one step per
node: `srun --jobid J --overlap -w NODE` running slurmnode.py's node-run, which starts that node's
routers with their consoles in a tmux server of its own on that node and stays until the step
ends. The srun of each such step runs on this machine, detached, its output in
RUN/logs/node-NODE.log.

Everything that reaches a router goes through the scheduler: a command opens, per node it needs,
one step running slurmnode.py's node-call (srun --jobid J --overlap -w NODE), writes requests to it
one JSON object a line and reads the replies; the helper passes each one to the console's Unix
socket on that node. Nothing listens on a port of ours. `connect` is `srun --pty` running tmux
attach on the node.

`down` signals the steps (the node runners end their routers, consoles and tmux servers, check
that nothing is left and say so), cancels the job, waits until the controller no longer lists it,
and looks on this machine for any process of the lab (on the namespace cluster of
scripts/cluster.sh every node is this machine).

The run folder (RUN/slurm.json holds what this module knows of the running lab), the router
binary, Python and this package must be at the same paths on every node: a shared file system, as
clusters have. Each node keeps its consoles' sockets and its tmux server's socket in a private
folder of its own in /tmp.
"""

from __future__ import annotations

import atexit
import collections
import dataclasses
import hashlib
import itertools
import json
import os
import queue
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any, BinaryIO, Callable

from . import console, gen, linksettings, manifest, model, paths, placement, procs, proxyclient
from .errors import EXIT_USAGE, LabError, RunError

STATE = "slurm.json"
VERSION = 1
TOOLS = ("sbatch", "srun", "squeue", "scancel", "scontrol")
ANSWER_LIMIT = 15.0      # a Slurm client command that takes longer has lost its controller
STEP_START = 10.0        # a step that has not started after this never will (its node is lost)
NODE_TMP = "/tmp"        # each node's private folders go below this
PACKAGE_PARENT = str(Path(__file__).resolve().parent.parent)
# How a step runs this package's node side: python -c BOOT PACKAGE_PARENT COMMAND ARGS...
BOOT = "import sys; sys.path.insert(0, sys.argv[1]); from weftlab.slurmnode import main; sys.exit(main(sys.argv[2:]))"
TIME_RE = re.compile(r"\d+|\d+:\d\d|\d+:\d\d:\d\d|\d+-\d+|\d+-\d+:\d\d|\d+-\d+:\d\d:\d\d|infinite|UNLIMITED")
PARTITION_RE = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]{0,63}")
JOB_RE = re.compile(r"[1-9][0-9]{0,11}")
ALIVE_STATES = ("RUNNING",)
WAITING_STATES = ("PENDING", "CONFIGURING", "REQUEUED", "RESIZING")
INSTALL_HINT = ("install the Slurm client commands (Debian: apt-get install slurm-client) and run weftlab on "
                "a machine of the cluster (a login node)")

Out = Callable[[str], None]


def _print(text: str) -> None:
    print(text, flush=True)


# ---- the scheduler's commands ----------------------------------------------------------------

@dataclass(frozen=True)
class Options:
    """What `up --slurm` asks of the scheduler."""
    nodes: int | None          # None: as many as the lab file pins routers to, at least 1
    partition: str | None = None
    time: str | None = None
    timeout: float = 60.0    # how long the job may wait in the queue


def check_options(opts: Options, pins: set[str]) -> None:
    """LabError (exit status 2) for options the scheduler would refuse or misread."""
    if opts.nodes is None or not 1 <= opts.nodes <= 10000:
        raise LabError(f"--nodes: from 1 to 10000, not {opts.nodes}")
    if opts.partition is not None and not PARTITION_RE.fullmatch(opts.partition):
        raise LabError(f"--partition: {opts.partition!r} is not a partition name (letters, digits, '.', '_', '-')")
    if opts.time is not None and not TIME_RE.fullmatch(opts.time):
        raise LabError(f"--time: {opts.time!r} is not a time limit as sbatch takes it (minutes, MM:SS, HH:MM:SS, "
                       f"D-HH, D-HH:MM, D-HH:MM:SS or infinite)")
    if len(pins) > opts.nodes:
        raise LabError(f"the lab file pins routers to {len(pins)} nodes ({', '.join(sorted(pins))}), more than "
                       f"--nodes {opts.nodes}: ask for at least {len(pins)} nodes")


def environment(conf: str | None) -> dict[str, str]:
    """The environment of the Slurm commands: ours, with the configuration up used when we have none."""
    env = dict(os.environ)
    if conf and not env.get("SLURM_CONF"):
        env["SLURM_CONF"] = conf
    return env


def missing_tools(which: Callable[[str], str | None] = shutil.which) -> list[str]:
    return [t for t in TOOLS if which(t) is None]


def run(args: list[str], conf: str | None = None, timeout: float = ANSWER_LIMIT, stdin: str | None = None,
        check: bool = True) -> subprocess.CompletedProcess:
    """Runs one Slurm client command; RunError when it is missing, hangs or (with check) fails."""
    try:
        res = subprocess.run(args, input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=timeout, env=environment(conf), check=False)
    except FileNotFoundError:
        raise RunError(f"{args[0]} is not installed: {INSTALL_HINT}") from None
    except subprocess.TimeoutExpired:
        raise RunError(f"{' '.join(args[:3])} did not answer within {timeout:g} s: is the Slurm controller "
                       f"reachable?") from None
    if check and res.returncode != 0:
        raise RunError(f"{' '.join(args[:3])} failed: {_last_line(res.stderr) or f'exit status {res.returncode}'}")
    return res


def _last_line(text: str) -> str:
    lines = [ln.strip() for ln in (text or "").splitlines() if ln.strip()]
    return lines[-1] if lines else ""


def require(conf: str | None = None, which: Callable[[str], str | None] = shutil.which,
            runner: Callable[..., subprocess.CompletedProcess] = run) -> None:
    """LabError (exit status 2) saying exactly what is missing for a lab on a Slurm cluster: the
    client commands, or a controller that answers."""
    missing = missing_tools(which)
    if missing:
        raise LabError(f"--slurm needs the Slurm client commands {', '.join(TOOLS)}; missing: "
                       f"{', '.join(missing)}: {INSTALL_HINT}")
    where = os.environ.get("SLURM_CONF") or conf
    where = f"SLURM_CONF={where}" if where else "the default slurm.conf"
    try:
        res = runner(["scontrol", "ping"], conf, timeout=ANSWER_LIMIT, check=False)
    except RunError as e:
        raise LabError(f"--slurm: no Slurm controller answers ({e.message}); with {where}: run weftlab on a "
                       f"machine of the cluster, or point SLURM_CONF at the cluster's slurm.conf") from None
    text = (res.stdout or "") + (res.stderr or "")
    if res.returncode != 0 or " is UP" not in text:
        said = _last_line(text) or f"exit status {res.returncode}"
        raise LabError(f"--slurm: no Slurm controller answers (scontrol ping: {said}); with {where}: run "
                       f"weftlab on a machine of the cluster, or point SLURM_CONF at the cluster's slurm.conf")


def submit(name: str, opts: Options, include: list[str], chdir: str, conf: str | None) -> str:
    """Asks for the lab's nodes: a batch job that holds them until it is cancelled or its time is
    up. include: nodes that must be among them (the lab file's pins). The job's id."""
    args = ["sbatch", "--parsable", f"--job-name=weftlab-{name}", f"--nodes={opts.nodes}", "--ntasks-per-node=1",
            "--output=/dev/null", f"--chdir={chdir}"]
    if include:
        args.append(f"--nodelist={','.join(include)}")
    if opts.partition:
        args.append(f"--partition={opts.partition}")
    if opts.time:
        args.append(f"--time={opts.time}")
    res = run(args, conf, stdin="#!/bin/sh\n# Holds the nodes of a weftlab lab; its steps run the routers.\n"
                                "exec sleep infinity\n", check=False)
    if res.returncode != 0:
        raise RunError(f"sbatch refused the lab's job: {_last_line(res.stderr) or f'exit status {res.returncode}'}")
    job = res.stdout.strip().split(";")[0]
    if not JOB_RE.fullmatch(job):
        raise RunError(f"sbatch gave no job id: {res.stdout.strip()!r}")
    return job


@dataclass(frozen=True)
class JobInfo:
    state: str               # RUNNING, PENDING, COMPLETING, TIMEOUT, CANCELLED, NODE_FAIL... or GONE
    reason: str = ""
    nodelist: str = ""
    used: str = ""           # time used
    limit: str = ""          # time limit

    @property
    def alive(self) -> bool:
        return self.state in ALIVE_STATES

    @property
    def waiting(self) -> bool:
        return self.state in WAITING_STATES


def job_info(job: str, conf: str | None) -> JobInfo:
    """The job as the controller sees it; state GONE when it no longer knows the job."""
    res = run(["squeue", "-h", "-j", job, "-o", "%T|%r|%N|%M|%l"], conf, check=False)
    line = res.stdout.strip().splitlines()[0] if res.returncode == 0 and res.stdout.strip() else ""
    if line:
        state, reason, nodes, used, limit = (line.split("|") + [""] * 5)[:5]
        return JobInfo(state, reason, nodes, used, limit)
    # Ended jobs stay with scontrol for a while (MinJobAge): their end state.
    res = run(["scontrol", "show", "job", "-o", job], conf, check=False)
    m = re.search(r"\bJobState=(\S+)", res.stdout or "")
    if res.returncode == 0 and m:
        r = re.search(r"\bReason=(\S+)", res.stdout)
        return JobInfo(m.group(1), r.group(1) if r else "")
    return JobInfo("GONE")


def steps(job: str, conf: str | None) -> list[str]:
    """The job's steps the controller lists ("J.0 NAME NODES"), the batch step left out."""
    res = run(["squeue", "-h", "-s", "-j", job, "-o", "%i %j %N"], conf, check=False)
    if res.returncode != 0:
        return []
    return [ln.strip() for ln in res.stdout.splitlines() if ln.strip() and not ln.split()[0].endswith(".batch")]


def hostnames(nodelist: str, conf: str | None) -> list[str]:
    """The node names of a node list expression (h[1-3] -> h1, h2, h3), each checked."""
    names = run(["scontrol", "show", "hostnames", nodelist], conf).stdout.split()
    for n in names:
        placement.check_node_name(n, "the allocation's node list")
    return names


@dataclass(frozen=True)
class NodeInfo:
    name: str
    addr: str          # NodeAddr as the controller has it
    state: str         # ALLOCATED, MIXED, IDLE+NOT_RESPONDING, DOWN...

    @property
    def responding(self) -> bool:
        return not re.search(r"NOT_RESPONDING|DOWN|FAIL|POWER", self.state)


def node_infos(nodes: list[str], conf: str | None) -> dict[str, NodeInfo]:
    """NodeAddr and State of each node, as `scontrol show node` has them."""
    out: dict[str, NodeInfo] = {}
    res = run(["scontrol", "show", "node", "-o", ",".join(nodes)], conf, check=False)
    for line in res.stdout.splitlines():
        m = re.search(r"\bNodeName=(\S+)", line)
        if not m or m.group(1) not in nodes:
            continue
        addr = re.search(r"\bNodeAddr=(\S+)", line)
        st = re.search(r"\bState=(\S+)", line)
        out[m.group(1)] = NodeInfo(m.group(1), addr.group(1) if addr else "", st.group(1) if st else "UNKNOWN")
    return out


def ipv4_of(node: str, addr: str) -> str:
    """The IPv4 address a node's NodeAddr names (an address, or a name this machine resolves)."""
    if model.parse_addr(addr) is not None:
        return addr
    try:
        infos = socket.getaddrinfo(addr, None, socket.AF_INET, socket.SOCK_DGRAM)
    except (OSError, UnicodeError) as e:
        raise RunError(f"node {node}: its NodeAddr {addr!r} does not resolve to an IPv4 address here: {e}") from None
    return str(infos[0][4][0])


def srun_argv(job: str, node: str, argv: list[str], name: str = "", pty: bool = False,
              chdir: str | None = None) -> list[str]:
    """A step of job on node running argv, sharing the node with the job's other steps."""
    out = ["srun", f"--jobid={job}", "--overlap", f"--nodelist={node}", "--nodes=1", "--ntasks=1", "--quiet"]
    if name:
        out.append(f"--job-name={name}")
    if chdir:
        out.append(f"--chdir={chdir}")
    if pty:
        out.append("--pty")
    return out + argv


# ---- what the running lab is (RUN/slurm.json) ---------------------------------------------------

@dataclass
class NodeRun:
    addr: str                # the address the lab's links between nodes bind there
    dir: str                 # the node's private folder: consoles' sockets, the tmux server's socket
    log: str                 # the output of its step (on this machine)
    srun_pid: int | None = None   # the srun that holds its step, on this machine


@dataclass
class RouterRun:
    node: str
    socket: str              # its console's socket, on its node
    log: str
    window: str | None = None
    pid: int | None = None
    relay_pid: int | None = None


@dataclass
class ProxyRun:
    node: str                # the node it runs on: its first end's
    control: str             # its control socket, on its node
    log: str
    ends: list[str]          # the link's routers, a then b
    pid: int | None = None


@dataclass
class SlurmState:
    name: str
    job: str
    conf: str | None          # SLURM_CONF when up ran, for commands run without it
    python: str
    package: str              # the folder that holds this package, on every node
    bin: str
    manifest: str
    log_level: str
    session: str
    started: float
    nodes: dict[str, NodeRun] = field(default_factory=dict)
    routers: dict[str, RouterRun] = field(default_factory=dict)
    links_down: list[int] | None = None
    version: int = VERSION
    plan: dict[str, Any] | None = None   # the manifest's JSON as up placed it; None: not yet placed
    proxies: dict[int, ProxyRun] = field(default_factory=dict)
    weftlink: str = ""        # the link proxy binary; "" when no link has a proxy

    @classmethod
    def from_json(cls, data: dict[str, Any]) -> SlurmState:
        return cls(name=data["name"], job=data["job"], conf=data["conf"], python=data["python"],
                   package=data["package"], bin=data["bin"], manifest=data["manifest"], log_level=data["log_level"],
                   session=data["session"], started=data["started"],
                   nodes={n: NodeRun(**v) for n, v in data["nodes"].items()},
                   routers={r: RouterRun(**v) for r, v in data["routers"].items()},
                   links_down=data.get("links_down"), version=data["version"], plan=data.get("plan"),
                   proxies={int(k): ProxyRun(**v) for k, v in data.get("proxies", {}).items()},
                   weftlink=data.get("weftlink", ""))

    def to_json(self) -> dict[str, Any]:
        out = asdict(self)
        out["proxies"] = {str(k): v for k, v in out["proxies"].items()}
        return out

    def on(self, node: str) -> list[str]:
        return [r for r, info in self.routers.items() if info.node == node]

    def proxies_on(self, node: str) -> list[int]:
        return [k for k, info in self.proxies.items() if info.node == node]


def holds(run_dir: Path) -> bool:
    """Whether run_dir is that of a lab spread over a Slurm job (up and not yet down)."""
    return (Path(run_dir) / STATE).is_file()


def read_state(run_dir: Path) -> SlurmState:
    path = Path(run_dir) / STATE
    try:
        return SlurmState.from_json(json.loads(path.read_text()))
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise RunError(f"{path}: not readable as the state of a lab on a Slurm job ({e}); remove it once the "
                       f"job is gone (squeue)") from None


def plan_of(state: SlurmState) -> manifest.Manifest:
    """The manifest the lab was started from: its copy in the state (manifest.json may have been
    written again since), else the file."""
    if state.plan is None:
        return manifest.read(Path(state.manifest))
    try:
        return manifest.Manifest.from_json(state.plan)
    except (KeyError, TypeError, IndexError) as e:
        raise RunError(f"the state of lab {state.name}: its plan is not one that up writes "
                       f"({type(e).__name__}: {e})") from None


def write_state(run_dir: Path, state: SlurmState) -> None:
    """Replaces the state file at once (never half written)."""
    gen._write_atomic(Path(run_dir) / STATE, json.dumps(state.to_json(), indent=2) + "\n")


def node_dir(run_dir: Path, job: str, node: str) -> str:
    """The node's private folder for this lab's job: short enough for socket addresses, distinct
    for every run folder, job and node (nodes of the namespace cluster share /tmp)."""
    tag = hashlib.sha256(f"{Path(run_dir).resolve()}\0{job}\0{node}".encode()).hexdigest()[:16]
    return f"{NODE_TMP}/weftlab-{os.getuid()}/{tag}"


def node_argv(state: SlurmState, run_dir: Path, command: str, node: str) -> list[str]:
    """The node side of this package (slurmnode.py) as a step runs it."""
    # -I -S: the standard library is all it needs, and it starts faster without site.
    return [state.python, "-I", "-S", "-c", BOOT, state.package, command, "--run-dir", str(run_dir), "--node", node]


# ---- channels: one step per node carrying requests to its consoles ------------------------------

class _Waiter:
    def __init__(self, timeout: float) -> None:
        self.event = threading.Event()
        self.reply: dict | None = None
        self.sent = time.monotonic()
        self.timeout = timeout

    def set(self, reply: dict) -> None:
        self.reply = reply
        self.event.set()


class Channel:
    """A step of weftlab's node helper (node-call) on one node, started by srun on this machine:
    requests go to its standard input one JSON object a line, replies come back by id."""

    def __init__(self, argv: list[str], env: dict[str, str], node: str) -> None:
        self.node = node
        self.started = time.monotonic()
        self.hello = threading.Event()
        self.ready_at = 0.0   # when the helper said hello
        self.lock = threading.Lock()
        self.pending: dict[int, _Waiter] = {}
        self.ids = itertools.count(1)
        self.dead: str | None = None
        self.errors: collections.deque[str] = collections.deque(maxlen=8)
        self.outbox: queue.Queue[bytes | None] = queue.Queue()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, start_new_session=True, close_fds=True)
        for target in (self._read, self._read_errors, self._write):
            threading.Thread(target=target, daemon=True).start()

    def _write(self) -> None:
        # A writer of its own: srun may not read while its step starts, and nobody waits on that.
        assert self.proc.stdin is not None
        while True:
            data = self.outbox.get()
            try:
                if data is None:
                    self.proc.stdin.close()
                    return
                self.proc.stdin.write(data)
                self.proc.stdin.flush()
            except OSError:
                return

    def _read_errors(self) -> None:
        assert self.proc.stderr is not None
        for raw in self.proc.stderr:
            text = raw.decode(errors="replace").strip()
            if text:
                self.errors.append(text)

    def _read(self) -> None:
        assert self.proc.stdout is not None
        for raw in self.proc.stdout:
            try:
                msg = json.loads(raw)
            except ValueError:
                continue
            if not isinstance(msg, dict):
                continue
            if "hello" in msg:
                self.ready_at = time.monotonic()
                self.hello.set()
                continue
            with self.lock:
                w = self.pending.pop(msg.get("id"), None)
            if w is not None:
                w.set(msg)
        rc = self.proc.wait()
        time.sleep(0.05)  # the last words on standard error
        said = f": {self.errors[-1]}" if self.errors else ""
        self._fail(f"the helper step on node {self.node} ended (srun exit status {rc}){said}")

    def _fail(self, why: str) -> None:
        with self.lock:
            if self.dead is None:
                self.dead = why
            waiting = list(self.pending.values())
            self.pending.clear()
        for w in waiting:
            w.set({"error": self.dead})
        self.hello.set()

    def submit(self, msg: dict, timeout: float) -> _Waiter:
        """Sends a request; its reply is waited for with wait()."""
        w = _Waiter(timeout)
        with self.lock:
            if self.dead is not None:
                w.set({"error": self.dead})
                return w
            ident = next(self.ids)
            self.pending[ident] = w
        self.outbox.put(json.dumps({**msg, "id": ident}).encode() + b"\n")
        return w

    def wait(self, w: _Waiter) -> dict:
        """The reply, or {"error": ...} when the step did not start or the reply did not come in time."""
        if not self.hello.wait(max(0.0, self.started + STEP_START - time.monotonic())):
            said = f" ({self.errors[-1]})" if self.errors else ""
            self._fail(f"node {self.node} did not start a step within {STEP_START:g} s{said}: is its slurmd "
                       f"running?")
            self.stop()
        # A request sent before the step started could not run before: its time begins with the step.
        deadline = max(w.sent, self.ready_at) + w.timeout
        if not w.event.wait(max(0.0, deadline - time.monotonic())):
            with self.lock:
                for k, v in list(self.pending.items()):
                    if v is w:
                        del self.pending[k]
            return {"error": f"no answer from node {self.node} in time"}
        assert w.reply is not None
        return w.reply

    def request(self, msg: dict, timeout: float) -> dict:
        return self.wait(self.submit(msg, timeout))

    def stop(self) -> None:
        """Ends the step: its helper ends when its input does; srun is ended when it lingers."""
        self.outbox.put(None)
        try:
            self.proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=2)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


_channels: dict[tuple[str, str, str], Channel] = {}
_channels_lock = threading.Lock()


def channel(state: SlurmState, run_dir: Path, node: str) -> Channel:
    """The open channel to node for this lab's job (one per process, opened on first use)."""
    key = (str(run_dir), state.job, node)
    with _channels_lock:
        ch = _channels.get(key)
        if ch is None or ch.dead is not None:
            argv = srun_argv(state.job, node, node_argv(state, run_dir, "node-call", node),
                             name=f"weftlab-{state.name}-call")
            ch = Channel(argv, environment(state.conf), node)
            _channels[key] = ch
        return ch


@atexit.register
def close_channels() -> None:
    with _channels_lock:
        chans = list(_channels.values())
        _channels.clear()
    for ch in chans:
        ch.outbox.put(None)
    for ch in chans:
        ch.stop()


# ---- the running lab ----------------------------------------------------------------------------

class SlurmLab:
    """A lab whose routers run on the nodes of a Slurm job: what check, status, exec and the live
    view ask of a running lab (as running.RunningLab answers it for a lab on this machine), every
    request carried to the router's node by a step there."""

    CACHE = 2.0  # seconds the job's and the nodes' states are taken as known

    def __init__(self, name: str) -> None:
        self.name = name
        self.run_dir = paths.run_dir(name)
        self.state = read_state(self.run_dir)
        self.manifest = plan_of(self.state)
        self._job: tuple[float, JobInfo] | None = None
        self._nodes: tuple[float, dict[str, NodeInfo]] | None = None
        self.lost: dict[str, str] = {}   # node -> why its channel failed, for status

    @property
    def routers(self) -> dict[str, manifest.Router]:
        return self.manifest.by_name

    def save(self) -> None:
        write_state(self.run_dir, self.state)

    def config(self, router: str) -> str:
        return str(self.run_dir / self.routers[router].config)

    def check_router(self, router: str) -> None:
        if router not in self.routers:
            raise LabError(f"lab {self.name} has no router {router!r} (its routers: {', '.join(self.routers)})")

    def node_of(self, router: str) -> str:
        return self.state.routers[router].node

    # ---- the job and its nodes ---------------------------------------------------------------------

    def job(self, fresh: bool = False) -> JobInfo:
        if fresh or self._job is None or time.monotonic() - self._job[0] > self.CACHE:
            self._job = (time.monotonic(), job_info(self.state.job, self.state.conf))
        return self._job[1]

    def nodes(self) -> dict[str, NodeInfo]:
        if self._nodes is None or time.monotonic() - self._nodes[0] > self.CACHE:
            self._nodes = (time.monotonic(), node_infos(list(self.state.nodes), self.state.conf))
        return self._nodes[1]

    def unreachable(self, node: str) -> str | None:
        """Why requests cannot reach node now (the job ended, the node is lost), or None."""
        job = self.job()
        if not job.alive:
            return f"Slurm job {self.state.job} of lab {self.name} has ended ({job.state})"
        info = self.nodes().get(node)
        if info is None:
            return f"the controller does not know node {node}"
        if not info.responding:
            return f"node {node} is not responding ({info.state})"
        return None

    # ---- the routers' consoles, through their nodes ------------------------------------------------

    def _send(self, router: str, msg: dict, timeout: float) -> tuple[Channel | None, _Waiter | dict]:
        return self._send_to(self.node_of(router), {**msg, "router": router}, timeout)

    def _send_to(self, node: str, msg: dict, timeout: float) -> tuple[Channel | None, _Waiter | dict]:
        why = self.unreachable(node)
        if why:
            return None, {"error": why}
        ch = channel(self.state, self.run_dir, node)
        return ch, ch.submit(msg, timeout + 2.0)

    def _reply(self, sent: tuple[Channel | None, _Waiter | dict]) -> dict:
        ch, w = sent
        if ch is None:
            return w  # type: ignore[return-value]
        rep = ch.wait(w)  # type: ignore[arg-type]
        if "error" in rep and ch.dead is not None:
            self.lost[ch.node] = ch.dead
        return rep

    def ask(self, router: str, msg: dict, timeout: float = 5.0) -> dict:
        """A request to node-call about router; its reply, or RunError."""
        rep = self._reply(self._send(router, msg, timeout))
        if "error" in rep:
            raise RunError(f"{router} on {self.node_of(router)}: {rep['error']}")
        return rep.get("reply", {})

    def call(self, router: str, req: dict, timeout: float = 5.0) -> dict:
        rep = self._reply(self._send(router, {"op": "call", "req": req, "timeout": timeout}, timeout))
        if "error" in rep:
            raise console.ConsoleError(rep["error"])
        return rep.get("reply", {})

    def _calls(self, jobs: dict[str, dict], timeout: float) -> dict[str, dict]:
        """Console requests to several routers at once: {router: reply or {"error"}}."""
        sent = {r: self._send(r, {"op": "call", "req": req, "timeout": timeout}, timeout) for r, req in jobs.items()}
        return {r: self._reply(s) for r, s in sent.items()}

    def status(self, router: str) -> dict | None:
        return self.statuses([router])[router]

    def statuses(self, routers: list[str] | None = None) -> dict[str, dict | None]:
        names = list(self.routers) if routers is None else routers
        replies = self._calls({r: {"op": "status"} for r in names}, 5.0)
        out: dict[str, dict | None] = {}
        for r in names:
            rep = replies[r].get("reply")
            out[r] = rep if isinstance(rep, dict) and rep.get("ok") else None
        return out

    def exec(self, router: str, commands: list[str], timeout: float = 10.0, budget: float | None = None) -> dict:
        return self.exec_all({router: commands}, timeout, budget)[router]

    def exec_all(self, jobs: dict[str, list[str]], timeout: float = 10.0,
                 budget: float | None = None) -> dict[str, dict]:
        """exec on several routers at once (each request goes to its node's channel)."""
        out = {}
        budgets = {r: budget if budget is not None else timeout * len(cmds) + 5 for r, cmds in jobs.items()}
        sent = {r: self._send(r, {"op": "call", "req": {"op": "exec", "commands": cmds, "timeout": timeout},
                                  "timeout": budgets[r]}, budgets[r]) for r, cmds in jobs.items()}
        for r, s in sent.items():
            rep = self._reply(s)
            if "error" in rep:
                out[r] = {"ok": False, "error": f"{r}'s relay on {self.node_of(r)}: {rep['error']}", "outputs": []}
            else:
                out[r] = rep.get("reply", {})
        return out

    def received(self, router: str, prefix: str) -> list[dict]:
        try:
            rep = self.call(router, {"op": "received", "prefix": prefix})
        except console.ConsoleError:
            return []
        return rep.get("messages", []) if rep.get("ok") else []

    # ---- link proxies, each on its first end's node ---------------------------------------------

    def _proxy_send(self, link_id: int, lines: list[str], show: bool,
                    timeout: float) -> tuple[Channel | None, _Waiter | dict]:
        info = self.state.proxies.get(link_id)
        if info is None:
            return None, {"error": f"link {link_id} has no link proxy"}
        return self._send_to(info.node, {"op": "proxy", "link": link_id, "lines": lines, "show": show,
                                         "timeout": timeout}, timeout)

    def proxy_alive(self, link_id: int) -> bool:
        rep = self._reply(self._proxy_send(link_id, [], False, 2.0))
        return bool(rep.get("reply", {}).get("alive"))

    def proxy_commands(self, link_id: int, lines: list[str], show: bool = False,
                       timeout: float = proxyclient.DEFAULT_TIMEOUT) -> tuple[list[str], dict | None]:
        """Commands to the link's proxy on its node (and its show after them, when asked): RunError
        when it cannot be reached or does not run, LabError with its message for a command it
        refuses."""
        rep = self._reply(self._proxy_send(link_id, lines, show, timeout))
        where = self.state.proxies[link_id].node if link_id in self.state.proxies else "?"
        if "error" in rep:
            raise RunError(f"the link proxy of link {link_id} on {where}: {rep['error']}")
        got = rep.get("reply", {})
        if got.get("refused"):
            raise LabError(got["refused"], EXIT_USAGE)
        if not got.get("alive"):
            raise RunError(f"the link proxy of link {link_id} on {where} is not running")
        return list(got.get("replies", [])), got.get("shown")

    def proxy_shows(self, link_ids: list[int], timeout: float = 2.0) -> dict[int, dict | None]:
        """What each link's proxy shows, asked on every node at once: None when it does not run,
        {"error": text} when it could not be asked."""
        sent = {k: self._proxy_send(k, [], True, timeout) for k in link_ids}
        out: dict[int, dict | None] = {}
        for k, s in sent.items():
            rep = self._reply(s)
            got = rep.get("reply", {})
            if "error" in rep:
                out[k] = {"error": rep["error"]}
            elif not got.get("alive"):
                out[k] = None
            else:
                out[k] = got.get("shown") or {"error": got.get("refused") or "no answer"}
        return out

    def proxy_cut_links(self) -> set[int]:
        return linksettings.cut_links(self.proxy_shows(list(self.state.proxies)))

    def proxy_capture(self, link_id: int, out: BinaryIO, direction: str = "both", packets: int | None = None,
                      seconds: float | None = None) -> int:
        """The link's capture, taken on its proxy's node by a step of its own (node-capture) whose
        output carries the pcap stream here; whole records only reach out."""
        info = self.state.proxies[link_id]
        why = self.unreachable(info.node)
        if why:
            raise RunError(f"cannot capture link {link_id}: {why}")
        extra = ["--link", str(link_id), "--direction", direction]
        if packets is not None:
            extra += ["--count", str(packets)]
        if seconds is not None:
            extra += ["--seconds", repr(float(seconds))]
        argv = srun_argv(self.state.job, info.node, node_argv(self.state, self.run_dir, "node-capture", info.node)
                         + extra, name=f"weftlab-{self.name}-capture")
        try:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=environment(self.state.conf), start_new_session=True, close_fds=True)
        except OSError as e:
            raise RunError(f"cannot run srun: {e.strerror or e}") from None
        assert proc.stdout is not None and proc.stderr is not None
        errors: collections.deque[str] = collections.deque(maxlen=4)

        def read_errors() -> None:
            for raw in proc.stderr:  # type: ignore[union-attr]
                text = raw.decode(errors="replace").strip()
                if text:
                    errors.append(text)
        reader = threading.Thread(target=read_errors, daemon=True)
        reader.start()
        fd = proc.stdout.fileno()

        def recv(wait: float) -> bytes | None:
            ready, _, _ = select.select([fd], [], [], wait)
            return os.read(fd, 65536) if ready else None
        written = 0
        try:
            written = proxyclient.copy_capture(recv, out, f"the capture step on {info.node}", f"capture {direction}",
                                               packets, seconds, timeout=STEP_START + proxyclient.DEFAULT_TIMEOUT)
        except RunError as e:
            reader.join(1.0)
            if errors:
                raise RunError(f"capture of link {link_id} on {info.node}: {errors[-1]}") from None
            raise e from None
        finally:
            if proc.poll() is None:
                proc.terminate()   # srun passes it on to the step, which ends its capture
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        reader.join(1.0)
        if written == 0 and proc.returncode not in (0, -signal.SIGTERM) and errors:
            raise RunError(f"capture of link {link_id} on {info.node}: {errors[-1]}")
        return written

    # ---- faults and the shell ----------------------------------------------------------------------

    def kill(self, router: str, pid: int) -> None:
        """SIGKILL to the router on its node (the node's helper checks that the PID is still it)."""
        self.ask(router, {"op": "kill", "pid": pid})

    def taken(self, router: str) -> list[str]:
        """The router's UDP ports that another process holds on its node."""
        return self.ask(router, {"op": "ports"}).get("taken", [])

    def open_window(self, router: str) -> None:
        """A new window with the router's console in its node's tmux server."""
        self.state.routers[router].window = self.ask(router, {"op": "open"}).get("window")
        self.save()

    def connect(self, router: str) -> int:
        """The terminal attached to the router's window on its node (srun --pty, tmux attach)."""
        node = self.node_of(router)
        why = self.unreachable(node)
        if why:
            raise RunError(f"cannot reach {router}: {why}")
        info = self.state.routers[router]
        nd = self.state.nodes[node]
        target = ["select-window", "-t", info.window, ";"] if info.window else []
        argv = srun_argv(self.state.job, node, ["tmux", "-S", f"{nd.dir}/tmux", *target, "attach-session", "-t",
                                                f"={self.state.session}"], name=f"weftlab-{self.name}-connect", pty=True)
        env = environment(self.state.conf)
        env.pop("TMUX", None)
        return subprocess.call(argv, env=env)


# ---- up -----------------------------------------------------------------------------------------

def preflight(lab: model.Lab, opts: Options) -> Options:
    """Checks, before anything is made, what up needs: options, the Slurm commands and a
    controller that answers. The options with the node count filled in."""
    pins = {r.host for r in lab.routers.values() if r.host}
    opts = dataclasses.replace(opts, nodes=opts.nodes or max(1, len(pins)))
    check_options(opts, pins)
    require(os.environ.get("SLURM_CONF") or None)
    return opts


def up(lab: model.Lab, run_dir: Path, binary: str, log_level: str, opts: Options, out: Out = _print) -> SlurmLab:
    """Brings the lab up on a Slurm job's nodes (the caller has run preflight, holds the run
    folder's lock and has checked that the lab is not up). On any failure, or Ctrl-C, nothing of
    it is left: the job is cancelled and the steps end."""
    pins = {r.host for r in lab.routers.values() if r.host}
    conf = os.environ.get("SLURM_CONF") or None
    t0 = time.monotonic()
    run_dir.mkdir(parents=True, exist_ok=True)
    job = submit(lab.name, opts, sorted(pins), str(run_dir), conf)
    state = SlurmState(name=lab.name, job=job, conf=conf, python=sys.executable, package=PACKAGE_PARENT, bin=binary,
                       manifest=str((run_dir / gen.MANIFEST).resolve()), log_level=log_level,
                       session=f"weftlab-{lab.name}", started=time.time())
    write_state(run_dir, state)   # before anything runs: down finds the job whatever happens next
    try:
        info = _wait_running(state, opts.timeout)
        out(f"Slurm job {job} holds {info.nodelist} ({time.monotonic() - t0:.1f} s)")
        names = hostnames(info.nodelist, conf)
        infos = node_infos(names, conf)
        addrs = {}
        for n in names:
            if n not in infos or not infos[n].addr:
                raise RunError(f"the controller gives no NodeAddr for node {n}")
            addrs[n] = ipv4_of(n, infos[n].addr)
        placed, binds, notes = placement.spread(lab, addrs)
        manifest_path = gen.write(lab, run_dir, binds, notes)
        state.plan = json.loads(manifest_path.read_text())
        plan = plan_of(state)
        logs = run_dir / "logs"
        logs.mkdir(exist_ok=True)
        for n in names:
            state.nodes[n] = NodeRun(addr=addrs[n], dir=node_dir(run_dir, job, n), log=str(logs / f"node-{n}.log"))
        for r in plan.routers:
            node = placed.routers[r.name]
            log = logs / f"{r.name}.log"
            log.write_text("")
            state.routers[r.name] = RouterRun(node=node, socket=f"{state.nodes[node].dir}/{r.name}.sock", log=str(log))
        for lk in plan.links:
            if lk.proxy is not None:
                node = placed.routers[lk.ends[0].router]
                state.proxies[lk.id] = ProxyRun(node=node, control=f"{state.nodes[node].dir}/link{lk.id}.ctl",
                                                log=str(logs / f"link{lk.id}.proxy.log"), ends=list(lk.routers))
        if state.proxies:
            state.weftlink = procs.find_weftlink(binary)
        write_state(run_dir, state)
        _start_steps(state, run_dir, [n for n in names if state.on(n)])
        _wait_ready(state, run_dir, 30.0 + 0.15 * max(len(state.on(n)) for n in names))
    except BaseException:
        try:
            teardown(state, run_dir, lambda s: None)
        except LabError:
            pass
        raise
    cut = placement.cut_links([link.ends for link in lab.links], placed.routers)
    counts = ", ".join(f"{n} {len(state.on(n))}" for n in names)
    first = next(iter(state.routers))
    through = f", {len(state.proxies)} through link proxies" if state.proxies else ""
    out(f"lab {lab.name} is up: {len(state.routers)} routers on {len(names)} nodes of Slurm job {job} ({counts}; "
        f"{cut} of {len(lab.links)} links between nodes{through}); logs in {run_dir / 'logs'}\n"
        f"a shell: {paths.command(f'connect --lab {lab.name} {first}')}   (leave it with Ctrl-B d)")
    return SlurmLab(lab.name)


def _wait_running(state: SlurmState, limit: float) -> JobInfo:
    """Waits until the job runs; RunError when it ends or still waits after limit seconds."""
    deadline = time.monotonic() + limit
    # Bounded by the deadline.
    while True:
        info = job_info(state.job, state.conf)
        if info.alive and info.nodelist:
            return info
        if not info.waiting:
            raise RunError(f"Slurm job {state.job} ended before it ran ({info.state} {info.reason}".rstrip() + ")")
        if time.monotonic() > deadline:
            raise RunError(f"Slurm job {state.job} still waits after {limit:g} s ({info.state}, reason: "
                           f"{info.reason or 'none given'}); it is cancelled. Ask for fewer nodes, another "
                           f"--partition, or wait longer with --timeout")
        time.sleep(0.25)


def _start_steps(state: SlurmState, run_dir: Path, nodes: list[str]) -> None:
    env = environment(state.conf)
    for n in nodes:
        nd = state.nodes[n]
        argv = srun_argv(state.job, n, node_argv(state, run_dir, "node-run", n), name=f"weftlab-{state.name}-{n}")
        with open(nd.log, "wb") as log:
            try:
                proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
                                        cwd=run_dir, start_new_session=True, close_fds=True)
            except OSError as e:
                raise RunError(f"cannot run srun: {e.strerror or e}") from None
        nd.srun_pid = proc.pid
    write_state(run_dir, state)


def node_lines(log: str, word: str) -> list[str]:
    """The node runner's lines that begin with word (ready, failed, down), without the word."""
    try:
        text = Path(log).read_text(errors="replace")
    except OSError:
        return []
    return [ln[len(word) + 1:].strip() for ln in text.splitlines() if ln.startswith(word + " ") or ln == word]


def _output(log: str) -> str:
    """The end of a step's output, for messages."""
    return paths.log_tail(log, 6, "(no output)", "(no output)")


def _wait_ready(state: SlurmState, run_dir: Path, limit: float) -> None:
    """Waits until every node's runner says ready (with its routers' windows and PIDs)."""
    deadline = time.monotonic() + limit
    waiting = {n for n in state.nodes if state.on(n)}
    # Bounded by the deadline.
    while waiting:
        for n in sorted(waiting):
            nd = state.nodes[n]
            failed = node_lines(nd.log, "failed:")
            if failed:
                raise RunError(f"node {n}: {failed[0]}")
            ready = node_lines(nd.log, "ready")
            if ready:
                said = json.loads(ready[0])
                for r, got in said.get("routers", {}).items():
                    info = state.routers[r]
                    info.window, info.pid, info.relay_pid = got.get("window"), got.get("pid"), got.get("relay_pid")
                for k, pid in said.get("proxies", {}).items():
                    state.proxies[int(k)].pid = pid
                waiting.discard(n)
            elif nd.srun_pid and procs.cmdline(nd.srun_pid) is None:
                raise RunError(f"the step on node {n} ended at start; its output ({nd.log}):\n{_output(nd.log)}")
        if not waiting:
            break
        if time.monotonic() > deadline:
            n = sorted(waiting)[0]
            raise RunError(f"{len(waiting)} nodes did not start their routers within {limit:.0f} s, {n} among them; "
                           f"its output ({state.nodes[n].log}):\n{_output(state.nodes[n].log)}")
        time.sleep(0.1)
    write_state(run_dir, state)


# ---- down -----------------------------------------------------------------------------------------

def _is_our_srun(pid: int | None, job: str) -> bool:
    args = procs.cmdline(pid) if pid else None
    return bool(args) and Path(args[0]).name == "srun" and f"--jobid={job}" in args


def lab_processes(state: SlurmState, run_dir: Path) -> list[tuple[int, str]]:
    """Processes on this machine that belong to the lab's routers: the routers (their description
    files) and their consoles and tmux servers (the nodes' private folders). On the namespace
    cluster every node is this machine, so this sees them all."""
    marks = [str(run_dir / f"{r}.cfg") for r in state.routers] + [nd.dir + "/" for nd in state.nodes.values()]
    found = []
    me = os.getpid()
    for p in Path("/proc").iterdir():
        if not p.name.isdigit() or int(p.name) == me:
            continue
        args = procs.cmdline(int(p.name))
        if args and any(m in a or a == m.rstrip("/") + "/tmux" for a in args for m in marks):
            found.append((int(p.name), " ".join(args)[:120]))
    return found


def teardown(state: SlurmState, run_dir: Path, out: Out = _print) -> list[str]:
    """Ends the lab's steps and its job, then looks for what is left; removes the state file.
    Returns what is left (empty when nothing is)."""
    job, conf = state.job, state.conf
    info = job_info(job, conf)
    t0 = time.monotonic()
    nodes = [n for n in state.nodes if state.on(n)]
    if info.alive:
        # The node runners end their routers on the signal and say so; then the job goes. A node
        # the controller has lost cannot say anything: nobody waits for it.
        lost = {n for n, ni in node_infos(nodes, conf).items() if not ni.responding}
        run(["scancel", "--signal=TERM", job], conf, check=False)
        deadline = time.monotonic() + 15.0
        # Bounded by the deadline.
        while time.monotonic() < deadline:
            if all(n in lost or node_lines(state.nodes[n].log, "down:")
                   or not _is_our_srun(state.nodes[n].srun_pid, job) for n in nodes):
                break
            time.sleep(0.1)
    if info.alive or info.waiting or info.state in ("COMPLETING", "SUSPENDED"):
        run(["scancel", job], conf, check=False)
    left: list[str] = []
    deadline = time.monotonic() + 30.0
    # Bounded by the deadline.
    while True:
        info = job_info(job, conf)
        if info.state not in ALIVE_STATES + WAITING_STATES + ("COMPLETING", "SUSPENDED"):
            break
        if time.monotonic() > deadline:
            left.append(f"Slurm job {job} is still {info.state} after 30 s (a lost node keeps it: "
                        f"the cluster's administrator can end it)")
            break
        time.sleep(0.25)
    listed = steps(job, conf)
    if listed:
        left.append(f"steps still listed: {'; '.join(listed)}")
    ours = [(nd.srun_pid, lambda p=nd.srun_pid: _is_our_srun(p, job)) for nd in state.nodes.values() if nd.srun_pid]
    procs.end_all([(p, alive) for p, alive in ours if p], grace=3.0)
    close_channels()
    for n in nodes:
        said = node_lines(state.nodes[n].log, "down:")
        if not said:
            left.append(f"node {n} did not report its routers ended (its output: {state.nodes[n].log})")
        elif "nothing left" not in said[-1]:
            left.append(f"node {n}: {said[-1]}")
    here = lab_processes(state, run_dir)
    if here:
        # Ours, on this machine: ended here (on the namespace cluster every node is this machine).
        procs.end_all([(pid, lambda p=pid: procs.cmdline(p) is not None) for pid, _ in here])
        still = [f"{pid} ({what})" for pid, what in here if procs.cmdline(pid) is not None]
        left.append(f"{len(here)} of the lab's processes were still running here and were ended"
                    + (f"; these would not end: {', '.join(still)}" if still else ""))
    (run_dir / STATE).unlink(missing_ok=True)
    out(f"Slurm job {job} ended ({time.monotonic() - t0:.1f} s)")
    return left


def down(lab: SlurmLab, out: Out = _print) -> None:
    """`weftlab down` of a lab on a Slurm job (the caller holds the run folder's lock)."""
    state = lab.state
    was = lab.job(fresh=True)
    counts = ", ".join(f"{n} {len(state.on(n))}" for n in state.nodes if state.on(n))
    left = teardown(state, lab.run_dir, out)
    if was.alive or was.waiting:
        ended = "job cancelled"
    elif was.state == "COMPLETING":
        ended = "its job was ending already"
    else:
        ended = f"its job had ended already ({was.state})"
    if left:
        raise RunError(f"lab {lab.name} is down ({ended}), but not all of it went cleanly:\n  " + "\n  ".join(left))
    through = f" and {len(state.proxies)} link proxies" if state.proxies else ""
    out(f"lab {lab.name} is down: Slurm {ended}; {len(state.routers)} routers{through} ended on {len(state.nodes)} "
        f"nodes ({counts}); no job, step or router process left; logs stay in {lab.run_dir / 'logs'}")


# ---- status ---------------------------------------------------------------------------------------

def status_header(lab: SlurmLab) -> tuple[list[str], bool]:
    """The lines status prints about the job and its nodes; whether they are all well."""
    info = lab.job(fresh=True)
    ok = info.alive
    if info.alive:
        line = f"Slurm job {lab.state.job}: {info.state} on {info.nodelist}, {info.used} of {info.limit}"
    elif info.state == "GONE":
        line = (f"Slurm job {lab.state.job}: ended (the controller no longer knows it); "
                f"`{paths.command(f'down --lab {lab.name}')}` clears the lab")
    else:
        line = f"Slurm job {lab.state.job}: ended ({info.state}{' ' + info.reason if info.reason else ''}); " \
               f"`{paths.command(f'down --lab {lab.name}')}` clears the lab"
    lines = [line]
    if info.alive:
        nodes = lab.nodes()
        for n, nd in lab.state.nodes.items():
            ni = nodes.get(n)
            st = ni.state if ni else "unknown"
            well = ni is not None and ni.responding
            note = "" if well else " (not reachable)"
            if well and n in lab.lost:
                well, note = False, f" (no answer: {lab.lost[n]})"
            ok = ok and well
            lines.append(f"  node {n} ({nd.addr}): {st.lower()}{note}, {len(lab.state.on(n))} routers")
    return lines, ok


def format_rows(lab: SlurmLab, text: str) -> str:
    """The router table of status with each router's node after its name."""
    out = []
    width = max(len(r) for r in lab.routers) if lab.routers else 0
    for ln in text.splitlines():
        name = ln.split(" ", 1)[0]
        if name in lab.state.routers:
            out.append(f"{ln[:max(width, 6)]}  {lab.node_of(name):<8}{ln[max(width, 6):]}")
        elif name == "router":
            out.append(f"{ln[:max(width, 6)]}  {'node':<8}{ln[max(width, 6):]}")
        else:
            out.append(ln)
    return "\n".join(out)


def format_proxy_rows(lab: SlurmLab, text: str) -> str:
    """The link proxies' part of status with each proxy's node after its link."""
    out = []
    lines = text.splitlines()
    width = lines[1].index("state") - 2 if len(lines) > 1 else 4
    by_ends = {f"{info.ends[0]}-{info.ends[1]}": info.node for info in lab.state.proxies.values()}
    for k, ln in enumerate(lines):
        if k == 1:
            out.append(f"{ln[:width]}  {'node':<8}{ln[width:]}")
        elif k > 1:
            out.append(f"{ln[:width]}  {by_ends.get(ln[:width].strip(), ''):<8}{ln[width:]}")
        else:
            out.append(ln)
    return "\n".join(out)


def placed_hosts(name: str) -> dict[str, str] | None:
    """router -> node of a lab that is up on a Slurm job, else None."""
    run_dir = paths.run_dir(name)
    if not holds(run_dir):
        return None
    try:
        return {r: info.node for r, info in read_state(run_dir).routers.items()}
    except RunError:
        return None
