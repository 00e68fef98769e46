"""The table of link settings: every row reads the same value from the lab file and from command-line
words, gives the proxy's canonical words, reads them back from the proxy's show JSON; the page's
form of the table; and the table against the proxy's own when the built weftlink prints it."""

import json
import subprocess

import pytest

from weftlab import linksettings
from weftlab.linksettings import TABLE, SettingError, Words

from test_proxyclient import weftlink_bin


def fail(key, message):
    return SettingError(f"{key}: {message}")


@pytest.mark.parametrize("row", TABLE, ids=[s.name for s in TABLE])
def test_lab_file_and_command_line_give_the_same_words(row):
    from_lab = row.from_lab(row.lab_example, fail)
    words = row.example.split()
    w = Words(words)
    assert row.from_words(w) == from_lab
    assert w.at == len(words), "the example's words are all taken"
    assert set(row.lab_example) <= set(row.keys)
    # From the lab file's keys, the direction's settings hold just this one.
    assert linksettings.from_lab(row.lab_example, fail).items == ((row.name, from_lab),)


# What the proxy's show JSON gives for each example (its SettingsJSON), and nothing else set.
SHOWN_NONE = {"down": False, "loss": 0, "burst": None, "delay_ms": 0, "jitter_ms": 0, "jitter_reorders": False,
              "duplicate": 0, "reorder": 0, "reorder_depth": 1, "rate_pps": 0, "rate_bps": 0, "queue": 1000}
SHOWN = {
    "loss": {"loss": 5}, "delay": {"delay_ms": 20}, "jitter": {"jitter_ms": 5, "jitter_reorders": True},
    "duplicate": {"duplicate": 1}, "reorder": {"reorder": 2, "reorder_depth": 3}, "rate": {"rate_bps": 1000000},
    "burst": {"burst": {"enter": 1, "exit": 25, "loss": 100}}, "queue": {"queue": 50}, "down": {"down": True},
}


def test_every_row_reads_back_from_the_proxys_json():
    assert set(SHOWN) == set(linksettings.BY_NAME)
    assert linksettings.shown(SHOWN_NONE).items == ()
    for row in TABLE:
        got = linksettings.shown(SHOWN_NONE | SHOWN[row.name])
        assert got.items == ((row.name, row.from_lab(row.lab_example, fail)),), row.name


@pytest.mark.parametrize("words, want", [
    (["loss", "5", "delay", "1.5ms"], "loss 5% delay 1500us"),
    (["rate", "1.5Mbit", "queue", "20"], "rate 1500kbit queue 20"),
    (["rate", "100PPS"], "rate 100pps"),
    (["jitter", "5ms", "ordered", "reorder", "1%"], "jitter 5ms ordered reorder 1%"),
    (["reorder", "1%", "depth", "1000"], "reorder 1% depth 1000"),
    (["burst", "1%", "25%"], "burst 1% 25% 100%"),
    (["burst", "1", "25", "50", "loss", "2"], "burst 1% 25% 50% loss 2%"),
    (["burst", "off", "up"], "burst off up"),
])
def test_command_line_words(words, want):
    assert linksettings.control_words(linksettings.parse_words(words)) == want


@pytest.mark.parametrize("words, message", [
    (["reorder", "1%", "depth", "0"], "reorder depth wants a whole number from 1 to 1000, not '0'"),
    (["reorder", "1%", "depth"], "reorder depth needs a value"),
    (["queue", "0"], "queue wants a whole number from 1 to 100000"),
    (["queue", "1e3"], "not '1e3'"),
    (["burst", "1%"], "burst needs a value"),
    (["burst", "120%", "1%"], "burst (enter) wants a percentage from 0 to 100"),
    (["rate", "1.5pps"], "not '1.5pps'"),
    (["jitter", "5ms", "sideways"], "unknown setting 'sideways'"),
    (["down", "up"], "up given twice"),
])
def test_bad_command_line_words(words, message):
    with pytest.raises(SettingError) as e:
        linksettings.parse_words(words)
    assert message in str(e.value)


def test_one_value_as_a_form_gives_it():
    assert linksettings.parse_value("rate", "1.5mbit") == "1500kbit"
    assert linksettings.parse_value("jitter", " 5ms  unordered ") == "5ms unordered"
    for name, text, message in [("loss", "5% 6%", "unexpected '6%'"), ("latency", "5", "unknown setting"),
                                ("delay", "", "delay needs a value")]:
        with pytest.raises(SettingError, match=message):
            linksettings.parse_value(name, text)


def test_table_for_the_page():
    rows = linksettings.table_json()
    assert [r["name"] for r in rows] == [s.name for s in TABLE]
    assert all(set(r) == {"name", "kind", "min", "max", "unit", "help", "example"} for r in rows)
    json.dumps(rows)
    # The lab file's keys: today's first, each key in one row only.
    assert linksettings.LAB_KEYS[:3] == ("loss", "delay_ms", "jitter_ms")
    assert len(set(linksettings.LAB_KEYS)) == len(linksettings.LAB_KEYS)


# ---- against the proxy's own table ------------------------------------------------------------------

# Units as both tables may write them, to one scale each.
UNITS = {"%": ("percent", 1), "percent": ("percent", 1), "ms": ("time", 1), "us": ("time", 1e-3),
         "s": ("time", 1e3), "ns": ("time", 1e-6), "bit/s": ("rate", 1), "bps": ("rate", 1),
         "datagrams": ("count", 1), "packets": ("count", 1), "": ("none", 1)}


def scaled(row, key):
    kind, factor = UNITS.get(row.get("unit") or "", (row.get("unit"), 1))
    return kind, None if row.get(key) is None else float(row[key]) * factor


def test_the_table_agrees_with_the_proxys_own():
    binary = weftlink_bin()
    if binary is None:
        pytest.skip("no weftlink built")
    res = subprocess.run([binary, "--settings-json"], capture_output=True, text=True, timeout=10,
                         stdin=subprocess.DEVNULL)
    try:
        theirs = json.loads(res.stdout) if res.returncode == 0 else None
    except ValueError:
        theirs = None
    if not isinstance(theirs, list):
        pytest.skip("this weftlink does not print its settings table (--settings-json)")
    by_name = {r["name"]: r for r in theirs}
    ours = {s.name: s.json() for s in TABLE}
    # `up` is the other value of our `down` row.
    assert set(by_name) - {"up"} == set(ours), (sorted(by_name), sorted(ours))
    for name, row in ours.items():
        for key in ("min", "max"):
            assert scaled(by_name[name], key) == scaled(row, key), (name, key, by_name[name], row)
