"""The `run` command: an experiment file played on a lab of its own (experiment.py)."""

from __future__ import annotations

import argparse

from . import runcli, slurm


def _repeat(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of runs: {text!r}") from None
    if not 1 <= v <= 1000:
        raise argparse.ArgumentTypeError(f"--repeat is from 1 to 1000, not {text}")
    return v


def register(sub: argparse._SubParsersAction) -> None:
    from . import experiment

    p = sub.add_parser(
        "run", help="run an experiment: faults on a timeline, probes between the LANs, what it did",
        formatter_class=lambda prog: argparse.RawDescriptionHelpFormatter(prog, max_help_position=28),
        description="Brings the experiment's lab up as a lab of its own (NAME-exp-VARIANT, on free ports,\n"
                    "with a host on every LAN), waits until it has converged (t = 0), then sends probes\n"
                    "between the hosts of every pair while it carries out each [[at]] fault at its time,\n"
                    "and reads every router's table every route_poll seconds. The lab goes down at the end,\n"
                    "also after an error or Ctrl-C. Per run (a variant and a seed) DIR/VARIANT-seedN/ gets\n"
                    "results.json, probes.csv and routes.csv; DIR gets report.html and summary.txt, and the\n"
                    "terminal one line per event per variant.\n\n"
                    "An event's converged_seconds: until every running router's table is what check calls\n"
                    "converged, for good; outage: consecutive lost probes of a pair (from the first lost\n"
                    "one's send time to the next delivered one's); ghost_seconds: how long a router still\n"
                    "routed to a LAN it had no path to. The same seed gives the same faults at the same\n"
                    "times and, on links through a link proxy, the same fates.\n\n"
                    "With --slurm each run's lab runs on the nodes of a Slurm job of its own, as\n"
                    "`weftlab up --slurm` places it (--nodes, --partition, --time as there); each node sends\n"
                    "and receives the probes of the hosts on its own loopback, and their times are put on\n"
                    "this machine's clock (each node's offset and its uncertainty go into results.json,\n"
                    "under slurm, with the nodes each run ran on); link proxies run on their first end's node.",
        epilog="""\
experiment file:
  [experiment]  name, lab (relative to the file), duration (s), seed (1), route_poll (0.5 s)
  [probes]      pairs ("all" or [["r1", "r3"], ...]), rate (per pair per second, 10)
  [[at]]        t, do: link A B down|up|loss P|delay T|..., kill R, start R
  [[variant]]   name, rip = { update, sweep, max_age, poison_from_next_hop, withdraw_on_down }

examples:
  weftlab run examples/experiments/ring-cut.toml
  weftlab run ring-cut.toml --repeat 3 --variant specified -o /tmp/ring-cut
  weftlab run line-cut.toml --slurm --nodes 3 --time 30""")
    p.add_argument("experiment", metavar="EXPERIMENT", help="the experiment file (TOML)")
    p.add_argument("-o", "--output", metavar="DIR",
                   help="where the results go (default build/experiments/NAME/TIMESTAMP)")
    p.add_argument("--repeat", type=_repeat, default=1, metavar="N",
                   help="run each variant N times, with the seeds seed .. seed+N-1 (default 1)")
    p.add_argument("--variant", action="append", metavar="NAME",
                   help="only this variant (again for more; default: every variant of the file)")
    p.add_argument("--bin", metavar="PATH", help="the router binary (default: as for up)")
    p.add_argument("--slurm", action="store_true", help="run each run's lab on the nodes of a Slurm job")
    p.add_argument("--nodes", type=int, metavar="N",
                   help="with --slurm: how many nodes (default: as many as the lab file pins routers to, at least 1)")
    p.add_argument("--partition", metavar="P", help="with --slurm: the partition (as sbatch --partition)")
    p.add_argument("--time", metavar="T", help="with --slurm: each job's time limit (as sbatch --time)")
    # The queue wait of each run's job: up's default (run has no --timeout of its own).
    p.set_defaults(timeout=slurm.Options.timeout)
    p.set_defaults(func=lambda a: experiment.run_command(a.experiment, a.output, a.repeat, a.variant, a.bin,
                                                         spread=runcli._spread(a)))
