"""A lab's life with real routers at the moments that go wrong: `up` ended by a signal while it
starts the routers (or killed outright), a lab file changed and generated again while its lab
runs, one lab name in two checkouts with default ports, a lab too large for the memory, and what
`check` shows on a terminal and leaves in the routers' windows; `exec` of an unknown command and
`link reset` on the way."""

import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import ROUTER
from test_lab import REPO, WEFTLAB, Lab, make_lab  # noqa: F401 - make_lab is a fixture
from test_lab_proxy import wait_for
from topology import free_port_range

sys.path.insert(0, str(REPO / "lab"))
from weftlab import memory, paths  # noqa: E402

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")


def slow_router(folder: Path) -> str:
    """A router binary that takes a second to start: the router itself, run under the wrapper's own
    name (so the lab knows it as its router), with the console beside it as beside the real one."""
    folder.mkdir(parents=True, exist_ok=True)
    wrapper = folder / "router"
    wrapper.write_text(f'#!/bin/bash\nsleep 1\nexec -a "$0" {ROUTER} "$@"\n')
    wrapper.chmod(0o755)
    console = Path(ROUTER).parent / "weftconsole"
    if console.exists():
        (folder / "weftconsole").symlink_to(console)
    return str(wrapper)


def start_up(lab: Lab) -> subprocess.Popen:
    """`up` in the background; returns once it has opened the routers' windows and before every
    router shows its prompt (the routers take a second each to start)."""
    binary = slow_router(lab.file.parent / "slowbin")
    proc = subprocess.Popen([sys.executable, str(WEFTLAB), "up", str(lab.file), "--bin", binary],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def windows_open():
        lab.remember()
        st = lab.state()
        return st and any(r["relay_pid"] for r in st["routers"].values())

    try:
        wait_for(windows_open, 60, "up to open the routers' windows")
    except AssertionError:
        proc.kill()
        proc.communicate(timeout=30)
        raise
    assert lab.state()["complete"] is False, "up finished before it could be stopped"
    return proc


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
def test_up_ended_by_a_signal_ends_what_it_started(make_lab, sig):
    lab = make_lab("line:20")
    proc = start_up(lab)
    assert lab.alive() and lab.server_up()
    proc.send_signal(sig)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 128 + sig, err
    assert f"stopped by {sig.name}; what it had started is ended" in err
    wait_for(lab.gone, 10, "every process of the lab to end")
    assert lab.state() is None


def test_up_killed_outright_leaves_a_lab_that_down_ends(make_lab):
    lab = make_lab("line:20")
    proc = start_up(lab)
    proc.kill()
    proc.communicate(timeout=30)
    assert lab.alive() and lab.server_up()

    res = lab.weftlab("up", str(lab.file), "--bin", ROUTER)
    assert res.returncode == 1, res.stdout + res.stderr
    assert f"lab {lab.name} is partly up: a start of it was cut short" in res.stderr
    assert f"`{WEFTLAB} down --lab {lab.name}` ends them" in res.stderr
    res = lab.weftlab("down", "--lab", lab.name)
    assert res.returncode == 0, res.stderr
    assert res.stdout.startswith(f"lab {lab.name} is down (its start had been cut short): ")
    wait_for(lab.gone, 10, "every process of the lab to end")

    # Its ports are free again.
    res = lab.weftlab("up", str(lab.file), "--bin", ROUTER)
    assert res.returncode == 0, res.stderr
    assert lab.weftlab("down", "--lab", lab.name).returncode == 0
    wait_for(lab.gone, 10, "every process of the lab to end")


def test_running_lab_keeps_to_what_up_started(make_lab):
    lab = make_lab("line:3")
    assert lab.weftlab("up", str(lab.file), "--bin", ROUTER, "--wait").returncode == 0
    manifest = (lab.run_dir / "manifest.json").read_text()

    # The file loses r3 while the lab runs.
    two = subprocess.run([sys.executable, str(WEFTLAB), "new", "line:2"], capture_output=True, text=True,
                         timeout=30, check=True).stdout
    lab.file.write_text(re.sub(r'(?m)^name = ".*"$', f'name = "{lab.name}"\nbase_port = {lab.base_port}', two,
                               count=1))
    res = lab.weftlab("gen", str(lab.file))
    assert res.returncode == 1
    assert f"{lab.run_dir} is the run folder of lab {lab.name}, which is up" in res.stderr, res.stderr
    assert (lab.run_dir / "manifest.json").read_text() == manifest and (lab.run_dir / "r3.cfg").is_file()
    elsewhere = lab.file.parent / "elsewhere"
    assert lab.weftlab("gen", str(lab.file), "-o", str(elsewhere)).returncode == 0
    assert not (elsewhere / "r3.cfg").exists()

    res = lab.weftlab("status", "--lab", lab.name)
    assert res.returncode == 0 and f"lab {lab.name}: 3 of 3 routers running" in res.stdout, res.stdout + res.stderr
    res = lab.weftlab("up", str(lab.file), "--bin", ROUTER)
    assert res.returncode == 1 and f"lab {lab.name} is already up" in res.stderr
    assert "the lab file differs from the lab that runs (routers removed: r3;" in res.stderr, res.stderr
    res = lab.weftlab("check", str(lab.file), "--timeout", "30")
    assert res.returncode == 0, res.stdout + res.stderr
    assert "6 of 6 pairs reachable" in res.stdout
    assert f"note: {lab.file} differs from lab {lab.name} as it runs (routers removed: r3;" in res.stderr

    # The shell's refusal of an unknown command fails exec.
    res = lab.weftlab("exec", "--lab", lab.name, "r1", "nosuch")
    assert res.returncode == 1 and res.stdout.startswith("Invalid command: nosuch\n"), res.stdout

    res = lab.weftlab("down", str(lab.file))
    assert res.returncode == 0 and "3 routers ended" in res.stdout, res.stdout + res.stderr
    wait_for(lab.gone, 10, "every process of the lab to end")


def checkout(root: Path) -> Path:
    """A checkout of the lab tool of its own (its labs in root/build/lab)."""
    shutil.copytree(REPO / "lab" / "weftlab", root / "lab" / "weftlab",
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(WEFTLAB, root / "weftlab")
    (root / "CMakeLists.txt").write_text("")
    return root


def test_one_name_in_two_checkouts_with_default_ports(tmp_path):
    name = f"twin{os.getpid()}"
    text = subprocess.run([sys.executable, str(WEFTLAB), "new", "line:2"], capture_output=True, text=True,
                          timeout=30, check=True).stdout
    lab_file = tmp_path / "twin.toml"
    lab_file.write_text(re.sub(r'(?m)^name = ".*"$', f'name = "{name}"', text, count=1))   # no base_port
    roots = [checkout(tmp_path / "a"), checkout(tmp_path / "b")]
    states = []

    def weftlab(root: Path, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, str(root / "weftlab"), *args], capture_output=True, text=True,
                              timeout=120, stdin=subprocess.DEVNULL)

    try:
        for root in roots:
            res = weftlab(root, "up", str(lab_file), "--bin", ROUTER, "--wait")
            assert res.returncode == 0, res.stdout + res.stderr
            states.append(json.loads((root / "build" / "lab" / name / "state.json").read_text()))
        a, b = states
        assert a["tmux"] != b["tmux"]
        # The same default block for the same name: the second lab takes the next free one.
        assert a["plan"]["base_port"] != b["plan"]["base_port"]
        ports = [{i["port"] for r in st["plan"]["routers"] for i in r["interfaces"]} for st in states]
        assert not ports[0] & ports[1]
        for root in roots:
            res = weftlab(root, "check", "--lab", name, "--timeout", "30")
            assert res.returncode == 0, res.stdout + res.stderr

        res = weftlab(roots[0], "down", "--lab", name)
        assert res.returncode == 0, res.stderr
        res = weftlab(roots[1], "status", "--lab", name)
        assert res.returncode == 0 and "2 of 2 routers running" in res.stdout, res.stdout + res.stderr
        res = weftlab(roots[1], "down", "--lab", name)
        assert res.returncode == 0, res.stderr
    finally:
        for root in roots:
            weftlab(root, "down", "--lab", name)
    for st in states:
        for info in st["routers"].values():
            for pid in (info["pid"], info["relay_pid"]):
                assert not Path(f"/proc/{pid}/cmdline").exists() or name.encode() not in \
                    Path(f"/proc/{pid}/cmdline").read_bytes()


def test_up_refuses_a_lab_too_large_for_the_memory(tmp_path, request):
    have = memory.available_mib()
    assert have is not None
    n = int(have / memory.PER_ROUTER_MIB) + 50
    if n > 60000:
        pytest.skip(f"{have:.0f} MiB available: a lab too large for them needs more ports than there are")
    lab_file = tmp_path / "huge.toml"
    name = f"huge{os.getpid()}"
    request.addfinalizer(lambda: shutil.rmtree(paths.run_dir(name), ignore_errors=True))
    lab_file.write_text(f'[lab]\nname = "{name}"\n'
                        + "".join(f'[routers.r{k}]\nlans = ["10.{k >> 8}.{k & 255}.0/24"]\n' for k in range(n)))
    # No router binary: should the lab pass the memory check, it fails at the next one, with nothing started.
    res = subprocess.run([sys.executable, str(WEFTLAB), "up", str(lab_file), "--bin", "/nonexistent/router"],
                         capture_output=True, text=True, timeout=120)
    assert res.returncode == 1, res.stdout + res.stderr
    assert re.search(rf"needs about [\d,]+ MiB \({n} routers x {re.escape(f'{memory.PER_ROUTER_MIB:.1f}')} MiB \(router, console, window\)\), but only "
                     rf"[\d,]+ MiB are available \(MemAvailable in /proc/meminfo\): .* or add --ignore-memory",
                     res.stderr), res.stderr
    # --ignore-memory goes past that check, to the next one.
    res = subprocess.run([sys.executable, str(WEFTLAB), "up", str(lab_file), "--bin", "/nonexistent/router",
                          "--ignore-memory"], capture_output=True, text=True, timeout=120)
    assert res.returncode == 1 and "/nonexistent/router given with --bin does not exist" in res.stderr, res.stderr


SHAPED = """\
[lab]
name = "{name}"
base_port = {base_port}
[routers.r1]
lans = ["10.1.0.0/24"]
[routers.r2]
lans = ["10.2.0.0/24"]
[routers.r3]
lans = ["10.3.0.0/24"]
[[links]]
ends = ["r1", "r2"]
delay_ms = 20
[[links]]
ends = ["r2", "r3"]
[links.a_to_b]
down = true
"""


def on_terminal(argv: list[str], timeout: float) -> tuple[int, bytes]:
    """Runs argv with its standard output on a terminal; its exit status and all it wrote there."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE)
    os.close(slave)
    out = b""
    deadline = time.monotonic() + timeout
    try:
        # Bounded by the deadline.
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal closed with the process
                    break
                if not chunk:
                    break
                out += chunk
            elif proc.poll() is not None:
                break
        else:
            proc.kill()
        return proc.wait(timeout=30), out
    finally:
        os.close(master)


def as_seen(raw: bytes) -> list[str]:
    """The lines a terminal shows for output that rewrites its last line in place."""
    lines = []
    for line in raw.decode().replace("\r\n", "\n").split("\n"):
        lines.append(line.rsplit("\r", 1)[-1].replace("\x1b[K", ""))
    return [ln for ln in lines if ln]


def test_check_on_a_terminal_windows_left_clean_and_link_reset(make_lab):
    lab = make_lab("line:3")
    lab.base_port = free_port_range(16)
    lab.file.write_text(SHAPED.format(name=lab.name, base_port=lab.base_port))
    assert lab.weftlab("up", str(lab.file), "--bin", ROUTER).returncode == 0
    state = lab.state()
    window = {r: info["window"] for r, info in state["routers"].items()}
    base = state["tmux"]

    def pane(r: str) -> str:
        return subprocess.run([*base, "capture-pane", "-p", "-S", "-", "-E", "-", "-t", window[r]],
                              capture_output=True, text=True, timeout=20).stdout

    # The operator types into r3's shell: that window keeps what it shows.
    subprocess.run([*base, "send-keys", "-t", window["r3"], "ln", "Enter"], check=True, timeout=20)
    wait_for(lambda: "ln" in pane("r3") and pane("r3").rstrip().endswith(">"), 10, "r3's shell to answer ln")

    # r3 never hears r2, so the routes never settle: the wait shows on the terminal, in one line.
    status, raw = on_terminal([sys.executable, str(WEFTLAB), "check", "--lab", lab.name, "--timeout", "6"], 60)
    assert status == 1
    assert re.search(rb"\rwaiting for the routes: [0-2] of 3 RIP routers settled, \d+ s\x1b\[K", raw), raw
    seen = as_seen(raw)
    assert seen[0] == f"lab {lab.name}: 3 routers" and seen[1].startswith("not converged after ")
    assert seen[-1].startswith("check FAILED in ") and not any("waiting" in ln for ln in seen), seen
    # Not on a terminal: only the documented lines.
    res = lab.weftlab("check", "--lab", lab.name, "--timeout", "3")
    assert res.returncode == 1 and "\x1b" not in res.stdout and "\r" not in res.stdout and "waiting" not in res.stdout

    # r1's window shows its prompt alone, not the check's commands and test messages.
    assert pane("r1").strip() == ">", pane("r1")
    assert "ln" in pane("r3") and "wlc-" in pane("r3")

    # clear takes away the lab file's settings too; reset brings them back.
    res = lab.weftlab("link", "--lab", lab.name, "r1", "r2", "clear")
    assert res.returncode == 0 and res.stdout.endswith("r1>r2 none; r2>r1 none\n"), res.stdout
    res = lab.weftlab("link", "--lab", lab.name, "r1", "r2", "reset")
    assert res.returncode == 0 and res.stdout.endswith("r1>r2 delay 20ms; r2>r1 delay 20ms\n"), res.stdout
    res = lab.weftlab("link", "--lab", lab.name, "r2", "r3", "clear")
    res = lab.weftlab("link", "--lab", lab.name, "r2", "r3", "oneway", "r3>r2", "reset")
    assert res.returncode == 0 and res.stdout.endswith("r2>r3 none; r3>r2 none\n"), res.stdout
    res = lab.weftlab("link", "--lab", lab.name, "r2", "r3", "oneway", "r2>r3", "reset")
    assert res.returncode == 0 and res.stdout.endswith("r2>r3 down; r3>r2 none\n"), res.stdout

    assert lab.weftlab("down", "--lab", lab.name).returncode == 0
    wait_for(lab.gone, 10, "every process of the lab to end")
