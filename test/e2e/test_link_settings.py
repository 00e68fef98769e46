"""Every setting of weftlab's table of link settings reaches the running link proxy, whichever way it
is set: a lab of two routers with one proxied link per setting; each link gets its setting one way
(r1>r2), then the proxies' own show JSON is read back through the table. Each way of setting is one
function of SETTERS: the lab file (up with it), `weftlab link`, and the live view's API as its page
posts it (to a `weftlab web` of the test's own, ended by its PID)."""

import http.client
import json
import re
import shutil
import sys
from typing import Callable

import pytest

from conftest import ROUTER
from test_lab import WEFTLAB, Lab
from test_web import WebServer

sys.path.insert(0, str(WEFTLAB.parent / "lab"))
from weftlab import linksettings, running  # noqa: E402

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")

ROWS = linksettings.TABLE
# Link k (one per row) is r1-r2 on 10.0.k.0/24; r1 is its end a.
PREFIXES = [f"10.0.{k}.0/24" for k in range(len(ROWS))]


def toml(value) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return '"' + value + '"'
    if isinstance(value, dict):
        return "{ " + ", ".join(f"{k} = {toml(v)}" for k, v in value.items()) + " }"
    return repr(value)


def write_lab(lab: Lab, with_settings: bool) -> None:
    head = lab.text.split("[routers.")[0]
    text = head.rstrip() + "\nproxy = true\n\n[routers.r1]\n[routers.r2]\n"
    for row, prefix in zip(ROWS, PREFIXES):
        text += f'[[links]]\nends = ["r1", "r2"]\nprefix = "{prefix}"\n'
        if with_settings:
            text += "a_to_b = { " + ", ".join(f"{k} = {toml(v)}" for k, v in row.lab_example.items()) + " }\n"
    lab.file.write_text(text)


def up(lab: Lab) -> None:
    res = lab.weftlab("up", str(lab.file), "--bin", ROUTER)
    assert res.returncode == 0, res.stdout + res.stderr


# ---- the ways to set a link's settings ------------------------------------------------------------

def by_lab_file(lab: Lab) -> None:
    write_lab(lab, with_settings=True)
    up(lab)


def by_link_command(lab: Lab) -> None:
    write_lab(lab, with_settings=False)
    up(lab)
    for row, prefix in zip(ROWS, PREFIXES):
        words = [row.name, *row.example.split()]
        res = lab.weftlab("link", "--lab", lab.name, "--prefix", prefix, "r1", "r2", "oneway", "r1>r2", *words)
        assert res.returncode == 0, res.stdout + res.stderr


def post(port: int, path: str, body: dict) -> tuple[int, dict]:
    """(status, JSON reply) of a POST with the headers the page sends."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("POST", path, json.dumps(body), {"Host": f"127.0.0.1:{port}", "Origin": f"http://127.0.0.1:{port}",
                                                      "Content-Type": "application/json"})
        res = conn.getresponse()
        return res.status, json.loads(res.read())
    finally:
        conn.close()


def by_web_api(lab: Lab) -> None:
    write_lab(lab, with_settings=False)
    up(lab)
    ids = {lk.prefix: lk.id for lk in running.RunningLab(lab.name).manifest.links}
    web = WebServer(lab.name)
    try:
        for row, prefix in zip(ROWS, PREFIXES):
            # As the page's form sends it: each field's text, and a box ticked for down.
            settings = {"down": True} if row.kind == "state" else {row.name: row.example}
            status, reply = post(web.port, "/api/link", {"link": ids[prefix], "action": "set", "dir": "a>b",
                                                         "settings": settings})
            assert (status, reply.get("ok")) == (200, True), (row.name, reply)
    finally:
        err = web.stop()
        assert "Traceback" not in err, err


SETTERS: list[Callable[[Lab], None]] = [by_lab_file, by_link_command, by_web_api]


@pytest.mark.parametrize("setter", SETTERS, ids=[s.__name__ for s in SETTERS])
def test_every_setting_reaches_the_proxy(tmp_path, setter):
    lab = Lab(tmp_path, "line:2")
    assert re.search(r"(?m)^base_port = \d+$", lab.text)
    try:
        setter(lab)
        res = lab.weftlab("link", "--lab", lab.name, "r1", "r2", "show", "--json")
        assert res.returncode == 0, res.stderr
        shown = {lk["prefix"]: lk["proxy"] for lk in json.loads(res.stdout)["links"]}
        for row, prefix in zip(ROWS, PREFIXES):
            want = row.from_lab(row.lab_example, lambda k, m: AssertionError(m))
            a_to_b = linksettings.shown(shown[prefix]["a_to_b"]["settings"])
            b_to_a = linksettings.shown(shown[prefix]["b_to_a"]["settings"])
            assert a_to_b.items == ((row.name, want),), (row.name, shown[prefix]["a_to_b"])
            assert b_to_a.items == (), (row.name, shown[prefix]["b_to_a"])
            # The proxy's own words for it are the table's.
            assert shown[prefix]["a_to_b"]["text"] == a_to_b.words(), row.name
    finally:
        lab.close()
