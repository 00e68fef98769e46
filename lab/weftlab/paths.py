"""Where a lab's files live.

In a checkout (this package sits in <repo>/lab/weftlab and <repo>/CMakeLists.txt exists) every
lab's run folder is <repo>/build/lab/NAME/ and the router binary is <repo>/build/router. Installed,
the run folder is $XDG_STATE_HOME/weftlab/NAME/ (default ~/.local/state/weftlab/NAME/) and the
router is the one installed beside the `weftlab` launcher (PREFIX/bin/router).
"""

from __future__ import annotations

import os
import shutil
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
