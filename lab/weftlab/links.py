"""Live changes to the links of a running lab through their link proxies, and captures of them.

    weftlab link A B down | up                 both ends' interfaces, through the routers' own commands
    weftlab link A B loss 5%                   through the link's proxy, both ways
    weftlab link A B delay 20ms jitter 5ms     several settings at once
    weftlab link A B oneway 'A>B' down         one way only: the settings after `oneway X>Y`
    weftlab link A B clear | show
    weftlab capture A B -w link.pcap --count 100

A link has a proxy when the lab file gives it an impairment or says proxy = true (for the link or
in [lab]); the manifest's link then has "proxy" and the running lab's state its control socket.
Values are checked here, so that only well-formed words go into the proxy's command line.
"""

from __future__ import annotations

import json
import os
import re
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from . import linkctl, model, runner
from .errors import LabError, RunError

Out = Callable[[str], None]

PERCENT_SETTINGS = ("loss", "duplicate", "reorder")
DURATION_SETTINGS = ("delay", "jitter")
SETTINGS = PERCENT_SETTINGS + DURATION_SETTINGS + ("rate",)
DURATION_RE = re.compile(r"([0-9]{1,8}(?:\.[0-9]{1,6})?)(us|ms|s)?")
PERCENT_RE = re.compile(r"([0-9]{1,3}(?:\.[0-9]{1,6})?)%?")
USAGE = ("say what to do with the link: down, up (its interfaces), or through its proxy: loss P, "
         "delay T [jitter T], duplicate P, reorder P, rate R, oneway A>B down|up|SETTINGS, clear, show")
NO_PROXY = ("has no link proxy, so it cannot be impaired while it runs: in the lab file set proxy = true "
            "(in [lab] for every link, or in this link's table) or give the link an impairment, then bring "
            "the lab up again")


def _print(text: str) -> None:
    print(text, flush=True)


@dataclass
class Action:
    """What `weftlab link A B WORDS...` asks for."""
    kind: str                            # "iface", "set", "clear" or "show"
    state: str = ""                      # iface: "down" or "up"
    oneway: tuple[str, str] | None = None  # (from, to) router names; None: both ways
    settings: str = ""                   # set: the proxy's words, like "loss 5% delay 20ms"


def percent(word: str, what: str) -> str:
    m = PERCENT_RE.fullmatch(word)
    v = float(m.group(1)) if m else -1.0
    if not 0 <= v <= 100:
        raise LabError(f"link: {what} wants a percentage from 0 to 100, like 5% or 0.5%, not {word!r}")
    if v and round(v, 6) == 0:
        raise LabError(f"link: {what} {word} is too small: the smallest percentage is 0.000001%")
    return model.percent_text(round(v, 6))


def duration(word: str, what: str) -> str:
    """A duration (20ms, 1.5ms, 500us, 1s; a bare number is milliseconds) as the proxy takes it."""
    m = DURATION_RE.fullmatch(word)
    if not m:
        raise LabError(f"link: {what} wants a duration like 20ms, 1.5ms, 500us or 1s, not {word!r}")
    us = round(float(m.group(1)) * {"us": 1, "ms": 1000, "s": 1000000, None: 1000}[m.group(2)])
    if us > model.MAX_DELAY_MS * 1000:
        raise LabError(f"link: {what} {word} is too long: at most 60s")
    if us == 0 and float(m.group(1)) > 0:
        raise LabError(f"link: {what} {word} is too short: the proxy counts in microseconds (1us)")
    return model.duration_text(us / 1000)


def rate(word: str) -> str:
    if word.lower() == "off":
        return "off"
    m = model.RATE_RE.fullmatch(word)
    if m:
        v, unit = float(m.group(1)), m.group(2).lower()
        if unit == "pps" and 1 <= v <= model.MAX_RATE_PPS or \
                unit != "pps" and 8 <= v * model.RATE_UNITS[unit] <= model.MAX_RATE_BPS:
            return word.lower()
    raise LabError(f"link: rate wants off, or a number and a unit: pps (packets) or bit, kbit, mbit, gbit "
                   f"(bits per second), from 1pps or 8bit, like 1mbit or 100pps; not {word!r}")


def parse_settings(words: list[str], oneway: bool) -> str:
    """The proxy's words for settings like ["loss", "5%", "delay", "20ms"]."""
    out: list[str] = []
    seen: set[str] = set()
    i = 0
    # Bounded: every pass takes at least one word.
    while i < len(words):
        name = words[i].lower()
        if name in ("down", "up"):
            if not oneway:
                raise LabError(f"link: {name} with settings is ambiguous: `link A B {name}` alone brings the "
                               f"interfaces {name}; `link A B oneway A>B {name}` one direction of the proxy")
            key, value = name, None
        elif name in SETTINGS:
            if i + 1 >= len(words):
                raise LabError(f"link: {name} needs a value, like {name} {_example(name)}")
            word = words[i + 1]
            key = name
            value = (percent(word, name) if name in PERCENT_SETTINGS else
                     duration(word, name) if name in DURATION_SETTINGS else rate(word))
            i += 1
        else:
            raise LabError(f"link: unknown setting {words[i]!r}: {USAGE}")
        group = "state" if key in ("down", "up") else key
        if group in seen:
            raise LabError(f"link: {key} given twice")
        seen.add(group)
        out.append(key if value is None else f"{key} {value}")
        i += 1
    if not out:
        raise LabError(f"link: oneway needs settings after the direction, like oneway A>B down ({USAGE})")
    return " ".join(out)


def _example(name: str) -> str:
    return {"loss": "5%", "duplicate": "1%", "reorder": "2%", "delay": "20ms", "jitter": "5ms",
            "rate": "1mbit"}[name]


def parse_words(a: str, b: str, words: list[str]) -> Action:
    """The action of `weftlab link A B WORDS...`; LabError (exit status 2) for bad usage."""
    if not words:
        raise LabError(f"link: {USAGE}")
    first = words[0].lower()
    if len(words) == 1 and first in ("down", "up"):
        return Action("iface", state=first)
    if first in ("show", "clear") and len(words) == 1:
        return Action(first)
    if first in ("show", "clear"):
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
        if [w.lower() for w in words] == ["clear"]:
            return Action("clear", oneway=oneway)
    return Action("set", oneway=oneway, settings=parse_settings(words, oneway is not None))


# ---- the running lab's links ------------------------------------------------------------------

def select(lab: runner.RunningLab, a: str, b: str, prefix: str | None) -> list[dict]:
    """The manifest's links between a and b (the one on prefix when given)."""
    lab.check_router(a)
    lab.check_router(b)
    if a == b:
        raise LabError(f"a link joins two different routers: {a} twice")
    links = [lk for lk in lab.manifest["links"]
             if {e["router"] for e in lk["ends"]} == {a, b} and (prefix is None or lk["prefix"] == prefix)]
    if not links:
        which = f" on {prefix}" if prefix else ""
        raise LabError(f"lab {lab.name} has no link between {a} and {b}{which}")
    return links


def link_name(lk: dict) -> str:
    return f"{lk['ends'][0]['router']}-{lk['ends'][1]['router']} ({lk['prefix']})"


def control(lab: runner.RunningLab, lk: dict) -> str:
    """The control socket of a link's running proxy; LabError when it has none, RunError when the
    proxy is not running."""
    if not lk.get("proxy"):
        raise LabError(f"link {link_name(lk)} {NO_PROXY}")
    info = lab.proxy_info(lk["id"])
    if not info or not lab.proxy_alive(lk["id"]):
        log = (info or {}).get("log") or Path(lab.run_dir) / "logs"
        raise RunError(f"the link proxy of {link_name(lk)} is not running (its log: {log}); "
                       f"`weftlab down` and `weftlab up` start it again")
    return info["control"]


def direction(lk: dict, oneway: tuple[str, str] | None) -> str:
    """The proxy's direction word (a>b, b>a, both) for a link and a (from, to) pair."""
    if oneway is None:
        return "both"
    return "a>b" if oneway[0] == lk["ends"][0]["router"] else "b>a"


def settings_line(lk: dict, shown: dict) -> str:
    a, b = lk["ends"][0]["router"], lk["ends"][1]["router"]
    parts = []
    for x, y, d in ((a, b, "a_to_b"), (b, a, "b_to_a")):
        parts.append(f"{x}>{y} {shown.get(d, {}).get('text') or 'no impairments'}")
    return "; ".join(parts)


COUNTERS = [("received", "received"), ("sent", "sent"), ("lost", "lost"), ("duplicated", "duplicated"),
            ("reordered", "reordered"), ("queued", "queued"), ("rate_dropped", "dropped by the rate limit"),
            ("down", "dropped while down")]
REFUSED = [("wrong_sender", "from strangers"), ("oversize", "oversize"), ("overflow", "queue overflow"),
           ("send_failed", "send failed")]


def format_show(lk: dict, info: dict, shown: dict) -> str:
    """A proxy's settings and counters, one block per direction."""
    a, b = lk["ends"][0]["router"], lk["ends"][1]["router"]
    up = shown.get("uptime_s")
    head = f"link {a}-{b} on {lk['prefix']}: proxy pid {info.get('pid')}, seed {shown.get('seed')}"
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
        return runner.link(lab_arg, a, b, action.state, prefix, out)
    if as_json and action.kind != "show":
        raise LabError("link: --json goes with show")
    lab = runner.resolve(lab_arg)
    links = select(lab, a, b, prefix)
    sockets = [control(lab, lk) for lk in links]  # every link is checked before any is changed
    if action.kind == "show":
        shown = [linkctl.show(s) for s in sockets]
        if as_json:
            out(json.dumps({"lab": lab.name, "links": [
                {"id": lk["id"], "prefix": lk["prefix"], "ends": [e["router"] for e in lk["ends"]],
                 "pid": lab.proxy_info(lk["id"]).get("pid"), "proxy": sh} for lk, sh in zip(links, shown)]},
                indent=2))
        else:
            out("\n".join(format_show(lk, lab.proxy_info(lk["id"]), sh) for lk, sh in zip(links, shown)))
        return 0
    for lk, sock in zip(links, sockets):
        d = direction(lk, action.oneway)
        line = f"clear {d}" if action.kind == "clear" else linkctl.settings_command(d, action.settings)
        linkctl.command(sock, line)
        out(f"link {link_name(lk)}: {settings_line(lk, linkctl.show(sock))}")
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
                       "or into a packet analyser: weftlab capture A B | tshark -r -")
    lab = runner.resolve(lab_arg)
    links = select(lab, a, b, prefix)
    if len(links) > 1:
        raise LabError(f"capture: {len(links)} links join {a} and {b}: choose one with --prefix "
                       f"({', '.join(lk['prefix'] for lk in links)})")
    lk = links[0]
    sock = control(lab, lk)
    d = direction(lk, pair)
    if to_stdout:
        try:
            linkctl.capture(sock, sys.stdout.buffer, d, packets=count, seconds=seconds)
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
            written = linkctl.capture(sock, f, d, packets=count, seconds=seconds)
        except KeyboardInterrupt:
            # Whole records only were written: the file stays valid.
            f.flush()
            print(f"capture of link {link_name(lk)} ended: {f.tell()} bytes in {path}", file=sys.stderr, flush=True)
            return 0
    print(f"captured {written} packets of link {link_name(lk)} into {path}", file=sys.stderr, flush=True)
    return 0
