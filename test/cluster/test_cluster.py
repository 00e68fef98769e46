"""scripts/cluster.sh on this machine: a real Slurm cluster of network namespaces comes up, places one
router per node and the routes cross the nodes, notices a host whose slurmd stopped, and goes down
leaving no daemon, namespace or link behind.

It needs root and the Debian packages slurm-wlm and munge, and changes the machine for a while (one
link, namespaces, daemons), so it runs only when asked: WEFT_CLUSTER_TESTS=1 (or CI=true). The
cluster has a name, a /24 and a folder of its own, so it stays clear of one that a user has up.
Every command runs with a deadline; the module's cluster is taken down whatever happens."""

import contextlib
import os
import pty
import re
import select
import shutil
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Callable, Iterator

import pytest

REPO = Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts" / "cluster.sh"
ROUTER = os.environ.get("WEFT_ROUTER", str(REPO / "build" / "router"))
NAME, NET, NODES = "wefttest", "10.251.7", 3
DAEMONS = ("munged", "slurmctld", "slurmd")


def _why_not() -> str | None:
    if os.environ.get("WEFT_CLUSTER_TESTS") != "1" and os.environ.get("CI") != "true":
        return "brings up namespaces and Slurm daemons as root: set WEFT_CLUSTER_TESTS=1 to run"
    if os.geteuid() != 0:
        return "needs root (network namespaces, Slurm daemons)"
    missing = [t for t in ("slurmctld", "slurmd", "munged", "srun", "sinfo") if shutil.which(t) is None]
    if missing:
        return f"{', '.join(missing)} missing: apt-get install -y --no-install-recommends slurm-wlm munge"
    if not os.access(ROUTER, os.X_OK):
        return f"no router binary at {ROUTER} (build it, or set WEFT_ROUTER)"
    return None


def run(*args: str, folder: Path | None = None, timeout: float = 90) -> subprocess.CompletedProcess:
    pre = ["--dir", str(folder)] if folder else []
    return subprocess.run(["bash", str(SCRIPT), *pre, *args], capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL,
                          env={**os.environ, "WEFT_ROUTER": ROUTER})


def processes_naming(marks: list[str]) -> list[str]:
    """Processes anywhere on this machine (every node of a namespace cluster is this machine) with
    an argument that contains one of marks, this one left out: "PID: command line"."""
    found = []
    for p in Path("/proc").iterdir():
        if not p.name.isdigit() or int(p.name) == os.getpid():
            continue
        try:
            args = (p / "cmdline").read_bytes().decode(errors="replace").split("\0")
        except OSError:
            continue
        if any(m in a for a in args for m in marks):
            found.append(f"{p.name}: {' '.join(args)[:100]}")
    return found


@contextlib.contextmanager
def cluster_of_its_own(name: str, net: str, nodes: int, before_down: Callable[[Path], None]) -> Iterator[Path]:
    """A cluster for one test module (its own name, /24 and folder), taken down at the end, also
    when a test fails; before_down(folder) first ends what the module left on it."""
    # Not pytest's own temporary folder: munged wants every folder above its socket open to all.
    folder = Path(tempfile.mkdtemp(prefix=f"weft-{name}-"))
    folder.chmod(0o755)
    if f"{name}-br" in netns_names():
        pytest.fail(f"a cluster named {name} is already up on this machine; take it down first")
    up = run("--name", name, "--net", net, "--nodes", str(nodes), "up", folder=folder, timeout=120)
    try:
        assert up.returncode == 0, up.stdout + up.stderr
        yield folder
    finally:
        try:
            before_down(folder)
        finally:
            run("down", folder=folder, timeout=120)
            shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("args, message", [
    (["--nodes", "0", "up"], "--nodes: a number from 1 to 64"),
    (["--nodes", "65", "up"], "--nodes: a number from 1 to 64"),
    (["--name", "Bad-Name", "up"], "--name: a lower-case letter"),
    (["--net", "8.8.8", "up"], "--net: the first three fields of a /24"),
    (["--net", "10.300.0", "up"], "--net: the first three fields of a /24"),
    (["--dir", "/tmp/a b", "status"], "--dir: only letters, digits"),
    (["--dir"], "--dir needs a value"),
    (["start"], "unknown argument: start"),
    (["up", "down"], "one command at a time"),
    ([], "which command"),
])
def test_bad_usage_is_refused_before_anything_happens(args, message):
    res = run(*args, timeout=10)
    assert res.returncode == 2, res
    assert message in res.stderr and res.stdout == ""


def test_help_lists_every_command():
    res = run("--help", timeout=10)
    assert res.returncode == 0
    for word in ("up", "status", "selftest", "down", "env", "--dir", "--nodes", "--name", "--net", "--router"):
        assert word in res.stdout


# The cluster tests below share one cluster and run in file order: up, jobs, a lost host, down.
need_cluster = pytest.mark.skipif(_why_not() is not None, reason=_why_not() or "")


def netns_names() -> list[str]:
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=10).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def leftovers(pids: dict[int, bytes]) -> list[str]:
    """What of the cluster is still on the machine: its namespaces, its link, its daemons."""
    left = [f"netns {n}" for n in netns_names() if n.startswith(f"{NAME}-")]
    if subprocess.run(["ip", "link", "show", f"{NAME}0"], capture_output=True, timeout=10).returncode == 0:
        left.append(f"link {NAME}0")
    for pid, cmdline in pids.items():
        try:
            if Path(f"/proc/{pid}/cmdline").read_bytes() == cmdline:
                left.append(f"pid {pid}")
        except OSError:
            pass
    return left


class Cluster:
    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self.pids: dict[int, bytes] = {}

    def sh(self, *args: str, timeout: float = 90) -> subprocess.CompletedProcess:
        return run(*args, folder=self.folder, timeout=timeout)

    def slurm(self, *args: str, timeout: float = 30) -> subprocess.CompletedProcess:
        return subprocess.run(list(args), capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL, env={**os.environ, "SLURM_CONF": str(self.folder / "slurm.conf")})

    def on_terminal(self, *args: str, timeout: float = 30) -> tuple[int, str]:
        """Runs a command on a terminal of its own; gives its exit status and all it wrote."""
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.environ["SLURM_CONF"] = str(self.folder / "slurm.conf")
                os.execvp(args[0], list(args))
            finally:
                os._exit(127)
        out, deadline = b"", time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                if select.select([fd], [], [], 0.5)[0]:
                    try:
                        data = os.read(fd, 4096)
                    except OSError:   # the terminal's other side closed: the command ended
                        break
                    if not data:
                        break
                    out += data
            else:
                os.kill(pid, 9)
        finally:
            os.close(fd)
        return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), out.decode(errors="replace")

    def daemon_pid(self, label: str) -> int:
        return int((self.folder / "run" / f"{label}.pid").read_text().split()[0])

    def remember_daemons(self) -> None:
        """Every daemon's PID and command line, to prove at the end that none is left."""
        for pidfile in (self.folder / "run").glob("*.pid"):
            pid = int(pidfile.read_text().split()[0])
            cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
            assert cmdline.split(b"\0")[0].decode().rsplit("/", 1)[-1] in DAEMONS, cmdline
            self.pids[pid] = cmdline

    def node_states(self) -> dict[str, str]:
        res = self.slurm("sinfo", "-h", "-N", "-o", "%N %T")
        return dict(line.split() for line in res.stdout.splitlines()) if res.returncode == 0 else {}


@pytest.fixture(scope="module")
def cluster():
    # Not pytest's own temporary folder: munged wants every folder above its socket open to all.
    folder = Path(tempfile.mkdtemp(prefix="weft-cluster-test-"))
    folder.chmod(0o755)
    c = Cluster(folder)
    if f"{NAME}-br" in netns_names():
        pytest.fail(f"a cluster named {NAME} is already up on this machine; take it down first")
    started = time.monotonic()
    res = c.sh("--name", NAME, "--net", NET, "--nodes", str(NODES), "up", timeout=120)
    try:
        assert res.returncode == 0, f"up failed:\n{res.stdout}\n{res.stderr}"
        print(f"up in {time.monotonic() - started:.1f} s")
        c.remember_daemons()
        assert len(c.pids) == 2 + NODES
        yield c
    finally:
        c.sh("down", timeout=120)   # the tests take it down themselves; this is for when one fails
        shutil.rmtree(folder, ignore_errors=True)


@need_cluster
def test_up_gives_idle_nodes_with_their_own_names_and_is_idempotent(cluster):
    res = cluster.sh("status")
    assert res.returncode == 0, res.stdout + res.stderr
    assert cluster.node_states() == {f"h{i}": "idle" for i in range(1, NODES + 1)}
    again = cluster.sh("up")
    assert again.returncode == 0 and "already up" in again.stdout
    assert cluster.sh("env").stdout.strip() == f"export SLURM_CONF={cluster.folder / 'slurm.conf'}"
    # A step on each node sees that node's host name and address.
    res = cluster.slurm("srun", "-N", str(NODES), "--ntasks-per-node=1", "-l", "sh", "-c",
                        "echo $(hostname) $SLURMD_NODENAME", timeout=60)
    assert res.returncode == 0, res.stderr
    seen = sorted(line.split(": ", 1)[1] for line in res.stdout.splitlines())
    assert seen == [f"h{i} h{i}" for i in range(1, NODES + 1)]
    # srun --pty gives the step a terminal of its own, as an operator's shell on a router needs.
    status, out = cluster.on_terminal("srun", "-N", "1", "-w", "h2", "--pty", "sh", "-c", "tty; hostname")
    assert status == 0 and re.fullmatch(r"/dev/pts/\d+\r\nh2", out.strip()), out


@need_cluster
def test_one_router_per_node_routes_cross_the_nodes_and_cancel_leaves_nothing(cluster):
    started = time.monotonic()
    res = cluster.sh("selftest", timeout=150)
    print(res.stdout, f"selftest in {time.monotonic() - started:.1f} s")
    assert res.returncode == 0, res.stdout + res.stderr
    assert f"r1 lists 10.{NODES}.0.0/24 via 10.0.1.2 at cost {NODES - 1}" in res.stdout
    assert f"r{NODES} received r1's test message" in res.stdout
    assert "job cancelled: squeue empty, no router left" in res.stdout
    assert cluster.slurm("squeue", "-h").stdout.strip() == ""
    # Each router bound its node's own address, so it ran on that node and nowhere else.
    for k in range(1, NODES + 1):
        assert f"{NET}.{10 + k}:" in (cluster.folder / "selftest" / f"r{k}.cfg").read_text()


@need_cluster
def test_a_stopped_slurmd_is_noticed(cluster):
    pid = cluster.daemon_pid(f"slurmd-h{NODES}")
    assert Path(f"/proc/{pid}/cmdline").read_bytes() in cluster.pids.values()
    os.kill(pid, 15)
    deadline = time.monotonic() + 60
    state = ""
    while time.monotonic() < deadline:
        state = cluster.node_states().get(f"h{NODES}", "")
        if state.endswith("*") or state.startswith("down"):
            break
        time.sleep(1)
    assert state.endswith("*") or state.startswith("down"), f"h{NODES} still {state!r} after 60 s"
    res = cluster.sh("status")
    assert res.returncode == 1 and f"slurmd:h{NODES} not running" in res.stdout
    res = cluster.sh("up")
    assert res.returncode == 1 and "half up" in res.stderr and "down" in res.stderr


@need_cluster
def test_down_leaves_no_daemon_namespace_or_link(cluster):
    assert leftovers(cluster.pids) != []
    res = cluster.sh("down", timeout=120)
    assert res.returncode == 0, res.stdout + res.stderr
    assert leftovers(cluster.pids) == []
    res = cluster.sh("status")
    assert res.returncode == 1 and "no cluster" in res.stdout
    assert cluster.sh("down").returncode == 0
