"""RIP variants and hosts in the lab file: the loader's checks, what gen writes for them (and that a
lab without them is written as before), the description-file reader's messages for the router's
variant lines, and check's bound that follows the timers."""

import textwrap

import pytest

from weftlab import check, descfile, gen, lint, model, ripopts
from weftlab.errors import LabError

LINE = """\
[lab]
name = "v"
base_port = 20000
{lab}
[routers.r1]
lans = ["10.1.0.0/24"]
{r1}
[routers.r2]
lans = ["10.2.0.0/30"]
[routers.r3]
routing = "static"
{r3}
[[links]]
ends = ["r1", "r2"]
[[links]]
ends = ["r2", "r3"]
"""


def lab_text(lab="", r1="", r3=""):
    return LINE.format(lab=lab, r1=r1, r3=r3)


def load(tmp_path, text):
    p = tmp_path / "lab.toml"
    p.write_text(textwrap.dedent(text))
    return model.load(p)


BAD = [
    # (name, lab text, words the message must hold)
    ("unknown key", lab_text(lab="rip = { update_period = 1 }"), ["lab.toml:4:", "lab.rip.update_period",
                                                                  "update, sweep, max_age"]),
    ("not a table", lab_text(lab="rip = 5"), ["lab.toml:4:", "lab.rip", "table", "max_age = 3"]),
    ("too short", lab_text(lab="rip = { sweep = 0.05 }"), ["lab.toml:4:", "lab.rip.sweep", "0.1 to 3600"]),
    ("too long", lab_text(r1="rip = { max_age = 3601 }"), ["lab.toml:7:", "routers.r1.rip.max_age", "0.1 to 3600"]),
    ("text", lab_text(lab='rip = { update = "1s" }'), ["lab.rip.update", "number of seconds", "string"]),
    ("boolean timer", lab_text(lab="rip = { update = true }"), ["lab.rip.update", "boolean"]),
    ("flag not boolean", lab_text(lab="rip = { withdraw_on_down = 1 }"), ["lab.rip.withdraw_on_down", "true or false"]),
    ("max age under the update", lab_text(lab="rip = { update = 4, max_age = 3 }"),
     ["lab.toml:4:", "lab.rip:", "for r1", "max_age 3 is shorter than the update period 4", "at least update"]),
    ("router's max age under the lab's update", lab_text(lab="rip = { update = 2 }", r1="rip = { max_age = 1.5 }"),
     ["lab.toml:7:", "routers.r1.rip:", "max_age 1.5 is shorter than the update period 2"]),
    ("lab's update over the default max age", lab_text(lab="rip = { update = 20 }"),
     ["lab.rip:", "max_age 12 is shorter than the update period 20"]),
    ("static router", lab_text(r3="rip = { update = 1 }"), ["lab.toml:12:", "routers.r3.rip", "static router"]),
    ("no RIP router", '[lab]\nrouting = "static"\nrip = { update = 1 }\n[routers.a]\n',
     ["lab.toml:3:", "lab.rip", "no router of the lab runs RIP"]),
    ("hosts not boolean", lab_text(lab='hosts = "yes"'), ["lab.toml:4:", "lab.hosts", "true or false"]),
]


@pytest.mark.parametrize("name, text, words", BAD, ids=[b[0] for b in BAD])
def test_bad_rip_settings(tmp_path, name, text, words):
    with pytest.raises(LabError) as e:
        load(tmp_path, text)
    assert e.value.code == 2
    for w in words:
        assert w in e.value.message, f"{w!r} not in {e.value.message!r}"


def body(text):
    return [ln for ln in text.splitlines() if ln and not ln.startswith("#")]


def test_gen_writes_given_settings_hosts_and_the_manifest(tmp_path):
    lab = load(tmp_path, lab_text(lab="hosts = true\nrip = { update = 1, sweep = 0.5, poison_from_next_hop = true }",
                                  r1="rip = { max_age = 3, poison_from_next_hop = false, withdraw_on_down = true }"))
    assert lab.port_count() == 2 + 4 + 2
    configs, m = gen.generate(lab)
    r1, r2, r3 = m["routers"]
    assert body(configs["r1"]) == [
        "interface lan0 10.1.0.1/24 127.0.0.1:20000", "interface eth0 10.0.0.1/24 127.0.0.1:20001",
        "neighbor 10.0.0.2 at 127.0.0.1:20003 via eth0  # r2",
        "neighbor 10.1.0.2 at 127.0.0.1:20006 via lan0  # host",
        "routing rip", "rip originate prefix 10.1.0.0/24", "rip originate prefix 10.0.0.0/24",
        "rip advertise-to 10.0.0.2",
        "rip update-period 1", "rip sweep-period 0.5", "rip max-age 3", "rip withdraw-on-down"]
    assert body(configs["r2"])[-3:] == ["rip update-period 1", "rip sweep-period 0.5", "rip poison-from-next-hop"]
    assert "neighbor 10.2.0.2 at 127.0.0.1:20007 via lan0  # host" in configs["r2"]
    assert not any(ln.startswith("rip") for ln in body(configs["r3"]))
    # Hosts after every router's and proxy's port; never a RIP neighbor.
    assert r1["interfaces"][0]["host"] == {"address": "10.1.0.2", "endpoint": "127.0.0.1:20006", "port": 20006}
    assert r2["interfaces"][0]["host"]["port"] == 20007 and "host" not in r2["interfaces"][1]
    assert "rip advertise-to 10.1.0.2" not in configs["r1"]
    assert [nb["router"] for nb in r1["neighbors"]] == ["r2"]
    assert r1["rip"] == {"update": 1.0, "sweep": 0.5, "max_age": 3.0, "poison_from_next_hop": False,
                         "withdraw_on_down": True}
    assert r2["rip"]["max_age"] == 12.0 and "rip" not in r3  # a static router has none
    # The router reads the files as generated; lint knows the hosts from the manifest.
    for name, text in configs.items():
        assert descfile.parse(text.encode())[1] is None, name
    problems = lint.lint_texts({f"{n}.cfg": t for n, t in configs.items()}, m)
    assert problems == []
    # Without the manifest a host is a neighbor no file binds: only a warning.
    problems = lint.lint_texts({f"{n}.cfg": t for n, t in configs.items()})
    assert problems and all(p.warning and "host outside" in p.message for p in problems)


def test_a_lab_without_settings_has_no_rip_in_its_manifest(tmp_path):
    configs, m = gen.generate(load(tmp_path, lab_text()))
    assert all("rip" not in r for r in m["routers"])
    assert all("host" not in i for r in m["routers"] for i in r["interfaces"])
    assert not any(ln.startswith(("rip update", "rip max", "rip sweep")) for c in configs.values() for ln in c.splitlines())


@pytest.mark.parametrize("seconds, text", [(5, "5"), (0.5, "0.5"), (2.25, "2.25"), (0.1, "0.1"), (3600, "3600"),
                                           (1.000000001, "1.000000001")])
def test_seconds_text(seconds, text):
    assert ripopts.seconds_text(seconds) == text


# The router's own messages for its variant lines (what it prints, line for line).
EXAMPLE = "interface if0 10.1.0.1/24 127.0.0.1:5000\nrouting rip\n"
DESC = [
    ("rip update-period 1\nrip sweep-period 0.5\nrip max-age 2.25\nrip poison-from-next-hop\nrip withdraw-on-down\n",
     None),
    ("rip update-period\n", "Parse error on line 3:  Usage:  rip update-period <seconds>"),
    ("rip sweep-period 1 2\n", "Parse error on line 3:  Usage:  rip sweep-period <seconds>"),
    ("rip max-age  3\n", "Parse error on line 3:  Usage:  rip max-age <seconds>"),
    ("rip poison-from-next-hop yes\n", "Parse error on line 3:  Usage:  rip poison-from-next-hop"),
    ("rip withdraw-on-down \n", "Parse error on line 3:  Usage:  rip withdraw-on-down"),
    ("rip max-age abc\n", 'Parse error on line 3:  rip max-age: want seconds from 0.1 to 3600, got "abc"'),
    ("rip max-age 0.09\n", 'Parse error on line 3:  rip max-age: want seconds from 0.1 to 3600, got "0.09"'),
    ("rip max-age .5\n", 'Parse error on line 3:  rip max-age: want seconds from 0.1 to 3600, got ".5"'),
    ("rip max-age 5.\n", 'Parse error on line 3:  rip max-age: want seconds from 0.1 to 3600, got "5."'),
    ("rip max-age 3600.0000000001\n",
     'Parse error on line 3:  rip max-age: want seconds from 0.1 to 3600, got "3600.0000000001"'),
    ("rip max-age 0003600.000000000\n", None),
    ("rip update-period 0.1\nrip max-age 0.1\n", None),
    ("rip max-age 3\n", "Parse error on line 3:  rip max-age 3 is shorter than the update period 5"),
    ("rip max-age 2\nrip update-period 2.5\n", "Parse error on line 4:  rip max-age 2 is shorter than the update period 2.5"),
    ("rip update-period 20\n", "Parse error on line 3:  rip max-age 12 is shorter than the update period 20"),
    ("rip withdraw-on-down\nrip sweep-period 1\nrouting static\n",
     "Parse error on line 3:  rip withdraw-on-down needs routing rip"),
    ("rip sweep-period x\nrouting static\n",
     'Parse error on line 3:  rip sweep-period: want seconds from 0.1 to 3600, got "x"'),
]


@pytest.mark.parametrize("lines, want", DESC, ids=[d[0] for d in DESC])
def test_descfile_reads_the_variant_lines_as_the_router(lines, want):
    rec, err = descfile.parse((EXAMPLE + lines).encode())
    assert (err.message if err else None) == want
    if want is None:
        assert rec is not None and rec.rip_variants


def test_variant_lines_without_routing_rip_are_named_at_the_first():
    rec, err = descfile.parse(b"interface if0 10.1.0.1/24 127.0.0.1:5000\nrip max-age 3\nrip update-period 1\n")
    assert err == descfile.DescError(2, "Parse error on line 2:  rip max-age needs routing rip")


def test_check_bound_follows_the_slowest_router(tmp_path):
    def manifest(lab_line):
        return gen.manifest_of(load(tmp_path, lab_text(lab=lab_line)))
    assert check.default_timeout(manifest("")) == 60.0
    assert check.default_timeout(manifest("rip = { max_age = 60, sweep = 12 }")) == 180.0
    assert check.default_timeout(manifest("rip = { update = 1, sweep = 1, max_age = 3 }")) == 20.0
