"""weftlab web in a real headless browser: a ring of four routers comes up, the page shows every
router, and a link taken down on the page shows as down on the page and in both routers' `li`
(and comes back up the same way). The lab, the view's server and the browser are this test's own
and are ended by their PIDs (the browser by its driver)."""

import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from conftest import ROUTER
from topology import free_port_range

REPO = Path(__file__).resolve().parents[2]
WEFTLAB = REPO / "weftlab"
sys.path.insert(0, str(REPO / "lab"))
from weftlab import paths  # noqa: E402

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    SELENIUM = True
except ImportError:
    SELENIUM = False

pytestmark = [
    pytest.mark.skipif(not SELENIUM, reason="python3-selenium is not installed (scripts/deps.sh installs it)"),
    pytest.mark.skipif(not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)),
                       reason="chromium and chromium-driver are not installed (scripts/deps.sh installs them)"),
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


@pytest.fixture
def lab(tmp_path):
    name = f"web{os.getpid()}"
    text = weftlab("new", "ring:4").stdout
    text = re.sub(r'(?m)^name = ".*"$', f'name = "{name}"\nbase_port = {free_port_range(12)}', text, count=1)
    path = tmp_path / f"{name}.toml"
    path.write_text(text)
    res = weftlab("up", str(path), "--bin", ROUTER, "--wait", "--timeout", "60", timeout=150)
    try:
        assert res.returncode == 0, res.stdout + res.stderr
        yield name
    finally:
        down = weftlab("down", "--lab", name, timeout=60)
        subprocess.run(["tmux", "-L", f"weftlab-{name}", "kill-server"], capture_output=True, timeout=20)
        shutil.rmtree(paths.run_dir(name), ignore_errors=True)
        assert res.returncode != 0 or down.returncode == 0, down.stderr


@pytest.fixture
def server(lab):
    proc = subprocess.Popen([sys.executable, str(WEFTLAB), "web", "--lab", lab, "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], WAIT)
        line = proc.stdout.readline() if ready else ""
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        assert m, f"weftlab web printed {line!r}; stderr: {proc.stderr.read() if proc.poll() is not None else ''}"
        yield m.group(0)
    finally:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)
        proc.stdout.close()
        proc.stderr.close()


@pytest.fixture
def browser():
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    profile = tempfile.mkdtemp(prefix="weft-chrome-")
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-extensions",
                "--window-size=1400,900", f"--user-data-dir={profile}"):
        opts.add_argument(arg)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
    driver.set_page_load_timeout(WAIT)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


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
