"""The parts of experiments that need no running lab: the experiment file's loader and its errors,
the probes' packets, the numbers computed from probe and route series, and the record of a run's
events that the live view reads."""

import json
import math
import os
import socket
import stat
import textwrap

import pytest

from weftlab import experiment, expevents, expfile, hosts, metrics
from weftlab.errors import LabError, RunError

LAB = """\
[lab]
name = "tri"
[routers.r1]
lans = ["10.1.0.0/24"]
[routers.r2]
lans = ["10.2.0.0/24"]
[routers.r3]
[routers.s]
routing = "static"
lans = ["10.4.0.0/24"]
[[links]]
ends = ["r1", "r2"]
proxy = true
[[links]]
ends = ["r2", "r3"]
[[links]]
ends = ["r3", "s"]
"""

GOOD = """\
[experiment]
name = "cut"
lab = "tri.toml"
duration = 30
[probes]
pairs = [["r1", "r2"], ["r2", "r1"]]
rate = 20
[[at]]
t = 12
do = "link r1 r2 up"
[[at]]
t = 5
do = "link r1 r2 loss 30%"
[[at]]
t = 5
do = "kill r3"
[[variant]]
name = "fast"
rip = { update = 1, max_age = 3 }
[[variant]]
name = "plain"
"""


def write(tmp_path, text, name="exp.toml"):
    (tmp_path / "tri.toml").write_text(LAB)
    p = tmp_path / name
    p.write_text(textwrap.dedent(text))
    return p


def test_good_experiment_and_its_run_lab(tmp_path):
    exp = expfile.load(write(tmp_path, GOOD))
    assert (exp.name, exp.duration, exp.seed, exp.rate, exp.route_poll) == ("cut", 30.0, 1, 20.0, 0.5)
    assert exp.pairs == [("r1", "r2"), ("r2", "r1")]
    # In time order; entries of one time in file order.
    assert [(e.t, e.do) for e in exp.events] == [(5, "link r1 r2 loss 30%"), (5, "kill r3"), (12, "link r1 r2 up")]
    assert exp.events[0].fault.through_proxy and not exp.events[2].fault.through_proxy
    lab = exp.run_lab(exp.variant("fast"), 7, 20000)
    assert (lab.name, lab.seed, lab.hosts, lab.base_port) == ("cut-exp-fast", 7, True, 20000)
    assert lab.routers["r1"].rip == {"update": 1.0, "max_age": 3.0} and lab.routers["s"].rip == {}
    assert exp.lab.routers["r1"].rip == {} and exp.lab.name == "tri"  # the loaded lab stays as it was
    with pytest.raises(LabError, match="no variant 'slow'; its variants: fast, plain"):
        exp.variant("slow")


def test_defaults(tmp_path):
    exp = expfile.load(write(tmp_path, '[experiment]\nlab = "tri.toml"\nduration = 10\n', name="my-exp.toml"))
    assert exp.name == "my-exp" and exp.rate == 10 and [v.name for v in exp.variants] == ["default"]
    # Every router with a LAN, both ways.
    assert sorted(exp.pairs) == sorted([(a, b) for a in ("r1", "r2", "s") for b in ("r1", "r2", "s") if a != b])


HEAD = '[experiment]\nlab = "tri.toml"\nduration = 30\n'
BAD = [
    # (name, text, words the message must hold)
    ("unknown top key", HEAD + "[probe]\nrate = 1\n", ["exp.toml:4:", "probe", "experiment, probes, at, variant"]),
    ("no lab", '[experiment]\nduration = 3\n', ["exp.toml:1:", "names no lab"]),
    ("missing lab file", '[experiment]\nlab = "nope.toml"\nduration = 3\n', ["exp.toml:2:", "experiment.lab",
                                                                             "relative to the experiment file"]),
    ("no duration", '[experiment]\nlab = "tri.toml"\n', ["exp.toml:1:", "no duration"]),
    ("duration zero", '[experiment]\nlab = "tri.toml"\nduration = 0\n', ["exp.toml:3:", "experiment.duration",
                                                                         "more than 0"]),
    ("duration text", '[experiment]\nlab = "tri.toml"\nduration = "90s"\n', ["experiment.duration", "string"]),
    ("bad name", '[experiment]\nname = "a b"\n' + HEAD[13:], ["exp.toml:2:", "experiment name 'a b'"]),
    ("name too long", '[experiment]\nname = "' + "x" * 60 + '"\n' + HEAD[13:], ["exp.toml:2:", "too long"]),
    ("seed", HEAD + "seed = -2\n", ["exp.toml:4:", "experiment.seed", "out of range"]),
    ("route poll", HEAD + "route_poll = 0.01\n", ["exp.toml:4:", "experiment.route_poll", "from 0.1, up to 10"]),
    ("pairs word", HEAD + '[probes]\npairs = "some"\n', ["exp.toml:5:", "probes.pairs", '"all" or a list']),
    ("pair of one", HEAD + '[probes]\npairs = [["r1"]]\n', ["probes.pairs", "not a pair"]),
    ("pair unknown", HEAD + '[probes]\npairs = [["r1", "r9"]]\n', ["probes.pairs", "no router 'r9'"]),
    ("pair without LAN", HEAD + '[probes]\npairs = [["r1", "r3"]]\n', ["probes.pairs", "r3 has no LAN"]),
    ("pair twice", HEAD + '[probes]\npairs = [["r1", "r2"], ["r1", "r2"]]\n', ["probes.pairs", "named twice"]),
    ("rate negative", HEAD + '[probes]\nrate = -1\n', ["exp.toml:5:", "probes.rate", "more than 0"]),
    ("rate too high", HEAD + '[probes]\nrate = 2000\n', ["probes.rate", "more than 0, up to 1000"]),
    ("at without do", HEAD + '[[at]]\nt = 1\n', ["exp.toml:4:", "at[1]", "no do"]),
    ("at past the end", HEAD + '[[at]]\nt = 30\ndo = "kill r1"\n', ["exp.toml:5:", "at[1].t", "less than 30"]),
    ("unknown fault", HEAD + '[[at]]\nt = 1\ndo = "reboot r1"\n', ["exp.toml:6:", "at[1].do", "unknown fault 'reboot'",
                                                                   "kill R"]),
    ("kill unknown", HEAD + '[[at]]\nt = 1\ndo = "kill r7"\n', ["at[1].do", "no router 'r7'"]),
    ("no such link", HEAD + '[[at]]\nt = 1\ndo = "link r1 r3 down"\n', ["at[1].do", "no link between r1 and r3"]),
    ("bad setting", HEAD + '[[at]]\nt = 1\ndo = "link r1 r2 loss lots"\n', ["at[1].do", "percentage"]),
    ("impairment without proxy", HEAD + '[[at]]\nt = 1\ndo = "link r2 r3 delay 5ms"\n',
     ["at[1].do", "no link proxy", "proxy = true"]),
    ("show", HEAD + '[[at]]\nt = 1\ndo = "link r1 r2 show"\n', ["at[1].do", "not a fault"]),
    ("variant without name", HEAD + '[[variant]]\nrip = { update = 1 }\n', ["exp.toml:4:", "variant[1]", "no name"]),
    ("variant twice", HEAD + '[[variant]]\nname = "a"\n[[variant]]\nname = "a"\n', ["exp.toml:7:", "variant[2].name",
                                                                                   "second variant"]),
    ("variant rip key", HEAD + '[[variant]]\nname = "a"\nrip = { poison = true }\n', ["exp.toml:6:",
                                                                                      "variant[1].rip.poison"]),
    ("variant rip order", HEAD + '[[variant]]\nname = "a"\nrip = { max_age = 2 }\n',
     ["exp.toml:6:", "variant[1].rip", "max_age 2 is shorter than the update period 5"]),
    ("lab file error", HEAD + "", None),
]


@pytest.mark.parametrize("name, text, words", BAD, ids=[b[0] for b in BAD])
def test_bad_experiment_files(tmp_path, name, text, words):
    if words is None:  # an error in the lab file is the lab file's own
        (tmp_path / "tri.toml").write_text(LAB)
        p = tmp_path / "exp.toml"
        p.write_text(text)
        (tmp_path / "tri.toml").write_text(LAB.replace('lans = ["10.2.0.0/24"]', 'lans = ["10.2.0.1/24"]'))
        with pytest.raises(LabError, match=r"tri.toml:6: routers.r2.lans: .*host bits"):
            expfile.load(p)
        return
    with pytest.raises(LabError) as e:
        expfile.load(write(tmp_path, text))
    assert e.value.code == 2
    assert e.value.message.startswith(str(tmp_path / "exp.toml")), e.value.message
    for w in words:
        assert w in e.value.message, f"{w!r} not in {e.value.message!r}"


# ---- packets --------------------------------------------------------------------------------------

def test_probe_packet_is_a_test_message_as_the_router_builds_it():
    payload = hosts.payload(b"0a1b2c3d", 7, 42)
    assert payload == b"wlp 0a1b2c3d 0007 000000042" and len(payload) == hosts.PAYLOAD_LEN
    pkt = hosts.build("10.1.0.2", "10.3.0.2", payload)
    assert pkt[:12] == bytes([0x45, 0, 0, 20 + len(payload), 0, 0, 0, 0, 32, 0]) + pkt[10:12]
    assert pkt[12:20] == socket.inet_aton("10.1.0.2") + socket.inet_aton("10.3.0.2")
    assert hosts.checksum(pkt[:20]) == 0  # a header with its checksum sums to all ones
    got = hosts.parse(pkt)
    assert got == hosts.Packet("10.1.0.2", "10.3.0.2", 32, 0, payload)
    assert hosts.parse_payload(got.payload, b"0a1b2c3d") == (7, 42)
    assert hosts.parse_payload(got.payload, b"ffffffff") is None


def test_the_checksum_of_a_known_header():
    # A worked example of the standard header checksum.
    head = bytes.fromhex("45000073000040004011" "0000" "c0a80001c0a800c7")
    assert hosts.checksum(head) == 0xB861
    assert hosts.checksum(b"\x01") == 0xFEFF  # an odd byte is the high byte of a word


@pytest.mark.parametrize("mangle", [
    lambda p: p[:19],                                 # shorter than a header
    lambda p: bytes([0x65]) + p[1:],                  # not version 4
    lambda p: bytes([0x44]) + p[1:],                  # header length below 20
    lambda p: p[:8] + bytes([p[8] - 1]) + p[9:],      # TTL changed, checksum not
    lambda p: p[:2] + (len(p) + 1).to_bytes(2, "big") + p[4:],  # claims more than the datagram holds
])
def test_parse_refuses_broken_packets(mangle):
    assert hosts.parse(mangle(hosts.build("10.1.0.2", "10.3.0.2", b"x" * 27))) is None


def test_forwarded_probe_and_hops():
    pkt = bytearray(hosts.build("10.1.0.2", "10.3.0.2", hosts.payload(b"00000000", 0, 1)))
    # Three routers on the way: each lowers the TTL and writes the checksum again.
    for _ in range(3):
        pkt[8] -= 1
        pkt[10:12] = b"\0\0"
        pkt[10:12] = hosts.checksum(bytes(pkt[:20])).to_bytes(2, "big")
    got = hosts.parse(bytes(pkt))
    assert got.ttl == 29 and hosts.hops(got.ttl) == 2  # two links between routers, as check counts


# ---- numbers ----------------------------------------------------------------------------------------

NAN = math.nan


def test_outages_runs_of_lost_probes():
    sent = [0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6]
    recv = [0.01, NAN, NAN, 0.31, NAN, 0.51, NAN]
    assert metrics.outages(sent, recv) == [(0.1, 0.3), (0.4, 0.5), (0.6, None)]
    assert metrics.outages(sent, recv, end=1.0)[-1] == (0.6, 1.0)
    assert metrics.outages([0.0, 0.1], [None, None]) == [(0.0, None)]
    assert metrics.outages([], []) == []


def polls(*spec):
    """Polls at 0.5 s steps from 0: C converged, N not, G converged with a ghost, X neither."""
    return [metrics.Poll(k * 0.5, c in "CG", 1 if c in "GX" else 0) for k, c in enumerate(spec)]


def test_convergence_is_for_good_within_the_window():
    ps = polls("C", "C", "N", "C", "N", "N", "C", "C", "C")  # 0 .. 4 s
    assert metrics.converged_after(ps, 0.9, 4.5) == 2.1     # the poll at 3.0 s, the last bad one at 2.5 s
    assert metrics.converged_after(ps, 0.0, 0.9) == 0.0     # converged at every poll
    assert metrics.converged_after(ps, 0.9, 2.6) is None    # not converged at the window's end
    assert metrics.converged_after(ps, 5.0, 6.0) is None    # no poll


def test_ghost_periods_start_at_the_event_and_end_at_the_first_clean_poll():
    ps = polls("C", "C", "G", "G", "C", "X", "C")   # ghosts at 1.0, 1.5 and 2.5 s
    assert metrics.ghost_periods(ps, [0.8], 4.0) == [(0.8, 2.0), (2.5, 3.0)]
    assert metrics.ghost_periods(ps, [0.2], 4.0) == [(1.0, 2.0), (2.5, 3.0)]  # a poll between: not the event's
    assert metrics.ghost_periods(polls("C", "G"), [], 9.0) == [(0.5, 9.0)]
    assert metrics.ghost_in([(0.8, 2.0), (2.5, 3.0)], 0.5, 2.4) == pytest.approx(1.2)


def test_event_rows_outages_lost_and_pairs_affected():
    # Two events at 1 s and 3 s; a pair losing probes 1.0 .. 1.9 s and 3.2 s; one never losing.
    sent = [k / 10 for k in range(50)]
    recv_a = [NAN if 10 <= k < 20 or k == 32 else s + 0.01 for k, s in enumerate(sent)]
    recv_b = [s + 0.01 for s in sent]
    pairs = [{"sent": sent, "received": r, "outages": metrics.outages(sent, r)} for r in (recv_a, recv_b)]
    ps = polls(*("C" * 2 + "N" * 3 + "G" + "C" * 4))
    rows = metrics.event_rows([{"t": 1}, {"t": 3}], [1.0, 3.0], pairs, ps, 5.0)
    assert rows[0] == {"t": 1, "converged_seconds": 1.5, "pairs_affected": 1,
                       "outage_seconds": {"max": 1.0, "median": 1.0}, "lost": 10, "ghost_seconds": 0.5}
    assert rows[1]["lost"] == 1 and rows[1]["outage_seconds"] == {"max": 0.1, "median": 0.1}
    assert rows[1]["converged_seconds"] == 0.0 and rows[1]["ghost_seconds"] == 0.0


def test_hop_changes():
    assert metrics.hop_changes([0.0, 0.1, 0.2, 0.3, 0.4], [30, 30, -1, 28, 28], hosts.hops) == [[0.0, 1], [0.3, 3]]


# ---- summary and report ------------------------------------------------------------------------

def fake_run(variant, seed, converged, lost):
    from weftlab import experiment
    sent = [k / 10 for k in range(100)]
    recv = [None if 30 <= k < 30 + lost else s + 0.01 for k, s in enumerate(sent)]
    ttl = [-1 if r is None else 30 for r in recv]
    outs = metrics.outages(sent, recv)
    ev = {"t": 3, "do": "link r1 r2 loss 100%", "applied": [3.0, 3.01], "ok": True, "output": "",
          "converged_seconds": converged, "pairs_affected": 1 if lost else 0,
          "outage_seconds": metrics.summary([lost / 10] if lost else []), "lost": lost, "ghost_seconds": 0.5}
    results = {"events": [ev], "duration": 10.0, "ghost_seconds": 0.5, "converged_at_start_seconds": 1.0,
               "route_changes": 1, "probes": {"sent": 100, "lost": lost},
               "pairs": [{"from": "r1", "to": "r2", "sent": 100, "received": 100 - lost, "lost": lost,
                          "outages": [{"start": s, "end": e} for s, e in outs],
                          "hops": metrics.hop_changes(sent, ttl, hosts.hops)}]}
    polls = [metrics.Poll(k * 0.5, True, 0) for k in range(20)]
    return experiment.Run(variant, 0, seed, results, [{"from": "r1", "to": "r2", "sent": sent, "received": recv,
                                                         "ttl": ttl}],
                          [(0.1, "r1", "10.2.0.0/24", "10.0.0.2", "1"), (4.0, "r1", "10.2.0.0/24", "", "")], polls)


def test_summary_lines_and_report_of_variants_and_repeats(tmp_path):
    from weftlab import experiment, report
    exp = expfile.load(write(tmp_path, GOOD))
    runs = [fake_run("fast", 1, 1.5, 10), fake_run("fast", 2, None, 20), fake_run("plain", 1, 4.0, 0)]
    lines = experiment.summary_lines(runs)
    assert lines == [
        "fast   t=3     link r1 r2 loss 100%    converged 1.5 s (1.5-1.5, 1 never)  outage max 1.5 s (1.0-2.0)  "
        "pairs 1 (1-1)  lost 15 (10-20)  ghost 0.5 s (0.5-0.5)",
        "plain  t=3     link r1 r2 loss 100%    converged 4.0 s  outage max 0.0 s  pairs 0  lost 0  ghost 0.5 s"]
    page = report.render(exp, runs)
    assert page.count("data:image/png;base64,") == 1 + 3 * 2  # the comparison, then three per variant
    assert "<td>fast</td><td>2</td>" in page and "1 never" in page


# ---- the record of a run's events ---------------------------------------------------------------------

def test_recorder_writes_a_file_of_its_own_one_whole_line_a_record(tmp_path):
    path = tmp_path / expevents.FILE
    victim = tmp_path / "victim"
    victim.write_text("keep\n")
    path.symlink_to(victim)  # left by someone: replaced, never followed
    recorder = expevents.Recorder.create(tmp_path)
    assert recorder.error is None
    st = path.lstat()
    assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600
    recorder.start("cut", "fast", 0, 7, "cut-exp-fast", 20.0, 2)
    recorder.converged(3.14159)
    recorder.event(5, 5.00449, "kill r3", False, "x" * 5000)
    recorder.end("done", 21.5)
    recorder.event(6, 6.0, "kill r2", True, "")  # after the end: dropped
    assert victim.read_text() == "keep\n"
    lines = path.read_bytes().split(b"\n")
    assert lines[-1] == b"" and len(lines) == 5
    recs = [json.loads(ln) for ln in lines[:-1]]
    assert [r["kind"] for r in recs] == ["start", "t0", "event", "end"]
    assert all(isinstance(r["wall"], float) for r in recs)
    assert {k: recs[0][k] for k in ("experiment", "variant", "repeat", "seed", "lab", "duration", "events")} == \
        {"experiment": "cut", "variant": "fast", "repeat": 0, "seed": 7, "lab": "cut-exp-fast", "duration": 20.0,
         "events": 2}
    assert recs[1]["converged_after"] == 3.142
    assert (recs[2]["t"], recs[2]["at"], recs[2]["ok"], len(recs[2]["output"])) == (5, 5.004, False,
                                                                                     expevents.TEXT_LIMIT)
    assert (recs[3]["how"], recs[3]["t"], recs[3]["error"]) == ("done", 21.5, "")


def test_recorder_that_cannot_write_does_not_stop_the_run(tmp_path):
    missing = expevents.Recorder.create(tmp_path / "no-such-folder")
    assert missing.error and "no-such-folder" in missing.error
    missing.start("cut", "fast", 0, 7, "lab", 1.0, 0)
    missing.end("done", 1.0)
    full = expevents.Recorder.create(tmp_path)
    os.close(full.fd)
    full.fd = os.open("/dev/full", os.O_WRONLY) if os.path.exists("/dev/full") else os.open(os.devnull, os.O_RDONLY)
    full.converged(1.0)
    assert full.error and full.fd is None
    full.end("done", 2.0)


@pytest.mark.parametrize("error, how", [
    (RunError("lab x did not converge within 9 s"), ("failed", "lab x did not converge within 9 s")),
    (OSError(5, "I/O error"), ("failed", "OSError: [Errno 5] I/O error")),
    (KeyboardInterrupt(), ("interrupted", "")),
])
def test_how_a_run_ended(error, how):
    assert experiment._ended_by(error) == how


def test_the_command_that_shows_a_run_live():
    assert experiment.web_command("cut-exp-fast").endswith("weftlab web --lab cut-exp-fast")
