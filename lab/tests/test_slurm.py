"""A lab on a Slurm job, without a cluster: what is missing is said exactly (exit status 2), the
options are checked before anything is asked, the controller's answers are read, and the state
file round-trips. The lab on a real cluster: test/cluster/test_lab_slurm.py."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from weftlab import cli, gen, lifecycle, placement, slurm, slurmnode, topo
from weftlab.errors import LabError, RunError

REPO = Path(__file__).resolve().parents[2]


def fake_run(rc: int = 0, out: str = "", err: str = "", raises: Exception | None = None):
    def runner(args, conf=None, timeout=0, check=True, stdin=None):
        if raises:
            raise raises
        return subprocess.CompletedProcess(args, rc, out, err)
    return runner


@pytest.mark.parametrize("have, runner, message", [
    (set(), fake_run(), "missing: sbatch, srun, squeue, scancel, scontrol: install the Slurm client commands"),
    ({"sbatch", "srun", "squeue", "scontrol"}, fake_run(), "missing: scancel: install"),
    (set(slurm.TOOLS), fake_run(1, "", "slurm_load_ctl_conf error: Unable to contact slurm controller"),
     "no Slurm controller answers (scontrol ping: slurm_load_ctl_conf error: Unable to contact slurm controller)"),
    (set(slurm.TOOLS), fake_run(0, "Slurmctld(primary) at ctl is DOWN\n"),
     "no Slurm controller answers (scontrol ping: Slurmctld(primary) at ctl is DOWN)"),
    (set(slurm.TOOLS), fake_run(raises=RunError("scontrol ping did not answer within 15 s")),
     "no Slurm controller answers (scontrol ping did not answer within 15 s)"),
])
def test_what_is_missing_is_said_exactly(have, runner, message):
    with pytest.raises(LabError) as e:
        slurm.require(None, which=lambda t: f"/usr/bin/{t}" if t in have else None, runner=runner)
    assert e.value.code == 2 and message in e.value.message
    if have == set(slurm.TOOLS):
        assert "SLURM_CONF" in e.value.message


def test_a_controller_that_answers_is_enough():
    slurm.require(None, which=lambda t: f"/usr/bin/{t}", runner=fake_run(0, "Slurmctld(primary) at ctl is UP\n"))


def weftlab(*args: str, path: str) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if not k.startswith("SLURM")}
    return subprocess.run([sys.executable, str(REPO / "weftlab"), *args], capture_output=True, text=True, timeout=60,
                          env={**env, "PATH": path}, stdin=subprocess.DEVNULL)


def test_up_slurm_without_slurm_exits_2_and_starts_nothing(tmp_path):
    lab = tmp_path / "sl1.toml"
    lab.write_text('[routers.r1]\n[routers.r2]\n[[links]]\nends = ["r1", "r2"]\n')
    empty = tmp_path / "bin"
    empty.mkdir()
    res = weftlab("up", str(lab), "--slurm", "--nodes", "2", path=str(empty))
    assert res.returncode == 2, res
    assert "--slurm needs the Slurm client commands" in res.stderr and "missing: sbatch, srun" in res.stderr
    assert res.stdout == "" and not (REPO / "build" / "lab" / "sl1").exists()
    res = weftlab("up", str(lab), "--nodes", "2", "--time", "10", path=str(empty))
    assert res.returncode == 2 and "--nodes, --time go with --slurm" in res.stderr


@pytest.mark.parametrize("opts, pins, message", [
    (slurm.Options(0), set(), "--nodes: from 1 to 10000"),
    (slurm.Options(2, partition="-x"), set(), "--partition: '-x' is not a partition name"),
    (slurm.Options(2, time="1h"), set(), "--time: '1h' is not a time limit"),
    (slurm.Options(2), {"a", "b", "c"}, "pins routers to 3 nodes (a, b, c), more than --nodes 2"),
])
def test_bad_options_are_refused_before_the_scheduler_is_asked(opts, pins, message):
    with pytest.raises(LabError) as e:
        slurm.check_options(opts, pins)
    assert e.value.code == 2 and message in e.value.message


@pytest.mark.parametrize("time_limit", ["30", "1:00", "2:00:00", "1-0", "1-12:00", "1-12:00:00", "infinite"])
def test_time_limits_as_sbatch_takes_them(time_limit):
    slurm.check_options(slurm.Options(1, time=time_limit), set())


def test_node_addresses_and_states_as_the_controller_gives_them(monkeypatch):
    out = ("NodeName=h1 Arch=x86_64 CoresPerSocket=1 NodeAddr=10.250.0.11 NodeHostName=h1 OS=Linux 6.1 #1 SMP "
           "State=ALLOCATED ThreadsPerCore=1\n"
           "NodeName=h2 Arch=x86_64 NodeAddr=node2.example NodeHostName=h2 State=MIXED+NOT_RESPONDING Reason=x y\n")
    monkeypatch.setattr(slurm, "run", fake_run(0, out))
    got = slurm.node_infos(["h1", "h2"], None)
    assert got["h1"] == slurm.NodeInfo("h1", "10.250.0.11", "ALLOCATED") and got["h1"].responding
    assert got["h2"].addr == "node2.example" and not got["h2"].responding
    assert slurm.ipv4_of("h1", "10.250.0.11") == "10.250.0.11"
    assert slurm.ipv4_of("lo", "localhost") == "127.0.0.1"
    with pytest.raises(RunError, match="does not resolve to an IPv4 address"):
        slurm.ipv4_of("h9", "no-such-host.invalid")


def test_a_job_the_queue_no_longer_lists_is_read_from_its_end(monkeypatch):
    answers = iter([fake_run(0, "")(["squeue"]), fake_run(0, "JobId=7 JobName=x JobState=TIMEOUT Reason=TimeLimit")(["scontrol"])])
    monkeypatch.setattr(slurm, "run", lambda *a, **k: next(answers))
    info = slurm.job_info("7", None)
    assert info == slurm.JobInfo("TIMEOUT", "TimeLimit") and not info.alive
    monkeypatch.setattr(slurm, "run", fake_run(0, "RUNNING|None|h[1-3]|1:02|1:00:00\n"))
    assert slurm.job_info("7", None) == slurm.JobInfo("RUNNING", "None", "h[1-3]", "1:02", "1:00:00")


def test_steps_and_the_terminal_go_through_srun_on_the_node():
    argv = slurm.srun_argv("12", "h2", ["/usr/bin/python3", "-c", "x"], name="weftlab-lab-h2")
    assert argv == ["srun", "--jobid=12", "--overlap", "--nodelist=h2", "--nodes=1", "--ntasks=1", "--quiet",
                    "--job-name=weftlab-lab-h2", "/usr/bin/python3", "-c", "x"]
    assert "--pty" in slurm.srun_argv("12", "h2", ["tmux"], pty=True)


def test_the_state_file_round_trips_and_node_folders_are_private_and_short(tmp_path):
    st = slurm.SlurmState(name="lab", job="12", conf="/etc/slurm/slurm.conf", python="/usr/bin/python3",
                          package="/opt/lab", bin="/opt/router", manifest=str(tmp_path / "manifest.json"),
                          log_level="", session="weftlab-lab", started=1.5)
    st.nodes["h1"] = slurm.NodeRun(addr="10.0.0.1", dir=slurm.node_dir(tmp_path, "12", "h1"), log="x.log", srun_pid=9)
    st.routers["r1"] = slurm.RouterRun(node="h1", socket=st.nodes["h1"].dir + "/r1.sock", log="r1.log", window="@0")
    slurm.write_state(tmp_path, st)
    assert slurm.holds(tmp_path)
    back = slurm.read_state(tmp_path)
    assert back == st and back.on("h1") == ["r1"] and back.to_json()["proxies"] == {}
    st.proxies[3] = slurm.ProxyRun(node="h1", control=st.nodes["h1"].dir + "/link3.ctl", log="link3.proxy.log",
                                   ends=["r1", "r2"], pid=77)
    st.weftlink = "/opt/weftlink"
    slurm.write_state(tmp_path, st)
    back = slurm.read_state(tmp_path)
    assert back == st and back.proxies_on("h1") == [3] and back.proxies_on("h2") == []
    dirs = {slurm.node_dir(tmp_path, j, n) for j in ("12", "13") for n in ("h1", "h2")}
    assert len(dirs) == 4 and all(len(d) + 1 + 64 + 5 <= 107 for d in dirs)
    (tmp_path / slurm.STATE).write_text("{}")
    with pytest.raises(RunError, match="not readable as the state of a lab on a Slurm job"):
        slurm.read_state(tmp_path)


def test_a_node_runner_refuses_to_run_outside_its_step(tmp_path, monkeypatch):
    monkeypatch.delenv("SLURMD_NODENAME", raising=False)
    lines: list[str] = []
    assert slurmnode.node_run(tmp_path, "h1", lines.append) == 1
    assert lines == ["failed: this runs only in a Slurm job step (started by weftlab up --slurm)"]
    monkeypatch.setenv("SLURMD_NODENAME", "h2")
    lines.clear()
    assert slurmnode.node_run(tmp_path, "h1", lines.append) == 1
    assert lines == ["failed: this step runs on node h2, not on h1"]
    # Its private folder is refused when others may enter it.
    shared = tmp_path / "shared"
    shared.mkdir(mode=0o755)
    shared.chmod(0o755)
    with pytest.raises(LabError, match="is not a private folder"):
        slurmnode.private_dir(shared / "x")


def test_placement_summary_names_each_nodes_routers():
    lab = topo.build("ring:6")
    placed = placement.place_lab(lab, ["a", "b", "c"])
    assert placement.summary(lab, placed, {"a": "10.0.0.1"}).splitlines() == [
        "a (10.0.0.1): 2 routers: r1 r2", "b: 2 routers: r3 r4", "c: 2 routers: r5 r6", "3 of 6 links between nodes"]
    assert cli.build_parser().parse_args(["up", "x.toml", "--slurm", "--nodes", "3"]).nodes == 3


def test_a_nodes_share_runs_the_console_beside_the_router_from_the_plan_up_recorded(tmp_path):
    lab = topo.build("ring:4")
    placed, binds, notes = placement.spread(lab, {"h1": "10.0.0.1", "h2": "10.0.0.2"})
    path = gen.write(lab, tmp_path, binds, notes)
    bindir = tmp_path / "bin"
    bindir.mkdir()
    for prog in ("router", "weftconsole"):
        (bindir / prog).write_text("#!/bin/sh\n")
        (bindir / prog).chmod(0o755)
    st = slurm.SlurmState(name=lab.name, job="7", conf=None, python=sys.executable, package="/opt/lab",
                          bin=str(bindir / "router"), manifest=str(path), log_level="info", session="weftlab-x",
                          started=1.0, plan=json.loads(path.read_text()))
    for n, addr in (("h1", "10.0.0.1"), ("h2", "10.0.0.2")):
        st.nodes[n] = slurm.NodeRun(addr=addr, dir=slurm.node_dir(tmp_path, "7", n), log=f"node-{n}.log")
    for r, n in placed.routers.items():
        st.routers[r] = slurm.RouterRun(node=n, socket=f"{st.nodes[n].dir}/{r}.sock", log=f"{r}.log")
    path.write_text("{}")  # written again since up: the plan in the state is what runs
    node = slurmnode.NodeLab(st, tmp_path, "h2")
    assert node.share == st.on("h2") and len(node.share) == 2
    r = node.share[0]
    argv = lifecycle.console_argv(node, r)  # type: ignore[arg-type]
    opt = {argv[k]: argv[k + 1] for k in range(1, len(argv) - 1, 2)}
    assert argv[0] == str((bindir / "weftconsole").resolve())
    assert opt["--cwd"] == st.nodes["h2"].dir and opt["--socket"] == st.routers[r].socket
    assert opt["--config"] == str(tmp_path / f"{r}.cfg") and opt["--session"] == "weftlab-x"
    assert opt["--log-level"] == "info" and node.tmux == ["tmux", "-S", st.nodes["h2"].dir + "/tmux"]
    slurm.write_state(tmp_path, st)
    assert slurm.read_state(tmp_path).plan == st.plan and slurm.plan_of(st).by_name[r].config == f"{r}.cfg"
