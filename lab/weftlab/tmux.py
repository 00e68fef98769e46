"""The tmux server of a lab: one per run folder (tmux -L weftlab-NAME-HASH, HASH from the run
folder's path), so that labs never touch the user's own sessions nor each other, two checkouts or
state folders can each run a lab of the same name, and ending a lab ends its server at once
(closing a session of a hundred windows one by one takes tmux seconds). Commands go to tmux as
argument lists."""

from __future__ import annotations

import hashlib
import os
import subprocess
from pathlib import Path

from typing import Callable

from .errors import RunError

# Window size of a detached session; a client that attaches resizes it.
WINDOW_COLS, WINDOW_ROWS = 200, 50
WINDOW_FORMAT = "#{window_id} #{pane_pid}"
# Lines of scrollback each window keeps (the router's log file keeps all of its output). Set on the
# lab's server before its first window, so a larger limit in the user's tmux configuration does not
# apply: a full window of this many log lines holds about 0.55 MiB of the server's memory.
HISTORY_LINES = 1000
# tmux takes a command line of at most 16 kB from its client: windows are opened in batches.
BATCH_BYTES = 8000


def session_name(lab: str) -> str:
    return f"weftlab-{lab}"


def server(lab: str, run_dir: Path) -> list[str]:
    """The tmux command line of the server of the lab in run_dir. The socket's name (under tmux's
    own folder, /tmp/tmux-UID/) stays short whatever the folder's depth."""
    digest = hashlib.sha256(os.fsencode(Path(run_dir).resolve())).hexdigest()[:10]
    return ["tmux", "-L", f"weftlab-{lab}-{digest}"]


def quote_arg(arg: str) -> str:
    """An argument as tmux must get it: one ending in ";" would end tmux's command; "\\;" is a real one."""
    return arg[:-1] + "\\;" if arg.endswith(";") else arg


def run(base: list[str], *args: str, check: bool = True) -> subprocess.CompletedProcess:
    """Runs one tmux command on the server base; RunError when tmux is missing, hangs or (with
    check) fails."""
    try:
        res = subprocess.run([*base, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20,
                             check=False)
    except FileNotFoundError:
        raise RunError("tmux is not installed: install the package tmux (scripts/deps.sh does)") from None
    except subprocess.TimeoutExpired:
        raise RunError(f"tmux did not answer within 20 s ({' '.join(args[:2])})") from None
    if check and res.returncode != 0:
        raise RunError(f"tmux {args[0]} failed: {res.stderr.strip() or res.returncode}")
    return res


def has_session(base: list[str], session: str) -> bool:
    return run(base, "has-session", "-t", f"={session}", check=False).returncode == 0


def open_windows(base: list[str], session: str, windows: list[tuple[str, list[str]]], first: bool,
                 opened: Callable[[list[tuple[str, int]]], None] | None = None) -> list[tuple[str, int]]:
    """Opens a window per (name, argv), the first one with the session when first, in as few tmux
    calls as fit; each window's id and the PID of the program in it, in order. opened gets those of
    each batch as soon as it is open."""
    ids: list[tuple[str, int]] = []
    pending = list(windows)
    # Bounded: every pass opens at least one window.
    while pending:
        args: list[str] = []
        batch = 0
        while pending:
            name, argv = pending[0]
            argv = [quote_arg(a) for a in argv]
            if first:
                cmd = ["set-option", "-g", "history-limit", str(HISTORY_LINES), ";",
                       "new-session", "-d", "-s", session, "-n", name, "-x", str(WINDOW_COLS), "-y", str(WINDOW_ROWS),
                       "-P", "-F", WINDOW_FORMAT, *argv]
            else:
                cmd = ["new-window", "-d", "-t", f"={session}:", "-n", name, "-P", "-F", WINDOW_FORMAT, *argv]
            if batch and sum(len(a) + 1 for a in args + cmd) > BATCH_BYTES:
                break
            args += ([";"] if args else []) + cmd
            batch += 1
            pending.pop(0)
            first = False
        res = run(base, *args)
        got = [(w, int(p)) for w, p in (ln.split() for ln in res.stdout.splitlines() if ln.strip())]
        if len(got) != batch:
            raise RunError(f"tmux opened {len(got)} of {batch} windows: {res.stderr.strip()}")
        ids += got
        if opened is not None:
            opened(got)
    return ids


def server_process(base: list[str]) -> tuple[int, str] | None:
    """The server's PID and socket path, or None when it does not answer."""
    out = run(base, "display-message", "-p", "#{pid} #{socket_path}", check=False).stdout.split(None, 1)
    if len(out) == 2 and out[0].isdigit():
        return int(out[0]), out[1].strip()
    return None


def kill_server(base: list[str]) -> None:
    run(base, "kill-server", check=False)


def socket_path(base: list[str]) -> str:
    return run(base, "display-message", "-p", "#{socket_path}", check=False).stdout.strip()


def panes(base: list[str], session: str) -> dict[str, str | None]:
    """Window id -> where its pane stands now ("HISTORY CURSOR_X CURSOR_Y"): any output moves it, so
    an equal value later means nothing was written meanwhile. None for a pane whose history is
    full (it no longer grows)."""
    fmt = "#{window_id} #{history_size} #{history_limit} #{cursor_x} #{cursor_y}"
    res = run(base, "list-panes", "-s", "-t", f"={session}", "-F", fmt, check=False)
    out: dict[str, str | None] = {}
    for ln in res.stdout.splitlines():
        parts = ln.split()
        if len(parts) != 5 or not all(p.isdigit() for p in parts[1:]):
            continue
        wid, size, limit, x, y = parts
        out[wid] = None if int(size) >= int(limit) else f"{size} {x} {y}"
    return out


def send_keys(base: list[str], windows: list[str], key: str) -> None:
    """Types key (a tmux key name, such as C-l) into each window, in one tmux call."""
    run_each(base, [["send-keys", "-t", w, key] for w in windows])


def clear_history(base: list[str], windows: list[str]) -> None:
    """Drops the scrollback of each window (what is on the screen stays)."""
    run_each(base, [["clear-history", "-t", w] for w in windows])


def run_each(base: list[str], commands: list[list[str]]) -> None:
    """Runs tmux commands in as few calls as fit; a window that closed meanwhile is no error."""
    args: list[str] = []
    for cmd in commands + [[]]:
        if cmd and (not args or sum(len(a) + 1 for a in args + cmd) <= BATCH_BYTES):
            args += ([";"] if args else []) + cmd
            continue
        if args:
            run(base, *args, check=False)
        args = list(cmd)
