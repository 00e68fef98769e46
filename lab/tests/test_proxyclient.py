"""The link proxy client (weftlab.proxyclient): pcap reading, the protocol against fake servers (replies
cut short, no pcap header, records split across reads), and a real weftlink when one is built
(WEFT_WEFTLINK, else weftlink beside WEFT_ROUTER, else build/weftlink of this checkout)."""

import io
import json
import os
import signal
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest

from weftlab import proxyclient
from weftlab.errors import LabError, RunError

REPO = Path(__file__).resolve().parent.parent.parent
TIMEOUT = 10.0


def weftlink_bin():
    for cand in (os.environ.get("WEFT_WEFTLINK"),
                 os.path.join(os.path.dirname(os.environ["WEFT_ROUTER"]), "weftlink") if os.environ.get("WEFT_ROUTER") else None,
                 str(REPO / "build" / "weftlink")):
        if cand and os.access(cand, os.X_OK):
            return cand
    return None


def pcap(records, order="<"):
    out = struct.pack(order + "IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 228)
    for ts, data in records:
        out += struct.pack(order + "IIII", int(ts), round((ts % 1) * 1e6), len(data), len(data)) + data
    return out


# ---- pcap ---------------------------------------------------------------------------------------

def test_read_pcap_both_byte_orders():
    recs = [(1_700_000_000.25, b"\x45" + bytes(19)), (1_700_000_001.0, b"\x45\x00")]
    for order in "<>":
        linktype, got = proxyclient.read_pcap(pcap(recs, order))
        assert linktype == 228
        assert got == recs


@pytest.mark.parametrize("data, want", [
    (b"", "shorter than a pcap header"),
    (b"\x00" * 24, "not a pcap file"),
    (struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 3, 0, 0, 65535, 228), "version 2.3"),
    (pcap([(1.0, b"abcd")])[:-1], "cut or inconsistent"),
    (pcap([(1.0, b"abcd")]) + b"\x00" * 5, "record header cut"),
])
def test_read_pcap_refuses_broken_files(data, want):
    with pytest.raises(ValueError, match=want):
        proxyclient.read_pcap(data)


def test_settings_command():
    assert proxyclient.settings_command("a>b", "loss 5%") == "set a>b loss 5%"
    with pytest.raises(LabError, match="direction must be one of"):
        proxyclient.settings_command("a->b", "loss 5%")
    with pytest.raises(LabError, match="one line"):
        proxyclient.settings_command("both", "loss 5%\nclear")


# ---- fake servers -------------------------------------------------------------------------------

class FakeServer:
    """A Unix socket server that answers one connection with the given chunks (bytes, or floats:
    pauses in seconds), then closes it."""

    def __init__(self, path, chunks):
        self.path = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(1)
        self.sock.settimeout(TIMEOUT)
        self.received = b""
        self.thread = threading.Thread(target=self._serve, args=(chunks,), daemon=True)
        self.thread.start()

    def _serve(self, chunks):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(TIMEOUT)
            self.received = conn.recv(4096)
            for c in chunks:
                if isinstance(c, float):
                    time.sleep(c)
                else:
                    conn.sendall(c)

    def close(self):
        self.thread.join(timeout=TIMEOUT)
        self.sock.close()


@pytest.fixture
def fake(tmp_path):
    servers = []

    def start(chunks):
        s = FakeServer(tmp_path / f"fake{len(servers)}.sock", chunks)
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.close()


def test_capture_writes_whole_records_only(fake):
    data = pcap([(1.5, b"\x45" * 30), (2.0, b"\x45" * 40)])
    # Split inside the header, inside a record header and inside a record; the last record is cut
    # off by the end of the stream.
    cuts = [10, 30, 60, len(data) - 5]
    chunks = []
    prev = 0
    for c in cuts:
        chunks += [data[prev:c], 0.02]
        prev = c
    srv = fake(chunks)
    out = io.BytesIO()
    n = proxyclient.capture(srv.path, out, "a>b", timeout=TIMEOUT)
    assert srv.received == b"capture a>b\n"
    assert n == 1
    assert proxyclient.read_pcap(out.getvalue())[1] == [(1.5, b"\x45" * 30)]


@pytest.mark.parametrize("chunks, error, match", [
    ([b"error: capture: want a direction\n"], LabError, "capture: want a direction"),
    ([b"not a pcap file at all, long enough\n"], RunError, "no pcap header"),
])
def test_capture_refusals(fake, chunks, error, match):
    srv = fake(chunks)
    with pytest.raises(error, match=match):
        proxyclient.capture(srv.path, io.BytesIO(), timeout=TIMEOUT)


@pytest.mark.parametrize("chunks, error, match", [
    ([], RunError, "closed the connection without a reply"),
    ([b"error: unknown command \"x\"\n"], LabError, "link proxy: unknown command"),
    ([b"{not json\n"], RunError, "show gave no JSON"),
])
def test_command_failures(fake, chunks, error, match):
    srv = fake(chunks)
    with pytest.raises(error, match=match):
        proxyclient.show(srv.path, timeout=TIMEOUT)


def test_missing_socket_says_so(tmp_path):
    with pytest.raises(RunError, match="no link proxy control socket at .*is the link proxy running"):
        proxyclient.show(tmp_path / "nothing.sock")


# ---- a real weftlink ----------------------------------------------------------------------------

@pytest.fixture
def proxy(tmp_path):
    """A weftlink between two UDP sockets of this test: yields (control path, a, b, facing_a)."""
    binary = weftlink_bin()
    if binary is None:
        pytest.skip("weftlink is not built (set WEFT_WEFTLINK)")
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    a.bind(("127.0.0.1", 0))
    b.bind(("127.0.0.1", 0))
    b.settimeout(TIMEOUT)
    path = str(tmp_path / "ctl.sock")
    proc = subprocess.Popen([binary, "-a", f"127.0.0.1:{a.getsockname()[1]}", "-b", f"127.0.0.1:{b.getsockname()[1]}",
                             "-listen-a", "127.0.0.1:0", "-listen-b", "127.0.0.1:0", "-control", path,
                             "-log-level", "warn"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        line = proc.stdout.readline().decode()
        assert line.startswith("ready "), line
        fields = dict(w.split("=", 1) for w in line.split()[1:])
        host, port = fields["facing-a"].rsplit(":", 1)
        yield path, a, b, (host, int(port))
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=TIMEOUT) == 0
        proc.stdout.close()
        a.close()
        b.close()


def test_commands_against_a_real_proxy(proxy):
    path, a, b, facing_a = proxy
    assert proxyclient.command(path, proxyclient.settings_command("a>b", "delay 1ms duplicate 100%")) == "ok"
    a.sendto(b"\x45" + bytes(19), facing_a)
    assert b.recv(2048) == b.recv(2048) == b"\x45" + bytes(19)  # sent twice
    with proxyclient.Control(path) as c:
        state = c.show()
        assert state["a_to_b"]["text"] == "delay 1ms duplicate 100%"
        assert state["a_to_b"]["settings"]["duplicate"] == 100
        assert state["a_to_b"]["counters"]["sent"] == 2
        assert state["a_to_b"]["counters"]["duplicated"] == 1
        assert c.raw("set a>b loss 5").startswith("error: loss: want a percentage")
        with pytest.raises(LabError, match=r"link proxy: unknown setting \"lose\".*\(command: set a>b lose 5%\)"):
            c.command("set a>b lose 5%")
        assert c.command("clear") == "ok"
        assert c.command("help").startswith("ok commands: set DIR SETTING")


def test_capture_from_a_real_proxy_with_each_bound(proxy):
    path, a, b, facing_a = proxy
    packets = [bytes([0x45, 0, 0, 20 + i]) + bytes(16 + i) for i in range(3)]

    # Bounded by the packet count: the capture ends by itself after two of the three.
    out = io.BytesIO()
    t = threading.Thread(target=lambda: proxyclient.capture(path, out, packets=2))
    t.start()
    deadline = time.monotonic() + TIMEOUT
    while proxyclient.show(path)["captures"] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    for p in packets:
        a.sendto(p, facing_a)
    t.join(timeout=TIMEOUT)
    assert not t.is_alive()
    assert [r for _, r in proxyclient.read_pcap(out.getvalue())[1]] == packets[:2]

    # Bounded by time, and by a stop event: both end a quiet capture with a valid file.
    t0 = time.monotonic()
    out = io.BytesIO()
    assert proxyclient.capture(path, out, "b>a", seconds=0.3) == 0
    assert 0.25 < time.monotonic() - t0 < TIMEOUT
    assert proxyclient.read_pcap(out.getvalue()) == (228, [])
    stop = threading.Event()
    threading.Timer(0.2, stop.set).start()
    assert proxyclient.capture(path, io.BytesIO(), stop=stop) == 0


def test_as_a_program(proxy, tmp_path, capsys):
    path, a, b, facing_a = proxy
    assert proxyclient.main([path, "set", "both", "delay", "2ms"]) == 0
    assert capsys.readouterr().out == "ok\n"
    assert proxyclient.main([path, "show"]) == 0
    assert json.loads(capsys.readouterr().out)["b_to_a"]["settings"]["delay_ms"] == 2
    assert proxyclient.main([path, "set", "both", "delay", "2"]) == 2
    assert "proxyclient: link proxy: delay: want a duration" in capsys.readouterr().err
    target = tmp_path / "out.pcap"
    assert proxyclient.main([path, "capture", "a>b", "-w", str(target), "-t", "0.2"]) == 0
    assert proxyclient.read_pcap(target.read_bytes()) == (228, [])
    assert proxyclient.main([path]) == 2
