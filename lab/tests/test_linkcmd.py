"""Link commands through link proxies: the words of `weftlab link`, the proxy's argument list, the
proxy's binary found beside the router, taken proxy ports, and what show and status print."""

import socket
import stat

import pytest

import dataclasses
import types

from weftlab import gen, lifecycle, linkcmd, linksettings, model, status
from weftlab.errors import LabError, RunError

# (words after `link r1 r2`, the action wanted)
GOOD = [
    (["down"], linkcmd.Action("iface", state="down")),
    (["UP"], linkcmd.Action("iface", state="up")),
    (["show"], linkcmd.Action("show")),
    (["clear"], linkcmd.Action("clear")),
    (["loss", "5%"], linkcmd.Action("set", settings="loss 5%")),
    (["loss", "5"], linkcmd.Action("set", settings="loss 5%")),
    (["loss", "0.25%"], linkcmd.Action("set", settings="loss 0.25%")),
    (["loss", "0"], linkcmd.Action("set", settings="loss 0%")),
    (["delay", "20ms", "jitter", "5ms"], linkcmd.Action("set", settings="delay 20ms jitter 5ms")),
    (["delay", "20"], linkcmd.Action("set", settings="delay 20ms")),
    (["delay", "1.5ms"], linkcmd.Action("set", settings="delay 1500us")),
    (["delay", "1s"], linkcmd.Action("set", settings="delay 1000ms")),
    (["delay", "250us"], linkcmd.Action("set", settings="delay 250us")),
    (["Duplicate", "1%", "reorder", "2%"], linkcmd.Action("set", settings="duplicate 1% reorder 2%")),
    (["rate", "1Mbit"], linkcmd.Action("set", settings="rate 1mbit")),
    (["rate", "100pps"], linkcmd.Action("set", settings="rate 100pps")),
    (["rate", "off"], linkcmd.Action("set", settings="rate off")),
    (["rate", "1.5mbit", "queue", "50"], linkcmd.Action("set", settings="rate 1500kbit queue 50")),
    (["burst", "1%", "25%"], linkcmd.Action("set", settings="burst 1% 25% 100%")),
    (["burst", "off"], linkcmd.Action("set", settings="burst off")),
    (["jitter", "5ms", "unordered"], linkcmd.Action("set", settings="jitter 5ms unordered")),
    (["reorder", "2%", "depth", "3"], linkcmd.Action("set", settings="reorder 2% depth 3")),
    (["oneway", "r1>r2", "down"], linkcmd.Action("set", oneway=("r1", "r2"), settings="down")),
    (["oneway", "r2>r1", "up"], linkcmd.Action("set", oneway=("r2", "r1"), settings="up")),
    (["oneway", "r2", "r1", "loss", "10%"], linkcmd.Action("set", oneway=("r2", "r1"), settings="loss 10%")),
    (["oneway", "r1>r2", "clear"], linkcmd.Action("clear", oneway=("r1", "r2"))),
    (["oneway", "r1>r2", "down", "delay", "5ms"], linkcmd.Action("set", oneway=("r1", "r2"), settings="down delay 5ms")),
]


@pytest.mark.parametrize("words, want", GOOD, ids=[" ".join(g[0]) for g in GOOD])
def test_link_words(words, want):
    assert linkcmd.parse_words("r1", "r2", words) == want


# (words, what the message says)
BAD = [
    ([], "say what to do"),
    (["sideways"], "unknown setting 'sideways'"),
    (["loss"], "loss needs a value, like loss 5%"),
    (["loss", "101%"], "from 0 to 100"),
    (["loss", "-1%"], "from 0 to 100"),
    (["loss", "five"], "not 'five'"),
    (["loss", "1e-9%"], "not '1e-9%'"),
    (["loss", "0.0000001"], "not '0.0000001'"),
    (["delay", "20 ms"], "like 20ms"),
    (["delay", "61s"], "at most 60s"),
    (["delay", "0.0001ms"], "too short"),
    (["jitter", "5m"], "not '5m'"),
    (["rate", "1mbps"], "not '1mbps'"),
    (["rate", "0pps"], "from 1pps or 8bit"),
    (["rate", "2000gbit"], "not '2000gbit'"),
    (["loss", "5%", "loss", "6%"], "loss given twice"),
    (["loss", "5%", "down"], "ambiguous"),
    (["down", "now"], "ambiguous"),
    (["show", "all"], "show takes nothing after it"),
    (["oneway"], "oneway needs the direction"),
    (["oneway", "r1>r3", "down"], "'r1>r2' or 'r2>r1'"),
    (["oneway", "r1>r1", "down"], "oneway needs the direction"),
    (["oneway", "r1", "down"], "oneway needs the direction"),
    (["oneway", "r1>r2"], "oneway needs settings"),
    (["oneway", "r1>r2", "down", "up"], "up given twice"),
]


@pytest.mark.parametrize("words, message", BAD, ids=[" ".join(b[0]) or "nothing" for b in BAD])
def test_bad_link_words(words, message):
    with pytest.raises(LabError) as e:
        linkcmd.parse_words("r1", "r2", words)
    assert e.value.code == 2
    assert message in e.value.message, e.value.message
    assert e.value.message.startswith("link: ")


LAB = """\
[lab]
name = "px"
base_port = 20000
seed = 5
[routers.r1]
[routers.r2]
[[links]]
ends = ["r1", "r2"]
loss = 5
[links.b_to_a]
delay_ms = 1.5
[[links]]
ends = ["r2", "r1"]
"""


def manifest():
    return gen.manifest_of(model.loads(LAB))


def test_proxy_argument_list():
    lk = manifest().links[0]
    assert lifecycle.proxy_argv("/b/weftlink", lk, "/run/sock/link0.ctl") == [
        "/b/weftlink", "-a", "127.0.0.1:20000", "-b", "127.0.0.1:20002", "-listen-a", "127.0.0.1:20004",
        "-listen-b", "127.0.0.1:20005", "-control", "/run/sock/link0.ctl", "-seed", "5",
        "-set", "a>b loss 5%; b>a loss 5% delay 1500us"]
    lk = dataclasses.replace(lk, proxy=dataclasses.replace(lk.proxy, set=""))
    assert lifecycle.proxy_argv("/b/weftlink", lk, "/c", "info")[-4:] == ["-seed", "5", "-log-level", "info"]


def test_weftlink_is_found_beside_the_router_then_on_path(tmp_path, monkeypatch):
    bin_dir, path_dir = tmp_path / "build", tmp_path / "path"
    bin_dir.mkdir()
    path_dir.mkdir()
    monkeypatch.setenv("PATH", str(path_dir))
    router = bin_dir / "router"
    with pytest.raises(RunError, match=r"weftlink is neither beside the router binary .*build/weftlink\) nor on PATH"):
        lifecycle.find_weftlink(str(router))
    for d in (path_dir, bin_dir):
        exe = d / "weftlink"
        exe.write_text("#!/bin/sh\n")
        exe.chmod(exe.stat().st_mode | stat.S_IXUSR)
        assert lifecycle.find_weftlink(str(router)) == str(exe)


def test_a_taken_proxy_port_is_named():
    m = manifest()
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("127.0.0.1", 0))
    port = holder.getsockname()[1]
    lk = m.links[0]
    lk = dataclasses.replace(lk, proxy=dataclasses.replace(lk.proxy, listen_b=f"127.0.0.1:{port}"))
    try:
        assert lifecycle.taken_ports([], [lk]) == [f"UDP port {port} of the link proxy r1-r2 (link 0, its socket facing r2, "
                                         f"127.0.0.1:{port}): already taken"]
    finally:
        holder.close()


SHOWN = {
    "seed": 5, "uptime_s": 12.25,
    "a_to_b": {"text": "loss 5%", "settings": {"loss": 5},
               "counters": {"received": 100, "sent": 95, "lost": 5, "wrong_sender": 2}},
    "b_to_a": {"text": "none", "settings": {}, "counters": {"received": 7, "sent": 7, "down": 0}},
}


def test_show_text():
    lk = manifest().links[0]
    assert linkcmd.format_show(lk, 77, SHOWN).splitlines() == [
        "link r1-r2 on 10.0.0.0/24: proxy pid 77, seed 5, up 12.2 s",
        "  r1>r2  loss 5%",
        "         received 100, sent 95, lost 5, duplicated 0, reordered 0",
        "         queued 0, dropped by the rate limit 0, dropped while down 0",
        "         refused: from strangers 2",
        "  r2>r1  none",
        "         received 7, sent 7, lost 0, duplicated 0, reordered 0",
        "         queued 0, dropped by the rate limit 0, dropped while down 0",
    ]
    assert linkcmd.settings_line(lk, SHOWN) == "r1>r2 loss 5%; r2>r1 none"
    # Directions follow the manifest's ends, whatever order the command named them in.
    assert (linkcmd.direction(lk, ("r2", "r1")), linkcmd.direction(lk, ("r1", "r2")), linkcmd.direction(lk, None)) == \
           ("b>a", "a>b", "both")


def test_status_lists_the_proxies():
    rows = [{"link": 0, "prefix": "10.0.0.0/24", "ends": ["r1", "r2"], "running": True, "pid": 77,
             "a_to_b": SHOWN["a_to_b"], "b_to_a": SHOWN["b_to_a"], "error": None},
            {"link": 3, "prefix": "10.0.3.0/24", "ends": ["r2", "r1"], "running": False, "pid": 78,
             "a_to_b": None, "b_to_a": None, "error": None}]
    assert status.format_proxies(rows).splitlines() == [
        "link proxies: 1 of 2 running",
        "link   state        pid  prefix             impairments",
        "r1-r2  running       77  10.0.0.0/24        r1>r2 loss 5%; r2>r1 none",
        "r2-r1  gone           -  10.0.3.0/24",
    ]


class FakeLab:
    name = "px"

    def __init__(self, alive=True):
        self.manifest = manifest()
        self.alive = alive
        self.state = types.SimpleNamespace(proxies={
            k: types.SimpleNamespace(pid=77, log=f"/run/px/logs/link{k}.proxy.log") for k in (0, 1)})

    def check_router(self, r):
        if r not in ("r1", "r2"):
            raise LabError(f"lab px has no router {r!r}")

    def proxy_alive(self, link_id):
        return self.alive


def test_links_without_a_running_proxy_are_refused():
    lab = FakeLab()
    both = linkcmd.select(lab, "r2", "r1", None)
    assert [lk.id for lk in both] == [0, 1]
    linkcmd.check_proxy(lab, both[0])
    with pytest.raises(LabError) as e:
        linkcmd.check_proxy(lab, both[1])
    assert e.value.code == 2 and "link r2-r1 (10.0.1.0/24) has no link proxy" in e.value.message
    assert "set proxy = true" in e.value.message and "give the link an impairment" in e.value.message
    with pytest.raises(LabError, match="no link between r1 and r2 on 10.9.0.0/24"):
        linkcmd.select(lab, "r1", "r2", "10.9.0.0/24")
    with pytest.raises(RunError, match=r"the link proxy of r1-r2 \(10.0.0.0/24\) is not running .*link0.proxy.log"):
        linkcmd.check_proxy(FakeLab(alive=False), both[0])


def test_capture_refuses_a_terminal(monkeypatch):
    monkeypatch.setattr("sys.stdout.isatty", lambda: True)
    with pytest.raises(LabError, match="standard output is a terminal: write the capture to a file with -w"):
        linkcmd.capture_command(None, "r1", "r2")
    with pytest.raises(LabError, match="--from names r1 or r2, not 'r3'"):
        linkcmd.capture_command(None, "r1", "r2", path="x.pcap", sender="r3")


def test_drops_all():
    drops = linksettings.drops_all
    assert drops({"down": True}) and drops({"loss": 100})
    assert not drops({"loss": 99.5}) and not drops({})
    # Bursts that enter a bad state of 100% loss and never leave it; as the proxy shows them.
    assert drops({"loss": 0, "burst": {"enter": 1, "exit": 0, "loss": 100}})
    assert not drops({"burst": {"enter": 1, "exit": 5, "loss": 100}})
    assert not drops({"burst": {"enter": 1, "exit": 0, "loss": 50}})
    assert not drops({"burst": {"enter": 0, "exit": 0, "loss": 100}})
