"""The command line: one subparser per command.

The commands that only read and write files (new, gen, lint, graph) are defined here; those that
drive running labs are registered by runcli.register."""

from __future__ import annotations

import argparse
import sys

from . import __version__, runcli
from .errors import EXIT_USAGE, LabError


def build_parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(
        prog="weftlab",
        description="Whole labs of Weftnet routers from one lab file: generate, lint, run, check, draw.",
    )
    ap.add_argument("--version", action="version", version=f"weftlab {__version__}")
    sub = ap.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    runcli.register(sub)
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
    except BrokenPipeError:
        return 0
    return EXIT_USAGE
