"""Router windows kept free of weftlab's own traffic.

`check`, `status` and `up --wait` type commands into every router's shell (lr, li, send ...), and
the shell shows them in the router's window: whoever opens a window afterwards (`weftlab connect`)
should find the router's shell, not that traffic. So each of these commands, at its end, clears
every window that nothing but weftlab itself wrote to since weftlab last left it clean (or since
`up` started its router): Ctrl-L to the router's shell (it clears the screen and shows its prompt
again), then the window's scrollback. A window where anything else showed meanwhile (the operator
typed, the router printed a log line) is left as it is. Everything stays in the router's log,
RUN/logs/ROUTER.log.

Whether a window changed is told by where its pane stands (scrollback length, cursor; tmux.panes):
any output moves it.
"""

from __future__ import annotations

import contextlib
import time
from typing import Iterator

from . import tmux
from .errors import LabError
from .running import RunningLab, lock

# How long a shell has to redraw its prompt on a cleared screen.
REDRAW_S = 3.0


def mark(lab: RunningLab) -> None:
    """Records every window as it stands now as clean (up, once every router shows its prompt).
    The caller saves the state."""
    lab.state.clean = {w: p for w, p in tmux.panes(lab.tmux, lab.state.session).items() if p is not None}


@contextlib.contextmanager
def tidy(lab: RunningLab) -> Iterator[None]:
    """Around commands that weftlab types into the routers' shells: the windows that were clean
    before are cleared again after. A lab on the nodes of a Slurm job has its windows there: they
    are left as they are."""
    if not isinstance(lab, RunningLab):
        yield
        return
    before = tmux.panes(lab.tmux, lab.state.session)
    try:
        yield
    finally:
        clean = lab.state.clean or {}
        quiet = {w for w, p in before.items() if p is not None and clean.get(w) == p}
        if quiet:
            clear(lab, quiet)


def clear(lab: RunningLab, windows: set[str]) -> None:
    """Clears the windows of those routers that wait at their prompt, and records them as clean."""
    live = lab.statuses()
    targets = [info.window for r, info in lab.state.routers.items()
               if info.window in windows and (live.get(r) or {}).get("ready")]
    if not targets:
        return
    tmux.send_keys(lab.tmux, targets, "C-l")
    deadline = time.monotonic() + REDRAW_S
    # Bounded by the deadline: a cleared screen shows the prompt on its first line.
    while True:
        now = tmux.panes(lab.tmux, lab.state.session)
        drawn = [w for w in targets if (now.get(w) or "").endswith(" 0")]
        if len(drawn) == len(targets) or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    tmux.clear_history(lab.tmux, drawn)
    after = tmux.panes(lab.tmux, lab.state.session)
    with lock(lab.run_dir):
        try:
            fresh = RunningLab(lab.name)
        except LabError:
            return  # the lab went down meanwhile: nothing to record
        fresh.state.clean = dict(fresh.state.clean or {})
        for w in drawn:
            if after.get(w):
                fresh.state.clean[w] = after[w]
        fresh.save()
        lab.state.clean = fresh.state.clean
