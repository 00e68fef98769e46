"""The experiment file: a lab, a timeline of faults, probes between the LANs' hosts, and variants.

    [experiment]
    name = "ring-cut"           # optional: default is the file name without .toml
    lab = "ring5.toml"          # the lab file, relative to this file
    duration = 90               # seconds from t = 0, the moment the lab has converged
    seed = 1                    # optional (default 1): the link proxies' fates, the probes' phases
    route_poll = 0.5            # optional: seconds between two readings of every route table

    [probes]                    # optional
    pairs = "all"               # default; or a list: [["r1", "r3"], ["r4", "r2"]]
    rate = 20                   # probes per second per pair (default 10)

    [[at]]                      # the timeline, any order; entries with one t run in file order
    t = 10
    do = "link r1 r2 down"      # link A B down|up|loss 30%|delay 50ms|..., kill R, start R

    [[variant]]                 # optional: the same experiment under other RIP settings
    name = "standard"
    rip = { poison_from_next_hop = true, withdraw_on_down = true }

A variant's rip table is laid over every RIP router's own settings from the lab file, key by key.
Without variants an experiment runs once as the lab file is, under the variant name "default".
Errors name the file, the line and the key, as the lab file's do, and say what to do (exit
status 2); the lab file is loaded and checked as `weftlab up` would.
"""

from __future__ import annotations

import copy
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from . import labops, linksettings, model, ripopts
from .errors import LabError

TOP_KEYS = ("experiment", "probes", "at", "variant")
EXPERIMENT_KEYS = ("name", "lab", "duration", "seed", "route_poll")
PROBES_KEYS = ("pairs", "rate")
AT_KEYS = ("t", "do")
VARIANT_KEYS = ("name", "rip")
MAX_DURATION = 86400.0
MAX_RATE = 1000.0             # per pair
MAX_TOTAL_RATE = 10000.0      # all pairs together: what one prober thread keeps up with
DEFAULT_RATE = 10.0
DEFAULT_POLL = 0.5
DEFAULT_VARIANT = "default"
RUN_TAG = "-exp-"


@dataclass
class Event:
    t: float
    do: str
    fault: labops.Fault


@dataclass
class Variant:
    name: str
    rip: dict[str, Any] = field(default_factory=dict)


@dataclass
class Experiment:
    name: str
    path: Path | None
    lab: model.Lab
    duration: float
    seed: int
    route_poll: float
    pairs: list[tuple[str, str]]
    rate: float
    events: list[Event]          # in the order they run
    variants: list[Variant]      # at least one

    def variant(self, name: str) -> Variant:
        for v in self.variants:
            if v.name == name:
                return v
        raise LabError(f"experiment {self.name} has no variant {name!r}; its variants: "
                       f"{', '.join(v.name for v in self.variants)}")

    def run_lab(self, variant: Variant, seed: int, base_port: int) -> model.Lab:
        """The lab of one run: named NAME-exp-VARIANT, with hosts, the run's seed and port block,
        and the variant's RIP settings over every RIP router's own."""
        lab = copy.deepcopy(self.lab)
        lab.name = run_lab_name(self.name, variant.name)
        lab.seed, lab.hosts = seed, True
        lab.base_port, lab.base_port_set = base_port, True
        for r in lab.routers.values():
            if r.routing == "rip":
                r.rip = {**r.rip, **variant.rip}
        return lab


def run_lab_name(experiment: str, variant: str) -> str:
    return f"{experiment}{RUN_TAG}{variant}"


def load(path: str | Path) -> Experiment:
    """Reads and checks an experiment file and its lab; LabError (exit status 2) naming file, line and key."""
    text = model.read_text(path, "experiment file")
    p = Path(path)
    return loads(text, path=p, default_name=p.stem if p.suffix == ".toml" else p.name)


def loads(text: str, path: Path | None = None, default_name: str | None = None) -> Experiment:
    where = str(path) if path else "<experiment>"
    data = model.toml_data(text, where)
    ld = model._Loader(where, text)
    ld.keys(data, TOP_KEYS, ())

    et = ld.table(data.get("experiment", {}), ("experiment",), "[experiment]")
    ld.keys(et, EXPERIMENT_KEYS, ("experiment",))
    if "name" in et:
        name = ld.name(et["name"], ("experiment", "name"), "experiment name")
    elif default_name is not None and model.NAME_RE.fullmatch(default_name):
        name = default_name
    else:
        raise ld.fail(("experiment",), "the experiment has no name: set [experiment] name = \"...\"")
    if "lab" not in et:
        raise ld.fail(("experiment",), 'names no lab: set lab = "LAB.toml" (relative to this file)')
    lab_name = ld.string(et["lab"], ("experiment", "lab"))
    lab_path = (path.parent if path else Path(".")) / lab_name
    if not lab_path.is_file():
        raise ld.fail(("experiment", "lab"), f"no lab file {str(lab_path)!r}: the path is relative to the "
                                             f"experiment file")
    lab = model.load(lab_path)
    if "duration" not in et:
        raise ld.fail(("experiment",), "has no duration: set duration = SECONDS (from t = 0, when the lab "
                                       "has converged)")
    duration = _number(ld, et["duration"], ("experiment", "duration"), 0, MAX_DURATION, "seconds")
    seed = 1
    if "seed" in et:
        seed = et["seed"]
        if not isinstance(seed, int) or isinstance(seed, bool):
            raise ld.fail(("experiment", "seed"), f"must be an integer, not {linksettings.type_name(seed)}")
        if not 0 <= seed < model.SEED_LIMIT:
            raise ld.fail(("experiment", "seed"), f"{seed} is out of range: use a seed from 0 to "
                                                  f"{model.SEED_LIMIT - 1}")
    poll = DEFAULT_POLL
    if "route_poll" in et:
        poll = _number(ld, et["route_poll"], ("experiment", "route_poll"), 0.1, 10.0, "seconds", low_ok=True)

    pt = ld.table(data.get("probes", {}), ("probes",), "[probes]")
    ld.keys(pt, PROBES_KEYS, ("probes",))
    with_lan = [r for r, router in lab.routers.items() if router.lans]
    pairs = _pairs(ld, pt.get("pairs", "all"), ("probes", "pairs"), lab, with_lan)
    rate = DEFAULT_RATE
    if "rate" in pt:
        rate = _number(ld, pt["rate"], ("probes", "rate"), 0, MAX_RATE, "probes per second per pair")
    if rate * len(pairs) > MAX_TOTAL_RATE:
        raise ld.fail(("probes", "rate"), f"{len(pairs)} pairs at {rate:g} a second make {rate * len(pairs):g} "
                                          f"probes a second, more than {MAX_TOTAL_RATE:g}: lower the rate or name "
                                          f"fewer pairs")

    events = []
    for apath, at in ld.tables(data.get("at", []), ("at",), "at", AT_KEYS):
        for k in AT_KEYS:
            if k not in at:
                raise ld.fail(apath, f'has no {k}: write t = SECONDS and do = "link r1 r2 down"')
        t = _number(ld, at["t"], apath + ("t",), 0, duration, "seconds from t = 0", low_ok=True, high_ok=False)
        do = ld.string(at["do"], apath + ("do",))
        try:
            fault = labops.parse_fault(do, lab)
        except LabError as e:
            raise ld.fail(apath + ("do",), f"{do!r}: {e.message}") from None
        events.append(Event(float(t), do, fault))
    events.sort(key=lambda e: e.t)  # stable: entries of one t keep their order

    variants = []
    for vpath, vt in ld.tables(data.get("variant", []), ("variant",), "variant", VARIANT_KEYS):
        if "name" not in vt:
            raise ld.fail(vpath, 'has no name: write name = "..."')
        vname = ld.name(vt["name"], vpath + ("name",), "variant name")
        if any(v.name == vname for v in variants):
            raise ld.fail(vpath + ("name",), f"a second variant named {vname!r}: give each its own name")
        rip = ripopts.check_table(ld, vt["rip"], vpath + ("rip",)) if "rip" in vt else {}
        _check_variant_rip(ld, vpath, rip, lab)
        variants.append(Variant(vname, rip))
    if not variants:
        variants.append(Variant(DEFAULT_VARIANT))
    for v in variants:
        run = run_lab_name(name, v.name)
        if not model.NAME_RE.fullmatch(run):
            at = ("experiment", "name") if "name" in et else ("experiment",)
            raise ld.fail(at, f"the run's lab name {run!r} is too long (64 characters at most): shorten the "
                              f"experiment's or the variant's name")
    return Experiment(name, path.resolve() if path else None, lab, float(duration), seed, float(poll), pairs,
                      float(rate), events, variants)


def _number(ld: Any, value: Any, path: tuple, low: float, high: float, unit: str, low_ok: bool = False,
            high_ok: bool = True) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ld.fail(path, f"must be a number of {unit}, not {linksettings.type_name(value)}")
    ok = (value >= low if low_ok else value > low) and (value <= high if high_ok else value < high)
    if not ok:  # NaN fails too
        lo = f"from {low:g}" if low_ok else f"more than {low:g}"
        hi = f"up to {high:g}" if high_ok else f"less than {high:g}"
        raise ld.fail(path, f"{value!r} is out of range: {lo}, {hi} {unit}")
    return float(value)


def _pairs(ld: Any, value: Any, path: tuple, lab: model.Lab, with_lan: list[str]) -> list[tuple[str, str]]:
    if value == "all":
        if len(with_lan) < 2:
            raise ld.fail(path, "the lab has fewer than two routers with a LAN: probes go between LANs' hosts")
        return [(a, b) for a in with_lan for b in with_lan if a != b]
    if not isinstance(value, list) or not value:
        raise ld.fail(path, 'must be "all" or a list of pairs of routers, like [["r1", "r3"], ["r4", "r2"]]')
    out: list[tuple[str, str]] = []
    for pair in value:
        if not (isinstance(pair, list) and len(pair) == 2 and all(isinstance(x, str) for x in pair)):
            raise ld.fail(path, f"{pair!r} is not a pair: write two router names, like [\"r1\", \"r3\"]")
        a, b = pair
        for r in (a, b):
            if r not in lab.routers:
                raise ld.fail(path, f"the lab has no router {r!r}")
            if r not in with_lan:
                raise ld.fail(path, f"{r} has no LAN, so no host to send or receive probes: give it lans = [...]")
        if a == b:
            raise ld.fail(path, f"[{a!r}, {b!r}] is one router twice: a pair is two routers")
        if (a, b) in out:
            raise ld.fail(path, f"[{a!r}, {b!r}] is named twice")
        out.append((a, b))
    return out


def _check_variant_rip(ld: Any, vpath: tuple, rip: dict, lab: model.Lab) -> None:
    if not rip:
        return
    rip_routers = [r for r in lab.routers.values() if r.routing == "rip"]
    if not rip_routers:
        raise ld.fail(vpath + ("rip",), "no router of the lab runs RIP, so RIP settings change nothing")
    for r in rip_routers:
        problem = ripopts.order_problem({**r.rip, **rip})
        if problem:
            raise ld.fail(vpath + ("rip",), f"for {r.name}, {problem}")
