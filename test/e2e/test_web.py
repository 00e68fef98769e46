"""weftlab web in a real headless browser, one scenario for each part of the page: the picture
and a link taken down and up from it (checked in both routers' `li`); a router's panel with its
table, kill and start, and the convergence and events it leaves; a proxied link's panel, whose
form the server's table of settings makes; the connection, which outlives a server started
again and many pages at once; the links' labels, which cover nothing on the bundled labs; and
`weftlab web --screenshot`; and each router's RIP timers and rules, in its panel and as a mark
in the picture. The labs, the view's servers and the browser are this test's own and are ended by
their PIDs (the browser by its driver; a server in this process by its thread)."""

import contextlib
import http.client
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import time
import dataclasses
from pathlib import Path

import pytest

from conftest import ROUTER
from topology import free_port_range

REPO = Path(__file__).resolve().parents[2]
WEFTLAB = REPO / "weftlab"
sys.path.insert(0, str(REPO / "lab"))
from weftlab import manifest as manifestmod, paths, running  # noqa: E402
from weftlab.errors import RunError  # noqa: E402
from weftlab.web import backend, server as webserver, shot, view as webview  # noqa: E402

try:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    SELENIUM = True
except ImportError:
    SELENIUM = False



def browser_missing():
    try:
        shot.tools()
    except RunError as e:
        return str(e)
    return ""


pytestmark = [
    pytest.mark.skipif(not SELENIUM, reason="python3-selenium is not installed (scripts/deps.sh installs it)"),
    pytest.mark.skipif(bool(browser_missing()), reason=browser_missing() or "-"),
    pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed"),
]

WAIT = 30.0


def weftlab(*args, timeout=120.0):
    return subprocess.run([sys.executable, str(WEFTLAB), *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def li(lab, router):
    """Interface -> state, from `weftlab exec ROUTER li`."""
    res = weftlab("exec", "--lab", lab, router, "li", timeout=30)
    assert res.returncode == 0, res.stderr
    return {f[0]: f[2] for f in (line.split() for line in res.stdout.splitlines()[1:]) if len(f) == 3}


def wait_for(what, pred, timeout=WAIT, interval=0.2):
    deadline = time.monotonic() + timeout
    # Bounded by the deadline.
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


def bring_up(text, name, tmp_path):
    """Brings a lab up under a name and port block of this test's own; gives its name."""
    text, named = re.subn(r'(?m)^name = "[^"]*"', f'name = "{name}"\nbase_port = {free_port_range(24)}', text, count=1)
    assert named == 1, "the lab file names no lab"
    text = re.sub(r"(?m)^# ?base_port = .*$", "", text)
    path = Path(tmp_path) / f"{name}.toml"
    path.write_text(text)
    res = weftlab("up", str(path), "--bin", ROUTER, "--wait", "--timeout", "60", timeout=150)
    assert res.returncode == 0, res.stdout + res.stderr
    return name


def take_down(name):
    down = weftlab("down", "--lab", name, timeout=60)
    subprocess.run(["tmux", "-L", f"weftlab-{name}", "kill-server"], capture_output=True, timeout=20)
    shutil.rmtree(paths.run_dir(name), ignore_errors=True)
    return down


@contextlib.contextmanager
def running_lab(text, name, tmp_path):
    try:
        yield bring_up(text, name, tmp_path)
    finally:
        down = take_down(name)
        assert down.returncode == 0 or "not up" in down.stderr, down.stderr


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    with running_lab(weftlab("new", "ring:4").stdout, f"web{os.getpid()}", tmp_path_factory.mktemp("ring")) as name:
        yield name


@pytest.fixture(scope="module")
def shaped(tmp_path_factory):
    text = (REPO / "examples" / "lab" / "shaped.toml").read_text()
    with running_lab(text, f"webshaped{os.getpid()}", tmp_path_factory.mktemp("shaped")) as name:
        yield name


class WebServer:
    """`weftlab web` as a process of this test's own."""

    def __init__(self, lab, port=0):
        self.proc = subprocess.Popen([sys.executable, str(WEFTLAB), "web", "--lab", lab, "--port", str(port)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], WAIT)
        line = self.proc.stdout.readline() if ready else ""
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not m:
            self.stop()
            pytest.fail(f"weftlab web printed {line!r}; stderr: {self.stderr}")
        self.url, self.port = m.group(0), int(m.group(1))

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        self.stderr = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.stderr


@pytest.fixture
def server(lab):
    web = WebServer(lab)
    try:
        yield web.url
    finally:
        err = web.stop()
        assert "Traceback" not in err, err


@pytest.fixture
def browser():
    with shot.Browser() as driver:
        yield driver


def manifest(lab):
    return json.loads((paths.run_dir(lab) / "manifest.json").read_text())


def test_page_shows_the_lab_and_takes_a_link_down(lab, server, browser, tmp_path):
    man = manifest(lab)
    names = [r["name"] for r in man["routers"]]
    link = man["links"][0]
    (a, ia), (b, ib) = ((e["router"], e["interface"]) for e in link["ends"])
    try:
        browser.get(server)
        wait = WebDriverWait(browser, WAIT, poll_frequency=0.1)

        # Every router, running.
        def routers():
            return {g.get_attribute("data-router"): g.get_attribute("data-state")
                    for g in browser.find_elements(By.CSS_SELECTOR, "#topo g.router")}
        wait.until(lambda d: routers() == {n: "running" for n in names})
        shown = {g.find_element(By.CSS_SELECTOR, "text.name").text
                 for g in browser.find_elements(By.CSS_SELECTOR, "#topo g.router")}
        assert shown == set(names)
        assert browser.find_element(By.ID, "lab-name").text == lab
        assert len(browser.find_elements(By.CSS_SELECTOR, "#topo g.link")) == len(man["links"])
        assert len(browser.find_elements(By.CSS_SELECTOR, "#topo g.lan")) == len(names)

        def link_state():
            return browser.find_element(By.CSS_SELECTOR, f'#topo g.link[data-link="{link["id"]}"]') \
                .get_attribute("data-state")
        wait.until(lambda d: link_state() == "up")

        # A router's table on selection.
        browser.find_element(By.CSS_SELECTOR, f'#topo g.router[data-router="{a}"]').click()
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#routes table.routes tbody tr")) >= len(names))
        assert "not proxied" not in browser.find_element(By.ID, "details").text

        # The link, down from the page.
        browser.find_element(By.CSS_SELECTOR, f'#topo g.link[data-link="{link["id"]}"] path.hit').click()
        wait.until(lambda d: d.find_element(By.ID, "not-proxied").is_displayed())
        button = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '#btn-link-toggle[data-action="down"]'))
        button.click()
        wait.until(lambda d: link_state() == "down")
        assert li(lab, a)[ia] == "down" and li(lab, b)[ib] == "down"
        # The change is followed until the tables settle.
        wait.until(lambda d: f"link {a}-{b}" in d.find_element(By.ID, "settle-now").text)
        assert re.search(r"settling|settled in", browser.find_element(By.ID, "settle-now").text)

        # And up again.
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '#btn-link-toggle[data-action="up"]')).click()
        wait.until(lambda d: link_state() == "up")
        assert li(lab, a)[ia] == "up" and li(lab, b)[ib] == "up"
    except BaseException:
        browser.save_screenshot(str(tmp_path / "page.png"))
        raise


def routers_on_page(browser):
    return {g.get_attribute("data-router"): g.get_attribute("data-state")
            for g in browser.find_elements(By.CSS_SELECTOR, "#topo g.router")}


def chip(browser, name):
    return browser.find_element(By.ID, f"chip-{name}").text


def test_router_panel_kills_and_starts_and_the_side_panels_follow(lab, server, browser, tmp_path):
    names = [r["name"] for r in manifest(lab)["routers"]]
    victim = names[1]
    try:
        browser.get(server)
        wait = WebDriverWait(browser, WAIT, poll_frequency=0.1)
        wait.until(lambda d: routers_on_page(d) == {n: "running" for n in names})
        assert chip(browser, "routers") == f"{len(names)} of {len(names)} routers running"
        browser.find_element(By.CSS_SELECTOR, f'#topo g.router[data-router="{victim}"]').click()
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#routes table.routes tbody tr")) >= len(names))
        assert browser.find_element(By.CSS_SELECTOR, "#details h2").text.startswith(f"router {victim}")
        wait.until(lambda d: d.find_element(By.ID, "btn-kill")).click()
        wait.until(lambda d: routers_on_page(d)[victim] == "ended")
        assert chip(browser, "routers") == f"{len(names) - 1} of {len(names)} routers running"
        wait.until(lambda d: "not running: no table" in d.find_element(By.ID, "details").text)
        # The events panel says what was done; the header follows the tables settling.
        wait.until(lambda d: f"kill {victim}" in d.find_element(By.ID, "events").text)
        assert f"kill {victim}" in browser.find_element(By.ID, "settle-now").text
        wait.until(lambda d: d.find_element(By.ID, "btn-start")).click()
        wait.until(lambda d: routers_on_page(d)[victim] == "running")
        wait.until(lambda d: f"start {victim}" in d.find_element(By.ID, "events").text)
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#routes table.routes tbody tr")) >= len(names))
        # The convergence panel keeps both changes, the second settled.
        WebDriverWait(browser, 90, poll_frequency=0.2).until(
            lambda d: re.search(rf"start {victim} [0-9.]+ s", d.find_element(By.ID, "history").text))
        assert f"kill {victim}" in browser.find_element(By.ID, "history").text
        wait.until(lambda d: chip(d, "tables") == "tables converged")
    except BaseException:
        browser.save_screenshot(str(tmp_path / "page.png"))
        raise


def proxy_show(lab, a, b):
    res = weftlab("link", "--lab", lab, a, b, "show", "--json", timeout=30)
    assert res.returncode == 0, res.stderr
    return json.loads(res.stdout)["links"][0]["proxy"]


def test_proxied_link_panel_sets_what_a_lab_file_takes(shaped, browser, tmp_path):
    man = manifest(shaped)
    link = next(lk for lk in man["links"] if [e["router"] for e in lk["ends"]] == ["r2", "r3"])
    web = WebServer(shaped)
    try:
        browser.get(web.url)
        wait = WebDriverWait(browser, WAIT, poll_frequency=0.1)
        wait.until(lambda d: d.execute_script(shot.DRAWN))
        browser.find_element(By.CSS_SELECTOR, f'#topo g.link-label[data-link="{link["id"]}"]').click()
        wait.until(lambda d: d.find_element(By.ID, "proxy-counters"))
        # The form's fields are the server's table of settings.
        snap = browser.execute_script("return fetch('/api/lab').then(r => r.json())")
        fields = [i.get_attribute("name") for i in browser.find_elements(By.CSS_SELECTOR, "form.impair input[data-kind]")]
        assert fields == [row["name"] for row in snap["settings"]]
        assert "rate 1mbit" in browser.find_element(By.ID, "proxy-counters").text
        # A rate with a fraction, as a lab file may give it, one way only.
        form = browser.find_element(By.CSS_SELECTOR, "form.impair")
        form.find_element(By.CSS_SELECTOR, 'select[name="dir"] option[value="a>b"]').click()
        form.find_element(By.NAME, "rate").send_keys("1.5mbit")
        form.find_element(By.NAME, "loss").send_keys("5")
        form.find_element(By.CSS_SELECTOR, 'button[type="submit"]').click()
        wait.until(lambda d: "r2→r3 loss 5% rate 1500kbit" in d.find_element(
            By.CSS_SELECTOR, f'#topo g.link-label[data-link="{link["id"]}"]').text)
        shown = proxy_show(shaped, "r2", "r3")
        assert shown["a_to_b"]["text"] == "loss 5% rate 1500kbit" and shown["b_to_a"]["text"] == "rate 1mbit"
        assert browser.find_element(By.ID, "banner").get_attribute("hidden")
        # Something the proxy would not take is refused with the reason, and nothing changes.
        form = browser.find_element(By.CSS_SELECTOR, "form.impair")
        form.find_element(By.NAME, "delay").send_keys("soon")
        form.find_element(By.CSS_SELECTOR, 'button[type="submit"]').click()
        wait.until(lambda d: "delay wants a duration" in d.find_element(By.ID, "banner").text)
        browser.find_element(By.CSS_SELECTOR, "form.impair button.quiet").click()  # Clear, both ways
        wait.until(lambda d: proxy_show(shaped, "r2", "r3")["a_to_b"]["text"] in ("", "none"))
    except BaseException:
        browser.save_screenshot(str(tmp_path / "page.png"))
        raise
    finally:
        weftlab("link", "--lab", shaped, "r2", "r3", "rate", "1mbit", timeout=30)
        assert "Traceback" not in web.stop()


def test_connection_outlives_a_restarted_server_and_many_pages(lab, browser, tmp_path):
    web = WebServer(lab)
    port = web.port
    streams = []
    try:
        # More pages than the old server let in, each with its stream open.
        for _ in range(24):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            conn.request("GET", "/api/events", headers={"Host": f"127.0.0.1:{port}"})
            res = conn.getresponse()
            assert res.status == 200
            streams.append(res)
        browser.get(web.url)
        wait = WebDriverWait(browser, WAIT, poll_frequency=0.1)
        wait.until(lambda d: d.execute_script(shot.DRAWN))
        assert browser.find_element(By.ID, "banner").get_attribute("hidden")
        first = browser.execute_script("return document.getElementById('updated').textContent")
        wait.until(lambda d: d.find_element(By.ID, "updated").text != first)  # live
        for res in streams:
            res.close()
        # The server goes away: the page says so, and does not freeze.
        web.stop()
        wait.until(lambda d: "connection to the view's server lost; retrying" in d.find_element(By.ID, "banner").text)
        # A server started again on the same port: the page finds it and is live again.
        web = WebServer(lab, port)
        wait = WebDriverWait(browser, 60, poll_frequency=0.2)
        wait.until(lambda d: d.find_element(By.ID, "banner").get_attribute("hidden"))
        first = browser.find_element(By.ID, "updated").text
        wait.until(lambda d: d.find_element(By.ID, "updated").text != first)
        assert set(routers_on_page(browser).values()) == {"running"}
    except BaseException:
        browser.save_screenshot(str(tmp_path / "page.png"))
        raise
    finally:
        for res in streams:
            res.close()
        assert "Traceback" not in web.stop()


@dataclasses.dataclass(frozen=True)
class RipRouter(manifestmod.Router):
    rip: object = None


def with_rip(man, rip):
    """man with the RIP settings the loader records for routers (router -> its `rip`), for a
    manifest whose loader does not record them."""
    def router(r):
        if "rip" in {f.name for f in dataclasses.fields(manifestmod.Router)}:
            return dataclasses.replace(r, rip=rip.get(r.name))
        return RipRouter(**{f.name: getattr(r, f.name) for f in dataclasses.fields(r)}, rip=rip.get(r.name))
    return dataclasses.replace(man, routers=tuple(router(r) for r in man.routers))


class RecordedLab:
    """The running lab, its manifest recording one router's RIP timers and rules."""

    def __init__(self, name, rip):
        self.lab = running.RunningLab(name)
        self.name = name
        self.manifest = with_rip(self.lab.manifest, rip)

    @property
    def routers(self):
        return self.manifest.by_name

    def __getattr__(self, attr):  # status, exec, proxy_control, ...: the lab's own
        return getattr(self.lab, attr)


FAST = {"update": 1, "sweep": 1, "max_age": 3, "poison_from_next_hop": True, "withdraw_on_down": True}


def test_router_panel_shows_its_rip_variant(lab, browser, tmp_path):
    names = [r["name"] for r in manifest(lab)["routers"]]
    own = names[1]
    view = webview.View(backend.RunnerBackend(lab, open_lab=lambda name: RecordedLab(name, {own: FAST})))
    srv = webserver.Server(view, 0).run_in_thread()
    try:
        browser.get(f"http://127.0.0.1:{srv.port}/")
        wait = WebDriverWait(browser, WAIT, poll_frequency=0.1)
        wait.until(lambda d: d.execute_script(shot.DRAWN))
        marks = {g.get_attribute("data-router"): (g.get_attribute("data-variant"),
                                                  len(g.find_elements(By.CSS_SELECTOR, "circle.variant-mark")))
                 for g in browser.find_elements(By.CSS_SELECTOR, "#topo g.router")}
        assert marks == {n: ("changed", 1) if n == own else ("default", 0) for n in names}
        for name, text in ((own, "update 1s, sweep 1s, max-age 3s, poison, withdraw"), (names[0], "default")):
            browser.find_element(By.CSS_SELECTOR, f'#topo g.router[data-router="{name}"]').click()
            wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "#details h2").text.startswith(f"router {name}"))
            dd = browser.find_element(By.ID, "router-variant")
            assert dd.text == text
            details = dd.get_attribute("title")
            assert ("poison from next hop on" in details) == (name == own) and "max age" in details
    except BaseException:
        browser.save_screenshot(str(tmp_path / "page.png"))
        raise
    finally:
        srv.stop_thread()


# Every label's box, router, LAN and sampled line point on screen; boxes that overlap, and line
# points inside a label that is not the line's own link's.
OVERLAPS = """
const box = e => { const r = e.getBoundingClientRect(); return {x: r.x, y: r.y, w: r.width, h: r.height}; };
const meet = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
const inside = (p, b) => p.x > b.x + 1 && p.x < b.x + b.w - 1 && p.y > b.y + 1 && p.y < b.y + b.h - 1;
const labels = [...document.querySelectorAll("#topo g.link-label")].map(g =>
  ({id: g.dataset.link, box: box(g.querySelector("rect.label-box")), text: g.textContent}));
const solid = [...document.querySelectorAll("#topo g.router rect, #topo g.lan rect")].map(r =>
  ({name: r.parentNode.dataset.router || r.parentNode.dataset.lan, box: box(r)}));
const lines = [...document.querySelectorAll("#topo g.link path.wire, #topo g.lan line.lan-tie")].map(p => {
  const m = p.getScreenCTM(), len = p.getTotalLength(), pts = [];
  for (let d = 0; d <= len; d += 2) {
    const q = p.getPointAtLength(d);
    pts.push(new DOMPoint(q.x, q.y).matrixTransform(m));
  }
  return {name: p.parentNode.dataset.link ?? p.parentNode.dataset.lan, pts};
});
const bad = [];
labels.forEach((a, i) => labels.slice(i + 1).forEach(b => { if (meet(a.box, b.box)) bad.push(`label ${a.id} / label ${b.id}`); }));
for (const a of labels) {
  for (const s of solid) if (meet(a.box, s.box)) bad.push(`label ${a.id} / ${s.name}`);
  for (const l of lines) if (l.pts.some(p => inside(p, a.box))) bad.push(`label ${a.id} / line ${l.name}`);
}
return {labels: labels.length, lines: lines.length, texts: labels.map(l => l.text), bad};
"""


@pytest.mark.parametrize("example", ["campus", "shaped"])
def test_labels_cover_no_label_router_or_line(example, browser, tmp_path):
    text = (REPO / "examples" / "lab" / f"{example}.toml").read_text()
    with running_lab(text, f"lbl{example}{os.getpid()}", tmp_path) as name:
        web = WebServer(name)
        try:
            browser.get(web.url)
            wait = WebDriverWait(browser, WAIT, poll_frequency=0.1)
            wait.until(lambda d: d.execute_script(shot.DRAWN))
            wait.until(lambda d: d.execute_script(shot.RATES))  # the labels at their fullest
            found = browser.execute_script(OVERLAPS)
            browser.save_screenshot(str(tmp_path / "page.png"))
            assert found["labels"] == len(manifest(name)["links"]) and found["lines"] > found["labels"]
            assert found["bad"] == [], found
            if example == "shaped":
                assert all("pkt/s" in t for t in found["texts"]), found["texts"]
        finally:
            assert "Traceback" not in web.stop()


def test_screenshot_command(shaped, tmp_path):
    out = tmp_path / "view.png"
    start = time.monotonic()
    res = weftlab("web", "--lab", shaped, "--screenshot", str(out), timeout=120)
    assert res.returncode == 0, res.stdout + res.stderr
    assert f"drawn into {out}" in res.stdout and time.monotonic() - start < 60
    data = out.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", data[16:24])
    assert (width, height) == (shot.WIDTH, shot.HEIGHT) and len(data) > 20000
    # Only a PNG.
    bad = weftlab("web", "--lab", shaped, "--screenshot", str(tmp_path / "view.jpg"), timeout=60)
    assert bad.returncode == 2 and "NAME.png" in bad.stderr
