"""Where a lab's files live.

In a checkout (this package sits in <repo>/lab/weftlab and <repo>/CMakeLists.txt exists) every
lab's run folder is <repo>/build/lab/NAME/ and the router binary is <repo>/build/router. Installed,
the run folder is $XDG_STATE_HOME/weftlab/NAME/ (default ~/.local/state/weftlab/NAME/) and the
router is the one installed beside the `weftlab` launcher (PREFIX/bin/router).

Messages that tell the user what to type name weftlab the way it was invoked (`./weftlab` in a
checkout, `weftlab` on PATH): see command().
"""

from __future__ import annotations

import os
import shlex
import shutil
import sys
from pathlib import Path

PACKAGE_DIR = Path(__file__).resolve().parent


def checkout_root() -> Path | None:
    """The repository this package runs from, or None when it is installed."""
    root = PACKAGE_DIR.parent.parent
    if (root / "CMakeLists.txt").is_file() and (root / "lab" / "weftlab").is_dir():
        return root
    return None


def labs_dir() -> Path:
    """The folder that holds one run folder per lab."""
    root = checkout_root()
    if root is not None:
        return root / "build" / "lab"
    state = os.environ.get("XDG_STATE_HOME") or str(Path.home() / ".local" / "state")
    return Path(state) / "weftlab"


def run_dir(name: str) -> Path:
    """The run folder of the lab called name: description files, manifest, logs, state."""
    return labs_dir() / name


def default_router_bin() -> Path | None:
    """build/router in a checkout, else the router installed beside the launcher, else on PATH."""
    root = checkout_root()
    if root is not None:
        return root / "build" / "router"
    launcher_dir = os.environ.get("WEFTLAB_BIN_DIR")
    if launcher_dir:
        cand = Path(launcher_dir) / "router"
        if cand.exists():
            return cand
    found = shutil.which("router")
    return Path(found) if found else None


def program() -> str:
    """weftlab as the user typed it: the name alone when it was found on PATH, else the path it was
    run by (./weftlab), quoted for a shell; "weftlab" when it runs under another program."""
    arg0 = sys.argv[0] if sys.argv and sys.argv[0] else ""
    base = os.path.basename(arg0)
    if not base.startswith("weftlab"):
        return "weftlab"
    if os.sep not in arg0:
        return shlex.quote(arg0)
    found = shutil.which(base)
    if found and os.path.isabs(arg0):
        try:
            if os.path.samefile(found, arg0):
                return shlex.quote(base)
        except OSError:
            pass
    return shlex.quote(arg0)


def command(args: str) -> str:
    """A weftlab command line for messages, as the user can type it: command("down --lab x")."""
    return f"{program()} {args}"


def log_tail(path: str | Path, lines: int = 8, missing: str = "(no log)", empty: str = "(empty)") -> str:
    """The last lines of a log that are not blank, indented; a note when it is missing or empty."""
    try:
        text = Path(path).read_text(errors="replace")
    except OSError:
        return "  " + missing
    tail = [ln for ln in text.splitlines() if ln.strip()][-lines:]
    return "\n".join("  " + ln for ln in tail) or "  " + empty
