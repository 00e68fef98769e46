"""The live view: its server (API handlers over a fake lab, request guards, timeouts, bodies,
event streams), convergence, packet rates, proxies, link settings, layout, and the package's
shape (no import cycles, one door to the lab tool)."""

import ast
import http.client
import json
import os
import re
import select
import shutil
import socket
import struct
import threading
import time
import types
from dataclasses import dataclass, fields, replace
from pathlib import Path

import pytest

from weftlab import cli, expevents, gen, linksettings, model
from weftlab import manifest as manifestmod
from weftlab.manifest import Manifest
from weftlab.errors import LabError, RunError
from weftlab.web import backend, convergence, expview, layout, server, view as viewmod

WEB = Path(backend.__file__).resolve().parent

TRIANGLE = """\
[lab]
name = "tri"
base_port = 20000
[routers.r1]
lans = ["10.1.0.0/24"]
[routers.r2]
lans = ["10.2.0.0/24"]
[routers.r3]
lans = ["10.3.0.0/24"]
[[links]]
ends = ["r1", "r2"]
[[links]]
ends = ["r2", "r3"]
[[links]]
ends = ["r3", "r1"]
"""

def manifest_of(text):
    return Manifest.from_json(gen.generate(model.loads(text))[1])


MANIFEST = manifest_of(TRIANGLE)
LR_HEAD = "T       Prefix   Next hop Cost\n"


def lr_text(rows):
    return LR_HEAD + "".join(f"{t} {p} {v} {c}\n" for t, p, v, c in rows)


def converged_tables():
    """Each router's table once the triangle has converged: the other LANs at cost 1."""
    tables = {}
    for r in MANIFEST.routers:
        rows = []
        for o in MANIFEST.routers:
            lan = o.lans[0]
            rows.append(("L", lan.prefix, "LOCAL:lan0", 0) if o is r else ("R", lan.prefix, "10.0.0.9", 1))
        tables[r.name] = rows
    return tables


class FakeBackend:
    """A lab whose routers answer from dictionaries; records what it is asked to do."""

    def __init__(self):
        self.manifest = MANIFEST
        self.running = {r.name: True for r in MANIFEST.routers}
        self.ifaces = {r.name: {i.name: "up" for i in r.interfaces} for r in MANIFEST.routers}
        self.tables = converged_tables()
        self.proxies = {}  # link id -> show reply
        self.calls = []
        self.fail = None
        self.clock = 100.0

    def poll(self):
        self.clock += 0.25
        return backend.Poll(at=self.clock, wall=1.7e9 + self.clock, seconds=0.01,
                        routers={r: {"running": ok, "relay": True, "pid": 1000 + k if ok else None, "exit": None}
                                 for k, (r, ok) in enumerate(self.running.items())},
                        ifaces={r: dict(i) for r, i in self.ifaces.items() if self.running[r]},
                        tables={r: list(t) for r, t in self.tables.items() if self.running[r]},
                        proxies=dict(self.proxies))

    def routes(self, router):
        if not self.running[router]:
            raise RunError(f"{router} is not running")
        return lr_text(self.tables[router])

    def _do(self, *call):
        self.calls.append(call)
        if self.fail:
            raise self.fail
        return "done"

    def link(self, link, state):
        return self._do("link", link.id, state)

    def kill(self, router):
        return self._do("kill", router)

    def start(self, router):
        return self._do("start", router)

    def proxy(self, link, line):
        self.calls.append(("proxy", link.id, line))
        return {"ok": True} if link.id in self.proxies else None


def start_lab(**options):
    fake = FakeBackend()
    view = viewmod.View(fake, layout_engine=layout.circle_layout, clock=lambda: fake.clock)
    view.take(fake.poll())
    srv = server.Server(view, 0, poll=False, **options).run_in_thread()
    return types.SimpleNamespace(backend=fake, view=view, port=srv.port, server=srv)


@pytest.fixture
def lab():
    running = start_lab()
    yield running
    running.server.stop_thread()


@pytest.fixture
def quick_lab():
    """A server whose timeouts run out within a second."""
    running = start_lab(header_timeout=1.0, idle_timeout=1.0, body_timeout=1.0, keepalive=0.5)
    yield running
    running.server.stop_thread()


def request(port, method, path, body=None, headers=None):
    """(status, headers, decoded JSON or text) of one request; headers default to what the page sends."""
    h = {"Host": f"127.0.0.1:{port}"}
    if method == "POST":
        h.update({"Content-Type": "application/json", "Origin": f"http://127.0.0.1:{port}"})
    h.update(headers or {})
    h = {k: v for k, v in h.items() if v is not None}
    data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for k, v in h.items():
            conn.putheader(k, v)
        if data is not None:
            conn.putheader("Content-Length", str(len(data)))
        conn.endheaders(data)
        res = conn.getresponse()
        raw = res.read()
    finally:
        conn.close()
    ctype = res.getheader("Content-Type", "")
    return res.status, res, json.loads(raw) if ctype.startswith("application/json") else raw.decode()


# ---- the snapshot --------------------------------------------------------------------------------

def test_snapshot_shows_every_router_link_and_lan(lab):
    status, _, snap = request(lab.port, "GET", "/api/lab")
    assert status == 200 and snap["lab"] == "tri" and snap["up"]
    assert [r["name"] for r in snap["routers"]] == ["r1", "r2", "r3"]
    assert all(r["state"] == "running" and r["routes"] == 3 for r in snap["routers"])
    assert [(lk["id"], lk["state"], lk["proxied"]) for lk in snap["links"]] == [(0, "up", False), (1, "up", False),
                                                                              (2, "up", False)]
    assert set(snap["layout"]["routers"]) == {"r1", "r2", "r3"}
    assert set(snap["layout"]["lans"]) == {"r1/lan0", "r2/lan0", "r3/lan0"}
    assert snap["tables"] == {"converged": True, "missing": 0, "stale": 0}


@pytest.mark.parametrize("change, link_states, router_states", [
    (lambda b: None, ["up", "up", "up"], ["running"] * 3),
    # A link is down when either end's interface is down.
    (lambda b: b.ifaces["r1"].update(eth0="down"), ["down", "up", "up"], ["running"] * 3),
    (lambda b: b.ifaces["r2"].update(eth0="down"), ["down", "up", "up"], ["running"] * 3),
    # An end whose router does not run: the link's state is not known.
    (lambda b: b.running.update(r3=False), ["up", "unknown", "unknown"], ["running", "running", "ended"]),
])
def test_link_and_router_states(lab, change, link_states, router_states):
    change(lab.backend)
    lab.view.take(lab.backend.poll())
    snap = lab.view.lab()
    assert [lk["state"] for lk in snap["links"]] == link_states
    assert [r["state"] for r in snap["routers"]] == router_states


def test_events_stream_sends_the_snapshot(lab):
    conn = http.client.HTTPConnection("127.0.0.1", lab.port, timeout=10)
    conn.request("GET", "/api/events", headers={"Host": f"localhost:{lab.port}"})
    res = conn.getresponse()
    assert res.status == 200 and res.getheader("Content-Type") == "text/event-stream"
    assert res.readline() == b"event: lab\n"
    line = res.readline()
    assert line.startswith(b"data: ") and json.loads(line[6:])["lab"] == "tri"
    lab.view.take(lab.backend.poll())  # the next poll reaches the page as well
    assert res.readline() == b"\n" and res.readline() == b"event: lab\n"
    conn.close()


# ---- request guards -------------------------------------------------------------------------------

@pytest.mark.parametrize("method, path, headers, body, want", [
    ("GET", "/api/lab", {}, None, 200),
    ("GET", "/api/lab", {"Host": "localhost:{port}"}, None, 200),
    # A name rebound to 127.0.0.1 by another site, another port, no Host at all.
    ("GET", "/api/lab", {"Host": "evil.example:{port}"}, None, 403),
    ("GET", "/", {"Host": "127.0.0.1:1"}, None, 403),
    ("GET", "/api/lab", {"Host": None}, None, 403),
    ("POST", "/api/link", {"Host": "attacker.example"}, {"link": 0, "action": "down"}, 403),
    # Another site's page: a foreign Origin, a form's content type, a cross-site fetch.
    ("POST", "/api/link", {"Origin": "http://evil.example"}, {"link": 0, "action": "down"}, 403),
    ("POST", "/api/link", {"Origin": "null"}, {"link": 0, "action": "down"}, 403),
    ("POST", "/api/link", {"Sec-Fetch-Site": "cross-site"}, {"link": 0, "action": "down"}, 403),
    ("POST", "/api/link", {"Content-Type": "text/plain"}, {"link": 0, "action": "down"}, 415),
    ("POST", "/api/link", {"Content-Type": "application/x-www-form-urlencoded"}, b"link=0&action=down", 415),
    ("POST", "/api/link", {"Content-Type": None}, {"link": 0, "action": "down"}, 415),
    # Bodies.
    ("POST", "/api/link", {}, b"{not json", 400),
    ("POST", "/api/link", {}, [0, "down"], 400),
    ("POST", "/api/link", {}, b"x" * (server.BODY_LIMIT + 1), 413),
    # Only the page's own files; nothing else of the package.
    ("GET", "/../web.py", {}, None, 404),
    ("GET", "/%2e%2e/web.py", {}, None, 404),
    ("GET", "/web.py", {}, None, 404),
    ("GET", "/app.js/../../web.py", {}, None, 404),
    ("GET", "/js/../server.py", {}, None, 404),
    ("GET", "/js/%2e%2e/backend.py", {}, None, 404),
    ("GET", "/js/server.py", {}, None, 404),
    ("GET", "/static/index.html", {}, None, 404),
    ("GET", "/js/", {}, None, 404),
    ("POST", "/api/lab", {}, {}, 404),
    ("PUT", "/api/lab", {}, None, 405),
])
def test_request_guards(lab, method, path, headers, body, want):
    headers = {k: v.format(port=lab.port) if isinstance(v, str) else v for k, v in headers.items()}
    status, _, reply = request(lab.port, method, path, body, headers)
    assert status == want, reply
    if want != 200:
        assert reply["ok"] is False and reply["error"]
    if want in (403, 415):
        assert lab.backend.calls == []


@pytest.mark.parametrize("path, ctype, text", [
    ("/", "text/html; charset=utf-8", '<script type="module" src="/js/main.js"'),
    ("/js/main.js", "text/javascript; charset=utf-8", 'from "./connection.js"'),
    ("/js/connection.js", "text/javascript; charset=utf-8", "EventSource"),
    ("/style.css", "text/css; charset=utf-8", ".router rect"),
])
def test_static_files(lab, path, ctype, text):
    status, res, body = request(lab.port, "GET", path)
    assert status == 200 and res.getheader("Content-Type") == ctype and text in body
    assert "default-src 'none'" in res.getheader("Content-Security-Policy")
    assert res.getheader("X-Frame-Options") == "DENY"
    # Nothing is fetched from elsewhere.
    assert "https://" not in body and body.count("http://") == body.count("http://www.w3.org/2000/svg")


# ---- actions --------------------------------------------------------------------------------------

@pytest.mark.parametrize("path, body, want, call", [
    ("/api/link", {"link": 1, "action": "down"}, 200, ("link", 1, "down")),
    ("/api/link", {"link": 2, "action": "up"}, 200, ("link", 2, "up")),
    ("/api/router/r2/kill", {}, 200, ("kill", "r2")),
    ("/api/router/r3/start", {}, 200, ("start", "r3")),
    # Names and numbers not in the manifest, unknown actions.
    ("/api/link", {"link": 3, "action": "down"}, 404, None),
    ("/api/link", {"link": "0", "action": "down"}, 404, None),
    ("/api/link", {"link": True, "action": "down"}, 404, None),
    ("/api/link", {"action": "down"}, 404, None),
    ("/api/link", {"link": 0, "action": "explode"}, 400, None),
    ("/api/router/r9/kill", {}, 404, None),
    ("/api/router/r1%3Bkill/kill", {}, 404, None),
    ("/api/router/r1/reboot", {}, 404, None),
])
def test_actions(lab, path, body, want, call):
    status, _, reply = request(lab.port, "POST", path, body)
    assert status == want, reply
    assert lab.backend.calls == ([call] if call else [])
    if want == 200:
        assert reply == {"ok": True, "message": "done"}
        conv = lab.view.lab()["convergence"]
        assert conv["state"] == "settling" and conv["what"]
        assert lab.view.lab()["events"][0]["text"] == conv["what"]


@pytest.mark.parametrize("fault, status, error", [
    (RunError("r2 is not running"), 409, "r2 is not running"),
    (KeyError("pid"), 500, "internal error: KeyError: 'pid'"),
])
def test_action_failure_is_reported(lab, fault, status, error):
    lab.backend.fail = fault
    assert request(lab.port, "POST", "/api/router/r2/kill", {})[::2] == (status, {"ok": False, "error": error})
    assert lab.view.lab()["busy"] is None
    # The server goes on.
    lab.backend.fail = None
    assert request(lab.port, "POST", "/api/router/r2/kill", {})[0] == 200


def test_routes_of_a_router(lab):
    status, _, reply = request(lab.port, "GET", "/api/router/r1/routes")
    assert status == 200 and reply["router"] == "r1"
    assert reply["routes"][0] == {"type": "L", "prefix": "10.1.0.0/24", "via": "LOCAL:lan0", "cost": 0}
    assert [r["cost"] for r in reply["routes"]] == [0, 1, 1]
    lab.backend.running["r1"] = False
    assert request(lab.port, "GET", "/api/router/r1/routes")[:3:2] == (409, {"ok": False,
                                                                            "error": "r1 is not running"})
    assert request(lab.port, "GET", "/api/router/nope/routes")[0] == 404


# ---- link settings and proxies ----------------------------------------------------------------------

@pytest.mark.parametrize("direction, settings, line", [
    ("a>b", {"loss": "5%"}, "set a>b loss 5%"),
    ("both", {"delay": "20ms", "jitter": "5"}, "set both delay 20ms jitter 5ms"),
    ("b>a", {"duplicate": "1", "reorder": "2.5%", "rate": "1MBIT"}, "set b>a duplicate 1% reorder 2.5% rate 1mbit"),
    ("a>b", {"down": True}, "set a>b down"),
    ("a>b", {"down": False, "loss": "0%"}, "set a>b up loss 0%"),
    ("both", {"rate": "off", "delay": "0"}, "set both rate off delay 0ms"),
    # What a lab file takes, the page takes too.
    ("both", {"rate": "1.5mbit"}, "set both rate 1500kbit"),
    ("both", {"rate": "100pps", "delay": "1.5ms", "loss": "0.5"}, "set both rate 100pps delay 1500us loss 0.5%"),
])
def test_settings_line(direction, settings, line):
    assert backend.settings_line(direction, settings) == line


@pytest.mark.parametrize("direction, settings, error", [
    ("a>c", {"loss": "5%"}, "dir must be"),
    ("both", {}, "at least one"),
    ("both", None, "at least one"),
    ("both", {"loss": "5%\nclear"}, "loss: unexpected"),
    ("both", {"loss": "5% delay 1s"}, "loss: unexpected"),
    ("both", {"loss": "101%"}, "loss wants"),
    ("both", {"loss": 5}, "loss: want a value"),
    ("both", {"loss": " "}, "loss: want a value"),
    ("both", {"delay": "-3ms"}, "delay wants"),
    ("both", {"delay": "61s"}, "too long"),
    ("both", {"rate": "fast"}, "rate wants"),
    ("both", {"rate": "0mbit"}, "rate wants"),
    ("both", {"down": "yes"}, "down: want true or false"),
    ("both", {"seed": "1"}, "unknown setting 'seed'"),
])
def test_settings_line_refuses(direction, settings, error):
    with pytest.raises(LabError, match=error):
        backend.settings_line(direction, settings)


def test_settings_table_is_what_the_server_takes():
    table = backend.settings_table()
    assert [row["name"] for row in table] == [s.name for s in linksettings.TABLE]
    for row in table:
        if row["name"] == "down":
            continue
        assert set(row) == {"name", "kind", "min", "max", "unit", "help", "example"} and row["help"]
        # Each example the page shows is taken.
        assert backend.settings_line("both", {row["name"]: row["example"]}).startswith(f"set both {row['name']} ")


SHAPED_LINKS = """\
[lab]
name = "sh"
[routers.r1]
[routers.r2]
[[links]]
ends = ["r1", "r2"]
loss = 0.5
delay_ms = 1.5
jitter_ms = 2
duplicate = "1%"
reorder = 3
rate = "1.5mbit"
"""


def test_page_takes_every_setting_a_lab_file_takes():
    imp = model.loads(SHAPED_LINKS).links[0].a_to_b
    words = imp.words().split()
    settings = dict(zip(words[::2], words[1::2]))
    assert set(settings) == {"loss", "delay", "jitter", "duplicate", "reorder", "rate"}
    assert backend.settings_line("both", settings) == "set both " + imp.words()


def test_snapshot_offers_the_settings_table(lab):
    snap = request(lab.port, "GET", "/api/lab")[2]
    assert snap["settings"] == backend.settings_table()
    assert snap["layout"]["sizes"] == {"router": [layout.ROUTER_W, layout.ROUTER_H], "lan": [layout.LAN_W, layout.LAN_H]}
    assert snap["timing"]["rate_window"] == convergence.RATE_WINDOW and snap["server"] > 0


def show(received, sent, sent_bytes, text="loss 5%"):
    d = {"settings": {"loss": 5}, "text": text,
         "counters": {"received": received, "sent": sent, "sent_bytes": sent_bytes, "lost": received - sent}}
    return {"a_to_b": d, "b_to_a": dict(d, text="none")}


def test_proxied_link_shows_impairments_and_rates(lab):
    lab.backend.proxies[0] = show(100, 95, 9500)
    lab.view.take(lab.backend.poll())
    link = lab.view.lab()["links"][0]
    assert link["proxied"] and link["proxy"]["a_to_b"]["text"] == "loss 5%"
    assert link["proxy"]["a_to_b"]["rates"] is None  # one reading: no rate yet
    lab.backend.proxies[0] = show(110, 104, 10400)  # 0.25 s later
    lab.view.take(lab.backend.poll())
    link = lab.view.lab()["links"][0]
    assert link["proxy"]["a_to_b"]["rates"] == {"in_pps": 40.0, "out_pps": 36.0, "out_bps": 28800, "seconds": 0.2}
    assert not lab.view.lab()["links"][1]["proxied"] and lab.view.lab()["links"][1]["proxy"] is None

    status, _, reply = request(lab.port, "POST", "/api/link",
                               {"link": 0, "action": "set", "dir": "a>b", "settings": {"loss": "10%"}})
    assert status == 200, reply
    status, _, reply = request(lab.port, "POST", "/api/link", {"link": 0, "action": "clear", "dir": "both"})
    assert status == 200, reply
    # A link without a proxy has no impairments to change.
    status, _, reply = request(lab.port, "POST", "/api/link",
                               {"link": 1, "action": "set", "settings": {"loss": "10%"}})
    assert status == 409 and "not proxied" in reply["error"]
    status, _, reply = request(lab.port, "POST", "/api/link",
                               {"link": 0, "action": "set", "settings": {"loss": "10%; down"}})
    assert status == 400
    assert [c for c in lab.backend.calls if c[0] == "proxy"] == [
        ("proxy", 0, "set a>b loss 10%"), ("proxy", 0, "clear both"), ("proxy", 1, "set both loss 10%")]


class ProxiedLab:
    """A running lab whose link 4 has a running proxy (a stand-in that records what it is asked)."""

    def __init__(self, refuse=None):
        self.asked, self.refuse = [], refuse

    def proxy_alive(self, link_id):
        return link_id == 4

    def proxy_commands(self, link_id, lines, show=False, timeout=5.0):
        self.asked.append((link_id, tuple(lines), show))
        if self.refuse and lines:
            raise LabError(self.refuse)
        return ["ok"] * len(lines), ({"a_to_b": {}, "b_to_a": {}} if show else None)


def test_proxy_call_asks_the_links_proxy():
    lab = ProxiedLab()
    # No running proxy: the link is not proxied.
    assert backend.proxy_call(lab, 3, "show") is None
    assert backend.proxy_call(lab, 4, "show") == {"a_to_b": {}, "b_to_a": {}}
    assert backend.proxy_call(lab, 4, "clear both") == {"ok": True, "reply": "ok"}
    assert lab.asked == [(4, (), True), (4, ("clear both",), False)]
    with pytest.raises(backend.ProxyError, match="loss: want a percentage"):
        backend.proxy_call(ProxiedLab("link proxy: loss: want a percentage such as 5%"), 4, "set both loss 5")


def test_rates_cover_a_window_that_shows_a_quiet_lab():
    """A routing message every 5 s, polled every second: over one poll that is mostly 0 pkt/s,
    over the window it is the 0.2 pkt/s there is."""
    rates = convergence.Rates(window=20.0)
    seen = []
    for t in range(0, 61):
        n = t // 5
        got = rates.take(100.0 + t, {0: show(n, n, 60 * n)})
        seen.append(got.get((0, "a_to_b")))
    assert seen[0] is None  # one reading: no rate yet
    for r in seen[20:]:
        assert r["seconds"] == 20.0 and 0.15 <= r["out_pps"] <= 0.25 and 0.15 <= r["in_pps"] <= 0.25
    assert min(r["out_pps"] for r in seen[5:]) > 0
    # A proxy started again counts from zero: no negative rate, a new window.
    got = rates.take(162.0, {0: show(1, 1, 60)})
    assert (0, "a_to_b") not in got
    assert rates.take(163.0, {0: show(2, 2, 120)})[(0, "a_to_b")]["out_pps"] == 1.0


# ---- convergence -------------------------------------------------------------------------------------

def test_settle_waits_for_two_equal_polls_of_converged_tables():
    a, b, c = ("a",), ("b",), ("c",)
    s = convergence.Settle("link r1-r2 down", at=10.0, wall=0.0, limit=60)
    assert not s.feed(9.9, (a, a, ()), True)  # a poll begun before the change does not count
    assert not s.feed(10.2, (a, a, ()), False)
    assert not s.feed(10.5, (b, b, ()), False)
    assert not s.feed(10.7, (c, c, ()), True)
    assert s.feed(11.0, (c, c, ()), True)
    assert (s.state, s.seconds, s.polls) == ("settled", pytest.approx(0.7), 4)
    # The same tables twice are not enough while routes are missing.
    s = convergence.Settle("x", at=0.0, wall=0.0, limit=1.0)
    assert not s.feed(0.5, (a, a, ()), False)
    assert not s.feed(0.9, (a, a, ()), False)
    assert s.feed(1.5, (a, a, ()), False) and s.state == "timeout"


def test_tables_settle_after_a_link_goes_down(lab):
    b, view = lab.backend, lab.view
    status, _, _ = request(lab.port, "POST", "/api/link", {"link": 0, "action": "down"})  # r1-r2
    assert status == 200
    b.ifaces["r1"]["eth0"] = b.ifaces["r2"]["eth0"] = "down"
    view.take(b.poll())
    # r1 still reaches r2's LAN at cost 1: not settled, however often it is polled.
    view.take(b.poll())
    snap = view.lab()
    assert snap["convergence"]["state"] == "settling" and snap["tables"]["missing"] == 2
    for r, other in (("r1", "10.2.0.0/24"), ("r2", "10.1.0.0/24")):
        b.tables[r] = [(t, p, v, 2 if p == other else c) for t, p, v, c in b.tables[r]]
    view.take(b.poll())
    settled_from = b.clock + 0.01  # the end of the first poll that shows the final tables
    view.take(b.poll())
    conv = view.lab()["convergence"]
    assert conv["state"] == "settled" and conv["changes"] == 4
    assert conv["seconds"] == pytest.approx(settled_from - view.settle.at)
    assert view.lab()["history"][0] == conv and view.lab()["events"][0]["level"] == "ok"


def test_a_change_made_elsewhere_is_followed(lab):
    lab.backend.running["r3"] = False
    lab.view.take(lab.backend.poll())
    snap = lab.view.lab()
    assert snap["convergence"]["what"] == "r3 not running" and snap["events"][0]["text"] == "seen: r3 not running"


def test_stale_routes_keep_tables_unsettled():
    p = backend.Poll(routers={r: {"running": r != "r3", "relay": True} for r in ("r1", "r2", "r3")},
                 ifaces={r.name: {i.name: "up" for i in r.interfaces} for r in MANIFEST.routers
                         if r.name != "r3"},
                 tables={r: t for r, t in converged_tables().items() if r != "r3"})
    # r1 and r2 still list r3's LAN, which nothing reaches now.
    assert convergence.table_health(MANIFEST, p) == (0, 2)


# ---- the routers' protocol variants --------------------------------------------------------------------

@dataclass(frozen=True)
class RipRouter(manifestmod.Router):
    """A manifest's router that records its RIP timers and rules, for manifests whose loader does
    not record them."""
    rip: object = None


def with_rip(man, rip):
    """man with routers' recorded RIP settings (router -> its `rip`)."""
    has_field = "rip" in {f.name for f in fields(manifestmod.Router)}

    def router(r):
        if r.name not in rip:
            return r
        if has_field:
            return replace(r, rip=rip[r.name])
        return RipRouter(**{f.name: getattr(r, f.name) for f in fields(r)}, rip=rip[r.name])
    return replace(man, routers=tuple(router(r) for r in man.routers))


DEFAULTS = {"update": 5, "sweep": 12, "max_age": 12, "poison_from_next_hop": False, "withdraw_on_down": False}
FAST = {"update": 1.0, "sweep": 1.0, "max_age": 3.0, "poison_from_next_hop": True, "withdraw_on_down": True}


@dataclass
class RipOptions:  # the record as a dataclass of its own
    update: float = 5.0
    sweep: float = 12.0
    max_age: float = 2.5
    poison_from_next_hop: bool = False
    withdraw_on_down: bool = True


@pytest.mark.parametrize("routing, rip, want, text", [
    ("rip", "absent", DEFAULTS, "default"),
    ("rip", None, DEFAULTS, "default"),
    ("rip", {}, DEFAULTS, "default"),
    ("rip", dict(DEFAULTS), DEFAULTS, "default"),
    ("rip", FAST, {**FAST, "update": 1, "sweep": 1, "max_age": 3}, "update 1s, sweep 1s, max-age 3s, poison, withdraw"),
    ("rip", {"max_age": 6}, {**DEFAULTS, "max_age": 6}, "max-age 6s"),
    ("rip", {"update": 0.5, "poison_from_next_hop": True}, {**DEFAULTS, "update": 0.5, "poison_from_next_hop": True},
     "update 0.5s, poison"),
    ("rip", RipOptions(), {**DEFAULTS, "max_age": 2.5, "withdraw_on_down": True}, "max-age 2.5s, withdraw"),
    # Values of the wrong type count as not recorded.
    ("rip", {"update": "1", "sweep": True, "max_age": -3, "withdraw_on_down": 1}, DEFAULTS, "default"),
    ("rip", "fast", DEFAULTS, "default"),
    ("static", FAST, None, None),
    ("static", "absent", None, None),
])
def test_router_variant(routing, rip, want, text):
    r = MANIFEST.routers[0]
    r = replace(r, routing=routing) if rip == "absent" else \
        with_rip(replace(MANIFEST, routers=(replace(r, routing=routing),)), {r.name: rip}).routers[0]
    got = backend.router_variant(r)
    assert got == want and viewmod.variant_text(got) == text


def view_of(man):
    fake = FakeBackend()
    fake.manifest = man
    return fake, viewmod.View(fake, layout_engine=layout.circle_layout, clock=lambda: fake.clock)


def test_snapshot_shows_each_routers_variant():
    fake, view = view_of(with_rip(MANIFEST, {"r2": FAST, "r3": {"max_age": 6}}))
    view.take(fake.poll())
    snap = json.loads(json.dumps(view.lab()))  # as the page receives it
    got = {r["name"]: (r["variant"], r["variant_text"]) for r in snap["routers"]}
    assert got == {"r1": (DEFAULTS, "default"),
                   "r2": ({**FAST, "update": 1, "sweep": 1, "max_age": 3}, "update 1s, sweep 1s, max-age 3s, poison, "
                                                                            "withdraw"),
                   "r3": ({**DEFAULTS, "max_age": 6}, "max-age 6s")}
    # Everything else the page gets is as it was.
    fake, plain = view_of(MANIFEST)
    plain.take(fake.poll())
    strip = [{k: v for k, v in r.items() if not k.startswith("variant")} for r in snap["routers"]]
    assert strip == [{k: v for k, v in r.items() if not k.startswith("variant")} for r in plain.lab()["routers"]]


@pytest.mark.parametrize("rip, settle, window", [
    ({}, 120.0, 20.0),                                     # the protocol's own timers
    ({"r2": FAST}, 120.0, 20.0),                           # the slowest router counts
    ({r: FAST for r in ("r1", "r2", "r3")}, 30.0, 5.0),   # short timers: floors
    ({r: {**FAST, "max_age": 10} for r in ("r1", "r2", "r3")}, 55.0, 5.0),
    ({"r1": {"update": 30, "max_age": 60, "sweep": 20}}, 400.0, 120.0),
    ({"r1": {"update": 3600, "max_age": 3600, "sweep": 3600}}, 36000.0, 300.0),
])
def test_convergence_follows_the_routers_timers(rip, settle, window):
    fake, view = view_of(with_rip(MANIFEST, rip))
    assert (view.settle_limit, view.rate_window, view.rates.window) == (settle, window, window)
    view.take(fake.poll())
    assert view.lab()["timing"]["rate_window"] == window
    view.router_action("r1", "kill")
    assert view.settle.limit == settle


def test_no_rip_router_keeps_the_default_timing():
    static = replace(MANIFEST, routers=tuple(replace(r, routing="static") for r in MANIFEST.routers))
    _, view = view_of(with_rip(static, {"r1": FAST}))
    assert (view.settle_limit, view.rate_window) == (convergence.SETTLE_LIMIT, convergence.RATE_WINDOW)
    assert [r["variant"] for r in view.lab()["routers"]] == [None] * 3


# ---- the runner backend over a running lab -----------------------------------------------------------

PROXIED = replace(MANIFEST, links=tuple(
    replace(lk, proxy=manifestmod.Proxy("127.0.0.1:1", "127.0.0.1:2", "sock/link1.ctl", "", 1)) if lk.id == 1 else lk
    for lk in MANIFEST.links))


class FakeLiveLab:
    """A running lab as the lab tool's LiveLab gives it: r3 down, link 1 proxied."""

    def __init__(self, name, man=PROXIED):
        self.name, self.manifest = name, man
        self.asked = []

    @property
    def routers(self):
        return self.manifest.by_name

    def status(self, router):
        return {"ok": True, "running": router != "r3", "pid": 7}

    def statuses(self, routers=None):
        return {r: self.status(r) for r in routers or self.routers}

    def exec(self, router, commands, timeout=10.0, budget=None):
        self.asked.append((router, tuple(commands)))
        r = self.manifest.by_name[router]
        out = {"li": "Name Address State\n" + "".join(f"{i.name} {i.address}/24 up\n" for i in r.interfaces),
               "lr": lr_text(converged_tables()[router])}
        return {"ok": True, "outputs": [out[c] for c in commands]}

    def exec_all(self, jobs, timeout=10.0, budget=None):
        return {r: self.exec(r, cmds) for r, cmds in jobs.items()}

    def received(self, router, prefix):
        return []

    def proxy_alive(self, link_id):
        return link_id == 1

    def proxy_shows(self, link_ids, timeout=2.0):
        return {k: {"a_to_b": {"text": f"/run/{k}.ctl"}, "b_to_a": {}} if k == 1 else None for k in link_ids}

    def proxy_cut_links(self):
        return set()


def test_runner_backend_polls_through_the_running_lab():
    labs = []

    def open_lab(name):
        labs.append(FakeLiveLab(name))
        return labs[-1]
    runner = backend.RunnerBackend("tri", open_lab=open_lab)
    p = runner.poll()
    assert p.error is None and [lab.name for lab in labs] == ["tri", "tri"] and runner.lab is labs[-1]
    assert {r: st["running"] for r, st in p.routers.items()} == {"r1": True, "r2": True, "r3": False}
    assert set(p.tables) == {"r1", "r2"} and p.ifaces["r1"] == {"lan0": "up", "eth0": "up", "eth1": "up"}
    assert p.proxies == {1: {"a_to_b": {"text": "/run/1.ctl"}, "b_to_a": {}}}
    assert runner.routes("r1") == lr_text(converged_tables()["r1"])
    with pytest.raises(RunError, match="r3 is not running"):
        runner.routes("r3")
    # The view over it sees what the lab shows.
    view = viewmod.View(runner, layout_engine=layout.circle_layout)
    view.take(p)
    assert [r["state"] for r in view.lab()["routers"]] == ["running", "running", "ended"]


def not_up(name):
    raise RunError(f"lab {name} is not up")


@pytest.mark.parametrize("opened, error", [
    (not_up, "lab tri is not up; this page follows"),
    (lambda name: FakeLiveLab(name, manifest_of(TRIANGLE.replace("10.3.0.0", "10.9.0.0"))), "tri was brought up again"),
])
def test_runner_backend_says_when_the_lab_is_gone_or_another(opened, error):
    runner = backend.RunnerBackend("tri", open_lab=FakeLiveLab)
    runner.open_lab = opened
    p = runner.poll()
    assert error in p.error and not p.routers and not p.tables


# ---- an experiment running on the lab --------------------------------------------------------------

def rec(kind, **fields):
    return (json.dumps({"kind": kind, **fields}) + "\n").encode()


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


def test_experiment_tail_takes_whole_lines_a_bounded_read_at_a_time(tmp_path):
    path = tmp_path / expevents.FILE
    tail = expevents.Tail(path, limit=100, line_limit=80)
    assert tail.read() == ([], 0)  # no file yet
    start = rec("start", experiment="cut")
    append(path, start + rec("t0")[:7])  # the second line half written
    assert tail.read() == ([{"kind": "start", "experiment": "cut"}], 0)
    append(path, rec("t0")[7:])
    assert tail.read() == ([{"kind": "t0"}], 0)
    # Lines that are not records are counted, once each; one longer than the limit too, however it comes.
    append(path, b"not json\n[1]\n{\"no\": \"kind\"}\nNaN\n\n" + b"x" * 60)
    assert tail.read() == ([], 4)
    append(path, b"y" * 90)
    assert tail.read() == ([], 1)
    append(path, b"z" * 30 + b"\n" + rec("event", at=1))
    assert tail.read() == ([{"kind": "event", "at": 1}], 0)
    # Many records: at most limit bytes a look, every record once and in order.
    many = [rec("event", at=k) for k in range(20)]
    append(path, b"".join(many))
    got, before = [], tail.offset
    for _ in range(len(many)):  # bounded: each look takes at least one whole line
        records, bad = tail.read()
        assert bad == 0 and tail.offset - before <= 100
        before = tail.offset
        got += records
        if len(got) == len(many):
            break
    assert [r["at"] for r in got] == list(range(20)) and tail.read() == ([], 0)


@pytest.mark.parametrize("change", ["replaced", "rewritten", "cut short", "a link", "a fifo", "gone"])
def test_experiment_tail_starts_afresh_or_reads_nothing(tmp_path, change):
    path = tmp_path / expevents.FILE
    tail = expevents.Tail(path)
    path.write_bytes(rec("start", experiment="one") + rec("end", how="done"))
    assert len(tail.read()[0]) == 2
    if change == "rewritten":  # the same inode, longer than before
        path.write_bytes(rec("start", experiment="two") + rec("t0") + rec("end", how="done"))
        assert [r["kind"] for r in tail.read()[0]] == ["start", "t0", "end"]
        return
    path.unlink()
    other = tmp_path / "other"
    other.write_bytes(rec("start", experiment="two"))
    if change == "replaced":  # a new run's file, longer than the old one by now
        path.write_bytes(rec("start", experiment="two") + rec("t0") + rec("end", how="done"))
        want = ["start", "t0", "end"]
    elif change == "cut short":
        other.rename(path)
        want = ["start"]
    elif change == "a link":
        path.symlink_to(other)
        want = []
    elif change == "a fifo":
        os.mkfifo(path)
        want = []
    else:
        want = []
    assert [r["kind"] for r in tail.read()[0]] == want
    assert tail.read() == ([], 0)


def test_runner_backend_reads_the_experiment_also_while_the_lab_is_down(tmp_path):
    path = tmp_path / expevents.FILE
    runner = backend.RunnerBackend("tri", open_lab=FakeLiveLab, experiment_file=path)
    path.write_bytes(rec("start", experiment="cut") + b"{\"kind\": \"t")
    runner.open_lab = not_up
    p = runner.poll()
    assert p.error and p.experiment == [{"kind": "start", "experiment": "cut"}] and p.experiment_bad == 0
    append(path, b'0"}\n')
    assert runner.poll().experiment == [{"kind": "t0"}]


START = {"kind": "start", "wall": 1000.0, "experiment": "ring-cut", "variant": "standard", "repeat": 0, "seed": 7,
         "lab": "ring-cut-exp-standard", "duration": 20, "events": 2}
T0 = {"kind": "t0", "wall": 1003.0, "converged_after": 3.04}
CUT = {"kind": "event", "wall": 1008.0, "t": 5, "at": 5.004, "do": "link r1 r2 down", "ok": True,
       "output": "link r1-r2 down"}
KILL = {"kind": "event", "wall": 1013.0, "t": 10, "at": 10.01, "do": "kill r3", "ok": False,
        "output": "failed: r3 is\nnot running"}


@pytest.mark.parametrize("records, events, run", [
    ([START], [("experiment ring-cut, variant standard (repeat 1, seed 7) started: waiting for the lab to converge",
                "experiment")],
     {"state": "converging", "t": None, "t0": None, "applied": 0}),
    ([START, T0, CUT], [("t = 5.0 s: link r1 r2 down: ok (link r1-r2 down)", "experiment"),
                        ("experiment ring-cut, variant standard: lab converged after 3.0 s; t = 0, probes going "
                         "for 20 s", "experiment")],
     {"state": "running", "t0": 1003.0, "t": 7.5, "applied": 1, "failed": 0}),
    ([START, T0, CUT, KILL, {"kind": "end", "wall": 1024.5, "how": "done", "t": 21.5, "error": ""}],
     [("experiment ring-cut, variant standard: ended at t = 21.5 s; 2 faults carried out, 1 failed", "experiment"),
      ("t = 10.0 s: kill r3: FAILED (failed: r3 is not running)", "error")],
     {"state": "ended", "how": "done", "t": 21.5, "applied": 2, "failed": 1}),
    ([START, {"kind": "end", "wall": 1002.0, "how": "failed", "t": None, "error": "lab did not converge"}],
     [("experiment ring-cut, variant standard: stopped before t = 0: lab did not converge", "error")],
     {"state": "ended", "how": "failed", "t": None, "error": "lab did not converge"}),
    ([START, T0, {"kind": "end", "wall": 1005.0, "how": "interrupted", "t": 2.0}],
     [("experiment ring-cut, variant standard: interrupted at t = 2.0 s", "error")],
     {"state": "ended", "how": "interrupted"}),
    # A run whose start was not read, with fields of the wrong types and a kind not known.
    ([{"kind": "t0", "wall": "soon", "converged_after": "x"}, {"kind": "later"},
      {"kind": "event", "at": None, "do": 5, "ok": "yes"}],
     [("t = ?: ?: FAILED", "error"), ("experiment ?, variant ?: lab converged; t = 0, probes going", "experiment")],
     {"name": "?", "state": "running", "t0": None, "t": 0.0, "failed": 1}),
])
def test_view_makes_an_experiments_records_into_events_and_its_run(records, events, run):
    fake = FakeBackend()
    view = viewmod.View(fake, layout_engine=layout.circle_layout, clock=lambda: fake.clock)
    poll = fake.poll()
    poll.wall, poll.experiment = 1010.5, records
    view.take(poll)
    snap = view.lab()
    got = [(e["text"], e["level"]) for e in snap["events"] if e["kind"] == "experiment"]
    assert got[:len(events)] == events and len(got) == len([r for r in records if r["kind"] != "later"])
    assert {k: snap["experiment"][k] for k in run} == run
    walls = [r["wall"] for r in reversed(records) if isinstance(r.get("wall"), float) and r["kind"] != "later"]
    assert [e["time"] for e in snap["events"]][:len(walls)] == walls or not walls
    assert {e["kind"] for e in snap["events"]} <= {"lab", "experiment"}


def test_view_without_an_experiment_and_with_lines_not_understood():
    fake = FakeBackend()
    view = viewmod.View(fake, layout_engine=layout.circle_layout, clock=lambda: fake.clock)
    view.take(fake.poll())
    assert view.lab()["experiment"] is None
    poll = fake.poll()
    poll.experiment_bad = 2
    view.take(poll)
    assert view.lab()["events"][0]["text"] == "the experiment's record: 2 lines not understood, passed over"
    assert view.lab()["experiment"] is None


def test_what_an_experiment_records_the_view_shows(tmp_path):
    recorder = expevents.Recorder.create(tmp_path)
    recorder.start("cut", "fast", 1, 9, "cut-exp-fast", 10.0, 1)
    recorder.converged(2.5)
    recorder.event(4, 4.0021, "link r1 r2 loss 100%", True, "link r1-r2: loss 100% both ways")
    tail = expevents.Tail(tmp_path / expevents.FILE)
    x = expview.Experiment()
    texts = [x.take(r)[0] for r in tail.read()[0]]
    assert texts == ["experiment cut, variant fast (repeat 2, seed 9) started: waiting for the lab to converge",
                     "experiment cut, variant fast: lab converged after 2.5 s; t = 0, probes going for 10 s",
                     "t = 4.0 s: link r1 r2 loss 100%: ok (link r1-r2: loss 100% both ways)"]
    recorder.end("failed", 6.25, "the probes stopped")
    assert [x.take(r) for r in tail.read()[0]] == [
        ("experiment cut, variant fast: stopped at t = 6.2 s: the probes stopped", "error")]


# ---- layout and command line ---------------------------------------------------------------------------

def test_layouts_place_every_router_and_lan():
    engines = [layout.circle_layout] + ([layout.neato_layout] if shutil.which("neato") else [])
    for engine in engines:
        lay = engine(MANIFEST)
        assert set(lay["routers"]) == {"r1", "r2", "r3"} and set(lay["lans"]) == {"r1/lan0", "r2/lan0", "r3/lan0"}
        for x, y in [*lay["routers"].values(), *lay["lans"].values()]:
            assert 0 < x < lay["width"] and 0 < y < lay["height"]


def test_layout_of_a_square_does_not_cross_itself():
    square = manifest_of(TRIANGLE.replace('ends = ["r3", "r1"]', 'ends = ["r3", "r4"]\n[[links]]\n'
                                          'ends = ["r4", "r1"]') + '[routers.r4]\nlans = ["10.4.0.0/24"]\n')
    assert layout.crossings(square, {"routers": {"r1": [0, 0], "r2": [1, 1], "r3": [1, 0], "r4": [0, 1]},
                                     "lans": {}}) == 1  # drawn as a bow tie
    if shutil.which("neato"):
        assert layout.crossings(square, layout.layout(square)) == 0


def test_cli_help(capsys):
    with pytest.raises(SystemExit) as e:
        cli.main(["web", "--help"])
    assert e.value.code == 0
    out = capsys.readouterr().out
    assert "127.0.0.1" in out and "--port P" in out and "not proxied" in out
    with pytest.raises(SystemExit) as e:
        cli.main(["web", "--port", "70000"])
    assert e.value.code == 2


def test_a_lab_that_is_not_up(lab):
    lab.backend.poll = lambda: backend.Poll(at=lab.backend.clock, wall=1.7e9, error="lab tri is not up")
    lab.view.take(lab.backend.poll())
    lab.view.take(lab.backend.poll())
    snap = lab.view.lab()
    assert (snap["up"], snap["error"]) == (False, "lab tri is not up")
    assert {r["state"] for r in snap["routers"]} == {"unknown"} and {lk["state"] for lk in snap["links"]} == {"unknown"}
    assert [e["text"] for e in snap["events"]].count("lab tri is not up") == 1  # said once, not at every poll


# ---- the server under load and abuse ----------------------------------------------------------------

def raw_connection(port, data=b""):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    if data:
        s.sendall(data)
    return s


def closed_within(s, seconds):
    """Whether the server closed the connection within seconds (reading whatever came first)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([s], [], [], max(0.0, deadline - time.monotonic()))
        if ready:
            try:
                if not s.recv(65536):
                    return True
            except ConnectionResetError:
                return True
    return False


def stream_head(port):
    """Opens an event stream; gives the response and its status and first line."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/api/events", headers={"Host": f"127.0.0.1:{port}"})
    res = conn.getresponse()
    return res, res.status, res.readline() if res.status == 200 else b""


def test_many_pages_each_get_their_event_stream(lab):
    streams = [stream_head(lab.port) for _ in range(40)]
    try:
        assert [(status, first) for _, status, first in streams] == [(200, b"event: lab\n")] * 40
        # And every page still gets the API.
        assert request(lab.port, "GET", "/api/lab")[0] == 200
    finally:
        for res, _, _ in streams:
            res.close()


def test_quiet_stream_says_it_is_alive(quick_lab):
    res, status, first = stream_head(quick_lab.port)
    try:
        assert status == 200 and first == b"event: lab\n"
        deadline = time.monotonic() + 10
        seen = b""
        while b"event: alive" not in seen and time.monotonic() < deadline:
            seen += res.readline()
        assert b"event: alive" in seen
    finally:
        res.close()


def test_half_sent_headers_are_closed_and_cost_no_thread(quick_lab):
    threads = threading.active_count()
    socks = [raw_connection(quick_lab.port, b"GET /api/lab HTTP/1.1\r\nHo") for _ in range(300)]
    try:
        # Connections cost no thread of their own.
        assert threading.active_count() <= threads + server.WORKERS + 1
        assert all(closed_within(s, 10) for s in socks)
    finally:
        for s in socks:
            s.close()


def test_idle_connection_is_closed(quick_lab):
    s = raw_connection(quick_lab.port, f"GET /api/lab HTTP/1.1\r\nHost: 127.0.0.1:{quick_lab.port}\r\n\r\n".encode())
    try:
        first = s.recv(65536)
        assert first.startswith(b"HTTP/1.1 200")
        # Kept alive, then closed when nothing more comes; half a request does not keep it open.
        s.sendall(b"GET /api/lab HTTP/1.1\r\nHo")
        assert closed_within(s, 10)
    finally:
        s.close()


def test_a_burst_of_connections_is_taken_at_once(lab):
    start = time.monotonic()
    socks = [raw_connection(lab.port) for _ in range(120)]
    try:
        for s in socks:
            s.sendall(f"GET /js/dom.js HTTP/1.1\r\nHost: 127.0.0.1:{lab.port}\r\nConnection: close\r\n\r\n".encode())
        for s in socks:
            assert s.makefile("rb").readline().startswith(b"HTTP/1.1 200")
    finally:
        for s in socks:
            s.close()
    # A listen queue that drops connections costs a second for each try again.
    assert time.monotonic() - start < 3.0


def reset(s):
    """Closes with a reset, as a page that goes away does."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def test_pages_that_go_away_are_not_an_error(lab, capfd):
    host = f"Host: 127.0.0.1:{lab.port}\r\n"
    for k in range(30):
        reset(raw_connection(lab.port, f"GET / HTTP/1.1\r\n{host}\r\n".encode()))
        reset(raw_connection(lab.port, f"GET /api/events HTTP/1.1\r\n{host}\r\n".encode()))
        reset(raw_connection(lab.port, (f"POST /api/link HTTP/1.1\r\n{host}Content-Type: application/json\r\n"
                                        "Content-Length: 100\r\n\r\n{").encode()))
    s = raw_connection(lab.port, f"GET /api/events HTTP/1.1\r\n{host}\r\n".encode())
    s.recv(100)
    reset(s)
    lab.view.take(lab.backend.poll())  # the streams write again, into closed connections
    deadline = time.monotonic() + 10
    while lab.server.streams and time.monotonic() < deadline:
        time.sleep(0.05)
    assert lab.server.streams == 0
    assert request(lab.port, "GET", "/api/lab")[0] == 200
    err = capfd.readouterr().err
    assert "Traceback" not in err and "Error" not in err, err


@pytest.mark.parametrize("body", [
    b"[" * 30000,
    b'{"a":' * 12000,
    b"[" * 30000 + b"]" * 30000,
    b"\xff\xfe{}",
    b'{"link": NaN, "action": "down"}',
    b'{"link": Infinity}',
    b'{"link": 0, "action": "down"} {}',
    b'{"link": 0, "action": "down"',
    b"1" * 5000,
    b"\x00",
], ids=["deep-arrays", "deep-objects", "deep-closed", "not-utf8", "nan", "infinity", "trailing", "unclosed",
        "huge-number", "nul"])
def test_malformed_bodies_are_refused(lab, body):
    status, _, reply = request(lab.port, "POST", "/api/link", body)
    assert status == 400 and reply["ok"] is False and reply["error"]
    assert lab.backend.calls == []


@pytest.mark.parametrize("head, body, want", [
    ("Content-Length: 10", b"{}", 408),                 # the rest never comes
    ("Transfer-Encoding: chunked", b"2\r\n{}\r\n0\r\n\r\n", 411),
    (None, b"", 411),
])
def test_bodies_without_a_length_or_an_end(quick_lab, head, body, want):
    port = quick_lab.port
    lines = [f"POST /api/link HTTP/1.1", f"Host: 127.0.0.1:{port}", "Content-Type: application/json"]
    lines += [head] if head else []
    s = raw_connection(port, ("\r\n".join(lines) + "\r\n\r\n").encode() + body)
    try:
        assert s.makefile("rb").readline().split()[1] == str(want).encode()
    finally:
        s.close()


def test_restarted_server_is_told_apart(lab):
    """The page drops snapshots older than its own only from the same server."""
    snap = request(lab.port, "GET", "/api/lab")[2]
    other = start_lab()
    try:
        assert request(other.port, "GET", "/api/lab")[2]["server"] >= snap["server"]
    finally:
        other.server.stop_thread()


# ---- the package's shape ---------------------------------------------------------------------------

def python_imports():
    """Module name -> (modules of this package it imports, ast of the module)."""
    graph = {}
    for f in sorted(WEB.glob("*.py")):
        tree = ast.parse(f.read_text())
        deps = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                if node.module:
                    deps.add(node.module.split(".")[0])
                else:
                    deps.update(a.name for a in node.names)
        graph[f.stem] = (deps, tree)
    return graph


def js_imports():
    graph = {}
    for f in sorted((WEB / "static" / "js").glob("*.js")):
        text = f.read_text()
        graph[f.stem] = ({m for m in re.findall(r'^import .* from "\./([a-z_]+)\.js";$', text, re.M)}, text)
    return graph


def cycle(graph):
    """A cycle in {node: (deps, _)} as a list of nodes, or None."""
    state = {}

    def visit(n, path):
        state[n] = "open"
        for d in sorted(graph.get(n, (set(),))[0]):
            if state.get(d) == "open":
                return path[path.index(d):] + [d]
            if d not in state:
                found = visit(d, path + [d])
                if found:
                    return found
        state[n] = "done"
        return None
    for n in sorted(graph):
        if n not in state:
            found = visit(n, [n])
            if found:
                return found
    return None


def test_python_modules_import_without_cycles_and_through_one_door():
    graph = python_imports()
    assert {"backend", "convergence", "layout", "view", "server", "shot", "command"} <= set(graph)
    assert cycle(graph) is None
    for name, (deps, tree) in graph.items():
        for node in ast.walk(tree):
            # No module of the package loads another one by name, or late to step round a cycle.
            assert not (isinstance(node, ast.Name) and node.id == "importlib"), name
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                assert not any(isinstance(n, (ast.Import, ast.ImportFrom)) for n in ast.walk(node)), (name, node.name)
            # Only the backend reaches the rest of the lab tool.
            if isinstance(node, ast.ImportFrom) and node.level >= 2 and name != "backend":
                pytest.fail(f"web/{name}.py imports from the lab tool ({node.module}): go through backend.py")


def test_script_modules_have_no_cycles_and_no_global_state():
    graph = js_imports()
    assert {"main", "state", "connection", "picture", "labels", "panels", "dom"} <= set(graph)
    assert cycle(graph) is None
    for name, (deps, text) in graph.items():
        assert deps <= set(graph), name
        # State lives in the one object that state.js makes.
        assert not re.search(r"^(let|var) ", text, re.M), name
        assert '"use strict"' not in text  # modules are strict already
    assert "ROUTER_W" not in "".join(t for _, t in graph.values())  # sizes come from the snapshot
