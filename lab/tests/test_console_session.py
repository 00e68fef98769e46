"""The same session through both consoles: the Python one (weftlab/console.py) and the C++ one
(weftconsole). Each starts a stand-in router (a script on a terminal of its own, its echo done by
the terminal), and the test drives it through the console's socket and standard input: commands
with log lines, test messages and bytes that are not UTF-8 among their output, bad requests, a
command that outlives its timeout, keys typed by the operator, the router's end and a new start,
a kill, and the console's own end. The replies, the log file and the window's output must be the
same byte for byte, once PIDs and times are masked."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from consoles import console_bin
from weftlab import console, procs

CONSOLE = console_bin()
TIMEOUT = 10.0

STAND_IN = r'''#!/usr/bin/python3
import os, sys, time
out = sys.stdout.buffer
def say(b):
    out.write(b); out.flush()
say(b"\x1b]0;r1\x07\x1b[1mstand-in\x1b[0m router\r\n2026/01/02 03:04:05  info Started  config=x\n")
while True:
    say(b"> ")
    line = sys.stdin.readline()
    if not line:
        sys.exit(0)
    cmd = line.strip()
    if cmd.startswith("echo "):
        say(cmd[5:].encode() + b"\n")
    elif cmd == "mixed":
        say(b"first\n2026/01/02 03:04:05  warn Dropping packet  interface=eth0\n"
            b"Received test packet: Src: 10.0.0.9, Dst: 10.0.0.1, TTL:  7, Data:  other\n"
            b"Received test packet: Src: 10.0.0.1, Dst: 10.0.0.1, TTL:  16, Data:  mine\n"
            b"\x1b[32msecond\x1b[0m\tcol\n")
    elif cmd == "bytes":
        say(b"caf\xc3\xa9 \xff\xfe \xed\xa0\x80 \xe2\x82\xac\n")
    elif cmd == "slow":
        time.sleep(1.0)
        say(b"late\n")
    elif cmd == "exit":
        say(b"bye\n")
        sys.exit(1)
    elif cmd == "kill":
        os.kill(os.getpid(), 9)
    elif cmd:
        say(b"unknown command: " + cmd.encode() + b"\n")
'''

BAD = [b"", b"[1]", b"{", b"\xff", b'{"op": "nope"}', b'{"op": ["\\u00e9", {"k": null}], "x": 1}', b'{}',
       b'{"op": "exec", "commands": []}', b'{"op": "exec", "commands": ["a\\u001b"]}',
       b'{"op": "exec", "commands": ["lr"], "timeout": 0}', b'{"op": "exec", "commands": ["lr"], "timeout": true}',
       b'{"op": "received", "prefix": 1}', b'{"op": "status"} x']


def until(cond, what, limit=TIMEOUT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        got = cond()
        if got:
            return got
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def raw_call(path: str, line: bytes) -> str:
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(TIMEOUT)
        s.connect(path)
        s.sendall(line + b"\n")
        buf = b""
        while b"\n" not in buf:
            data = s.recv(65536)
            assert data, "the console closed the connection"
            buf += data
        return buf.decode()


def session(tmp: Path, argv0: list[str]) -> dict:
    """Runs the session through the console started by argv0; what it gave, masked."""
    router = tmp / "router"
    router.write_text(STAND_IN)
    router.chmod(0o755)
    sock, log = str(tmp / "r1.sock"), tmp / "r1.log"
    window = open(tmp / "window", "wb")
    argv = [*argv0, "--name", "r1", "--lab", "lab1", "--bin", str(router), "--config", str(tmp / "r1.conf"),
            "--log", str(log), "--socket", sock, "--cwd", str(tmp)]
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=window, stderr=subprocess.STDOUT,
                            start_new_session=True)
    replies = []

    def call(req, timeout=TIMEOUT):
        rep = console.call(sock, req, timeout)
        replies.append(rep)
        return rep

    def raw(line):
        replies.append(raw_call(sock, line))

    try:
        until(lambda: os.path.exists(sock) and console.call(sock, {"op": "status"}).get("ready"), "the prompt")
        assert procs.is_console(proc.pid, sock)
        call({"op": "status"})
        call({"op": "exec", "commands": ["echo hello", "mixed", "bytes", "echo caf\u00e9\t\u20ac"]})
        call({"op": "received", "prefix": "oth"})
        call({"op": "received"})
        for line in BAD:
            raw(line)
        call({"op": "exec", "commands": ["slow"], "timeout": 0.3})
        call({"op": "exec", "commands": ["echo after"], "timeout": 5})
        # The operator types a command; lab commands wait for its prompt.
        proc.stdin.write(b"echo typed\r")
        proc.stdin.flush()
        until(lambda: "typed\n> " in log.read_text(errors="replace"), "the typed command's output")
        proc.stdin.write(b"half")
        proc.stdin.flush()
        until(lambda: log.read_text(errors="replace").endswith("half"), "the half-typed line")
        call({"op": "exec", "commands": ["echo cleared"]})
        call({"op": "detach_on_exit"})
        call({"op": "exec", "commands": ["exit", "echo never"]})
        until(lambda: console.call(sock, {"op": "status"}).get("exit"), "the router's end")
        call({"op": "status"})
        call({"op": "exec", "commands": ["echo none"]})
        call({"op": "start", "timeout": 10})
        call({"op": "exec", "commands": ["kill"]})
        call({"op": "status"})
        call({"op": "start", "timeout": 10})
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
        window.close()
    text = json.dumps(replies, indent=1)
    text = re.sub(r'"(relay_pid|pid)": \d+', r'"\1": PID', text)
    text = re.sub(r'"time": [0-9.e+]+', '"time": T', text)
    logtext = re.sub(r"started: pid \d+, [\d-]+ [\d:]+", "started: pid PID, DATE", log.read_text(errors="strict"))
    return {"replies": text, "raw": replies, "log": logtext, "window": (tmp / "window").read_bytes(), "status": proc.returncode,
            "socket_left": os.path.exists(sock)}


@pytest.mark.skipif(CONSOLE is None, reason="weftconsole is not built")
def test_both_consoles_give_the_same_session(tmp_path):
    (tmp_path / "py").mkdir()
    (tmp_path / "cpp").mkdir()
    want = session(tmp_path / "py", [sys.executable, "-I", "-S", str(procs.CONSOLE_SCRIPT)])
    got = session(tmp_path / "cpp", [CONSOLE])
    assert got["replies"] == want["replies"]
    assert got["log"] == want["log"]
    assert got["window"] == want["window"]
    assert got["status"] == want["status"] == 0
    assert not got["socket_left"] and not want["socket_left"]
    # The session did what it meant to: spot checks on the shared result.
    replies = want["raw"]
    assert replies[1]["outputs"] == ["hello\n", "first\nReceived test packet: Src: 10.0.0.1, Dst: 10.0.0.1, TTL:  16, "
                                     "Data:  mine\nsecond\tcol\n", "caf\u00e9 \ufffd\ufffd \ufffd\ufffd\ufffd \u20ac\n",
                                     "caf\u00e9\t\u20ac\n"]
    assert replies[2]["messages"][0]["data"] == "other"
    assert "no prompt after 0.3 s" in json.dumps(replies)
    assert "[r1 ended (killed by signal 9); `weftlab start --lab lab1 r1` starts it again]" in want["log"]
    assert want["log"].endswith("[r1 ended with the lab]\n")


def test_the_console_is_found_beside_the_router_then_on_path(tmp_path, monkeypatch):
    from weftlab import lifecycle
    from weftlab.errors import RunError
    bin_dir, path_dir = tmp_path / "build", tmp_path / "path"
    bin_dir.mkdir()
    path_dir.mkdir()
    monkeypatch.setenv("PATH", str(path_dir))
    router = bin_dir / "router"
    with pytest.raises(RunError, match=r"weftconsole \(each router's console\) is neither beside the router binary "
                                       r"\(.*build/weftconsole\) nor on PATH"):
        lifecycle.find_console(str(router))
    for d in (path_dir, bin_dir):
        exe = d / "weftconsole"
        exe.write_text("#!/bin/sh\n")
        exe.chmod(0o755)
        assert lifecycle.find_console(str(router)) == str(exe)
