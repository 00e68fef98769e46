"""Which node each router of a lab runs on, when a lab is spread over several machines.

A router the lab file pins (`[routers.X] host = "NODE"`) runs there; the rest are placed so that
every node holds about as many routers as the others and few links join routers on different
nodes (those links carry their datagrams over the network between the machines; the others stay
on each machine's loopback). The partition is deterministic: the same lab and the same node list
always give the same placement, and node names matter only for pins (parts are filled in the
order of the list).

How: the number of routers per node is fixed first (pinned routers where they are pinned, the
others spread so that the fullest node holds as few as possible). Then each node's part grows
from a seed (its pinned routers, else the first router not yet placed) by taking, one at a time,
the router with the most links into the part (ties: the fewest links to routers not yet placed,
then file order), so that parts are compact regions of the graph. Last, passes of a
Kernighan-Lin style refinement swap pairs of unpinned routers between two parts when the swap
lowers the number of links between nodes; swaps keep every part's size. Each pass moves a router
at most once and the passes are bounded, so labs of ten thousand routers are placed in seconds.
"""

from __future__ import annotations

import heapq
from dataclasses import dataclass

from . import model
from .errors import LabError

PASSES = 8          # refinement passes at most
CANDIDATES = 12     # best single moves per side weighed against each other in a swap


@dataclass(frozen=True)
class Placement:
    """routers: router -> node, in the lab's router order; nodes: the node list it was made for."""
    routers: dict[str, str]
    nodes: tuple[str, ...]

    def on(self, node: str) -> list[str]:
        return [r for r, n in self.routers.items() if n == node]

    def counts(self) -> dict[str, int]:
        return {n: len(self.on(n)) for n in self.nodes}


def check_node_name(name: str, what: str) -> str:
    if not isinstance(name, str) or not model.HOST_RE.fullmatch(name):
        raise LabError(f"{what}: {name!r} is not a node name ({model.HOST_RULE})")
    return name


def place_lab(lab: model.Lab, nodes: list[str]) -> Placement:
    """The placement of a lab's routers over nodes, its pins (host = "NODE") kept."""
    return place(list(lab.routers), [link.ends for link in lab.links], nodes,
                 {r.name: r.host for r in lab.routers.values() if r.host})


def link_binds(lab: model.Lab, placed: Placement, addrs: dict[str, str]) -> dict[tuple[str, int], str]:
    """(router, link index) -> the address that end binds, for each end of a link between two
    nodes: its node's address. Links within a node, and LANs, stay on the loopback (left out)."""
    out = {}
    for lid, link in enumerate(lab.links):
        a, b = link.ends
        if placed.routers[a] != placed.routers[b]:
            out[(a, lid)] = addrs[placed.routers[a]]
            out[(b, lid)] = addrs[placed.routers[b]]
    return out


def spread(lab: model.Lab, addrs: dict[str, str]) -> tuple[Placement, dict[tuple[str, int], str], dict[str, str]]:
    """The lab placed over the nodes of addrs (node -> address, in order): the placement, the
    binds and node notes that gen takes (a link's proxy runs on its first end's node). LabError
    for a lab this cannot spread."""
    placed = place_lab(lab, list(addrs))
    notes = {r: f"{n} ({addrs[n]})" for r, n in placed.routers.items()}
    return placed, link_binds(lab, placed, addrs), notes


def parse_nodes(text: str) -> dict[str, str]:
    """NODE=ADDR,... (as `gen --slurm-nodes` takes it) -> {node: IPv4 address}, in order."""
    out: dict[str, str] = {}
    for item in text.split(","):
        name, sep, addr = item.strip().partition("=")
        if not sep:
            raise LabError(f"--slurm-nodes: {item.strip()!r} is not NODE=ADDRESS (like h1=10.250.0.11)")
        check_node_name(name, "--slurm-nodes")
        if model.parse_addr(addr) is None:
            raise LabError(f"--slurm-nodes: {addr!r} (node {name}) is not an IPv4 address like 10.250.0.11")
        if name in out:
            raise LabError(f"--slurm-nodes: node {name} is named twice")
        if addr in out.values():
            raise LabError(f"--slurm-nodes: address {addr} is given to two nodes")
        out[name] = addr
    return out


def summary(lab: model.Lab, placed: Placement, addrs: dict[str, str] | None = None) -> str:
    """One line per node with its routers (and the link proxies it runs: each link's on its first
    end's node), then how many links join routers on different nodes."""
    lines = []
    proxies = [link.ends[0] for link in lab.links if link.proxy]
    for n in placed.nodes:
        here = placed.on(n)
        at = f" ({addrs[n]})" if addrs and n in addrs else ""
        line = f"{n}{at}: {len(here)} router{'s' if len(here) != 1 else ''}: {' '.join(here)}"
        ours = sum(1 for r in proxies if placed.routers[r] == n)
        lines.append(line + (f"; {ours} link prox{'ies' if ours != 1 else 'y'}" if proxies else ""))
    cut = cut_links([link.ends for link in lab.links], placed.routers)
    lines.append(f"{cut} of {len(lab.links)} links between nodes")
    return "\n".join(lines)


def cut_links(links: list[tuple[str, str]], where: dict[str, str]) -> int:
    """How many links join routers on different nodes."""
    return sum(1 for a, b in links if where[a] != where[b])


def part_sizes(n: int, k: int, pinned: list[int]) -> list[int]:
    """Routers per part: at least each part's pinned count, the rest handed one at a time to the
    smallest part (lowest index first), so the parts are as even as the pins allow."""
    sizes = list(pinned)
    for _ in range(n - sum(pinned)):
        i = min(range(k), key=lambda j: (sizes[j], j))
        sizes[i] += 1
    return sizes


def place(routers: list[str], links: list[tuple[str, str]], nodes: list[str],
          pins: dict[str, str] | None = None) -> Placement:
    """The placement of routers (in file order) joined by links over nodes (in order); pins:
    router -> node for the routers the lab file places. LabError for a pin to a node not in
    nodes, or an empty node list."""
    pins = dict(pins or {})
    if not nodes:
        raise LabError("no node to place the routers on")
    if len(set(nodes)) != len(nodes):
        raise LabError(f"the node list names a node twice: {', '.join(nodes)}")
    index = {n: i for i, n in enumerate(nodes)}
    for r, n in pins.items():
        if n not in index:
            raise LabError(f"routers.{r}.host: node {n!r} is not among the nodes {', '.join(nodes)}")
    k = len(nodes)
    order = {r: i for i, r in enumerate(routers)}
    adj: dict[str, dict[str, int]] = {r: {} for r in routers}
    for a, b in links:
        if a != b:
            adj[a][b] = adj[a].get(b, 0) + 1
            adj[b][a] = adj[b].get(a, 0) + 1
    pinned = {r: index[pins[r]] for r in routers if r in pins}
    sizes = part_sizes(len(routers), k, [sum(1 for p in pinned.values() if p == i) for i in range(k)])
    part: dict[str, int] = {}
    _bisect(list(routers), list(range(k)), sizes, adj, order, pinned, part)
    _refine(routers, adj, order, part, set(pinned), k)
    return Placement({r: nodes[part[r]] for r in routers}, tuple(nodes))


def _bisect(group: list[str], parts: list[int], sizes: list[int], adj: dict[str, dict[str, int]],
            order: dict[str, int], pinned: dict[str, int], part: dict[str, int]) -> None:
    """Places group (routers in file order) on parts: the parts split in two halves, the group cut
    to match their sizes with few links across, each half split again."""
    if len(parts) == 1 or not group:
        for r in group:
            part[r] = parts[0]
        return
    first, second = parts[: len(parts) // 2], parts[len(parts) // 2:]
    firsts, seconds = set(first), set(second)
    want = sum(sizes[p] for p in first)
    members = set(group)
    inner = {r: {nb: w for nb, w in adj[r].items() if nb in members} for r in group}
    mine = {r for r in group if pinned.get(r) in firsts}
    theirs = {r for r in group if pinned.get(r) in seconds}
    best: tuple[int, set[str]] | None = None
    for seed in _seeds(group, inner):
        side = _grow(group, inner, order, want, mine, theirs, seed)
        where = {r: (0 if r in side else 1) for r in group}
        _refine(group, inner, order, where, mine | theirs, 2)
        side = {r for r in group if where[r] == 0}
        cut = sum(w for r in side for nb, w in inner[r].items() if nb not in side)
        if best is None or cut < best[0]:
            best = (cut, side)
    assert best is not None
    side = best[1]
    _bisect([r for r in group if r in side], first, sizes, adj, order, pinned, part)
    _bisect([r for r in group if r not in side], second, sizes, adj, order, pinned, part)


def _seeds(group: list[str], adj: dict[str, dict[str, int]]) -> list[str]:
    """Where a part may start: the group's first router, and the last one a breadth-first walk
    from it reaches (an end of the graph, from which parts grow compact)."""
    start = group[0]
    seen = {start}
    frontier = [start]
    far = start
    # Bounded: each router enters the frontier once.
    while frontier:
        far = frontier[-1]
        nxt = []
        for r in frontier:
            for nb in adj[r]:
                if nb not in seen:
                    seen.add(nb)
                    nxt.append(nb)
        frontier = nxt
    return [start] if far == start else [start, far]


def _grow(group: list[str], adj: dict[str, dict[str, int]], order: dict[str, int], want: int,
          mine: set[str], theirs: set[str], seed: str) -> set[str]:
    """A part of want routers of group: the routers pinned to it (mine), grown from them (or from
    seed) by taking the free router with the most links into the part (ties: the fewest links to
    free routers, then file order). Routers pinned elsewhere (theirs) are never taken."""
    side = set(mine)
    free = set(group) - mine - theirs
    if not side and want > 0:
        start = seed if seed in free else next(r for r in group if r in free)
        side.add(start)
        free.discard(start)
    into: dict[str, int] = {}                      # free router -> links into the part
    ext = {r: sum(w for nb, w in adj[r].items() if nb in free) for r in free}   # -> links to free routers
    for r in sorted(side, key=order.__getitem__):
        for nb, w in adj[r].items():
            if nb in free:
                into[nb] = into.get(nb, 0) + w
    heap = [(-n, ext[r], order[r], r) for r, n in into.items()]
    heapq.heapify(heap)
    rest = iter(group)
    # Bounded: every pass takes one free router (stale heap entries are dropped on the way).
    while len(side) < want:
        best = None
        while heap:
            n, e, _, r = heapq.heappop(heap)
            if r in free and -n == into.get(r) and e == ext[r]:
                best = r
                break
        if best is None:
            best = next(r for r in rest if r in free)
        free.discard(best)
        into.pop(best, None)
        side.add(best)
        for nb, w in adj[best].items():
            if nb in free:
                ext[nb] -= w
                into[nb] = into.get(nb, 0) + w
                heapq.heappush(heap, (-into[nb], ext[nb], order[nb], nb))
    return side


def _refine(routers: list[str], adj: dict[str, dict[str, int]], order: dict[str, int],
            part: dict[str, int], pinned: set[str], k: int) -> None:
    """Swaps pairs of unpinned routers between two parts while a swap lowers the cut."""
    if k < 2:
        return
    # links[r][q]: links from r to routers in part q.
    links = {r: [0] * k for r in routers}
    for r in routers:
        for nb, w in adj[r].items():
            links[r][part[nb]] += w

    def gain(r: str, q: int) -> int:
        """How much the cut shrinks when r alone moves to part q."""
        return links[r][q] - links[r][part[r]]

    members = [set() for _ in range(k)]
    for r in routers:
        members[part[r]].add(r)

    def move(r: str, q: int) -> None:
        old = part[r]
        part[r] = q
        members[old].discard(r)
        members[q].add(r)
        for nb, w in adj[r].items():
            links[nb][old] -= w
            links[nb][q] += w

    for _ in range(PASSES):
        improved = False
        moved: set[str] = set()
        for p in range(k):
            for q in range(p + 1, k):
                def side(here: int, there: int) -> set[str]:
                    return {r for r in members[here] if r not in pinned and r not in moved and links[r][there] > 0}
                side_p, side_q = side(p, q), side(q, p)
                # Bounded: each swap takes two routers out of the sides for the rest of the pass.
                while side_p and side_q:
                    best_p = sorted(side_p, key=lambda r: (-gain(r, q), order[r]))[:CANDIDATES]
                    best_q = sorted(side_q, key=lambda r: (-gain(r, p), order[r]))[:CANDIDATES]
                    best = None
                    for a in best_p:
                        for b in best_q:
                            g = gain(a, q) + gain(b, p) - 2 * adj[a].get(b, 0)
                            if g > 0 and (best is None or g > best[0]):
                                best = (g, a, b)
                    if best is None:
                        break
                    _, a, b = best
                    move(a, q)
                    move(b, p)
                    moved |= {a, b}
                    side_p.discard(a)
                    side_q.discard(b)
                    improved = True
                    # Neighbors of the two may have come to touch the other part.
                    for r in (*adj[a], *adj[b]):
                        if r in pinned or r in moved:
                            continue
                        if part[r] == p and links[r][q] > 0:
                            side_p.add(r)
                        elif part[r] == q and links[r][p] > 0:
                            side_q.add(r)
        if not improved:
            return
