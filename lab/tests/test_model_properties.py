"""Properties of the lab file loader under random input: whatever the text or the structure, it
either gives a lab or refuses with a LabError of exit status 2 whose message names the file (and
the line and key when it can), never another exception; and in one line, also when a key holds
control characters. And files that are no lab
file at all (an endless device, a FIFO with no writer) are refused at once."""

import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import tomllib
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.configuration import set_hypothesis_home_dir

from weftlab import linksettings, model
from weftlab.errors import EXIT_USAGE, LabError

REPO = Path(__file__).resolve().parents[2]
WEFTLAB = REPO / "weftlab"
WHERE = "labs/lab.toml"
# "FILE: message", "FILE:LINE: key: message" or "FILE:LINE:COLUMN: message".
ERROR_RE = re.compile(rf"{re.escape(WHERE)}(:[0-9]+){{0,2}}: \S")

# No example database, and the library's caches in the temporary folder: nothing is written into the
# checkout.
set_hypothesis_home_dir(os.path.join(tempfile.gettempdir(), "weft-hypothesis"))
SETTINGS = settings(max_examples=300, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])


def check_outcome(load):
    """Runs load(); a lab is fine, a LabError must be well formed, anything else fails the test."""
    try:
        lab = load()
    except LabError as e:
        assert e.code == EXIT_USAGE, e.message
        assert ERROR_RE.match(e.message), e.message
        assert e.message == str(e)
        return None
    assert lab.name and lab.routers
    return lab


# ---- random text that looks like a lab file -----------------------------------------------------

KEYS = sorted(set(model.TOP_KEYS + model.LAB_KEYS + model.ROUTER_KEYS + model.LINK_KEYS + model.EXPECT_KEYS
                  + linksettings.LAB_KEYS))
NAMES = ["r1", "r2", "r3", "a-b", "x_9", "", "r 1", "é", "1" * 70]
SCALARS = ['"r1"', '"r2"', '"10.0.12.0/24"', '"10.1.0.5/24"', '"10.1.0.0/33"', '"0.0.0.0/0"', '"10.0.12.1"',
           '"5%"', '"1mbit"', '"100pps"', '"-1%"', '"rip"', '"static"', "true", "false", "0", "1", "-1", "5",
           "65535", "21000", "1e400", "nan", "-inf", "0.5", "1979-05-27", '""', '"\\u00e9"', "'lit'",
           "18446744073709551616"]
HEADERS = ["[lab]", "[routers.{n}]", '[routers."{n}"]', "[[links]]", "[[expect]]", "[links.a_to_b]",
           "[[links.b_to_a]]", "[routers.{n}.routes]", "[{k}]", "[[routers]]"]


@st.composite
def values(draw, depth=0):
    if depth < 2 and draw(st.integers(0, 4)) == 0:
        items = draw(st.lists(values(depth + 1), max_size=4))
        return "[" + ", ".join(items) + "]"
    if depth < 2 and draw(st.integers(0, 5)) == 0:
        pairs = draw(st.lists(st.tuples(st.sampled_from(KEYS + NAMES), values(depth + 1)), max_size=3))
        return "{" + ", ".join(f"{json.dumps(k)} = {v}" for k, v in pairs) + "}"
    return draw(st.sampled_from(SCALARS))


@st.composite
def lines(draw):
    kind = draw(st.integers(0, 9))
    if kind < 3:
        return draw(st.sampled_from(HEADERS)).format(n=draw(st.sampled_from(NAMES)), k=draw(st.sampled_from(KEYS)))
    if kind < 8:
        key = draw(st.sampled_from(KEYS + ["lab.name", "routers.r1.lans", "a_to_b.loss", '"ends"', "unknown"]))
        return f"{key} = {draw(values())}"
    if kind == 8:
        return "# " + draw(st.text(max_size=20))
    return draw(st.text(max_size=30))


@SETTINGS
@given(st.lists(lines(), max_size=25), st.sampled_from(["\n", "\r\n"]))
def test_random_lab_text_gives_a_lab_or_a_clean_error(body, newline):
    text = newline.join(body)
    check_outcome(lambda: model.loads(text, where=WHERE, default_name="lab"))


@SETTINGS
@given(st.text(max_size=200))
def test_any_text_gives_a_lab_or_a_clean_error(text):
    check_outcome(lambda: model.loads(text, where=WHERE, default_name="lab"))


# ---- random structures, as data and as the TOML text that holds them -----------------------------

def toml_string(s):
    """A TOML basic string: quotes, backslashes and control characters escaped, the rest as it is."""
    out = []
    for c in s:
        if c in '"\\':
            out.append("\\" + c)
        elif ord(c) < 0x20 or ord(c) == 0x7F:
            out.append(f"\\u{ord(c):04x}")
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return repr(v)
    if isinstance(v, str):
        return toml_string(v)
    if isinstance(v, list):
        return "[" + ", ".join(toml_value(x) for x in v) + "]"
    return "{" + ", ".join(f"{toml_string(k)} = {toml_value(x)}" for k, x in v.items()) + "}"


def toml_text(data):
    """TOML for a table: its scalars and arrays as keys, then a [table] or [[array]] per table."""
    out, tables = [], []
    for k, v in data.items():
        if isinstance(v, dict):
            tables.append(f"\n[{toml_string(k)}]")
            tables += [f"{toml_string(kk)} = {toml_value(vv)}" for kk, vv in v.items()]
        elif isinstance(v, list) and v and all(isinstance(x, dict) for x in v):
            for x in v:
                tables.append(f"\n[[{toml_string(k)}]]")
                tables += [f"{toml_string(kk)} = {toml_value(vv)}" for kk, vv in x.items()]
        else:
            out.append(f"{toml_string(k)} = {toml_value(v)}")
    return "\n".join(out + tables) + "\n"


TEXT = st.text(st.characters(blacklist_categories=("Cs",)), max_size=12)
SCALAR = st.one_of(st.booleans(), st.integers(-2**70, 2**70), st.floats(allow_nan=False, allow_infinity=False),
                   TEXT, st.sampled_from(["r1", "r2", "10.0.12.0/24", "10.1.0.0/24", "10.0.12.1", "5%", "1mbit",
                                          "rip", "static", "20ms"]))


def mostly(good):
    """Values that fit, and now and then any value at all."""
    return st.one_of(good, good, good, SCALAR)


def anything(keys):
    return st.recursive(SCALAR, lambda inner: st.one_of(st.lists(inner, max_size=3),
                                                        st.dictionaries(keys, inner, max_size=3)), max_leaves=8)


ROUTER_NAMES = st.sampled_from(["r1", "r2", "r3", "r1", "r2", "R-4", "", "r.1", "x" * 65])
LINK = st.fixed_dictionaries({"ends": mostly(st.lists(ROUTER_NAMES, min_size=2, max_size=2))}, optional={
    "prefix": mostly(st.sampled_from(["10.0.12.0/24", "10.0.12.0/31", "10.0.12.5/24", "10.1.0.0/16"])),
    "loss": mostly(st.one_of(st.integers(-5, 105), st.sampled_from(["5%", "5", "x%", "0.5%"]))),
    "delay_ms": mostly(st.floats(-1, 70000)),
    "rate": mostly(st.sampled_from(["1mbit", "100pps", "0pps", "2gbit", "1.5kbit"])),
    "a_to_b": mostly(st.dictionaries(st.sampled_from(linksettings.LAB_KEYS), st.integers(-1, 101), max_size=2)),
    "proxy": mostly(st.booleans()),
})
ROUTER = st.fixed_dictionaries({}, optional={
    "routing": mostly(st.sampled_from(["rip", "static"])),
    "lans": mostly(st.lists(st.sampled_from(["10.1.0.0/24", "10.1.0.0/30", "10.1.0.1/24", "10.0.0.0/8"]),
                            max_size=3)),
    "routes": mostly(st.dictionaries(st.sampled_from(["10.9.0.0/16", "10.9.0.0/33", "x"]),
                                     st.sampled_from(["10.0.12.1", "10.0.12", "r1"]), max_size=2)),
})
LAB = st.fixed_dictionaries({"routers": mostly(st.dictionaries(ROUTER_NAMES, ROUTER, max_size=4))}, optional={
    "lab": st.fixed_dictionaries({}, optional={
        "name": mostly(st.sampled_from(["lab", "a-b", "x" * 64, "x" * 65, "bad name"])),
        "routing": mostly(st.sampled_from(["rip", "static", "ospf"])),
        "base_port": mostly(st.integers(0, 70000)),
        "proxy": mostly(st.booleans()),
        "seed": mostly(st.integers(-1, 2**64)),
    }),
    "links": mostly(st.lists(LINK, max_size=4)),
    "expect": mostly(st.lists(st.fixed_dictionaries({"from": ROUTER_NAMES, "to": ROUTER_NAMES},
                                                    optional={"reachable": mostly(st.booleans())}), max_size=3)),
})
# Now and then a key of any name anywhere.
ANY = st.dictionaries(TEXT, anything(TEXT), max_size=3)


@SETTINGS
@given(st.one_of(LAB, LAB, LAB, ANY, st.builds(lambda lab, extra: {**extra, **lab}, LAB, ANY)))
def test_random_structures_give_a_lab_or_a_clean_error(data):
    check_outcome(lambda: model.from_dict(data, where=WHERE, default_name="lab"))
    text = toml_text(data)
    assert tomllib.loads(text) == data, text  # the text holds exactly the structure
    check_outcome(lambda: model.loads(text, where=WHERE, default_name="lab"))


# ---- through the command, and files that are no lab file -----------------------------------------

def run_weftlab(*args, timeout=20):
    """weftlab as the user runs it, with its memory bounded (1 GiB) so that a runaway read ends."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
    return subprocess.run([sys.executable, str(WEFTLAB), *args], capture_output=True, text=True,
                          timeout=timeout, preexec_fn=limit, cwd=REPO)


@pytest.mark.parametrize("text", ["[lab\n", "[routers.r1]\nlans = 5\n", "[[links]]\nends = ['r1', 'r1']\n",
                                  "\x00\x01", "[routers.r1]\n[routers.r1]\n"])
def test_the_command_ends_with_status_2_and_one_message(tmp_path, text):
    path = tmp_path / "lab.toml"
    path.write_text(text)
    res = run_weftlab("graph", str(path))
    assert res.returncode == 2, res.stderr
    assert res.stdout == ""
    assert "Traceback" not in res.stderr
    lines = res.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"weftlab: {path}"), res.stderr


@pytest.mark.parametrize("key", ["\n", "a\r\nb", "\x1b[2J"])
def test_a_key_with_control_characters_is_named_in_one_line(key):
    with pytest.raises(LabError) as e:
        model.from_dict({key: []}, where=WHERE, default_name="lab")
    assert ERROR_RE.match(e.value.message) and "\n" not in e.value.message and "\x1b" not in e.value.message


def test_a_byte_order_mark_is_accepted(tmp_path):
    path = tmp_path / "bom.toml"
    path.write_bytes(b"\xef\xbb\xbf" + b'[lab]\nname = "bom"\n[routers.r1]\n')
    assert model.load(path).name == "bom"


@pytest.mark.parametrize("kind", ["/dev/zero", "fifo"])
def test_files_that_are_no_lab_file_are_refused_at_once(tmp_path, kind):
    path = "/dev/zero"
    if kind == "fifo":
        path = str(tmp_path / "lab.toml")
        os.mkfifo(path)  # nobody writes to it: opening it for reading waits for ever
    res = run_weftlab("graph", path, timeout=10)
    assert res.returncode == 2 and "Traceback" not in res.stderr, res.stderr
    lines = res.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"weftlab: {path}: "), res.stderr
