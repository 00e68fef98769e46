"""An experiment's probes on a lab spread over a Slurm job (slurm.py): each node sends and receives
the probes of the hosts whose LANs are on its loopback, and this machine merges what they saw.

The node side is a handful of requests to the node's helper step (slurmnode.py's node-call):

  {"op": "clock"}                       -> {"now"}: the node's time.monotonic()
  {"op": "probe-bind", "nonce", "routers", "pairs", "rate", "seed"}
      binds the sockets of the hosts of routers (each must run on this node; the hosts, their
      ports and their routers' endpoints come from the node's own copy of the lab's plan) and
      holds a prober (hosts.Prober) that is this node's share of the pairs
  {"op": "probe-start", "nonce", "t0", "duration", "grace"}   t0 in the node's clock
  {"op": "probe-result", "nonce", "wait"}
      waits (at most wait seconds past the end) for the prober, releases its sockets and returns
      per pair the send times of local senders and the arrival times and TTLs at local hosts,
      with send_errors, strangers, cpu_seconds and the prober's error
  {"op": "probe-stop", "nonce"}         ends the prober early and releases its sockets

The sockets are bound before t = 0, so that a port another process holds is reported before the
experiment's timeline starts, and t = 0 is only a time to send at.

Clocks: the nodes' monotonic clocks have origins of their own. Before anything is sent, a few
"clock" requests to each node give its offset to this machine's clock (the round trip with the
least time: offset = node_now - (t_send + t_recv) / 2, uncertain by half that round trip); node
times are turned into this machine's before anything else reads them.
"""

from __future__ import annotations

import math
import os
import re
import threading
import time
from array import array
from typing import Any, Callable, Protocol

from . import hosts
from .errors import LabError, RunError

OPS = ("clock", "probe-bind", "probe-start", "probe-result", "probe-stop")
CLOCK_ROUNDS = 8
MAX_PROBERS = 4          # probers a node's helper holds at once
MAX_WAIT = 120.0         # the longest a probe-result waits past the end
REQUEST_TIMEOUT = 15.0   # a request that does not wait for the probes
NONCE_RE = re.compile(r"[0-9a-f]{8}")


# ---- the node side --------------------------------------------------------------------------

class NodeLab(Protocol):
    """What of slurmnode.NodeLab the node side reads."""
    node: str
    manifest: Any
    state: Any


_probers: dict[tuple[str, str], hosts.Prober] = {}   # (node, nonce) -> its prober
_probers_lock = threading.Lock()


def answer(lab: NodeLab, msg: dict) -> dict:
    """The reply to one of OPS (LabError for a request that is wrong or cannot be done)."""
    op = msg.get("op")
    if op == "clock":
        return {"ok": True, "now": time.monotonic()}
    nonce = msg.get("nonce")
    if not isinstance(nonce, str) or not NONCE_RE.fullmatch(nonce):
        raise LabError("bad probe request: nonce must be 8 lower-case hex digits")
    if op == "probe-bind":
        return _bind(lab, msg, nonce)
    with _probers_lock:
        key = (lab.node, nonce)
        prober = _probers.get(key) if op == "probe-start" else _probers.pop(key, None)
    if prober is None:
        raise LabError(f"no probes {nonce} on node {lab.node}")
    if op == "probe-start":
        t0, duration, grace = (_number(msg, k, lo, hi) for k, lo, hi in
                               (("t0", -1e12, 1e12), ("duration", 0.0, 86400.0), ("grace", 0.0, 600.0)))
        if abs(t0 - time.monotonic()) > 3600:
            raise LabError(f"probe-start: t0 {t0:.3f} is more than an hour from now on node {lab.node}")
        if prober.started:
            raise LabError(f"the probes {nonce} on node {lab.node} have started already")
        prober.start(t0, duration, grace)
        return {"ok": True}
    if op == "probe-stop":
        _end(prober, 0.0)
        return {"ok": True}
    wait = _number(msg, "wait", 0.0, MAX_WAIT)
    _end(prober, max(0.0, prober.drain_until - time.monotonic()) + wait)
    return {"ok": True, **share_result(prober)}


def _number(msg: dict, key: str, low: float, high: float) -> float:
    v = msg.get(key)
    if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v) or not low <= v <= high:
        raise LabError(f"bad probe request: {key} must be a number from {low:g} to {high:g}")
    return float(v)


def _bind(lab: NodeLab, msg: dict, nonce: str) -> dict:
    routers, pairs = msg.get("routers"), msg.get("pairs")
    if not isinstance(routers, list) or not all(isinstance(r, str) for r in routers):
        raise LabError("bad probe request: routers must be a list of names")
    for r in routers:
        if r not in lab.state.routers:
            raise LabError(f"router {r!r} does not run on node {lab.node}")
    if not isinstance(pairs, list) or not 0 < len(pairs) <= hosts.MAX_PAIRS or not all(
            isinstance(p, list) and len(p) == 2 and all(isinstance(r, str) for r in p) for p in pairs):
        raise LabError(f"bad probe request: pairs must be a list of 1 to {hosts.MAX_PAIRS} [from, to] names")
    rate = _number(msg, "rate", 1e-6, 100000.0)
    seed = msg.get("seed")
    if isinstance(seed, bool) or not isinstance(seed, int):
        raise LabError("bad probe request: seed must be a whole number")
    lan_hosts = hosts.lab_hosts(lab.manifest)
    for r in {r for p in pairs for r in p} | set(routers):
        if r not in lan_hosts:
            raise LabError(f"router {r!r} of lab {lab.state.session} has no host on a LAN")
    prober = hosts.Prober(lan_hosts, [(a, b) for a, b in pairs], rate, seed, nonce.encode(), local=set(routers))
    key = (lab.node, nonce)
    with _probers_lock:
        if key in _probers:
            raise LabError(f"the probes {nonce} are bound on node {lab.node} already")
        if sum(1 for n, _ in _probers if n == lab.node) >= MAX_PROBERS:
            raise LabError(f"node {lab.node} holds {MAX_PROBERS} probers already")
        _probers[key] = prober
    try:
        prober.bind()
    except OSError as e:
        with _probers_lock:
            _probers.pop(key, None)
        raise LabError(str(e.strerror or e)) from None
    return {"ok": True, "bound": sorted(prober.socks)}


def _end(prober: hosts.Prober, wait: float) -> None:
    """Lets the prober finish within wait seconds, else stops it; releases its sockets."""
    prober.join(wait)
    prober.stop()
    prober.join(5.0)
    prober.close()


def share_result(prober: hosts.Prober) -> dict:
    """What a node saw, as JSON: per pair the send times when its sender is here, the arrivals
    (null: none) and TTLs when its receiver is here."""
    flows = []
    for f in prober.flows:
        item: dict[str, Any] = {"k": f.index}
        if not f.remote:
            item["sent"] = list(f.sent)
        if prober.is_local(f.dst.router):
            item["received"] = [None if math.isnan(r) else r for r in f.received]
            item["ttl"] = list(f.ttl)
            item["late"] = f.late
        if len(item) > 1:
            flows.append(item)
    error = prober.error if prober.error is not None else ("the prober did not stop" if prober.alive else None)
    return {"flows": flows, "send_errors": prober.send_errors, "strangers": prober.strangers,
            "cpu_seconds": prober.cpu_seconds, "error": None if error is None else str(error)}


# ---- this machine's side --------------------------------------------------------------------

class Channel(Protocol):
    """What of slurm.Channel the probes use."""
    def submit(self, msg: dict, timeout: float) -> Any: ...
    def wait(self, w: Any) -> dict: ...


def measure_clock(ask: Callable[[], float], rounds: int = CLOCK_ROUNDS,
                  now: Callable[[], float] = time.monotonic) -> tuple[float, float]:
    """(offset, uncertainty) of a remote clock that ask() reads: remote = local + offset, from the
    round trip with the least time; uncertainty is half that round trip."""
    best: tuple[float, float] | None = None
    for _ in range(rounds):
        t_send = now()
        remote = ask()
        t_recv = now()
        rtt = t_recv - t_send
        if best is None or rtt < best[1]:
            best = (remote - (t_send + t_recv) / 2, rtt)
    assert best is not None
    return best[0], best[1] / 2


class SpreadProber:
    """hosts.Prober's interface (bind, start, stop, join, close; flows, send_errors, strangers,
    cpu_seconds, error) for a lab on a Slurm job: every node with a pair's host runs its share,
    and join() merges the shares into flows in this machine's time.monotonic()."""

    def __init__(self, lab_hosts: dict[str, hosts.Host], where: dict[str, str], pairs: list[tuple[str, str]],
                 rate: float, seed: int, connect: Callable[[str], Channel], nonce: bytes | None = None) -> None:
        """where: router -> its node; connect(node): the channel to the node's helper."""
        if len(pairs) > hosts.MAX_PAIRS:
            raise ValueError(f"at most {hosts.MAX_PAIRS} pairs")
        self.where = where
        self.pairs = [(a, b) for a, b in pairs]
        self.rate, self.seed = rate, seed
        self.nonce = nonce or os.urandom(4).hex().encode()
        self.flows = [hosts.Flow(k, lab_hosts[a], lab_hosts[b], 0.0) for k, (a, b) in enumerate(pairs)]
        self.nodes = sorted({where[r] for p in pairs for r in p})
        self.share = {n: sorted({r for p in pairs for r in p if where[r] == n}) for n in self.nodes}
        self._connect = connect
        self.channels: dict[str, Channel] = {}
        self.clocks: dict[str, tuple[float, float]] = {}   # node -> offset, uncertainty (seconds)
        self.send_errors = 0
        self.strangers = 0
        self.cpu_seconds = 0.0
        self.error: BaseException | None = None
        self.drain_until = 0.0
        self._bound: set[str] = set()
        self._done = False

    # The nodes' helpers ---------------------------------------------------------------------------
    def _requests(self, msgs: dict[str, dict], timeout: float) -> dict[str, dict]:
        """One request to each node at once: node -> its reply, or {"error"}."""
        sent = {n: self.channels[n].submit(m, timeout) for n, m in msgs.items()}
        return {n: self.channels[n].wait(w) for n, w in sent.items()}

    def _ask(self, node: str, msg: dict, timeout: float = REQUEST_TIMEOUT) -> dict:
        rep = self._requests({node: msg}, timeout)[node]
        if "error" in rep:
            raise RunError(f"node {node}: {rep['error']}")
        return rep.get("reply", {})

    def clock(self, node: str) -> tuple[float, float]:
        """The node's clock offset to this machine's, and its uncertainty."""
        def ask() -> float:
            now = self._ask(node, {"op": "clock"}).get("now")
            if isinstance(now, bool) or not isinstance(now, (int, float)) or not math.isfinite(now):
                raise RunError(f"node {node} gave no time: {now!r}")
            return float(now)
        ask()   # the first request also waits for the helper's step to start
        return measure_clock(ask)

    # The prober's interface -----------------------------------------------------------------------
    def bind(self) -> None:
        """Measures every node's clock and binds its hosts' sockets there; RunError saying which
        node could not."""
        for n in self.nodes:
            self.channels[n] = self._connect(n)
        for n in self.nodes:
            self.clocks[n] = self.clock(n)
        common = {"nonce": self.nonce.decode(), "pairs": [list(p) for p in self.pairs], "rate": self.rate,
                  "seed": self.seed}
        replies = self._requests({n: {"op": "probe-bind", "routers": self.share[n], **common} for n in self.nodes},
                                 REQUEST_TIMEOUT)
        self._bound = {n for n, rep in replies.items() if "error" not in rep}
        failed = [f"node {n}: {rep['error']}" for n, rep in replies.items() if "error" in rep]
        if failed:
            self.close()
            raise RunError("cannot bind the hosts' sockets: " + "; ".join(failed))

    def start(self, t0: float, duration: float, grace: float) -> None:
        """Every node sends from t0 (this machine's clock) until t0 + duration."""
        self.drain_until = t0 + duration + grace
        replies = self._requests({n: {"op": "probe-start", "nonce": self.nonce.decode(), "t0": t0 + self.clocks[n][0],
                                      "duration": duration, "grace": grace} for n in self.nodes}, REQUEST_TIMEOUT)
        failed = [f"node {n}: {rep['error']}" for n, rep in replies.items() if "error" in rep]
        if failed:
            raise RunError("cannot start the probes: " + "; ".join(failed))

    def stop(self) -> None:
        """Ends the nodes' probers early (when join has not collected them): their sockets go."""
        if self._done or not self._bound:
            return
        self._done = True
        self._requests({n: {"op": "probe-stop", "nonce": self.nonce.decode()} for n in sorted(self._bound)}, 5.0)
        self._bound.clear()

    def close(self) -> None:
        self.stop()

    def join(self, timeout: float | None = None) -> None:
        """Collects every node's share once the probes are over (waiting at most timeout seconds
        past the end) and merges them; a node that fails sets error."""
        if self._done:
            return
        self._done = True
        wait = min(MAX_WAIT, 5.0 if timeout is None else max(0.0, timeout))
        left = max(0.0, self.drain_until - time.monotonic())
        replies = self._requests({n: {"op": "probe-result", "nonce": self.nonce.decode(), "wait": wait}
                                  for n in sorted(self._bound)}, left + wait + REQUEST_TIMEOUT)
        self._bound.clear()
        problems = []
        for n, rep in sorted(replies.items()):
            if "error" in rep:
                problems.append(f"node {n}: {rep['error']}")
                continue
            try:
                said = self.merge(n, rep.get("reply", {}))
            except (KeyError, TypeError, ValueError, IndexError) as e:
                said = f"its result is not readable ({type(e).__name__}: {e})"
            if said:
                problems.append(f"node {n}: {said}")
        self._even()
        if problems:
            self.error = RunError("; ".join(problems))

    # Merging --------------------------------------------------------------------------------------
    def merge(self, node: str, res: dict) -> str | None:
        """Takes in one node's share: send times of its senders, arrivals at its hosts, each turned
        into this machine's clock. The node's own error, if any."""
        offset = self.clocks[node][0]
        for item in res["flows"]:
            k = item["k"]
            if isinstance(k, bool) or not isinstance(k, int) or not 0 <= k < len(self.flows):
                raise ValueError(f"no pair {k!r}")
            f = self.flows[k]
            if "sent" in item and self.where[f.src.router] == node:
                f.sent = array("d", (float(t) - offset for t in item["sent"]))
            if "received" in item and self.where[f.dst.router] == node:
                f.received = array("d", (math.nan if t is None else float(t) - offset for t in item["received"]))
                f.ttl = array("h", (int(t) for t in item["ttl"]))
                f.late = int(item.get("late", 0))
                if len(f.ttl) != len(f.received):
                    raise ValueError(f"pair {k}: {len(f.received)} arrivals but {len(f.ttl)} TTLs")
        self.send_errors += int(res.get("send_errors", 0))
        self.strangers += int(res.get("strangers", 0))
        self.cpu_seconds += float(res.get("cpu_seconds", 0.0))
        return res.get("error") or None

    def _even(self) -> None:
        """Gives each pair's arrivals the length of its sends: not arrived past the last arrival;
        an arrival of a probe never sent counts as a stranger."""
        for f in self.flows:
            n = len(f.sent)
            if len(f.received) < n:
                more = n - len(f.received)
                f.received.extend(array("d", [math.nan]) * more)
                f.ttl.extend(array("h", [-1]) * more)
            elif len(f.received) > n:
                self.strangers += sum(1 for r in f.received[n:] if not math.isnan(r))
                del f.received[n:]
                del f.ttl[n:]

    def placement(self) -> dict[str, dict]:
        """Per node probing: its hosts' routers and its clock's offset and uncertainty, for results.json."""
        return {n: {"hosts": self.share[n], "clock_offset_seconds": round(self.clocks[n][0], 6),
                    "clock_uncertainty_seconds": round(self.clocks[n][1], 6)} for n in self.nodes if n in self.clocks}


def for_lab(lab: Any, pairs: list[tuple[str, str]], rate: float, seed: int) -> SpreadProber:
    """The probes of a lab up on a Slurm job (slurm.SlurmLab), through its nodes' helpers."""
    from . import slurm
    where = {r: lab.node_of(r) for p in pairs for r in p}
    return SpreadProber(hosts.lab_hosts(lab.manifest), where, pairs, rate, seed,
                        lambda node: slurm.channel(lab.state, lab.run_dir, node))
