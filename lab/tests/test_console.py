"""The console's reading of a router's terminal output: control sequences, test messages and log
lines printed by other threads, the prompt."""

import pytest

from weftlab.console import StreamParser

RECEIVED = "Received test packet: Src: 10.0.0.2, Dst: 10.1.0.1, TTL:  30, Data:  hi there\r\n"
LOG = "2026/01/02 03:04:05  warn Dropping packet            interface=eth0\r\n"


def run(chunks):
    p = StreamParser()
    events = []
    for c in chunks:
        events += p.feed(c)
    return events, p.tail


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
def test_lines_and_tail(chunks, lines, tail):
    events, got_tail = run(chunks)
    assert [v for k, v in events if k == "line"] == lines
    assert got_tail == tail


def test_messages_and_log_lines_are_events_of_their_own():
    events, _ = run(["> ", RECEIVED[:30], RECEIVED[30:] + LOG])
    kinds = [k for k, _ in events]
    assert kinds == ["received", "log"]
    msg = events[0][1]
    assert (msg["src"], msg["dst"], msg["ttl"], msg["data"]) == ("10.0.0.2", "10.1.0.1", 30, "hi there")


def test_plain_text_for_the_log():
    p = StreamParser()
    p.feed("\x1b[1m> lr\r\n")
    p.feed(RECEIVED)
    assert p.plain() == "> lr\n" + RECEIVED.replace("\r", "")
    assert p.plain() == ""
