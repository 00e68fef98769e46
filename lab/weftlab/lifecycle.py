"""Bringing a lab up and taking it down.

`up` generates the lab's description files, then starts one tmux window per router (session
"weftlab-NAME" on the lab's own tmux server, tmux.server). Each window runs the router's console
(weftconsole), which starts the router on a terminal of its own, writes its output to
RUN/logs/ROUTER.log and answers the lab commands on a Unix socket in RUN/sock/. What is known about the running lab is
written to RUN/state.json (runstate.py) before the first process starts, and again as they start,
with a copy of RUN/manifest.json, which describes the lab. A start cut short (a failure, Ctrl-C,
SIGTERM, SIGHUP) ends what it had started; one cut short by SIGKILL leaves a state that `down`
ends.

Without [lab] base_port, `up` gives the lab the first block of free ports from the default of its
name on (model.default_base_port), past the blocks of other labs that are starting.

A link that goes through a link proxy (the manifest's link has "proxy") gets a weftlink process,
started before the routers with its output in RUN/logs/linkID.proxy.log and its control socket at
the manifest's path (RUN/sock/linkID.ctl, or beside the consoles' sockets when the run folder is
too deep for a socket address). weftlink and weftconsole are found beside the router binary, else on PATH.

Processes are started with argument lists and ended by the PIDs recorded here, each checked first
to still be the process that was started (procs.py).
"""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable, Iterator

from . import console, gen, manifest, memory, model, paths, procs, runstate, slurm, tidy, tmux
from .errors import LabError, RunError, Stopped
from .procs import find_console, find_weftlink
from .ports import first_free_block, port_free
from .running import (RunningLab, differences, lab_name, lock, ports_lock, reserved_ports, running_labs)

# Room for the socket path in a sockaddr_un, with its terminating zero.
SUN_PATH_MAX = 107

Out = Callable[[str], None]


def _print(text: str) -> None:
    print(text, flush=True)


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


def taken_ports(routers: list[manifest.Router], links: list[manifest.Link]) -> list[str]:
    """The UDP ports of these routers and link proxies that another process holds, each named with
    its router and interface, or with its link proxy."""
    out = []
    for r in routers:
        for i in r.interfaces:
            why = port_free(i.port)
            if why:
                out.append(f"UDP port {i.port} of {r.name} {i.name} ({i.endpoint}): {why}")
    for lk in links:
        if lk.proxy is None:
            continue
        for side, listen in enumerate((lk.proxy.listen_a, lk.proxy.listen_b)):
            port = int(listen.rsplit(":", 1)[1])
            why = port_free(port)
            if why:
                a, b = lk.routers
                out.append(f"UDP port {port} of the link proxy {a}-{b} (link {lk.id}, its socket facing "
                           f"{lk.ends[side].router}, {listen}): {why}")
    return out


def _sock_dir(run_dir: Path, names: list[str]) -> Path:
    d = run_dir / "sock"
    longest = max((len(n) for n in names), default=1)
    if len(str(d)) + longest + 6 <= SUN_PATH_MAX:
        d.mkdir(mode=0o700, exist_ok=True)
        os.chmod(d, 0o700)
        return d
    # The run folder is too deep for a socket address: a private folder elsewhere.
    return Path(tempfile.mkdtemp(prefix="weftlab-"))


def up(lab_file: str, bin_path: str | None = None, log_level: str = "", out: Out = _print,
       ignore_memory: bool = False, spread: slurm.Options | None = None) -> RunningLab | slurm.SlurmLab:
    """Generates the lab and starts it (spread: on the nodes of a Slurm job, slurm.py). A signal
    that ends up meanwhile (SIGTERM, SIGHUP, SIGINT) ends what it had started first."""
    lab = model.load(lab_file)
    if spread is not None:
        spread = slurm.preflight(lab, spread)  # what the scheduler needs, before anything is made
    run_dir = paths.run_dir(lab.name)
    with lock(run_dir), stop_on_signals():
        refuse_present(lab, run_dir)
        if not ignore_memory and spread is None:  # a Slurm job's nodes: the scheduler's memory
            memory.check(lab.name, len(lab.routers), sum(1 for lk in lab.links if lk.proxy), "--ignore-memory")
        binary = find_bin(bin_path)
        find_console(binary)
        if spread is not None:  # on the nodes of a Slurm job
            return slurm.up(lab, run_dir, binary, log_level, spread, out)
        if shutil.which("tmux") is None:
            raise RunError("tmux is not installed: install the package tmux (scripts/deps.sh does)")
        with ports_lock():
            if not lab.base_port_set:
                lab.base_port = choose_base_port(lab)
            manifest_path = gen.write(lab, run_dir)
            started = prepare(run_dir, manifest_path, binary, log_level)
        launch(started)
    first = next(iter(started.routers))
    proxies = len(started.state.proxies)
    through = f", {proxies} of its links through link proxies" if proxies else ""
    out(f"lab {lab.name} is up: {len(started.routers)} routers, each in a window of tmux session "
        f"{started.state.session}{through}; logs in {run_dir / 'logs'}\n"
        f"a shell: {paths.command(f'connect --lab {lab.name} {first}')}   (leave it with Ctrl-B d)")
    return started


def refuse_present(lab: model.Lab, run_dir: Path) -> None:
    """RunError when the lab in run_dir still runs, wholly or in part, saying how to end it (and
    how the lab file differs from the lab that runs)."""
    down_cmd = paths.command(f"down --lab {lab.name}")
    if slurm.holds(run_dir):
        raise RunError(f"lab {lab.name} is already up on the nodes of a Slurm job: `{down_cmd}` first")
    try:
        running = RunningLab(lab.name)
    except LabError:
        running = None
    if running is None or not running.any_alive():
        if tmux.server_process(tmux.server(lab.name, run_dir)) is not None:
            raise RunError(f"lab {lab.name} is partly up: its tmux server runs without a state file; "
                           f"`{down_cmd}` ends it")
        return
    if not running.complete:
        raise RunError(f"lab {lab.name} is partly up: a start of it was cut short and left processes "
                       f"running; `{down_cmd}` ends them")
    msg = f"lab {lab.name} is already up (tmux session {running.state.session}): `{down_cmd}` first"
    try:
        diff = differences(running, lab)
    except LabError:
        diff = []
    if diff:
        msg += (f"; the lab file differs from the lab that runs ({'; '.join(diff)}): bring it down and up "
                f"again to run the file as it is now")
    raise RunError(msg)


def choose_base_port(lab: model.Lab) -> int:
    """The first port of the lab's block, for a lab file that sets none: the first free block from
    the name's default on, in steps of a port slot, past the blocks of labs that are starting."""
    need = lab.port_count()
    low = min(model.DEFAULT_PORT_FIRST, lab.base_port)
    base = first_free_block(lab.base_port, need, low, model.PORT_LIMIT, step=model.DEFAULT_PORT_SLOT,
                            avoid=reserved_ports(lab.name))
    if base is None:
        raise RunError(f"lab {lab.name} needs {need} consecutive UDP ports and none are free from {low} to "
                       f"{model.PORT_LIMIT - 1}: end other labs, or set [lab] base_port to a free block")
    return base


@contextlib.contextmanager
def stop_on_signals() -> Iterator[None]:
    """SIGTERM and SIGHUP raise Stopped meanwhile, as SIGINT raises KeyboardInterrupt, so that what
    was started is ended on the way out (only the main thread receives signals)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def stop(signum: int, _frame: object) -> None:
        raise Stopped(signum)

    old = {sig: signal.signal(sig, stop) for sig in (signal.SIGTERM, signal.SIGHUP)}
    try:
        yield
    finally:
        for sig, handler in old.items():
            signal.signal(sig, handler)


@contextlib.contextmanager
def signals_ignored() -> Iterator[None]:
    """SIGTERM, SIGHUP and SIGINT ignored meanwhile: a second Ctrl-C must not cut a teardown short."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    old = {sig: signal.signal(sig, signal.SIG_IGN) for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)}
    try:
        yield
    finally:
        for sig, handler in old.items():
            signal.signal(sig, handler)


def start(run_dir: Path, manifest_path: Path, binary: str, log_level: str = "") -> RunningLab:
    """Starts every router of the manifest in run_dir; on any failure nothing is left running."""
    lab = prepare(run_dir, manifest_path, binary, log_level)
    launch(lab)
    return lab


def prepare(run_dir: Path, manifest_path: Path, binary: str, log_level: str = "") -> RunningLab:
    """Checks that the manifest's lab can start (its ports are free, its tmux server is not there)
    and writes its state, with a copy of the manifest, before any process starts."""
    plan_json = json.loads(Path(manifest_path).read_text())
    plan = manifest.Manifest.from_json(plan_json)
    name = plan.name
    taken = taken_ports(list(plan.routers), list(plan.links))
    if taken:
        raise RunError(f"cannot start lab {name}: " + "; ".join(taken)
                       + ". End the process that holds it, or give the lab another [lab] base_port")
    base = tmux.server(name, run_dir)
    session = tmux.session_name(name)
    if tmux.has_session(base, session):
        raise RunError(f"the tmux server of lab {name} ({' '.join(base)}) already has a session {session}: "
                       f"`{paths.command(f'down --lab {name}')}` ends it")
    routers = [r.name for r in plan.routers]
    proxied = [lk for lk in plan.links if lk.proxy is not None]
    logs = run_dir / "logs"
    logs.mkdir(exist_ok=True)
    sock_dir = _sock_dir(run_dir, routers + [f"link{lk.id}" for lk in proxied])
    state = runstate.RunState(name=name, session=session, tmux=base, bin=binary, python=sys.executable,
                              manifest=str(Path(manifest_path).resolve()), sock_dir=str(sock_dir),
                              log_level=log_level, started=time.time(), routers={},
                              weftlink=find_weftlink(binary) if proxied else "", complete=False, plan=plan_json)
    for lk in proxied:
        control = run_dir / lk.proxy.control
        if control.parent != sock_dir:
            control = sock_dir / control.name
        state.proxies[lk.id] = runstate.ProxyRun(pid=None, control=str(control),
                                                 log=str(logs / f"link{lk.id}.proxy.log"), ends=list(lk.routers))
    for r in routers:
        log = logs / f"{r}.log"
        log.write_text("")
        state.routers[r] = runstate.RouterRun(socket=str(sock_dir / f"{r}.sock"), log=str(log), relay_pid=None,
                                              pid=None, window=None)
    runstate.write(run_dir, state)
    return RunningLab(name)


def launch(lab: RunningLab) -> None:
    """Starts the link proxies, then the routers, of a prepared lab, recording each process as it
    starts; on any failure, or a signal, ends every one of them before it goes on."""
    try:
        routers = list(lab.state.routers)
        start_proxies(lab, [lk for lk in lab.manifest.links if lk.id in lab.state.proxies], lab.state.log_level)
        open_windows(lab, routers, first=True)
        wait_started(lab, routers, 15.0 + 0.15 * len(routers))
        lab.state.complete = True
        tidy.mark(lab)
        lab.save()
    except BaseException:
        with signals_ignored():
            teardown(lab)
        raise


def proxy_argv(weftlink: str, link: manifest.Link, control: str, log_level: str = "") -> list[str]:
    """The argument list of a link's proxy: end a is the first of the link's ends."""
    px = link.proxy
    assert px is not None
    argv = [weftlink, "-a", link.ends[0].endpoint, "-b", link.ends[1].endpoint,
            "-listen-a", px.listen_a, "-listen-b", px.listen_b, "-control", control, "-seed", str(px.seed)]
    if px.set:
        argv += ["-set", px.set]
    if log_level:
        argv += ["-log-level", log_level]
    return argv


def start_proxies(lab: RunningLab, links: list[manifest.Link], log_level: str) -> None:
    """Starts the proxies of the links and waits for each one's "ready" line (in its log); one that
    ends or stays silent fails the start with the end of its log."""
    if not links:
        return
    started: dict[int, subprocess.Popen] = {}
    for lk in links:
        info = lab.state.proxies[lk.id]
        argv = proxy_argv(lab.state.weftlink, lk, info.control, log_level)
        with open(info.log, "wb") as log:
            try:
                started[lk.id] = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                                  cwd=lab.run_dir, start_new_session=True, close_fds=True)
            except OSError as e:
                raise RunError(f"cannot start the link proxy {lab.state.weftlink}: {e.strerror or e}") from None
        # In the state at once: a teardown after a signal ends what the state in memory names.
        info.pid = started[lk.id].pid
    lab.save()
    deadline = time.monotonic() + 10.0 + 0.05 * len(links)
    waiting = dict(started)
    # Bounded by the deadline.
    while waiting:
        for key, proc in list(waiting.items()):
            info = lab.state.proxies[key]
            try:
                text = Path(info.log).read_text(errors="replace")
            except OSError:
                text = ""
            if any(ln.startswith("ready ") for ln in text.splitlines()):
                del waiting[key]
            elif proc.poll() is not None:
                a, b = info.ends
                raise RunError(f"the link proxy of {a}-{b} (link {key}) ended at start (exit status "
                               f"{proc.returncode}); the end of its log {info.log}:\n{paths.log_tail(info.log)}")
        if not waiting:
            break
        if time.monotonic() > deadline:
            key = min(waiting)
            info = lab.state.proxies[key]
            raise RunError(f"{len(waiting)} link proxies did not start within {deadline - time.monotonic():.0f} s, "
                           f"link {key} among them; the end of its log:\n{paths.log_tail(info.log)}")
        time.sleep(0.02)


def console_argv(lab: RunningLab, router: str) -> list[str]:
    """The argument list of a router's console (the command of its tmux window)."""
    info = lab.state.routers[router]
    argv = [find_console(lab.state.bin), "--name", router, "--lab", lab.name,
            "--bin", lab.state.bin, "--config", lab.config(router), "--log", info.log,
            "--socket", info.socket, "--cwd", str(lab.run_dir), "--session", lab.state.session]
    if lab.state.log_level:
        argv += ["--log-level", lab.state.log_level]
    return argv


def open_windows(lab: RunningLab, routers: list[str], first: bool = False) -> None:
    """Opens a window for each router (the first one with the session when first) and records the
    windows' ids and their consoles' PIDs as each batch opens."""
    def opened(batch: list[tuple[str, int]]) -> None:
        for r, (wid, pid) in zip(routers[len(done):], batch):
            info = lab.state.routers[r]
            info.window, info.relay_pid = wid, pid
        done.extend(batch)
        if lab.state.tmux_pid is None:
            server = tmux.server_process(lab.tmux)
            lab.state.tmux_pid = server[0] if server else None
        lab.save()

    done: list[tuple[str, int]] = []
    tmux.open_windows(lab.tmux, lab.state.session, [(r, console_argv(lab, r)) for r in routers], first, opened)


def wait_started(lab: RunningLab, routers: list[str], limit: float) -> None:
    """Waits until every router shows its prompt, recording each router's PID as its console
    reports it; a router that ends or a console that never answers fails the start with the end
    of its log."""
    deadline = time.monotonic() + limit
    waiting = set(routers)
    saved = time.monotonic()
    changed = False
    # Bounded by the deadline.
    while waiting:
        for r in sorted(waiting):
            st = lab.status(r)
            if st is None:
                continue
            info = lab.state.routers[r]
            pids = (st.get("pid") or info.pid, st.get("relay_pid") or info.relay_pid)
            if pids != (info.pid, info.relay_pid):
                info.pid, info.relay_pid = pids
                changed = True
            if st.get("exit") is not None:
                raise RunError(f"{r} ended at start ({console.exit_text(st['exit'])}); the end of its log "
                               f"{info.log}:\n{paths.log_tail(info.log)}")
            if st.get("ready"):
                waiting.discard(r)
        if not waiting:
            break
        if changed and time.monotonic() - saved > 0.5:
            lab.save()
            saved, changed = time.monotonic(), False
        if time.monotonic() > deadline:
            r = sorted(waiting)[0]
            raise RunError(f"{len(waiting)} routers did not start within {limit:.0f} s, {r} among them; "
                           f"the end of its log:\n{paths.log_tail(lab.state.routers[r].log)}")
        time.sleep(0.05)
    lab.save()


def teardown(lab: RunningLab) -> tuple[int, int]:
    """Ends the lab's routers, consoles, link proxies and tmux server, whether up started them all
    or was cut short: those the state records, and those whose command lines name this lab's
    description files, sockets and control sockets; returns how many routers and how many link
    proxies were running."""
    state = lab.state
    live = lab.statuses(list(state.routers))
    by_arg: dict[str, set[int]] = {}
    found = procs.scan()
    for pid, args in found.items():
        for a in args[1:]:
            by_arg.setdefault(a, set()).add(pid)
    ours: dict[int, Callable[[], bool]] = {}  # each with whether its process still runs
    running = 0
    for r, info in state.routers.items():
        st = live.get(r) or {}
        config = lab.config(r)
        pids = {p for p in (st.get("pid"), info.pid) if p} | by_arg.get(config, set())
        mine = [p for p in pids if procs.is_router(p, state.bin, config)]
        running += bool(mine)
        for p in mine:
            ours[p] = lambda p=p, c=config: procs.is_router(p, state.bin, c)
        cpids = {p for p in (st.get("relay_pid"), info.relay_pid) if p} | by_arg.get(info.socket, set())
        for p in cpids:
            if procs.is_console(p, info.socket):
                ours[p] = lambda p=p, s=info.socket: procs.is_console(p, s)
    proxies = 0
    for info in state.proxies.values():
        pids = ({info.pid} if info.pid else set()) | by_arg.get(info.control, set())
        mine = [p for p in pids if procs.is_proxy(p, state.weftlink, info.control)]
        proxies += bool(mine)
        for p in mine:
            ours[p] = lambda p=p, c=info.control: procs.is_proxy(p, state.weftlink, c)
    # The lab's own server first, while it is idle: it closes every window at once, and the consoles
    # end their routers on the hangup. Busy with a hundred windows closing, it would take seconds
    # to answer later. A new server on the same socket must wait until this one has ended.
    server = tmux.server_process(lab.tmux)
    tmux.kill_server(lab.tmux)
    server_pids = {p for p in (server[0] if server else None, state.tmux_pid) if p}
    for p in server_pids:
        if lab.tmux[-1] in (procs.cmdline(p) or []):
            ours[p] = lambda p=p: lab.tmux[-1] in (procs.cmdline(p) or [])
    procs.end_all(list(ours.items()))
    if server is not None and Path(server[1]).name == lab.tmux[-1]:
        with contextlib.suppress(OSError):
            os.unlink(server[1])
    for info in state.routers.values():
        with contextlib.suppress(OSError):
            os.unlink(info.socket)
    for info in state.proxies.values():
        # A proxy removes its own socket; one that was killed leaves it behind.
        path = Path(info.control)
        with contextlib.suppress(OSError):
            if path.is_socket():
                path.unlink()
    sock_dir = Path(state.sock_dir)
    if sock_dir.name and sock_dir.is_dir():
        with contextlib.suppress(OSError):
            sock_dir.rmdir()
    with contextlib.suppress(OSError):
        runstate.remove(lab.run_dir)
    return running, proxies


def down(lab_arg: str | None, out: Out = _print) -> None:
    """Ends the lab named (or the only one up), whether its start completed or was cut short; a lab
    that is not up is only a note."""
    if lab_arg is None:
        names = running_labs()
        if not names:
            out("no lab is up: nothing to end")
            return
        if len(names) > 1:
            raise LabError(f"several labs are up ({', '.join(names)}): name one with --lab NAME")
        name = names[0]
    else:
        name = lab_name(lab_arg)
    run_dir = paths.run_dir(name)
    if not run_dir.is_dir():
        out(f"lab {name} is not up: nothing to end")
        return
    with lock(run_dir):
        if slurm.holds(run_dir):  # on the nodes of a Slurm job
            with signals_ignored():
                slurm.down(slurm.SlurmLab(name), out)
            return
        try:
            lab = RunningLab(name)
        except LabError:
            # No state: at most a tmux server that outlived it.
            server = tmux.server(name, run_dir)
            if tmux.server_process(server) is None:
                out(f"lab {name} is not up: nothing to end")
                return
            tmux.kill_server(server)
            out(f"lab {name} is down: its tmux server ended (it had no state file)")
            return
        alive = lab.any_alive() or tmux.server_process(lab.tmux) is not None
        with signals_ignored():
            n, proxies = teardown(lab)
    if not alive:
        out(f"lab {name} is not up: nothing to end (its state file was left from an earlier run)")
        return
    ended = f"{n} routers and {proxies} link proxies ended" if lab.state.proxies else f"{n} routers ended"
    cut = " (its start had been cut short)" if not lab.complete else ""
    out(f"lab {lab.name} is down{cut}: {ended}; logs stay in {lab.run_dir / 'logs'}")
