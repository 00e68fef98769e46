"""Benchmark section "convergence": RIP on real routers built with weftlab, a line of 8 and a 4x4
grid. Each run is timed from just before its routers start until every router's `lr` lists every
network at its shortest cost; then a middle link goes down in the networks of all runs at once and
they are timed again until every table is the one of the topology without it.
Target: a line of 8 routers converges in < 1 s from the start.
"""

import os
import select
import subprocess
import time

import harness
from harness import fmt_range, free_block, log, summary
from weftlab import check as lab_check, gen as lab_gen, topo as lab_topo
from weftlab.manifest import Manifest

NAME = "convergence"

FULL = {"runs": 3, "poll_interval": 0.005, "converge_timeout": 30.0, "reconverge": True,
        "reconverge_poll_interval": 0.1,
        # A cut that splits the line leaves every router on the far side of the cut to age out on
        # its own: up to 24 s per hop, four hops.
        "reconverge_timeout": 150.0}
SMOKE = {"runs": 1, "poll_interval": 0.005, "converge_timeout": 30.0,
         "reconverge": False,  # it waits for expiry timers: 12 s at the very least
         "reconverge_poll_interval": 0.1, "reconverge_timeout": 150.0}

RIP_EXPIRY_PERIOD = 12.0  # seconds between two expiry sweeps of a router

# name, weftlab topology, the link taken down (its two routers' numbers): one in the middle.
# Cutting the line's middle link splits it in two; the grid keeps a detour around the cut.
TOPOLOGIES = [
    ("line of 8", "line:8", (4, 5)),
    ("4x4 grid", "grid:4x4", (6, 7)),
]
def rip_lab(spec, base_port=None):
    """({router: description file text}, manifest) of the weftlab lab for spec, on base_port and
    the ports after it (weftlab's default block when None). Router rK has the LAN 10.100.K.0/24,
    each link a /24 of 10.0.0.0/8 (the same for any base port); every router announces the
    networks it is on and advertises to its neighbors."""
    lab = lab_topo.build(spec)
    if base_port is not None:
        lab.base_port = base_port
    return lab_gen.generate(lab)


def manifest_link(manifest, i, j):
    """The manifest's link between routers ri and rj."""
    ends = {f"r{i}", f"r{j}"}
    for lk in manifest["links"]:
        if {e["router"] for e in lk["ends"]} == ends:
            return lk
    raise RuntimeError(f"lab {manifest['name']} has no link r{i}-r{j}")


def rip_expected(manifest, cut=None):
    """{router: {prefix: cost}} that every `lr` shows once the network has converged, with the
    manifest's link cut (both ends down) if given. A link's network stays an own network of both
    its ends even when its interfaces are down, so it is still advertised from either side."""
    adj = lab_check.adjacency(Manifest.from_json(manifest), link_up=lambda lk: cut is None or lk.id != cut["id"])
    lans = {r["name"]: [i["prefix"] for i in r["interfaces"] if i["kind"] == "lan"] for r in manifest["routers"]}
    want = {}
    for s in adj:
        dist = lab_check.hops_from(adj, s)
        table = {prefix: d for t, d in dist.items() for prefix in lans[t]}
        for lk in manifest["links"]:
            ends = [dist[e["router"]] for e in lk["ends"] if e["router"] in dist]
            if ends:
                table[lk["prefix"]] = min(ends)
        want[s] = table
    return want


class RIPNetwork:
    """The router processes of one topology, driven over their shells. Routes are read with `lr`,
    parsed like the end-to-end harness does (type, prefix, next hop, cost per row)."""

    def __init__(self, b, label, spec):
        self.b, self.label, self.spec = b, label, spec
        self.n = 0
        self.procs, self.out = {}, {}
        self.mark = {}

    def start(self):
        """Builds the lab on ports free now and starts every router without waiting for any;
        returns the time just before the first."""
        probe = lab_topo.build(self.spec)
        configs, _ = rip_lab(self.spec, free_block(probe.port_count()))
        self.n = len(configs)
        paths = {i: self.b.write_config(f"{self.label}-{i}", text) for i, text in configs.items()}
        started = time.monotonic()
        for i in configs:
            err = self.b.stderr_file(f"{self.label}-{i}")
            self.procs[i] = self.b.procs.start([self.b.router, "-config", paths[i]], stdin=subprocess.PIPE,
                                               stdout=subprocess.PIPE, stderr=err)
            err.close()
            self.out[i] = b""
        return started

    def command(self, i, line):
        p = self.procs[i]
        if p.poll() is not None:
            raise RuntimeError(f"{self.label}: router {i} ended with status {p.returncode}")
        p.stdin.write(line.encode() + b"\n")
        p.stdin.flush()

    def ask_routes(self):
        for i in self.procs:
            self.mark[i] = len(self.out[i])
            self.command(i, "lr")

    def take_listing(self, i):
        """The routes of the listing that answers the last `lr`, once it is complete, as
        {prefix: cost}; None while it is not."""
        got = harness.take_listing(self.out[i], self.mark[i])
        if got is None:
            return None
        routes, end = got
        self.out[i] = self.out[i][end:]  # what came before is no longer needed
        self.mark[i] = 0
        return {r.prefix: r.cost for r in routes}

    def stop(self):
        self.b.procs.stop_together(self.procs.values())


def read_listings(nets, timeout):
    """Sends `lr` to every router of the networks at once and reads the answers; gives
    {(net index, router): (routes, time the listing arrived)}.

    The shell pauses 50 ms after every command before it writes its next prompt, so a listing is
    known to be complete only then; but it is written in one piece, so its time is that of the
    read that brought its header."""
    for net in nets:
        net.ask_routes()
    pending = {(k, i) for k, net in enumerate(nets) for i in net.procs}
    by_fd = {nets[k].procs[i].stdout.fileno(): (k, i) for k, i in pending}
    heard = {}
    got = {}
    deadline = time.monotonic() + timeout
    while pending:
        left = deadline - time.monotonic()
        if left <= 0:
            raise RuntimeError(f"no route listing within {timeout}s from "
                               f"{', '.join(f'{nets[k].label} {i}' for k, i in sorted(pending))}")
        ready, _, _ = select.select([nets[k].procs[i].stdout for k, i in pending], [], [], left)
        for f in ready:
            k, i = by_fd[f.fileno()]
            chunk = os.read(f.fileno(), 65536)
            if not chunk:
                raise RuntimeError(f"{nets[k].label}: router {i} closed its output "
                                   f"(status {nets[k].procs[i].poll()})")
            nets[k].out[i] += chunk
            if (k, i) not in heard and nets[k].out[i].find(harness.LR_HEADER, nets[k].mark[i]) >= 0:
                heard[(k, i)] = time.monotonic()
            table = nets[k].take_listing(i)
            if table is not None:
                got[(k, i)] = (table, heard[(k, i)])
                pending.discard((k, i))
    return got


def wait_converged(nets, wants, since, interval, timeout, what):
    """Polls every router's routes until each network's routers all show what wants[k] says.
    A router is right from the first listing of an unbroken run of right ones; a network has
    converged when the last of its routers is. Gives per network, in seconds from since[k]: that
    time, the time of the last listing that was still wrong (so the network converged between the
    two), and the time by which every router had answered a first listing."""
    right_since = [dict() for _ in nets]
    last_wrong = [dict() for _ in nets]
    first_answer = [dict() for _ in nets]
    done = [None] * len(nets)
    deadline = time.monotonic() + timeout
    polls = 0
    while None in done:
        if time.monotonic() > deadline:
            wrong = []
            for k, net in enumerate(nets):
                if done[k] is None:
                    wrong.append(f"{net.label}: {', '.join(i for i in net.procs if i not in right_since[k])}")
            raise RuntimeError(f"no {what} within {timeout:.0f}s; still wrong: {'; '.join(wrong)}")
        live = [k for k in range(len(nets)) if done[k] is None]
        got = read_listings([nets[k] for k in live], harness.PROMPT_TIMEOUT)
        polls += 1
        for (pos, i), (table, at) in got.items():
            k = live[pos]
            first_answer[k].setdefault(i, at)
            if table == wants[k][i]:
                right_since[k].setdefault(i, at)
            else:
                right_since[k].pop(i, None)
                last_wrong[k][i] = at
        for k in live:
            if len(right_since[k]) == nets[k].n:
                done[k] = (max(right_since[k].values()) - since[k],
                           max(last_wrong[k].values(), default=since[k]) - since[k],
                           max(first_answer[k].values()) - since[k])
        time.sleep(interval)
    return done, polls


def run(b):
    p = b.profile(FULL, SMOKE)
    res = {"profile": p, "runs": p["runs"], "poll_interval_ms": p["poll_interval"] * 1000,
           "reconverge_poll_interval_ms": p["reconverge_poll_interval"] * 1000, "topologies": []}
    for label, spec, cut in TOPOLOGIES:
        # The expected tables: every run's lab differs from this one in its ports only.
        _, manifest = rip_lab(spec)
        want = rip_expected(manifest)
        cut_link = manifest_link(manifest, *cut)
        nets, runs = [], []
        try:
            # Each run starts on its own and is timed until it has converged; the networks of
            # earlier runs stay up meanwhile (idle: an update every 5 s per router). Then the
            # link is cut in all of them at once, and all reconverge together, as that takes
            # tens of seconds of timers and almost no work. The routers of one network start
            # within milliseconds of each other, so their timers run nearly in step: the runs
            # start a share of the expiry period apart, so that the cut meets each at another
            # point of its update and expiry periods.
            stagger = RIP_EXPIRY_PERIOD / p["runs"] if p["reconverge"] else 0.0
            next_start = time.monotonic()
            for k in range(p["runs"]):
                time.sleep(max(0.0, next_start - time.monotonic()))
                net = RIPNetwork(b, f"{label.replace(' ', '')}-{k}", spec)
                nets.append(net)
                started = net.start()
                next_start = started + stagger
                (done,), polls = wait_converged([net], [want], [started], p["poll_interval"],
                                                p["converge_timeout"], f"{label} convergence")
                runs.append({"converge_s": done[0], "last_wrong_s": done[1], "shells_s": done[2], "polls": polls})
                log(f"  {label}, run {k + 1}/{p['runs']}: converged {done[1] * 1000:.0f} to "
                    f"{done[0] * 1000:.0f} ms after the start (every shell answering after {done[2] * 1000:.0f} ms)")
            if p["reconverge"]:
                i, j = cut
                after = rip_expected(manifest, cut=cut_link)
                cut_at = []
                for net in nets:
                    for end in cut_link["ends"]:
                        net.command(end["router"], f"down {end['interface']}")
                    cut_at.append(time.monotonic())
                done, _ = wait_converged(nets, [after] * len(nets), cut_at, p["reconverge_poll_interval"],
                                         p["reconverge_timeout"], f"{label} reconvergence")
                for k, (seconds, last_wrong, _shells) in enumerate(done):
                    runs[k]["reconverge_s"] = seconds
                    runs[k]["reconverge_last_wrong_s"] = last_wrong
                    log(f"  {label}, run {k + 1}: reconverged {last_wrong:.1f} to {seconds:.1f} s after "
                        f"r{i}-r{j} went down")
        finally:
            for net in nets:
                net.stop()
        res["topologies"].append({
            "name": label, "routers": len(manifest["routers"]), "links": len(manifest["links"]),
            "cut": list(cut), "networks": len(want["r1"]), "runs": runs,
            "converge_ms": summary([r["converge_s"] * 1000 for r in runs]),
            "last_wrong_ms": summary([r["last_wrong_s"] * 1000 for r in runs]),
            "shells_ms": summary([r["shells_s"] * 1000 for r in runs]),
            "reconverge_s": summary([r.get("reconverge_s") for r in runs]),
        })
    b.results[NAME] = res


def target_rows(b):
    rows = []
    for t in (b.results.get(NAME) or {}).get("topologies", []):
        if t["name"] == "line of 8" and t["converge_ms"]:
            c = t["converge_ms"]
            if c["median"] < 1000:
                verdict = "met" + (f" (the slowest run took {c['max']:.0f} ms)" if c["max"] >= 1000 else "")
            else:
                verdict = f"MISSED by {(c['median'] / 1000 - 1) * 100:.0f}%"
            rows.append(("RIP: a line of 8 routers converges in < 1 s from the start", f"{fmt_range(c)} ms", verdict))
    return rows


def report(b):
    cv = b.results.get(NAME)
    if not cv:
        return []
    L = ["## RIP convergence\n"]
    L.append("Real routers in RIP mode, built with weftlab: router ri has a LAN 10.100.i.0/24 and one "
             "interface per link, each link a /24 of 10.0.0.0/8, every link end advertising to the other. Converged: every router's `lr` lists every network at "
             "its shortest cost in hops (the LAN and link networks a router owns at 0), and only those. From the "
             "start: from just before the first router process is started (all are started at once, without "
             "waiting for any) until the last router shows its final table; this includes process start-up "
             "(\"every shell answering\": when the slowest router answered its first `lr`). Every shell is "
             "asked `lr` again as soon as it has answered; the shell pauses 50 ms after each command, so each "
             f"router is looked at about every {50 + cv['poll_interval_ms']:.0f} ms. A router counts as right "
             "from the first listing of an unbroken run of right ones, so a network converged between its "
             "\"last listing still wrong\" and the time given.\n")
    if any(t["reconverge_s"] for t in cv["topologies"]):
        L.append("After the cut: the link named goes down at both ends (`down` on each router's interface to "
                 "the other), in the networks of all runs at once. The routers of one network start within "
                 "milliseconds of each other, so their 5 s update and 12 s expiry timers run nearly in step; "
                 f"the runs were started {RIP_EXPIRY_PERIOD / cv['runs']:.0f} s apart, so the cut meets each "
                 "at another point of those periods. `lr` is then polled every "
                 f"{cv['reconverge_poll_interval_ms']:.0f} ms until every router's table is the one of the "
                 "topology without that link (the link's own network stays with its two routers). Nothing "
                 "withdraws a route when a link goes down: the routers at its ends stop hearing each other "
                 "and let what they learned across it expire, 12 to 24 s after its last confirmation. The "
                 "line's middle link splits it in two, and the unreachable networks then age out hop by hop "
                 "(an unreachable cost from the next hop is ignored, by design), each hop adding up to 24 s. "
                 "In the grid the routers at the cut drop what they learned across it after 12 to 24 s and "
                 "learn the detours from their other neighbors' next updates (at most 5 s later); a router "
                 "that had kept an equal-cost route through one of them hears only an unreachable cost for "
                 "it and lets it expire in turn, which can add a second round of 12 to 24 s.\n")
    L.append(f"Medians of {cv['runs']} runs (min–max).\n")
    L.append("| topology | routers | links | networks | converged from the start, ms | last listing still "
             "wrong, ms | every shell answering, ms | link cut | reconverged after the cut, s |")
    L.append("|---|---|---|---|---|---|---|---|---|")
    for t in cv["topologies"]:
        i, j = t["cut"]
        L.append(f"| {t['name']} | {t['routers']} | {t['links']} | {t['networks']} | "
                 f"{fmt_range(t['converge_ms'])} | {fmt_range(t['last_wrong_ms'])} | {fmt_range(t['shells_ms'])} | "
                 f"r{i}–r{j} | {fmt_range(t['reconverge_s']) if t['reconverge_s'] else 'not measured'} |")
    L.append("")
    return L
