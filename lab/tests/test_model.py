"""The lab file loader: what it accepts, and a clear error naming file, line and key for each kind
of mistake."""

import textwrap

import pytest

from weftlab import linksettings, model
from weftlab.errors import LabError

GOOD = """\
[lab]
name = "square"
routing = "rip"

[routers.r1]
lans = ["10.1.0.0/24"]
[routers.r2]
routing = "static"
routes = { "10.9.0.0/16" = "10.0.12.1" }
[routers.r3]

[[links]]
ends = ["r1", "r2"]
prefix = "10.0.12.0/24"
[[links]]
ends = ["r2", "r3"]

[[expect]]
from = "r1"
to = "r3"
reachable = false
"""


def load_text(tmp_path, text, name="lab.toml"):
    p = tmp_path / name
    p.write_text(textwrap.dedent(text))
    return model.load(p)


def test_good_lab_loads_with_defaults(tmp_path):
    lab = load_text(tmp_path, GOOD)
    assert lab.name == "square" and lab.routing == "rip"
    assert list(lab.routers) == ["r1", "r2", "r3"]
    assert lab.routers["r2"] == model.Router("r2", "static", [], {"10.9.0.0/16": "10.0.12.1"})
    assert lab.routers["r3"].routing == "rip"
    assert lab.links == [model.Link(("r1", "r2"), "10.0.12.0/24"), model.Link(("r2", "r3"), None)]
    assert lab.expects == [model.Expect("r1", "r3", False)]
    assert lab.path == (tmp_path / "lab.toml").resolve()
    # The default base port depends on the name only and keeps every port below 32768.
    assert not lab.base_port_set
    assert lab.base_port == model.default_base_port("square", 5)
    assert 16384 <= lab.base_port and lab.base_port + lab.port_count() <= 32768


def test_name_defaults_to_the_file_name_and_base_port_is_kept(tmp_path):
    lab = load_text(tmp_path, '[lab]\nbase_port = 30000\n[routers.a]\n', name="my-lab.toml")
    assert (lab.name, lab.base_port, lab.base_port_set) == ("my-lab", 30000, True)


def test_default_base_ports_differ_by_name_and_fit_big_labs():
    bases = {model.default_base_port(f"lab{i}") for i in range(40)}
    assert len(bases) > 20
    assert all(b % 256 == 0 and 16384 <= b <= 32768 - 256 for b in bases)
    assert model.default_base_port("x", 20000) + 20000 <= 32768


LINK = '[routers.a]\n[routers.b]\n[[links]]\nends = ["a", "b"]\n'

BAD = [
    # (name, lab text, words the message must hold)
    ("toml syntax", '[lab]\nname = "x\n', ["lab.toml:2:", "not valid TOML"]),
    ("unknown top key", 'labs = 1\n[routers.a]\n', ["lab.toml:1:", "labs", "unknown key"]),
    ("unknown lab key", '[lab]\nnmae = "x"\n[routers.a]\n', ["lab.toml:2:", "lab.nmae", "name, routing, base_port"]),
    ("unknown router key", '[routers.a]\nlan = ["10.1.0.0/24"]\n', ["lab.toml:2:", "routers.a.lan", "unknown key"]),
    ("unknown link key", '[routers.a]\n[routers.b]\n[[links]]\nends = ["a", "b"]\nlos = 0.1\n',
     ["lab.toml:5:", "links[1].los", "ends, prefix, proxy, loss, delay_ms"]),
    ("wrong type: name", '[lab]\nname = 5\n[routers.a]\n', ["lab.toml:2:", "lab.name", "string", "integer"]),
    ("wrong type: lans", '[routers.a]\nlans = "10.1.0.0/24"\n', ["lab.toml:2:", "routers.a.lans", "array"]),
    ("wrong type: base_port", '[lab]\nbase_port = "20000"\n[routers.a]\n', ["lab.toml:2:", "lab.base_port", "integer"]),
    ("bool base_port", '[lab]\nbase_port = true\n[routers.a]\n', ["lab.base_port", "boolean"]),
    ("base_port too high", '[lab]\nbase_port = 65535\n[routers.a]\nlans=["10.1.0.0/24","10.2.0.0/24"]\n',
     ["lab.base_port", "65535", "65534"]),
    ("unknown routing", '[lab]\nrouting = "ospf"\n[routers.a]\n', ["lab.toml:2:", "lab.routing", "'ospf'", '"rip" or "static"']),
    ("unknown router routing", '[routers.a]\nrouting = "Static"\n', ["routers.a.routing", "'Static'"]),
    ("no routers", '[lab]\nname = "x"\n', ["no routers", "[routers.NAME]"]),
    ("bad router name", '[routers."r 1"]\n', ["lab.toml:1:", "'r 1'", "letters, digits"]),
    ("bad lab name", '[lab]\nname = "../x"\n[routers.a]\n', ["lab.name", "'../x'"]),
    ("link to unknown router", '[routers.a]\n[[links]]\nends = ["a", "b"]\n', ["lab.toml:3:", "links[1].ends", "'b'"]),
    ("router linked to itself", '[routers.a]\n[[links]]\nends = ["a", "a"]\n', ["links[1].ends", "itself"]),
    ("link with one end", '[routers.a]\n[[links]]\nends = ["a"]\n', ["links[1].ends", "two routers"]),
    ("link without ends", '[routers.a]\n[[links]]\nprefix = "10.0.0.0/24"\n', ["lab.toml:2:", "links[1]", "no ends"]),
    ("malformed prefix", '[routers.a]\nlans = ["10.1.0/24"]\n', ["lab.toml:2:", "routers.a.lans", "'10.1.0/24'", "not a prefix"]),
    ("leading zero", '[routers.a]\nlans = ["10.01.0.0/24"]\n', ["routers.a.lans", "not a prefix"]),
    ("host bits", '[routers.a]\nlans = ["10.1.0.1/24"]\n', ["routers.a.lans", "host bits", "'10.1.0.0/24'"]),
    ("link prefix too small", '[routers.a]\n[routers.b]\n[[links]]\nends = ["a", "b"]\nprefix = "10.0.0.0/31"\n',
     ["lab.toml:5:", "links[1].prefix", "30 or less"]),
    ("overlapping LANs", '[routers.a]\nlans = ["10.1.0.0/16"]\n[routers.b]\nlans = ["10.1.2.0/24"]\n',
     ["lab.toml:4:", "routers.b.lans", "overlaps LAN 10.1.0.0/16 of a"]),
    ("LAN overlaps link", '[routers.a]\nlans = ["10.0.12.0/24"]\n[routers.b]\n[[links]]\nends = ["a", "b"]\n'
                          'prefix = "10.0.12.0/25"\n', ["links[1].prefix", "overlaps LAN 10.0.12.0/24"]),
    ("two links one prefix", '[routers.a]\n[routers.b]\n[[links]]\nends = ["a", "b"]\nprefix = "10.0.0.0/24"\n'
                             '[[links]]\nends = ["b", "a"]\nprefix = "10.0.0.0/24"\n', ["overlaps link prefix 10.0.0.0/24"]),
    ("bad route prefix", '[routers.a]\nroutes = { "10.9.0.0" = "10.0.0.1" }\n', ["lab.toml:2:", 'routes."10.9.0.0"', "not a prefix"]),
    ("bad next hop", '[routers.a]\nroutes = { "10.9.0.0/16" = "10.0.0" }\n', ['routes."10.9.0.0/16"', "next hop '10.0.0'"]),
    ("next hop not a string", '[routers.a]\nroutes = { "10.9.0.0/16" = 1 }\n', ["routes", "string"]),
    ("expect unknown router", '[routers.a]\n[[expect]]\nfrom = "a"\nto = "z"\n', ["lab.toml:4:", "expect[1].to", "'z'"]),
    ("expect without to", '[routers.a]\n[[expect]]\nfrom = "a"\n', ["expect[1]", "'to'"]),
    ("expect same router", '[routers.a]\n[[expect]]\nfrom = "a"\nto = "a"\n', ["expect[1].to", "two different"]),
    ("expect reachable type", '[routers.a]\n[routers.b]\n[[expect]]\nfrom = "a"\nto = "b"\nreachable = "no"\n',
     ["lab.toml:6:", "expect[1].reachable", "true or false"]),
    ("expect twice", '[routers.a]\n[routers.b]\n[[expect]]\nfrom = "a"\nto = "b"\n[[expect]]\nfrom = "a"\nto = "b"\n',
     ["expect[2]", "second time"]),
    ("expect unknown key", '[routers.a]\n[routers.b]\n[[expect]]\nfrom = "a"\nto = "b"\nvia = "c"\n',
     ["lab.toml:6:", "expect[1].via", "from, to, reachable"]),
    # Impairments and proxies.
    ("loss above 100", LINK + 'loss = 101\n', ["lab.toml:5:", "links[1].loss", "from 0 to 100"]),
    ("loss negative", LINK + 'loss = "-1%"\n', ["lab.toml:5:", "links[1].loss", "not a percentage"]),
    ("loss without %", LINK + 'loss = "5"\n', ["links[1].loss", "'5' is not a percentage", 'loss = "5%"']),
    ("loss boolean", LINK + 'loss = true\n', ["links[1].loss", "percentage", "boolean"]),
    ("loss too fine", LINK + 'loss = 1e-9\n', ["links[1].loss", "too small"]),
    ("nan duplicate", LINK + 'duplicate = nan\n', ["links[1].duplicate", "out of range"]),
    ("delay as text", LINK + 'delay_ms = "20ms"\n', ["lab.toml:5:", "links[1].delay_ms", "milliseconds", "delay_ms = 20"]),
    ("delay too long", LINK + 'delay_ms = 60001\n', ["links[1].delay_ms", "0 to 60000"]),
    ("jitter negative", LINK + 'jitter_ms = -1\n', ["links[1].jitter_ms", "out of range"]),
    ("rate number", LINK + 'rate = 1000000\n', ["links[1].rate", '"1mbit"', "integer"]),
    ("rate unit", LINK + 'rate = "1mbps"\n', ["links[1].rate", "not a rate", "pps"]),
    ("rate zero", LINK + 'rate = "0pps"\n', ["links[1].rate", "not a rate"]),
    ("rate too slow", LINK + 'rate = "4bit"\n', ["links[1].rate", "out of range", "8bit"]),
    ("rate too fast", LINK + 'rate = "2000gbit"\n', ["links[1].rate", "out of range"]),
    ("direction not a table", LINK + 'a_to_b = 5\n', ["lab.toml:5:", "links[1].a_to_b", "table", "a_to_b = { loss = 5 }"]),
    ("unknown direction key", LINK + '[links.b_to_a]\nloss = 1\nlatency = 5\n',
     ["lab.toml:7:", "links[1].b_to_a.latency", "loss, delay_ms"]),
    ("bad value one way", LINK + '[links.a_to_b]\nreorder = 200\n', ["lab.toml:6:", "links[1].a_to_b.reorder", "0 to 100"]),
    ("direction in second link", LINK + '[[links]]\nends = ["b", "a"]\n[links.a_to_b]\nloss = "x"\n',
     ["lab.toml:8:", "links[2].a_to_b.loss"]),
    ("proxy false with impairment", LINK + 'proxy = false\nb_to_a = { loss = 1 }\n',
     ["lab.toml:5:", "links[1].proxy", "impairments", "remove proxy = false"]),
    ("burst not a table", LINK + 'burst = 5\n', ["lab.toml:5:", "links[1].burst", "enter = 1, exit = 25"]),
    ("burst unknown key", LINK + 'burst = { enter = 1, exit = 2, bad = 3 }\n', ["links[1].burst", "unknown key 'bad'"]),
    ("burst without exit", LINK + 'burst = { enter = 1 }\n', ["links[1].burst", "has no exit"]),
    ("burst out of range", LINK + 'burst = { enter = 1, exit = 200 }\n', ["links[1].burst", "exit", "0 to 100"]),
    ("jitter order unknown", LINK + 'jitter_ms = 5\njitter_order = "random"\n',
     ["lab.toml:6:", "links[1].jitter_order", "'random'", '"unordered"']),
    ("jitter order alone", LINK + 'jitter_order = "unordered"\n', ["links[1].jitter_order", "goes with jitter_ms"]),
    ("reorder depth alone", LINK + 'reorder_depth = 3\n', ["links[1].reorder_depth", "goes with reorder"]),
    ("reorder depth too deep", LINK + 'reorder = 1\nreorder_depth = 1001\n',
     ["lab.toml:6:", "links[1].reorder_depth", "from 1 to 1000"]),
    ("queue zero", LINK + 'queue = 0\n', ["links[1].queue", "from 1 to 100000"]),
    ("queue text", LINK + 'queue = "50"\n', ["links[1].queue", "whole number", "string"]),
    ("down text", LINK + '[links.a_to_b]\ndown = "yes"\n', ["lab.toml:6:", "links[1].a_to_b.down", "true or false"]),
    ("rate fraction of a packet", LINK + 'rate = "1.5pps"\n', ["links[1].rate", "whole number"]),
    ("proxy not boolean", '[lab]\nproxy = "yes"\n[routers.a]\n', ["lab.toml:2:", "lab.proxy", "true or false"]),
    ("seed negative", '[lab]\nseed = -1\n[routers.a]\n', ["lab.toml:2:", "lab.seed", "0 to 18446744073709551615"]),
    ("seed text", '[lab]\nseed = "7"\n[routers.a]\n', ["lab.seed", "integer"]),
    ("proxy ports do not fit", '[lab]\nbase_port = 65533\nproxy = true\n' + LINK,
     ["lab.base_port", "the lab's 4 ports", "65533"]),
    ("duplicate router", '[routers.a]\n[routers.a]\n', ["lab.toml:2:", "not valid TOML"]),
]


@pytest.mark.parametrize("name, text, words", BAD, ids=[b[0] for b in BAD])
def test_bad_lab_files(tmp_path, name, text, words):
    with pytest.raises(LabError) as e:
        load_text(tmp_path, text)
    assert e.value.code == 2
    msg = e.value.message
    assert msg.startswith(str(tmp_path / "lab.toml")), msg
    for w in words:
        assert w in msg, f"{w!r} not in {msg!r}"


def test_file_errors(tmp_path):
    with pytest.raises(LabError, match="no such lab file"):
        model.load(tmp_path / "missing.toml")
    with pytest.raises(LabError, match="is a folder"):
        model.load(tmp_path)
    (tmp_path / "bad name.toml").write_text("[routers.a]\n")
    with pytest.raises(LabError, match=r"file name 'bad name'.*set \[lab\] name"):
        model.load(tmp_path / "bad name.toml")
    (tmp_path / "latin.toml").write_bytes(b"# \xe9\n[routers.a]\n")
    with pytest.raises(LabError, match="not UTF-8"):
        model.load(tmp_path / "latin.toml")


def test_dotted_keys_and_inline_tables_are_located(tmp_path):
    text = '[routers]\na = { lans = ["10.1.0.0/24"] }\nb.lans = ["10.1.0.0/25"]\n'
    with pytest.raises(LabError, match=r"lab.toml:3: routers.b.lans: .*overlaps"):
        load_text(tmp_path, text)


def test_impairments_both_ways_one_way_and_proxies(tmp_path):
    lab = load_text(tmp_path, """\
        [lab]
        seed = 40
        [routers.a]
        [routers.b]
        [[links]]                 # both ways, then one way wins over it
        ends = ["a", "b"]
        loss = "2.5%"
        delay_ms = 20
        jitter_ms = 1.5
        [links.b_to_a]
        loss = 0
        rate = "1Mbit"
        [[links]]                 # a proxy without impairments
        ends = ["b", "a"]
        proxy = true
        [[links]]                 # nothing: a direct link
        ends = ["a", "b"]
        [[links]]
        ends = ["a", "b"]
        a_to_b = { duplicate = 1, reorder = 0.25 }
        """)
    l1, l2, l3, l4 = lab.links
    assert l1.a_to_b.items == (("loss", "2.5%"), ("delay", "20ms"), ("jitter", "1500us"))
    assert l1.b_to_a.items == (("delay", "20ms"), ("jitter", "1500us"), ("rate", "1mbit"))
    assert l1.proxy_settings() == "a>b loss 2.5% delay 20ms jitter 1500us; b>a delay 20ms jitter 1500us rate 1mbit"
    assert (l2.proxy, l2.proxy_settings()) == (True, "")
    assert (l3.proxy, l3.a_to_b.any()) == (False, False)
    assert l4.proxy and l4.proxy_settings() == "a>b duplicate 1% reorder 0.25%"
    # Two ports per link, two more per proxy; seeds from the lab's seed by link.
    assert lab.port_count() == 2 * 4 + 2 * 3
    assert (lab.link_seed(0), lab.link_seed(3)) == (40, 43)


def test_every_proxy_setting_from_the_lab_file(tmp_path):
    lab = load_text(tmp_path, """\
        [routers.a]
        [routers.b]
        [[links]]
        ends = ["a", "b"]
        jitter_ms = 5
        jitter_order = "unordered"
        reorder = 2
        reorder_depth = 3
        rate = "1.5Mbit"
        queue = 50
        burst = { enter = 1, exit = 25 }
        [links.a_to_b]
        down = true
        jitter_ms = 0             # one way: no jitter, so no order either
        queue = 1000              # the proxy's own default: nothing to set
        burst = "off"
        """)
    link = lab.links[0]
    assert link.proxy and link.proxy_settings() == (
        "a>b reorder 2% depth 3 rate 1500kbit down; "
        "b>a jitter 5ms unordered reorder 2% depth 3 rate 1500kbit burst 1% 25% 100% queue 50")


def test_lab_proxy_puts_every_link_through_one_unless_a_link_says_no(tmp_path):
    lab = load_text(tmp_path, '[lab]\nproxy = true\n[routers.a]\n[routers.b]\n[[links]]\nends = ["a", "b"]\n'
                              '[[links]]\nends = ["a", "b"]\nproxy = false\n')
    assert [link.proxy for link in lab.links] == [True, False]
    assert lab.seed is None and lab.link_seed(1) == 2
    five = linksettings.Settings((("loss", "5%"),))
    both = model.Link(("a", "b"), None, True, five, five)
    assert both.proxy_settings() == "both loss 5%"
