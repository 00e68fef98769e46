"""The console's reading of a router's terminal output: control sequences, test messages and log
lines printed by other threads, the prompt; and its reading of requests. Each test runs against the
Python reader (weftlab.console) and the C++ one (pkg/termhost, through its test tool termhost_feed),
and randomized inputs must give both the same events, tail, log text and request errors."""

import codecs
import json
import random
import subprocess

import pytest

from consoles import feed_tool
from weftlab.console import StreamParser

RECEIVED = "Received test packet: Src: 10.0.0.2, Dst: 10.1.0.1, TTL:  30, Data:  hi there\r\n"
LOG = "2026/01/02 03:04:05  warn Dropping packet            interface=eth0\r\n"
FEED = feed_tool()


def records(items: list[bytes]) -> bytes:
    return b"".join(str(len(b)).encode() + b"\n" + b for b in items)


def python_stream(chunks: list[bytes]) -> list[dict]:
    """Per chunk: the events, the tail and the log text, as the Python console reads them."""
    p = StreamParser()
    dec = codecs.getincrementaldecoder("utf-8")("replace")
    out = []
    for c in chunks:
        events = [[k, v] for k, v in p.feed(dec.decode(c))]
        out.append({"events": events, "tail": p.tail, "plain": p.plain()})
    return out


def cpp_stream(chunks: list[bytes]) -> list[dict]:
    res = subprocess.run([FEED, "stream"], input=records(chunks), capture_output=True, timeout=30, check=True)
    return [json.loads(line) for line in res.stdout.splitlines()]


IMPLS = [pytest.param(python_stream, id="python"),
         pytest.param(cpp_stream, id="cpp", marks=pytest.mark.skipif(FEED is None, reason="termhost_feed is not built"))]


def run(impl, chunks):
    steps = impl([c.encode() for c in chunks])
    events = [tuple(e) for s in steps for e in s["events"]]
    return events, steps[-1]["tail"] if steps else ""


@pytest.mark.parametrize("impl", IMPLS)
@pytest.mark.parametrize("chunks, lines, tail", [
    (["> ", "lr\r\n", "T  Prefix\r\n", "> "], ["> lr", "T  Prefix"], "> "),
    # Control sequences go, also when split between reads; carriage returns and bells too.
    (["\x1b[?1034h> l", "r\x1b", "[K\r\nok\x07\r\n> "], ["> lr", "ok"], "> "),
    (["\x1b]0;title\x07> x\r\n"], ["> x"], ""),
    # A test message from elsewhere lands inside the echo of a command line.
    (["> se", RECEIVED, "nd 10.1.0.1 x\r\n"], ["> send 10.1.0.1 x"], ""),
    # A log line right after the prompt: the prompt stays the tail.
    (["ok\r\n> " + LOG], ["ok"], "> "),
    (["> ", LOG[:20], LOG[20:]], [], "> "),
])
def test_lines_and_tail(impl, chunks, lines, tail):
    events, got_tail = run(impl, chunks)
    assert [v for k, v in events if k == "line"] == lines
    assert got_tail == tail


@pytest.mark.parametrize("impl", IMPLS)
def test_messages_and_log_lines_are_events_of_their_own(impl):
    events, _ = run(impl, ["> ", RECEIVED[:30], RECEIVED[30:] + LOG])
    kinds = [k for k, _ in events]
    assert kinds == ["received", "log"]
    msg = events[0][1]
    assert (msg["src"], msg["dst"], msg["ttl"], msg["data"]) == ("10.0.0.2", "10.1.0.1", 30, "hi there")


@pytest.mark.parametrize("impl", IMPLS)
def test_plain_text_for_the_log(impl):
    steps = impl([b"\x1b[1m> lr\r\n", RECEIVED.encode(), b""])
    assert steps[0]["plain"] + steps[1]["plain"] == "> lr\n" + RECEIVED.replace("\r", "")
    assert steps[2]["plain"] == ""


# Pieces of terminal output that the readers must agree on, cut and joined at random.
FRAGMENTS = [b"> ", b"\r\n", b"\n", b"\r", b"lr", b"T  Prefix", b" ", b",", b"\x07", b"\t", b"\x00", b"\x7f",
             b"\x1b", b"\x1b[", b"\x1b[?1034h", b"\x1b[K", b"\x1b[1;31m", b"\x1b]0;title\x07", b"\x1b]2;t\x1b\\",
             b"\x1b(B", b"\x1b=", b"\x1b(", b"\x1b ", b"]0;", b"\xc3\xa9", b"\xe2\x82\xac", b"\xe2\x82", b"\xac",
             b"\xf0\x9f\x98\x80", b"\xff", b"\xed\xa0\x80", b"\xc0", b"0123456789", b"/", b":", b"-",
             RECEIVED.encode(), LOG.encode(), b"Received test packet: Src: ", b", Dst: ", b", TTL:  ", b", Data:  ",
             b"2026/01/02 03:04:05 ", b"debug ", b" info ", b"error ", b"x" * 70]


def test_the_readers_agree_on_random_output():
    if FEED is None:
        pytest.skip("termhost_feed is not built")
    rnd = random.Random(20260102)
    for _ in range(150):
        blob = b"".join(rnd.choice(FRAGMENTS) for _ in range(rnd.randint(1, 40)))
        cuts = sorted(rnd.sample(range(1, len(blob)), min(len(blob) - 1, rnd.randint(0, 6)))) if len(blob) > 1 else []
        chunks = [blob[a:b] for a, b in zip([0, *cuts], [*cuts, len(blob)])]
        assert cpp_stream(chunks) == python_stream(chunks), chunks


def python_request(line: bytes) -> dict:
    """The console's reading of a request line: the value as Python prints it, or the error."""
    try:
        return {"ok": True, "repr": repr(json.loads(line))}
    except ValueError as e:
        return {"ok": False, "error": str(e)}


REQUESTS = [b"", b" ", b"{", b'{"op": "status"}', b'{"a":1,}', b'{"a" 1}', b"[1,]", b"[1 2]", b'"abc', b'"a\\',
            b'"a\\x"', b'"a\\u12"', b'"a\\u1234', b'"\\ud800\\uZZZZ"', b'"a\x01"', b"01", b"1.", b"1.e5", b"1e+",
            b"-", b"-a", b"NaN", b"-Infinity", b"nul", b"\xff", b'"\xc3"', b'"\xe2\x82"x', b"\xef\xbb\xbf{}",
            b'{"a":1}\r', b'"\xed\xa0\x80" x', b'{"op": ["\\u00e9", 1.5e300, -0, 1e-7, {"k\'": "\\"\'"}]}',
            b'"\\ud83d\\ude00\\ud800\\u0041\\udc00"', b"-" + b"1" * 4400, b"1" * 4300, b'{"a": 1, "b": 2, "a": 3}',
            b'["\\u0000\\u007f\\u0085\\u00a0\\u00ad\\u2028\\ufeff\\ue000\\uffff"]']


def test_the_request_readers_agree():
    if FEED is None:
        pytest.skip("termhost_feed is not built")
    rnd = random.Random(7)
    lines = list(REQUESTS)
    base = b'{"op": "exec", "commands": ["lr", "send 10.0.0.1 hi"], "timeout": 2.5}'
    for _ in range(300):
        b = bytearray(base)
        for _ in range(rnd.randint(1, 3)):
            at = rnd.randrange(len(b) + 1)
            op = rnd.randrange(3)
            if op == 0 and at < len(b):
                del b[at]
            elif op == 1:
                b[at:at] = rnd.choice([b'"', b"\\", b",", b":", b"[", b"]", b"{", b"}", b" ", b"e", b"-", b"0", b"\xc3"])
            elif at < len(b):
                b[at] = rnd.randrange(256)
        lines.append(bytes(b))
    res = subprocess.run([FEED, "json"], input=records(lines), capture_output=True, timeout=30, check=True)
    got = [json.loads(line) for line in res.stdout.splitlines()]
    assert len(got) == len(lines)
    for line, g in zip(lines, got):
        assert g == python_request(line), line
