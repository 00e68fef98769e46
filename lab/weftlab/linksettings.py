"""The settings a link proxy applies to one direction of a link, in one table.

Each row is one setting of the proxy: its name (the proxy's own word), the kind of its value, the
lab file's key or keys for it, its range and unit, a line of help and an example. From the row come
  - the value read from the lab file (TOML types: `loss = 5`, `delay_ms = 20`, `rate = "1mbit"`),
  - the value read from command-line words (`loss 5%`, `delay 20ms`, `rate 1mbit`),
  - the proxy's words for it (`set DIR loss 5% delay 20ms`), always in one canonical form,
  - the same words read back from the proxy's `show` JSON,
  - the description the command line's help and the live view's page show (`table_json`).
Only canonical words go to the proxy: every value is checked here, in range, before it is written.

In the lab file a setting's keys go in a link's table (both directions) or in its a_to_b / b_to_a
table (one direction; a direction's key wins over the link's). A value that means "nothing" (loss
0, rate "off", queue 1000, down = false) sets nothing at start.
"""

from __future__ import annotations

import re
import textwrap
from dataclasses import dataclass, field
from typing import Any, Callable

MAX_DELAY_MS = 60000
MIN_RATE_PPS, MAX_RATE_PPS = 1, 100_000_000
MIN_RATE_BPS, MAX_RATE_BPS = 8, 1_000_000_000_000
DEFAULT_QUEUE, MAX_QUEUE = 1000, 100000
DEFAULT_DEPTH, MAX_DEPTH = 1, 1000
PERCENT_PLACES = 6

_PERCENT_TOML = re.compile(r"\s*([0-9]{1,3}(?:\.[0-9]{1,6})?)\s*%\s*")
_PERCENT_WORD = re.compile(r"([0-9]{1,3}(?:\.[0-9]{1,6})?)%?")
_DURATION_WORD = re.compile(r"([0-9]{1,8}(?:\.[0-9]{1,6})?)(us|ms|s)?")
_RATE_WORD = re.compile(r"([0-9]{1,12}(?:\.[0-9]{1,6})?)(pps|bit|kbit|mbit|gbit)", re.IGNORECASE)
_COUNT_WORD = re.compile(r"[0-9]{1,9}")
_RATE_UNITS = {"bit": 1, "kbit": 10**3, "mbit": 10**6, "gbit": 10**9}
JITTER_ORDERS = ("ordered", "unordered")


class SettingError(ValueError):
    """A value that is not good for its setting; the message says what is wanted."""


# ---- values and their canonical words ------------------------------------------------------------

def percent_text(value: float) -> str:
    """5 -> "5%", 0.25 -> "0.25%" (at most six decimals)."""
    return f"{value:.{PERCENT_PLACES}f}".rstrip("0").rstrip(".") + "%"


def duration_text(ms: float) -> str:
    """Milliseconds as the proxy takes a duration: 20 -> "20ms", 1.5 -> "1500us"."""
    us = round(ms * 1000)
    return f"{us // 1000}ms" if us % 1000 == 0 else f"{us}us"


def rate_text(pps: int, bps: int) -> str:
    """A rate in the proxy's own form: 100pps, or bits in the largest unit that divides them."""
    if pps:
        return f"{pps}pps"
    for unit, size in (("gbit", 10**9), ("mbit", 10**6), ("kbit", 10**3)):
        if bps % size == 0:
            return f"{bps // size}{unit}"
    return f"{bps}bit"


def type_name(value: Any) -> str:
    return {bool: "a boolean", int: "an integer", float: "a number", str: "a string", list: "an array",
            dict: "a table"}.get(type(value), type(value).__name__)


def _number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _checked_percent(v: float, shown: str, small: str) -> float:
    if not 0 <= v <= 100:  # NaN fails too
        raise SettingError(f"{shown} is out of range: a percentage is from 0 to 100")
    if v and round(v, PERCENT_PLACES) == 0:
        raise SettingError(small)
    return round(v, PERCENT_PLACES)


def percent_from_toml(value: Any, key: str) -> float:
    """5, 0.5 or "5%": a percentage from 0 to 100."""
    if isinstance(value, str):
        m = _PERCENT_TOML.fullmatch(value)
        if not m:
            raise SettingError(f"{value!r} is not a percentage: write a number from 0 to 100, "
                               f"like {key} = 5 or {key} = \"5%\"")
        v = float(m.group(1))
    elif _number(value):
        v = float(value)
    else:
        raise SettingError(f"must be a percentage like 5 or \"5%\", not {type_name(value)}")
    return _checked_percent(v, repr(value), f"{value!r} is too small: the smallest percentage is 0.000001")


def percent_from_word(word: str, what: str) -> float:
    """5% or 5: a percentage from 0 to 100."""
    m = _PERCENT_WORD.fullmatch(word)
    v = float(m.group(1)) if m else -1.0
    if not 0 <= v <= 100:
        raise SettingError(f"{what} wants a percentage from 0 to 100, like 5% or 0.5%, not {word!r}")
    return _checked_percent(v, repr(word), f"{what} {word} is too small: the smallest percentage is 0.000001%")


def millis_from_toml(value: Any, key: str) -> float:
    if not _number(value):
        raise SettingError(f"must be a number of milliseconds like {key} = 20, not {type_name(value)}")
    v = float(value)
    if not 0 <= v <= MAX_DELAY_MS:
        raise SettingError(f"{value!r} is out of range: from 0 to {MAX_DELAY_MS} milliseconds")
    if v and round(v * 1000) == 0:
        raise SettingError(f"{value!r} is too small: the link proxy counts in microseconds (0.001 ms)")
    return round(v * 1000) / 1000


def millis_from_word(word: str, what: str) -> float:
    """A duration (20ms, 1.5ms, 500us, 1s; a bare number is milliseconds) in milliseconds."""
    m = _DURATION_WORD.fullmatch(word)
    if not m:
        raise SettingError(f"{what} wants a duration like 20ms, 1.5ms, 500us or 1s, not {word!r}")
    us = round(float(m.group(1)) * {"us": 1, "ms": 1000, "s": 1000000, None: 1000}[m.group(2)])
    if us > MAX_DELAY_MS * 1000:
        raise SettingError(f"{what} {word} is too long: at most 60s")
    if us == 0 and float(m.group(1)) > 0:
        raise SettingError(f"{what} {word} is too short: the proxy counts in microseconds (1us)")
    return us / 1000


RATE_HELP = ("a number and a unit: pps (packets) or bit, kbit, mbit, gbit (bits per second), from 1pps or "
             "8bit up to 100000000pps or 1000gbit, like \"1mbit\" or \"100pps\"; or off")


def rate_words(text: str) -> str:
    """The canonical words of a rate ("1Mbit" -> "1mbit", "1.5mbit" -> "1500kbit", "off")."""
    text = text.strip()
    if text.lower() == "off":
        return "off"
    m = _RATE_WORD.fullmatch(text)
    if not m or float(m.group(1)) <= 0:
        raise SettingError(f"{text!r} is not a rate: write {RATE_HELP}")
    v, unit = float(m.group(1)), m.group(2).lower()
    if unit == "pps":
        if not MIN_RATE_PPS <= v <= MAX_RATE_PPS or v != round(v):
            raise SettingError(f"{text!r} is out of range: a whole number from 1pps to {MAX_RATE_PPS}pps")
        return rate_text(round(v), 0)
    bps = round(v * _RATE_UNITS[unit])
    if not MIN_RATE_BPS <= bps <= MAX_RATE_BPS:
        raise SettingError(f"{text!r} is out of range: from 8bit to 1000gbit")
    return rate_text(0, bps)


def count_from_toml(value: Any, key: str, low: int, high: int) -> int:
    if not isinstance(value, int) or isinstance(value, bool):
        raise SettingError(f"must be a whole number like {key} = {low + 1 if low < high else low}, "
                           f"not {type_name(value)}")
    if not low <= value <= high:
        raise SettingError(f"{value} is out of range: from {low} to {high}")
    return value


def count_from_word(word: str, what: str, low: int, high: int) -> int:
    if not _COUNT_WORD.fullmatch(word) or not low <= int(word) <= high:
        raise SettingError(f"{what} wants a whole number from {low} to {high}, not {word!r}")
    return int(word)


# ---- the table -------------------------------------------------------------------------------------

class Words:
    """Command-line words after a setting's name, read one at a time."""

    def __init__(self, words: list[str], at: int = 0) -> None:
        self.words, self.at = words, at

    def take(self, name: str, example: str) -> str:
        if self.at >= len(self.words):
            raise SettingError(f"{name} needs a value, like {name} {example}")
        self.at += 1
        return self.words[self.at - 1]

    def take_if(self, test: Callable[[str], bool]) -> str | None:
        if self.at < len(self.words) and test(self.words[self.at]):
            self.at += 1
            return self.words[self.at - 1]
        return None


# Fails with the message for a lab file key (key, message).
Fail = Callable[[str, str], Exception]


@dataclass(frozen=True)
class Setting:
    """One row: a setting of the proxy, and how each side writes it."""
    name: str
    kind: str                   # percent, duration, rate, count, burst, state
    keys: tuple[str, ...]       # its keys in the lab file
    min: float | None
    max: float | None
    unit: str
    help: str
    example: str                # command-line words after the name
    lab_example: dict[str, Any] = field(hash=False, compare=False)  # the same in lab file keys
    # (values of its keys, fail) -> canonical words, or None when they set nothing
    from_lab: Callable[[dict[str, Any], Fail], str | None] = field(hash=False, compare=False, repr=False)
    # (words after the name) -> canonical words
    from_words: Callable[[Words], str] = field(hash=False, compare=False, repr=False)
    # (the settings of one direction in the proxy's show JSON) -> canonical words, or None when unset
    from_shown: Callable[[dict[str, Any]], str | None] = field(hash=False, compare=False, repr=False)

    def usage(self) -> str:
        return f"{self.name} {self.example}" if self.example else self.name

    def json(self) -> dict[str, Any]:
        return {"name": self.name, "kind": self.kind, "min": self.min, "max": self.max, "unit": self.unit,
                "help": self.help, "example": self.example}


def _toml(parse: Callable[[Any, str], Any], key: str, values: dict[str, Any], fail: Fail) -> Any:
    try:
        return parse(values[key], key)
    except SettingError as e:
        raise fail(key, str(e)) from None


def _percent_row(name: str, help_text: str, example: str) -> Setting:
    def from_lab(v: dict[str, Any], fail: Fail) -> str | None:
        p = _toml(percent_from_toml, name, v, fail)
        return percent_text(p) if p else None

    return Setting(
        name, "percent", (name,), 0, 100, "%", help_text, example, {name: float(example.rstrip("%"))},
        from_lab=from_lab, from_words=lambda w: percent_text(percent_from_word(w.take(name, example), name)),
        from_shown=lambda s: percent_text(s[name]) if s.get(name) else None)


def _delay_from_lab(v: dict[str, Any], fail: Fail) -> str | None:
    ms = _toml(millis_from_toml, "delay_ms", v, fail)
    return duration_text(ms) if ms else None


def _jitter_from_lab(v: dict[str, Any], fail: Fail) -> str | None:
    ms = _toml(millis_from_toml, "jitter_ms", v, fail) if "jitter_ms" in v else 0
    order = v.get("jitter_order", "ordered")
    if order not in JITTER_ORDERS:
        raise fail("jitter_order", f"{order!r} is not an order: write \"ordered\" (no datagram overtakes an "
                                   f"earlier one) or \"unordered\"")
    if "jitter_order" in v and "jitter_ms" not in v:
        raise fail("jitter_order", "goes with jitter_ms: without jitter there is nothing to order")
    return None if not ms else duration_text(ms) + (" unordered" if order == "unordered" else "")


def _jitter_from_words(w: Words) -> str:
    ms = millis_from_word(w.take("jitter", "5ms"), "jitter")
    order = w.take_if(lambda s: s.lower() in JITTER_ORDERS)
    return duration_text(ms) + ("" if order is None else " " + order.lower())


def _jitter_shown(s: dict[str, Any]) -> str | None:
    if not s.get("jitter_ms"):
        return None
    return duration_text(s["jitter_ms"]) + (" unordered" if s.get("jitter_reorders") else "")


def _reorder_text(p: float, depth: int) -> str:
    return percent_text(p) + ("" if depth == DEFAULT_DEPTH else f" depth {depth}")


def _reorder_from_lab(v: dict[str, Any], fail: Fail) -> str | None:
    p = _toml(percent_from_toml, "reorder", v, fail) if "reorder" in v else 0
    depth = DEFAULT_DEPTH
    if "reorder_depth" in v:
        depth = _toml(lambda x, k: count_from_toml(x, k, 1, MAX_DEPTH), "reorder_depth", v, fail)
        if "reorder" not in v:
            raise fail("reorder_depth", "goes with reorder: without reordering nothing is held back")
    return _reorder_text(p, depth) if p else None


def _reorder_from_words(w: Words) -> str:
    p = percent_from_word(w.take("reorder", "2%"), "reorder")
    depth = DEFAULT_DEPTH
    if w.take_if(lambda s: s.lower() == "depth") is not None:
        depth = count_from_word(w.take("reorder depth", "3"), "reorder depth", 1, MAX_DEPTH)
    return _reorder_text(p, depth)


def _reorder_shown(s: dict[str, Any]) -> str | None:
    return _reorder_text(s["reorder"], s.get("reorder_depth", DEFAULT_DEPTH)) if s.get("reorder") else None


def _rate_from_lab(v: dict[str, Any], fail: Fail) -> str | None:
    value = v["rate"]
    if not isinstance(value, str):
        raise fail("rate", f'must be a string with a unit, like "1mbit" or "100pps", not {type_name(value)}')
    words = _toml(lambda x, k: rate_words(x), "rate", v, fail)
    return None if words == "off" else words


def _rate_from_words(w: Words) -> str:
    word = w.take("rate", "1mbit")
    try:
        return rate_words(word)
    except SettingError:
        raise SettingError(f"rate wants off, or a number and a unit: pps (packets) or bit, kbit, mbit, gbit "
                           f"(bits per second), from 1pps or 8bit, like 1mbit or 100pps; not {word!r}") from None


def _rate_shown(s: dict[str, Any]) -> str | None:
    pps, bps = int(s.get("rate_pps") or 0), int(s.get("rate_bps") or 0)
    return rate_text(pps, bps) if pps or bps else None


BURST_KEYS = ("enter", "exit", "loss")


def _burst_text(enter: float, leave: float, bad: float) -> str:
    return f"{percent_text(enter)} {percent_text(leave)} {percent_text(bad)}"


def _burst_from_lab(v: dict[str, Any], fail: Fail) -> str | None:
    t = v["burst"]
    if t == "off":
        return None
    if not isinstance(t, dict):
        raise fail("burst", f'must be a table like burst = {{ enter = 1, exit = 25, loss = 100 }} or "off", '
                            f"not {type_name(t)}")
    for k in t:
        if k not in BURST_KEYS:
            raise fail("burst", f"unknown key {k!r}; the keys here are: enter (chance per datagram to go from "
                                f"the good state to the bad), exit (back), loss (in the bad state, default 100)")
    for k in ("enter", "exit"):
        if k not in t:
            raise fail("burst", f"has no {k}: write burst = {{ enter = 1, exit = 25 }}")
    got = [_toml(percent_from_toml, k, {k: t.get(k, 100)}, lambda k, m: fail("burst", f"{k}: {m}"))
           for k in BURST_KEYS]
    return _burst_text(*got)


def _burst_from_words(w: Words) -> str:
    first = w.take("burst", "1% 25% 100%")
    if first.lower() == "off":
        return "off"
    enter = percent_from_word(first, "burst (enter)")
    leave = percent_from_word(w.take("burst", "1% 25% 100%"), "burst (exit)")
    bad = w.take_if(lambda s: _PERCENT_WORD.fullmatch(s) is not None)
    return _burst_text(enter, leave, 100 if bad is None else percent_from_word(bad, "burst (bad-state loss)"))


def _burst_shown(s: dict[str, Any]) -> str | None:
    b = s.get("burst")
    return _burst_text(b["enter"], b["exit"], b["loss"]) if b else None


def _queue_from_lab(v: dict[str, Any], fail: Fail) -> str | None:
    n = _toml(lambda x, k: count_from_toml(x, k, 1, MAX_QUEUE), "queue", v, fail)
    return None if n == DEFAULT_QUEUE else str(n)


def _queue_shown(s: dict[str, Any]) -> str | None:
    n = s.get("queue", DEFAULT_QUEUE)
    return None if n == DEFAULT_QUEUE else str(n)


def _down_from_lab(v: dict[str, Any], fail: Fail) -> str | None:
    if not isinstance(v["down"], bool):
        raise fail("down", f"must be true or false, not {type_name(v['down'])}")
    return "" if v["down"] else None


TABLE: tuple[Setting, ...] = (
    _percent_row("loss", "drop this share of the datagrams (independent of each other)", "5%"),
    Setting("delay", "duration", ("delay_ms",), 0, MAX_DELAY_MS, "ms", "hold each datagram this long", "20ms",
            {"delay_ms": 20}, from_lab=_delay_from_lab,
            from_words=lambda w: duration_text(millis_from_word(w.take("delay", "20ms"), "delay")),
            from_shown=lambda s: duration_text(s["delay_ms"]) if s.get("delay_ms") else None),
    Setting("jitter", "duration", ("jitter_ms", "jitter_order"), 0, MAX_DELAY_MS, "ms",
            "vary the delay by up to +-this; ordered (the default) never lets a datagram overtake an earlier "
            "one, unordered does", "5ms unordered", {"jitter_ms": 5, "jitter_order": "unordered"},
            from_lab=_jitter_from_lab, from_words=_jitter_from_words, from_shown=_jitter_shown),
    _percent_row("duplicate", "send this share of the datagrams twice", "1%"),
    Setting("reorder", "percent", ("reorder", "reorder_depth"), 0, 100, "%",
            "hold this share of the datagrams back until depth later ones went out (depth 1 to 1000, "
            "default 1; at most 100 ms)", "2% depth 3", {"reorder": 2, "reorder_depth": 3},
            from_lab=_reorder_from_lab, from_words=_reorder_from_words, from_shown=_reorder_shown),
    Setting("rate", "rate", ("rate",), MIN_RATE_BPS, MAX_RATE_BPS, "bit/s",
            "at most this many bits (bit, kbit, mbit, gbit) or packets (pps, 1 to 100000000) per second, "
            "queueing the rest; off: no limit", "1mbit", {"rate": "1mbit"},
            from_lab=_rate_from_lab, from_words=_rate_from_words, from_shown=_rate_shown),
    Setting("burst", "burst", ("burst",), 0, 100, "%",
            "bursty loss: per datagram go from the good state to the bad one with ENTER, back with EXIT; "
            "in the bad state lose BAD (default 100%); off: no bursts", "1% 25% 100%",
            {"burst": {"enter": 1, "exit": 25, "loss": 100}},
            from_lab=_burst_from_lab, from_words=_burst_from_words, from_shown=_burst_shown),
    Setting("queue", "count", ("queue",), 1, MAX_QUEUE, "datagrams",
            "how many datagrams the rate limit may hold waiting (default 1000)", "50", {"queue": 50},
            from_lab=_queue_from_lab,
            from_words=lambda w: str(count_from_word(w.take("queue", "50"), "queue", 1, MAX_QUEUE)),
            from_shown=_queue_shown),
    Setting("down", "state", ("down",), None, None, "",
            "drop every datagram this way (up: relay again)", "", {"down": True},
            from_lab=_down_from_lab, from_words=lambda w: "", from_shown=lambda s: "" if s.get("down") else None),
)

BY_NAME: dict[str, Setting] = {s.name: s for s in TABLE}
# The lab file's keys, in the order they are listed to the user.
LAB_KEYS: tuple[str, ...] = tuple(k for s in TABLE for k in s.keys)
# `up` is the other value of `down`.
STATE_WORDS = ("down", "up")


def table_json() -> list[dict[str, Any]]:
    """The table as the live view's page receives it: name, kind, min, max, unit, help, example."""
    return [s.json() for s in TABLE]


def help_lines(width: int = 24, columns: int = 100) -> list[str]:
    """Lines for a command's help: each setting's words, then what it does (down and up, which a
    command names in its own way, left out)."""
    lines = []
    for s in TABLE:
        if s.kind == "state":
            continue
        usage = f"{s.name} {_placeholder(s)}"
        text = textwrap.wrap(s.help, columns - width - 3)
        if len(usage) > width:
            lines.append(f"  {usage}")
            usage = ""
        lines.append(f"  {usage:<{width}} {text[0]}")
        lines += [" " * (width + 3) + t for t in text[1:]]
    return lines


def _placeholder(s: Setting) -> str:
    return {"percent": "P", "duration": "T", "rate": "R", "count": "N", "burst": "ENTER EXIT [BAD]|off"}[s.kind] + \
        {"jitter": " [ordered|unordered]", "reorder": " [depth N]", "rate": "|off"}.get(s.name, "")


# ---- one direction's settings ----------------------------------------------------------------------

@dataclass(frozen=True)
class Settings:
    """What a proxy does to one direction: (setting name, its canonical words) in table order."""
    items: tuple[tuple[str, str], ...] = ()

    def any(self) -> bool:
        return bool(self.items)

    def get(self, name: str) -> str | None:
        return dict(self.items).get(name)

    def words(self) -> str:
        """As the proxy takes them after `set DIR`: "loss 5% delay 20ms"."""
        return " ".join(f"{n} {w}" if w else n for n, w in self.items)


def from_lab(values: dict[str, Any], fail: Fail) -> Settings:
    """The settings of one direction from the lab file's keys (key -> TOML value); fail(key, message)
    gives the exception for a bad value."""
    items = []
    for s in TABLE:
        if any(k in values for k in s.keys):
            words = s.from_lab({k: values[k] for k in s.keys if k in values}, fail)
            if words is not None:
                items.append((s.name, words))
    return Settings(tuple(items))


def parse_words(words: list[str]) -> list[tuple[str, str]]:
    """Command-line settings (["loss", "5%", "delay", "20", "down"]) as (name, canonical words), in the
    order given; SettingError for an unknown name, a bad value or a setting given twice."""
    out: list[tuple[str, str]] = []
    seen: set[str] = set()
    w = Words(words)
    # Bounded: every pass takes at least one word.
    while w.at < len(words):
        word = words[w.at].lower()
        w.at += 1
        name = "down" if word in STATE_WORDS else word
        setting = BY_NAME.get(name)
        if setting is None:
            raise SettingError(f"unknown setting {words[w.at - 1]!r}")
        if name in seen:
            raise SettingError(f"{word} given twice")
        seen.add(name)
        out.append((word, setting.from_words(w)) if setting.kind != "state" else (word, ""))
    return out


def parse_value(name: str, text: str) -> str:
    """The canonical words of one setting's value as a form gives it ("loss", "5"; "jitter",
    "5ms unordered"); SettingError for an unknown setting or a bad value."""
    setting = BY_NAME.get(name)
    if setting is None:
        raise SettingError(f"unknown setting {name!r}; the settings are: {', '.join(BY_NAME)}")
    words = Words(text.split())
    got = setting.from_words(words)
    if words.at < len(words.words):
        raise SettingError(f"{name}: unexpected {' '.join(words.words[words.at:])!r} after {got!r}")
    return got


def control_words(items: list[tuple[str, str]]) -> str:
    """The words after `set DIR` for (name, words) pairs."""
    return " ".join(f"{n} {w}" if w else n for n, w in items)


def shown(settings: dict[str, Any]) -> Settings:
    """A direction's settings as the proxy's show JSON gives them, in canonical words."""
    items = []
    for s in TABLE:
        words = s.from_shown(settings)
        if words is not None:
            items.append((s.name, words))
    return Settings(tuple(items))


def drops_all(settings: dict[str, Any]) -> bool:
    """Whether a direction (the proxy's show JSON of its settings) lets nothing through: down, loss
    100%, or bursts that never leave a bad state that loses everything."""
    burst = settings.get("burst") or {}
    return bool(settings.get("down")) or settings.get("loss") == 100 or \
        (burst.get("loss") == 100 and burst.get("exit") == 0 and burst.get("enter", 0) > 0)


def cut_links(shows: dict[int, dict | None]) -> set[int]:
    """Of the proxied links' show replies (None: the proxy does not run; {"error"}: it could not be
    asked), the ids of those that carry nothing either way: no proxy, or both directions drop all.
    A proxy that could not be asked (busy, or changing) leaves its link as it is."""
    cut = set()
    for k, shown in shows.items():
        if shown is None:
            cut.add(k)
        elif "error" not in shown and all(drops_all(shown.get(d, {}).get("settings", {})) for d in ("a_to_b", "b_to_a")):
            cut.add(k)
    return cut
