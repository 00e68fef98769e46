"""A router's shell from the command line: one command with exactly its output (`weftlab exec`),
or the terminal attached to the router's window (`weftlab connect`)."""

from __future__ import annotations

import contextlib
import os
import subprocess
import sys

from . import console, paths, slurm, tmux
from .errors import LabError, RunError
from .lifecycle import down
from .running import EXEC_TIMEOUT, resolve

# How the router's shell answers a command it does not know.
INVALID = "Invalid command:"


def exec_command(lab_arg: str | None, router: str, words: list[str], timeout: float = EXEC_TIMEOUT) -> int:
    """Runs one shell command on a running router and writes its output; the exit status."""
    if not words:
        raise LabError(f"exec needs a command after the router's name, such as: {paths.command('exec r1 lr')}")
    line = " ".join(words)
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in line):
        raise LabError("the command holds a control character (a line end, a tab...): give one shell line")
    lab = resolve(lab_arg)
    lab.check_router(router)
    st = lab.status(router)
    if st is None or not st.get("running"):
        lost = lab.unreachable(lab.node_of(router)) if isinstance(lab, slurm.SlurmLab) else None  # a lost node
        raise RunError(lost or f"{router} is not running (`{paths.command(f'start --lab {lab.name} {router}')}` "
                               f"starts it)")
    rep = lab.exec(router, [line], timeout)
    outputs = rep.get("outputs") or []
    if outputs:
        sys.stdout.write(outputs[0])
        if outputs[0] and not outputs[0].endswith("\n") and sys.stdout.isatty():
            sys.stdout.write("\n")
        sys.stdout.flush()
    if rep.get("ok"):
        # The shell's own refusal of a command it does not know is a failure of this one.
        return 1 if outputs and outputs[0].startswith(INVALID) else 0
    if rep.get("ended") and outputs:
        print(f"weftlab: {router} ended", file=sys.stderr, flush=True)
        return 0
    raise RunError(f"{router}: {rep.get('error')}")


def connect(lab_arg: str | None, router: str, down_on_exit: bool = False) -> int:
    """Attaches the terminal to router's window (or switches to it inside tmux)."""
    lab = resolve(lab_arg)
    lab.check_router(router)
    if isinstance(lab, slurm.SlurmLab):  # on its node of a Slurm job: srun --pty, tmux attach there
        if not (sys.stdin.isatty() and sys.stdout.isatty()):
            raise RunError(f"connect needs a terminal; without one, `{paths.command('exec')}` runs single commands")
        if down_on_exit:
            with contextlib.suppress(console.ConsoleError):
                lab.call(router, {"op": "detach_on_exit"})
        status = lab.connect(router)
        if down_on_exit:
            down(lab.name)
        return status
    window = lab.state.routers[router].window
    if not window or tmux.run(lab.tmux, "select-window", "-t", window, check=False).returncode != 0:
        raise RunError(f"{router}'s window is gone: `{paths.command(f'start --lab {lab.name} {router}')}` opens it "
                       f"again")
    if not (sys.stdin.isatty() and sys.stdout.isatty()):
        raise RunError(f"connect needs a terminal; without one, `{paths.command('exec')}` runs single commands")
    if down_on_exit:
        with contextlib.suppress(console.ConsoleError):
            lab.call(router, {"op": "detach_on_exit"})
    env = dict(os.environ)
    inside = os.environ.get("TMUX", "")
    if inside:
        ours = tmux.socket_path(lab.tmux)
        if ours and inside.split(",")[0] == ours and not down_on_exit:
            tmux.run(lab.tmux, "switch-client", "-t", window)
            return 0
        # The lab's server inside the user's tmux: its prefix key is typed twice (Ctrl-B Ctrl-B d).
        env.pop("TMUX", None)
    status = subprocess.call([*lab.tmux, "attach-session", "-t", f"={lab.state.session}"], env=env)
    if down_on_exit:
        down(lab.name)
    return status
