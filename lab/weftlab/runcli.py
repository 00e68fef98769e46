"""The commands that drive running labs (up, down, status, connect, exec, check, link, kill,
start)."""

from __future__ import annotations

import argparse


def register(sub: argparse._SubParsersAction) -> None:
    """Adds the running-lab commands to the parser's subcommands."""
