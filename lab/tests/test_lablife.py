"""What the lab commands do with odd input and odd moments, without routers: lab files that are
not files, a byte-order mark, control characters in lint's output, the name weftlab was invoked
by, the memory estimate, free port blocks, how a lab file differs from a running lab, `link
reset`, the state file's new keys and the progress line of a wait."""

import io
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from weftlab import cli, gen, linkcmd, manifest, memory, model, paths, ports, runstate
from weftlab.check import Meter
from weftlab.errors import LabError, RunError

REPO = Path(__file__).resolve().parents[2]
WEFTLAB = REPO / "weftlab"

LAB = """\
[lab]
name = "life"
base_port = 21000
[routers.r1]
lans = ["10.1.0.0/24"]
[routers.r2]
lans = ["10.2.0.0/24"]
[[links]]
ends = ["r1", "r2"]
delay_ms = 20
[links.a_to_b]
loss = 5
"""


def weftlab(*args: str, cwd: Path | None = None, argv0: str | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, argv0 or str(WEFTLAB), *args], capture_output=True, text=True,
                          timeout=20, stdin=subprocess.DEVNULL, cwd=cwd)


# ---- lab files that are not regular files, or large, or begin with a byte-order mark -------------

def test_lab_file_must_be_a_regular_file_of_bounded_size(tmp_path):
    fifo = tmp_path / "lab.toml"
    os.mkfifo(fifo)
    big = tmp_path / "big.toml"
    with open(big, "wb") as f:
        f.truncate(model.MAX_FILE_BYTES + 1)
    for path, want in ((fifo, "not a regular file"), ("/dev/zero", "not a regular file"),
                       (big, "larger than 16 MiB"), (tmp_path, "is a folder"), (tmp_path / "none.toml", "no such")):
        # A FIFO without a writer, or /dev/zero, would keep the command waiting or reading forever.
        res = weftlab("gen", str(path), "-o", str(tmp_path / "out"))
        assert res.returncode == 2 and want in res.stderr, (path, res.stderr)


def test_lab_file_with_a_byte_order_mark(tmp_path):
    path = tmp_path / "bom.toml"
    path.write_bytes(b"\xef\xbb\xbf" + LAB.encode())
    lab = model.load(path)
    assert lab.name == "life" and list(lab.routers) == ["r1", "r2"]
    assert cli.main(["gen", str(path), "-o", str(tmp_path / "out")]) == 0


# ---- lint prints what it quotes from a file, never the file's control characters ------------------

def test_lint_escapes_control_characters(tmp_path, capsys):
    cfg = tmp_path / "r1.cfg"
    cfg.write_bytes(b"interface eth0 10.0.0.1/24 127.0.0.1:5000\n"
                    b"interface e\x1b]0;owned\x07th1 10.0.1.1/24 127.0.0.1:5000\nrouting rip\n")
    assert cli.main(["lint", str(cfg)]) == 1
    out = capsys.readouterr().out
    assert "\x1b" not in out and "\x07" not in out
    assert "interface e\\x1b]0;owned\\x07th1 binds 127.0.0.1:5000" in out
    assert cli.printable("tab\there \u202egnp.exe") == "tab\\there \\u202egnp.exe"


# ---- messages name weftlab as it was invoked ------------------------------------------------------

@pytest.mark.parametrize("argv0, want", [
    ("./weftlab", "./weftlab"),
    ("../x/weftlab", "../x/weftlab"),
    ("/opt/my tools/weftlab", "'/opt/my tools/weftlab'"),
    ("weftlab", "weftlab"),
    ("/usr/lib/python3/dist-packages/pytest/__main__.py", "weftlab"),
])
def test_program_name(monkeypatch, argv0, want):
    monkeypatch.setattr(sys, "argv", [argv0])
    assert paths.program() == want
    assert paths.command("down --lab x") == f"{want} down --lab x"


def test_messages_say_how_weftlab_was_invoked(tmp_path):
    # No lab of this name is up: the hint names the command as typed.
    res = weftlab("exec", "--lab", "nolab-life-x", "r1", "lr", cwd=REPO, argv0="./weftlab")
    assert res.returncode == 1 and "`./weftlab up LAB.toml`" in res.stderr, res.stderr
    res = weftlab("exec", "--lab", "nolab-life-x", "r1", cwd=REPO, argv0="./weftlab")
    assert res.returncode == 2 and "such as: ./weftlab exec r1 lr" in res.stderr, res.stderr
    # Nothing to end is no failure.
    res = weftlab("down", "--lab", "nolab-life-x")
    assert (res.returncode, res.stdout) == (0, "lab nolab-life-x is not up: nothing to end\n"), res.stderr


# ---- memory ----------------------------------------------------------------------------------------

def test_memory_estimate(tmp_path):
    info = tmp_path / "meminfo"
    info.write_text("MemTotal:        2048000 kB\nMemFree:          100000 kB\nMemAvailable:     102400 kB\n")
    assert memory.available_mib(info) == 100.0
    assert memory.needed_mib(10, 4) == pytest.approx(10 * 2.3 + 4 * 1.5)
    memory.check("small", 43, 0, "--ignore-memory", info)          # 98.9 MiB fits in 100
    with pytest.raises(RunError) as e:
        memory.check("big", 43, 1, "--ignore-memory", info)        # 100.4 MiB does not
    assert e.value.message == (
        "lab big needs about 100 MiB (43 routers x 2.3 MiB (router, console, window) + 1 link proxies x 1.5 MiB), "
        f"but only 100 MiB are available (MemAvailable in {info}): make the lab smaller or free memory, or add "
        "--ignore-memory to start it all the same")
    assert memory.available_mib(tmp_path / "none") is None
    memory.check("unknown", 10**6, 0, "--ignore-memory", tmp_path / "none")   # nothing to go by: no refusal


# ---- free port blocks ------------------------------------------------------------------------------

def test_first_free_block_skips_taken_and_promised_ports():
    base = ports.free_block(64)
    import socket
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("127.0.0.1", base + 3))
    try:
        got = ports.first_free_block(base, 8, base, base + 64, step=16)
        assert got == base + 16
        got = ports.first_free_block(base, 8, base, base + 64, step=16, avoid=[(base + 20, base + 40)])
        assert got == base + 48
        assert ports.first_free_block(base, 8, base, base + 64, step=16, avoid=[(base + 8, base + 64)]) is None
    finally:
        holder.close()


# ---- a lab file against the lab that runs ---------------------------------------------------------

def plan(text: str) -> manifest.Manifest:
    return gen.manifest_of(model.loads(text))


@pytest.mark.parametrize("change, want", [
    ("", []),
    ("[routers.r3]\n", ["routers added: r3"]),
    ('[[expect]]\nfrom = "r1"\nto = "r2"\nreachable = false\n', ["other expectations"]),
    # A link more: the ports of those after it move too.
    ("[[links]]\nends = [\"r2\", \"r1\"]\n", ["routers changed: r1, r2", "links added: r2-r1 (10.0.1.0/24)",
                                              "links changed: r1-r2 (10.0.0.0/24)"]),
])
def test_differences(change, want):
    assert manifest.differences(plan(LAB), plan(LAB + change)) == want


def test_differences_of_settings_ports_and_removals():
    fewer = LAB.replace('[routers.r2]\nlans = ["10.2.0.0/24"]\n', '[routers.r2]\n')
    # r2 has a port less, so the link proxy's ports, and r1's neighbor line, move too.
    assert manifest.differences(plan(LAB), plan(fewer)) == ["routers changed: r1, r2",
                                                            "links changed: r1-r2 (10.0.0.0/24)"]
    assert manifest.differences(plan(LAB), plan(LAB.replace("delay_ms = 20", "delay_ms = 30"))) == [
        "links changed: r1-r2 (10.0.0.0/24)"]
    assert manifest.differences(plan(LAB), plan(LAB.replace("21000", "22000"))) == [
        "routers changed: r1, r2", "links changed: r1-r2 (10.0.0.0/24)", "ports from 22000, not 21000"]
    alone = LAB.split("[routers.r2]")[0]
    assert manifest.differences(plan(LAB), plan(alone)) == ["routers removed: r2",
                                                            "routers changed: r1",
                                                            "links removed: r1-r2 (10.0.0.0/24)"]


# ---- link reset: back to the lab file's settings ---------------------------------------------------

def test_link_reset_words_and_commands():
    assert linkcmd.parse_words("r1", "r2", ["reset"]) == linkcmd.Action("reset")
    assert linkcmd.parse_words("r1", "r2", ["oneway", "r2>r1", "RESET"]) == linkcmd.Action("reset", oneway=("r2", "r1"))
    with pytest.raises(LabError, match="reset takes nothing after it"):
        linkcmd.parse_words("r1", "r2", ["reset", "now"])
    lk = plan(LAB).links[0]
    assert lk.proxy.set == "a>b loss 5% delay 20ms; b>a delay 20ms"
    assert linkcmd.reset_lines(lk, "both") == ["clear both", "set a>b loss 5% delay 20ms", "set b>a delay 20ms"]
    assert linkcmd.reset_lines(lk, "b>a") == ["clear b>a", "set b>a delay 20ms"]
    same = plan(LAB.replace("[links.a_to_b]\nloss = 5\n", "")).links[0]
    assert linkcmd.reset_lines(same, "a>b") == ["clear a>b", "set a>b delay 20ms"]
    bare = plan(LAB.replace("delay_ms = 20\n[links.a_to_b]\nloss = 5\n", "proxy = true\n")).links[0]
    assert linkcmd.reset_lines(bare, "both") == ["clear both"]


# ---- the state file -------------------------------------------------------------------------------

def test_state_keeps_the_plan_and_how_far_the_start_got(tmp_path):
    data = {"version": 1, "name": "life", "session": "weftlab-life", "tmux": ["tmux", "-L", "weftlab-life-0a"],
            "bin": "/b/router", "python": "/usr/bin/python3", "manifest": "/run/life/manifest.json",
            "sock_dir": "/run/life/sock", "log_level": "", "started": 1.5,
            "routers": {"r1": {"socket": "/s", "log": "/l", "relay_pid": 11, "pid": None, "window": "@0"}},
            "weftlink": "", "proxies": {}, "complete": False, "tmux_pid": 10,
            "plan": gen.generate(model.loads(LAB))[1], "clean": {"@0": "0 2 0"}}
    (tmp_path / runstate.STATE).write_text(json.dumps(data, indent=2) + "\n")
    st = runstate.read(tmp_path)
    assert (st.complete, st.tmux_pid, st.clean) == (False, 10, {"@0": "0 2 0"})
    assert manifest.Manifest.from_json(st.plan) == plan(LAB)
    runstate.write(tmp_path, st)
    assert json.loads((tmp_path / runstate.STATE).read_text()) == data


# ---- the progress line ----------------------------------------------------------------------------

class Tty(io.StringIO):
    def isatty(self) -> bool:
        return True


def test_meter_rewrites_one_line_and_takes_it_away():
    assert not Meter.wanted(io.StringIO()) and Meter.wanted(Tty())
    out = Tty()
    m = Meter(out)
    m("waiting: 1 of 3, 0 s")
    m("waiting: 1 of 3, 0 s")          # the same text is not written again
    m("waiting: 2 of 3, 1 s")
    m.out("converged in 1.2 s")
    m("test messages: 0 of 6, 2 s")
    m.clear()
    m.clear()
    assert out.getvalue() == ("\rwaiting: 1 of 3, 0 s\x1b[K\rwaiting: 2 of 3, 1 s\x1b[K\r\x1b[Kconverged in 1.2 s\n"
                              "\rtest messages: 0 of 6, 2 s\x1b[K\r\x1b[K")
