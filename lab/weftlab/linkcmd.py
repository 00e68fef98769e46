"""The `weftlab link` and `weftlab capture` commands: live changes to the links of a running lab
(interfaces through the routers, settings through the links' proxies), and captures of them.

    weftlab link A B down | up                 both ends' interfaces, through the routers' own commands
    weftlab link A B loss 5%                   through the link's proxy, both ways
    weftlab link A B delay 20ms jitter 5ms     several settings at once
    weftlab link A B oneway 'A>B' down         one way only: the settings after `oneway X>Y`
    weftlab link A B clear | reset | show      every setting none | back to the lab file's | shown
    weftlab capture A B -w link.pcap --count 100

A link has a proxy when the lab file gives it an impairment or says proxy = true (for the link or
in [lab]); the manifest's link then has "proxy" and the running lab's state its control socket.
The settings and their values are those of linksettings.py; only its canonical words go into the
proxy's command line.
"""

from __future__ import annotations

import json
import os
import sys
from dataclasses import dataclass
from typing import Callable

from . import linksettings, paths, proxyclient
from .errors import LabError, RunError
from .faults import link_interfaces
from .manifest import Link
from .running import RunningLab, resolve

Out = Callable[[str], None]

USAGE = ("say what to do with the link: down, up (its interfaces), or through its proxy: "
         + ", ".join(st.usage() for st in linksettings.TABLE if st.kind != "state")
         + ", oneway A>B down|up|SETTINGS|clear|reset, clear, reset, show")
NO_PROXY = ("has no link proxy, so it cannot be impaired while it runs: in the lab file set proxy = true "
            "(in [lab] for every link, or in this link's table) or give the link an impairment, then bring "
            "the lab up again")


def _print(text: str) -> None:
    print(text, flush=True)


@dataclass
class Action:
    """What `weftlab link A B WORDS...` asks for."""
    kind: str                            # "iface", "set", "clear", "reset" or "show"
    state: str = ""                      # iface: "down" or "up"
    oneway: tuple[str, str] | None = None  # (from, to) router names; None: both ways
    settings: str = ""                   # set: the proxy's words, like "loss 5% delay 20ms"


def parse_settings(words: list[str], oneway: bool) -> str:
    """The proxy's words for settings like ["loss", "5%", "delay", "20ms"]."""
    if not oneway:
        for w in words:
            if w.lower() in linksettings.STATE_WORDS:
                raise LabError(f"link: {w.lower()} with settings is ambiguous: `link A B {w.lower()}` alone brings "
                               f"the interfaces {w.lower()}; `link A B oneway A>B {w.lower()}` one direction of "
                               f"the proxy")
    try:
        items = linksettings.parse_words(words)
    except linksettings.SettingError as e:
        usage = f": {USAGE}" if str(e).startswith("unknown setting") else ""
        raise LabError(f"link: {e}{usage}") from None
    if not items:
        raise LabError(f"link: oneway needs settings after the direction, like oneway A>B down ({USAGE})")
    return linksettings.control_words(items)


def parse_words(a: str, b: str, words: list[str]) -> Action:
    """The action of `weftlab link A B WORDS...`; LabError (exit status 2) for bad usage."""
    if not words:
        raise LabError(f"link: {USAGE}")
    first = words[0].lower()
    if len(words) == 1 and first in ("down", "up"):
        return Action("iface", state=first)
    if first in ("show", "clear", "reset") and len(words) == 1:
        return Action(first)
    if first in ("show", "clear", "reset"):
        raise LabError(f"link: {first} takes nothing after it (got {' '.join(words[1:])!r})")
    oneway = None
    if first == "oneway":
        # The direction: 'A>B' (quoted in a shell, where > redirects), or the two names: A B.
        if len(words) >= 3 and {words[1], words[2]} == {a, b} and a != b:
            oneway, words = (words[1], words[2]), words[3:]
        elif len(words) >= 2 and words[1].count(">") == 1 and set(words[1].split(">")) == {a, b} and a != b:
            src, dst = words[1].split(">")
            oneway, words = (src, dst), words[2:]
        else:
            raise LabError(f"link: oneway needs the direction, '{a}>{b}' or '{b}>{a}' (in quotes: a shell takes "
                           f"> for a redirection) or the two names in order ({a} {b}), then what to do, "
                           f"like: oneway '{a}>{b}' down")
        if [w.lower() for w in words] in (["clear"], ["reset"]):
            return Action(words[0].lower(), oneway=oneway)
    return Action("set", oneway=oneway, settings=parse_settings(words, oneway is not None))


# ---- the running lab's links ------------------------------------------------------------------

def select(lab: RunningLab, a: str, b: str, prefix: str | None) -> list[Link]:
    """The manifest's links between a and b (the one on prefix when given)."""
    lab.check_router(a)
    lab.check_router(b)
    if a == b:
        raise LabError(f"a link joins two different routers: {a} twice")
    links = [lk for lk in lab.manifest.links if lk.joins(a, b) and (prefix is None or lk.prefix == prefix)]
    if not links:
        which = f" on {prefix}" if prefix else ""
        raise LabError(f"lab {lab.name} has no link between {a} and {b}{which}")
    return links


def check_proxy(lab: RunningLab, lk: Link) -> None:
    """LabError when the link has no proxy, RunError when its proxy is not running."""
    if lk.proxy is None:
        raise LabError(f"link {lk.title} {NO_PROXY}")
    if not lab.proxy_alive(lk.id):
        raise RunError(f"the link proxy of {lk.title} is not running (its log: {lab.state.proxies[lk.id].log}); "
                       f"`{paths.command('down')}` and `{paths.command('up')}` start it again")


def direction(lk: Link, oneway: tuple[str, str] | None) -> str:
    """The proxy's direction word (a>b, b>a, both) for a link and a (from, to) pair."""
    if oneway is None:
        return "both"
    return "a>b" if oneway[0] == lk.ends[0].router else "b>a"


def reset_lines(lk: Link, direction: str) -> list[str]:
    """The proxy commands that put a direction (a>b, b>a or both) of a link back to the settings
    the lab file gave it: every setting cleared, then the file's set again."""
    lines = [f"clear {direction}"]
    start = lk.proxy.set if lk.proxy else ""
    for part in filter(None, (p.strip() for p in start.split(";"))):
        d, _, words = part.partition(" ")
        if direction == "both":
            lines.append(proxyclient.settings_command(d, words))
        elif d in ("both", direction):
            lines.append(proxyclient.settings_command(direction, words))
    return lines


def settings_line(lk: Link, shown: dict) -> str:
    a, b = lk.routers
    parts = []
    for x, y, d in ((a, b, "a_to_b"), (b, a, "b_to_a")):
        parts.append(f"{x}>{y} {shown.get(d, {}).get('text') or 'no impairments'}")
    return "; ".join(parts)


COUNTERS = [("received", "received"), ("sent", "sent"), ("lost", "lost"), ("duplicated", "duplicated"),
            ("reordered", "reordered"), ("queued", "queued"), ("rate_dropped", "dropped by the rate limit"),
            ("down", "dropped while down")]
REFUSED = [("wrong_sender", "from strangers"), ("oversize", "oversize"), ("overflow", "queue overflow"),
           ("send_failed", "send failed")]


def format_show(lk: Link, pid: int | None, shown: dict) -> str:
    """A proxy's settings and counters, one block per direction."""
    a, b = lk.routers
    up = shown.get("uptime_s")
    head = f"link {a}-{b} on {lk.prefix}: proxy pid {pid}, seed {shown.get('seed')}"
    if isinstance(up, (int, float)):
        head += f", up {up:.1f} s"
    lines = [head]
    width = len(a) + len(b) + 1
    for x, y, d in ((a, b, "a_to_b"), (b, a, "b_to_a")):
        ds = shown.get(d) or {}
        c = ds.get("counters") or {}
        lines.append(f"  {x + '>' + y:<{width}}  {ds.get('text') or 'no impairments'}")
        pad = " " * (width + 4)
        counts = [f"{label} {c.get(k, 0)}" for k, label in COUNTERS]
        lines.append(pad + ", ".join(counts[:5]))
        lines.append(pad + ", ".join(counts[5:]))
        refused = [f"{label} {c[k]}" for k, label in REFUSED if c.get(k)]
        if refused:
            lines.append(pad + "refused: " + ", ".join(refused))
    return "\n".join(lines)


def link_command(lab_arg: str | None, a: str, b: str, words: list[str], prefix: str | None = None,
                 as_json: bool = False, out: Out = _print) -> int:
    """`weftlab link A B WORDS...`: interfaces down/up through the routers, or the proxy's
    settings changed, cleared or shown."""
    action = parse_words(a, b, words)
    if action.kind == "iface":
        if as_json:
            raise LabError("link: --json goes with show")
        return link_interfaces(lab_arg, a, b, action.state, prefix, out)
    if as_json and action.kind != "show":
        raise LabError("link: --json goes with show")
    lab = resolve(lab_arg)
    links = select(lab, a, b, prefix)
    for lk in links:  # every link is checked before any is changed
        check_proxy(lab, lk)
    if action.kind == "show":
        shown = [lab.proxy_commands(lk.id, [], show=True)[1] or {} for lk in links]
        pids = [lab.state.proxies[lk.id].pid for lk in links]
        if as_json:
            out(json.dumps({"lab": lab.name, "links": [
                {"id": lk.id, "prefix": lk.prefix, "ends": list(lk.routers), "pid": pid, "proxy": sh}
                for lk, pid, sh in zip(links, pids, shown)]}, indent=2))
        else:
            out("\n".join(format_show(lk, pid, sh) for lk, pid, sh in zip(links, pids, shown)))
        return 0
    for lk in links:
        d = direction(lk, action.oneway)
        if action.kind == "reset":
            lines = reset_lines(lk, d)
        else:
            lines = [f"clear {d}" if action.kind == "clear" else proxyclient.settings_command(d, action.settings)]
        _, shown = lab.proxy_commands(lk.id, lines, show=True)
        out(f"link {lk.title}: {settings_line(lk, shown or {})}")
    return 0


# ---- capture --------------------------------------------------------------------------------

def capture_command(lab_arg: str | None, a: str, b: str, path: str | None = None, prefix: str | None = None,
                    count: int | None = None, seconds: float | None = None, sender: str | None = None) -> int:
    """`weftlab capture A B`: the link's datagrams as a pcap file (link type 228, raw IPv4, one
    record per datagram, stamped by the proxy) to path or standard output."""
    pair = None
    if sender is not None:
        if sender not in (a, b) or a == b:
            raise LabError(f"capture: --from names {a} or {b}, not {sender!r}")
        pair = (sender, b if sender == a else a)
    to_stdout = path in (None, "-")
    if to_stdout and sys.stdout.isatty():
        raise LabError("capture: standard output is a terminal: write the capture to a file with -w FILE.pcap, "
                       f"or into a packet analyser: {paths.command('capture A B')} | tshark -r -")
    lab = resolve(lab_arg)
    links = select(lab, a, b, prefix)
    if len(links) > 1:
        raise LabError(f"capture: {len(links)} links join {a} and {b}: choose one with --prefix "
                       f"({', '.join(lk.prefix for lk in links)})")
    lk = links[0]
    check_proxy(lab, lk)
    d = direction(lk, pair)
    if to_stdout:
        try:
            lab.proxy_capture(lk.id, sys.stdout.buffer, d, packets=count, seconds=seconds)
        except BrokenPipeError:
            # The reader went away: nothing more to write, nor to flush at exit.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)
        return 0
    try:
        f = open(path, "wb")
    except OSError as e:
        raise LabError(f"capture: cannot write {path}: {e.strerror or e}", code=1) from None
    written = 0
    with f:
        try:
            written = lab.proxy_capture(lk.id, f, d, packets=count, seconds=seconds)
        except KeyboardInterrupt:
            # Whole records only were written: the file stays valid.
            f.flush()
            print(f"capture of link {lk.title} ended: {f.tell()} bytes in {path}", file=sys.stderr, flush=True)
            return 0
    print(f"captured {written} packets of link {lk.title} into {path}", file=sys.stderr, flush=True)
    return 0
