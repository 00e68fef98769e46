"""Where the tests find the C++ console and its test tool: WEFT_CONSOLE, else weftconsole beside
WEFT_ROUTER, else build/weftconsole of this checkout (the tool sits in pkg/termhost/ of the same
build folder)."""

import os
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def console_bin() -> str | None:
    router = os.environ.get("WEFT_ROUTER")
    for cand in (os.environ.get("WEFT_CONSOLE"), router and str(Path(router).parent / "weftconsole"),
                 str(ROOT / "build" / "weftconsole")):
        if cand and os.access(cand, os.X_OK):
            return cand
    return None


def feed_tool() -> str | None:
    found = console_bin()
    cand = found and Path(found).parent / "pkg" / "termhost" / "termhost_feed"
    return str(cand) if cand and os.access(cand, os.X_OK) else None
