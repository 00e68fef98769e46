"""The command line: one subparser per command.

The commands that only read and write files (new, gen, lint, graph) are defined here; those that
drive running labs are registered by runcli.register."""

from __future__ import annotations

import argparse
import contextlib
import signal
import sys
from pathlib import Path

from . import (__version__, gen, graph, lint, manifest, model, paths, placement, runcli, running, slurm, status, topo,
               web)
from .errors import EXIT_FAILED, EXIT_OK, EXIT_USAGE, LabError, RunError, Stopped

EPILOG = """\
exit status: 0 success, 1 a check failed (or a problem found by lint), 2 bad usage or bad input.

examples:
  weftlab new ring:5 -o ring5.toml     write a lab file for five routers in a ring
  weftlab gen ring5.toml               description files and manifest.json in the lab's run folder
  weftlab lint build/lab/ring5         check the description files against each other
  weftlab graph ring5.toml -o ring5.svg
  weftlab CMD --help                   the options of one command
"""


def _out(line: str) -> None:
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def cmd_new(args: argparse.Namespace) -> int:
    out = Path(args.output) if args.output and args.output != "-" else None
    text = topo.write(args.spec, out)
    if out is None:
        sys.stdout.write(text)
        sys.stdout.flush()
        return EXIT_OK
    if out.exists() and not args.force:
        raise LabError(f"{out}: already exists: choose another file or add --force to replace it")
    try:
        out.write_text(text)
    except OSError as e:
        raise LabError(f"{out}: cannot write: {e.strerror}", code=EXIT_FAILED) from None
    _out(f"wrote {out}")
    return EXIT_OK


def cmd_gen(args: argparse.Namespace) -> int:
    lab = model.load(args.lab)
    out_dir = Path(args.output) if args.output else paths.run_dir(lab.name)
    placed = binds = nodes = addrs = None
    if args.slurm_nodes:  # spread over machines
        addrs = placement.parse_nodes(args.slurm_nodes)
        placed, binds, nodes = placement.spread(lab, addrs)
    configs, data = gen.generate(lab, binds, nodes)
    # In the lab's own run folder, the lock keeps up from starting it meanwhile.
    with running.lock(out_dir) if not args.output else contextlib.nullcontext():
        refuse_running(out_dir)
        manifest = gen.write(lab, out_dir, binds, nodes)
    for p in lint.lint_texts({str(out_dir / f"{n}.cfg"): t for n, t in configs.items()}, data):
        print(f"weftlab: {printable(str(p))}", file=sys.stderr, flush=True)
    _out(f"wrote {len(configs)} description files and {manifest.name} to {out_dir}")
    if placed is not None:
        _out(placement.summary(lab, placed, addrs))
    return EXIT_OK


def refuse_running(out_dir: Path) -> None:
    """RunError when out_dir is the run folder of a lab that is up: its routers run from the files
    there (and `start` starts one again from them)."""
    labs = paths.labs_dir()
    if not (labs.is_dir() and out_dir.is_dir()):
        return
    for d in labs.iterdir():
        if d.is_dir() and d.samefile(out_dir) and running.is_up(d.name):
            raise RunError(f"{out_dir} is the run folder of lab {d.name}, which is up, and its routers run "
                               f"from the files there: `{paths.command(f'down --lab {d.name}')}` first, or "
                               f"write elsewhere with -o DIR")


def printable(text: str) -> str:
    """text with its control characters (and those that turn the direction of text) written as
    escapes, so that a line taken from a file cannot drive the terminal it is shown on."""
    return "".join(c if c.isprintable() or c == " " else c.encode("unicode_escape").decode("ascii")
                   for c in text)


def cmd_lint(args: argparse.Namespace) -> int:
    problems, files = lint.lint_paths(args.paths)
    for p in problems:
        _out(printable(str(p)))
    errors = sum(1 for p in problems if not p.warning)
    warnings = len(problems) - errors
    if args.quiet and not problems:
        return EXIT_OK
    _out(f"{files} file{'s' if files != 1 else ''}: {errors} problem{'s' if errors != 1 else ''}, "
         f"{warnings} warning{'s' if warnings != 1 else ''}")
    return EXIT_FAILED if errors else EXIT_OK


def cmd_graph(args: argparse.Namespace) -> int:
    if args.output:
        graph.output_format(Path(args.output))  # a bad name fails before any work
    if args.lab:
        lab = model.load(args.lab)
        plan = gen.manifest_of(lab)
        name = args.lab_name or lab.name
    elif args.lab_name:
        name = args.lab_name
        mpath = paths.run_dir(name) / manifest.MANIFEST
        if running.is_up(name):
            plan = running.open_lab(name).manifest   # as it was started
        elif not mpath.is_file():
            raise LabError(f"{mpath}: no manifest: run {paths.command('gen')} or up for lab {name!r} first, "
                           "or name the lab file")
        else:
            plan = manifest.read(mpath)
    else:
        raise LabError("graph: name a lab file, or a lab that was generated with --lab NAME")
    hosts = slurm.placed_hosts(name)  # a lab up on a Slurm job: its routers by node
    if args.slurm_nodes:
        lab = model.load(args.lab) if args.lab else None
        if lab is None:
            raise LabError("graph: --slurm-nodes needs the lab file")
        hosts = placement.spread(lab, placement.parse_nodes(args.slurm_nodes))[0].routers
    text = graph.to_dot(plan, status.lab_status(name), hosts)
    if not args.output or args.output == "-":
        sys.stdout.write(text)
        sys.stdout.flush()
        return EXIT_OK
    graph.render(text, Path(args.output))
    _out(f"wrote {args.output}")
    return EXIT_OK


def _add_core(sub: argparse._SubParsersAction) -> None:
    fmt = argparse.RawDescriptionHelpFormatter
    p = sub.add_parser(
        "new", formatter_class=fmt, help="write a lab file for a common topology",
        description="Writes a lab file for a topology of routers r1..rN, each with one LAN "
                    "(rK has 10.(100+K/256).(K%256).0/24; links get their prefixes from gen's pool).",
        epilog="""\
kinds:
  line:N            r1 - r2 - ... - rN
  ring:N            a line closed into a ring (N >= 3)
  star:N            a hub r1 and N-1 leaves
  grid:RxC          R rows of C routers, each linked to its right and lower neighbor
  random:N[:SEED]   connected, at most 4 links per router; the same SEED writes the same file
                    (without one a seed is drawn and recorded in the file's first line)
up to 4096 routers. Without -o the file goes to standard output; the lab is named after the
output file (ring5.toml: ring5), else after the topology (ring5, grid3x4, random20-7).

examples:
  weftlab new ring:5 -o ring5.toml
  weftlab new grid:10x10 -o grid.toml
  weftlab new random:30:7 > random30.toml""")
    p.add_argument("spec", metavar="KIND:SIZE", help="line:N, ring:N, star:N, grid:RxC or random:N[:SEED]")
    p.add_argument("-o", "--output", metavar="FILE", help="write the lab file here (default: standard output)")
    p.add_argument("-f", "--force", action="store_true", help="replace FILE when it exists")
    p.set_defaults(func=cmd_new)

    p = sub.add_parser(
        "gen", formatter_class=fmt, help="write the routers' description files and the manifest",
        description="Writes one description file per router (ROUTER.cfg) and manifest.json (routers, "
                    "interfaces, addresses, ports, links) for a lab file. The same lab file always "
                    "gives the same files. Warnings about the output (a static next hop that does "
                    "not resolve, say) go to standard error.",
        epilog="""\
plan:
  link prefixes not set in the file: the next free /24 of 10.0.0.0/8, in the order of [[links]]
  interfaces: lan0, lan1, ... (the router's LANs, first host address), then eth0, eth1, ...
              (its links in [[links]] order; first end .1, second end .2 of a /24)
  UDP ports: 127.0.0.1, from base_port upwards over routers in file order, interfaces in order

examples:
  weftlab gen square.toml               into build/lab/square/ (a checkout) or
                                        $XDG_STATE_HOME/weftlab/square/ (installed)
  weftlab gen square.toml -o /tmp/sq
  weftlab gen ring6.toml -o /tmp/r6 --slurm-nodes h1=10.250.0.11,h2=10.250.0.12,h3=10.250.0.13""")
    p.add_argument("lab", metavar="LAB", help="the lab file (TOML)")
    p.add_argument("-o", "--output", metavar="DIR", help="write here instead of the lab's run folder")
    p.add_argument("--slurm-nodes", metavar="NODE=ADDR,...",
                   help="the files of the lab spread over these nodes as `up --slurm` would place it: links "
                        "between nodes bind the nodes' addresses, the rest stay on 127.0.0.1")
    p.set_defaults(func=cmd_gen)

    p = sub.add_parser(
        "lint", formatter_class=fmt, help="check description files against each other",
        description="Reads description files as the router does (a line it would refuse is reported "
                    "with its own message), then checks them as one network: both ends of every link "
                    "agree (address, UDP endpoint, network, a neighbor line back), UDP endpoints and "
                    "addresses are unique, rip advertise-to goes both ways between RIP routers, static "
                    "next hops resolve (warning). Every problem is printed as FILE:LINE: MESSAGE.",
        epilog="""\
exit status: 0 no problem (warnings allowed), 1 a problem, 2 a missing file or folder.

examples:
  weftlab lint examples/rip-line
  weftlab lint build/lab/square/r1.cfg build/lab/square/r2.cfg""")
    p.add_argument("paths", metavar="FILE|DIR", nargs="+", help="description files, or folders of *.cfg")
    p.add_argument("-q", "--quiet", action="store_true", help="print nothing when there is nothing to report")
    p.set_defaults(func=cmd_lint)

    p = sub.add_parser(
        "graph", formatter_class=fmt, help="draw the lab (Graphviz DOT, SVG, PNG)",
        description="Draws the lab: routers with their routing mode and LANs, links labelled with "
                    "their prefixes and each end's interface. While the lab is up, links that are down "
                    "are dashed red and routers that are not running grey. A lab up on a Slurm job (or "
                    "with --slurm-nodes) has its routers in a box and a colour per node.",
        epilog="""\
SVG and PNG need Graphviz's dot (Debian package graphviz); without it they fail with exit status 1.

examples:
  weftlab graph square.toml                   DOT text on standard output
  weftlab graph square.toml -o square.svg
  weftlab graph --lab square -o square.png    a lab generated before, from its manifest""")
    p.add_argument("lab", metavar="LAB", nargs="?", help="the lab file (TOML)")
    p.add_argument("-o", "--output", metavar="FILE", help="FILE.svg, FILE.png or FILE.dot (default: DOT on standard output)")
    p.add_argument("--lab", dest="lab_name", metavar="NAME", help="the lab's name, when it differs from the file's or without a file")
    p.add_argument("--slurm-nodes", metavar="NODE=ADDR,...",
                   help="the routers in boxes by node, as `up --slurm` would place them on these nodes")
    p.set_defaults(func=cmd_graph)


def build_parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(
        prog=paths.program(), formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Whole labs of Weftnet routers from one lab file: generate, lint, run, check, draw.",
        epilog=EPILOG,
    )
    ap.add_argument("--version", action="version", version=f"weftlab {__version__}")
    sub = ap.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    _add_core(sub)
    runcli.register(sub)
    web.register(sub)
    from . import expcli
    expcli.register(sub)
    return ap


def main(argv: list[str] | None = None) -> int:
    ap = build_parser()
    args = ap.parse_args(argv)
    try:
        return int(args.func(args) or 0)
    except LabError as e:
        sys.stdout.flush()
        print(f"weftlab: {e.message}", file=sys.stderr, flush=True)
        return e.code
    except KeyboardInterrupt:
        sys.stdout.flush()
        return 130
    except Stopped as e:
        # Ended by a signal after undoing what was begun; the terminal may be gone (SIGHUP).
        with contextlib.suppress(OSError):
            sys.stdout.flush()
            print(f"weftlab: stopped by {signal.Signals(e.signum).name}; what it had started is ended",
                  file=sys.stderr, flush=True)
        return 128 + e.signum
    except BrokenPipeError:
        return 0
    return EXIT_USAGE
