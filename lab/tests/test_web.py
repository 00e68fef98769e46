"""The live view's server: API handlers over a fake lab, request guards, convergence, proxies."""

import http.client
import json
import shutil
import sys
import threading
import types

import pytest

from weftlab import cli, gen, model, web
from weftlab.errors import RunError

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

MANIFEST = gen.generate(model.loads(TRIANGLE))[1]
LR_HEAD = "T       Prefix   Next hop Cost\n"


def lr_text(rows):
    return LR_HEAD + "".join(f"{t} {p} {v} {c}\n" for t, p, v, c in rows)


def converged_tables():
    """Each router's table once the triangle has converged: the other LANs at cost 1."""
    tables = {}
    for r in MANIFEST["routers"]:
        rows = []
        for o in MANIFEST["routers"]:
            lan = o["interfaces"][0]
            rows.append(("L", lan["prefix"], "LOCAL:lan0", 0) if o is r else ("R", lan["prefix"], "10.0.0.9", 1))
        tables[r["name"]] = rows
    return tables


class FakeBackend:
    """A lab whose routers answer from dictionaries; records what it is asked to do."""

    def __init__(self):
        self.manifest = MANIFEST
        self.running = {r["name"]: True for r in MANIFEST["routers"]}
        self.ifaces = {r["name"]: {i["name"]: "up" for i in r["interfaces"]} for r in MANIFEST["routers"]}
        self.tables = converged_tables()
        self.proxies = {}  # link id -> show reply
        self.calls = []
        self.fail = None
        self.clock = 100.0

    def poll(self):
        self.clock += 0.25
        return web.Poll(at=self.clock, wall=1.7e9 + self.clock, seconds=0.01,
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
        return self._do("link", link["id"], state)

    def kill(self, router):
        return self._do("kill", router)

    def start(self, router):
        return self._do("start", router)

    def proxy(self, link, line):
        self.calls.append(("proxy", link["id"], line))
        return {"ok": True} if link["id"] in self.proxies else None


@pytest.fixture
def lab():
    backend = FakeBackend()
    view = web.View(backend, layout_engine=web.circle_layout, clock=lambda: backend.clock)
    view.take(backend.poll())
    server = web.Server(view, 0)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    yield types.SimpleNamespace(backend=backend, view=view, port=server.server_address[1])
    view.stopping.set()
    with view.lock:
        view.changed.notify_all()
    server.shutdown()
    server.server_close()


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
    assert res.fp.readline() == b"event: lab\n"
    line = res.fp.readline()
    assert line.startswith(b"data: ") and json.loads(line[6:])["lab"] == "tri"
    lab.view.take(lab.backend.poll())  # the next poll reaches the page as well
    assert res.fp.readline() == b"\n" and res.fp.readline() == b"event: lab\n"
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
    ("POST", "/api/link", {}, b"x" * (web.BODY_LIMIT + 1), 413),
    # Only the page's own files; nothing else of the package.
    ("GET", "/../web.py", {}, None, 404),
    ("GET", "/%2e%2e/web.py", {}, None, 404),
    ("GET", "/web.py", {}, None, 404),
    ("GET", "/app.js/../../web.py", {}, None, 404),
    ("POST", "/api/lab", {}, {}, 404),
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
    ("/", "text/html; charset=utf-8", '<script src="/app.js"'),
    ("/app.js", "text/javascript; charset=utf-8", "EventSource"),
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


# ---- impairments through a proxy -------------------------------------------------------------------

@pytest.mark.parametrize("direction, settings, line", [
    ("a>b", {"loss": "5%"}, "set a>b loss 5%"),
    ("both", {"delay": "20ms", "jitter": "5"}, "set both delay 20ms jitter 5ms"),
    ("b>a", {"duplicate": "1", "reorder": "2.5%", "rate": "1MBIT"}, "set b>a duplicate 1% reorder 2.5% rate 1mbit"),
    ("a>b", {"down": True}, "set a>b down"),
    ("a>b", {"down": False, "loss": "0%"}, "set a>b up loss 0%"),
    ("both", {"rate": "off", "delay": "0"}, "set both rate off delay 0ms"),
])
def test_impairment_line(direction, settings, line):
    assert web.impairment_line(direction, settings) == line


@pytest.mark.parametrize("direction, settings, error", [
    ("a>c", {"loss": "5%"}, "dir must be"),
    ("both", {}, "at least one"),
    ("both", None, "at least one"),
    ("both", {"loss": "5%\nclear"}, "loss: want"),
    ("both", {"loss": "5% delay 1s"}, "loss: want"),
    ("both", {"loss": "101%"}, "loss: want"),
    ("both", {"loss": 5}, "loss: want"),
    ("both", {"delay": "-3ms"}, "delay: want"),
    ("both", {"rate": "fast"}, "rate: want"),
    ("both", {"down": "yes"}, "down: want true or false"),
    ("both", {"seed": "1"}, "unknown setting 'seed'"),
])
def test_impairment_line_refuses(direction, settings, error):
    with pytest.raises(web.LabError, match=error):
        web.impairment_line(direction, settings)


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
    assert link["proxy"]["a_to_b"]["rates"] == {"in_pps": 40.0, "out_pps": 36.0, "out_bps": 28800}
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


def test_proxy_call_finds_the_control_socket(monkeypatch):
    asked = []
    fake = types.ModuleType("weftlab.proxyclient")
    fake.show = lambda sock: (asked.append((sock, "show")), {"a_to_b": {}, "b_to_a": {}})[1]
    fake.command = lambda sock, line: (asked.append((sock, line)), "ok")[1]
    link = {"id": 4}
    # No socket named: not proxied, whether or not the client is there.
    assert web.proxy_call({}, link, "show") is None
    monkeypatch.setitem(sys.modules, "weftlab.proxyclient", None)  # the client is not installed
    assert web.proxy_call({}, dict(link, proxy={"control": "/x/4.ctl"}), "show") is None
    monkeypatch.setitem(sys.modules, "weftlab.proxyclient", fake)
    assert web.proxy_call({}, dict(link, proxy={"control": "/x/4.ctl"}), "show") == {"a_to_b": {}, "b_to_a": {}}
    assert web.proxy_call({"proxies": {"4": {"control": "/y/4.ctl"}}}, link, "clear both") == {"ok": True,
                                                                                                 "reply": "ok"}
    assert asked == [("/x/4.ctl", "show"), ("/y/4.ctl", "clear both")]

    def refuse(sock, line):
        raise RunError("link proxy: loss: want a percentage such as 5%")
    fake.command = refuse
    with pytest.raises(web.ProxyError, match="loss: want a percentage"):
        web.proxy_call({}, dict(link, proxy="/x/4.ctl"), "set both loss 5")


# ---- convergence -------------------------------------------------------------------------------------

def test_settle_waits_for_two_equal_polls_of_converged_tables():
    a, b, c = ("a",), ("b",), ("c",)
    s = web.Settle("link r1-r2 down", at=10.0, wall=0.0, limit=60)
    assert not s.feed(9.9, (a, a, ()), True)  # a poll begun before the change does not count
    assert not s.feed(10.2, (a, a, ()), False)
    assert not s.feed(10.5, (b, b, ()), False)
    assert not s.feed(10.7, (c, c, ()), True)
    assert s.feed(11.0, (c, c, ()), True)
    assert (s.state, s.seconds, s.polls) == ("settled", pytest.approx(0.7), 4)
    # The same tables twice are not enough while routes are missing.
    s = web.Settle("x", at=0.0, wall=0.0, limit=1.0)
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
    p = web.Poll(routers={r: {"running": r != "r3", "relay": True} for r in ("r1", "r2", "r3")},
                 ifaces={r["name"]: {i["name"]: "up" for i in r["interfaces"]} for r in MANIFEST["routers"]
                         if r["name"] != "r3"},
                 tables={r: t for r, t in converged_tables().items() if r != "r3"})
    # r1 and r2 still list r3's LAN, which nothing reaches now.
    assert web.table_health(MANIFEST, p) == (0, 2)


# ---- layout and command line ---------------------------------------------------------------------------

def test_layouts_place_every_router_and_lan():
    engines = [web.circle_layout] + ([web._neato_layout] if shutil.which("neato") else [])
    for engine in engines:
        lay = engine(MANIFEST)
        assert set(lay["routers"]) == {"r1", "r2", "r3"} and set(lay["lans"]) == {"r1/lan0", "r2/lan0", "r3/lan0"}
        for x, y in [*lay["routers"].values(), *lay["lans"].values()]:
            assert 0 < x < lay["width"] and 0 < y < lay["height"]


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
    lab.backend.poll = lambda: web.Poll(at=lab.backend.clock, wall=1.7e9, error="lab tri is not up")
    lab.view.take(lab.backend.poll())
    lab.view.take(lab.backend.poll())
    snap = lab.view.lab()
    assert (snap["up"], snap["error"]) == (False, "lab tri is not up")
    assert {r["state"] for r in snap["routers"]} == {"unknown"} and {lk["state"] for lk in snap["links"]} == {"unknown"}
    assert [e["text"] for e in snap["events"]].count("lab tri is not up") == 1  # said once, not at every poll
