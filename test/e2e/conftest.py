"""Shared harness for the end-to-end tests: real router processes started with configs written to a
temporary directory. Every run has a deadline, and only processes started here are stopped, by
their own handle.

The binary is taken from WEFT_ROUTER (default: build/router of this checkout).
"""

import os
import subprocess
from dataclasses import dataclass

import pytest

ROUTER = os.environ.get("WEFT_ROUTER", os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "build", "router"))

# Parallel workers take their port blocks from ranges of their own, so that two tests never pick the
# same free block before either has bound it (the lab tool's processes inherit the range).
_PORT_LOW, _PORT_HIGH = 2048, 16384
_worker = os.environ.get("PYTEST_XDIST_WORKER", "")
if _worker.startswith("gw") and _worker[2:].isdigit():
    _count = max(1, int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1")))
    _slice = (_PORT_HIGH - _PORT_LOW) // _count // 256 * 256
    _lo = _PORT_LOW + int(_worker[2:]) % _count * _slice
    os.environ["WEFT_PORT_RANGE"] = f"{_lo}-{_lo + _slice}"

# Long enough for a loaded machine; a router that should end but hangs fails the test instead of
# blocking the run.
DEFAULT_TIMEOUT = 10.0


@dataclass
class Run:
    """How one router process ended and what it wrote."""

    status: int
    stdout: str
    stderr: str


@pytest.fixture(scope="session")
def router_bin():
    """Path of the router binary under test."""
    if not os.access(ROUTER, os.X_OK):
        pytest.fail(f"router binary not found or not executable: {ROUTER} (set WEFT_ROUTER)")
    return ROUTER


@pytest.fixture
def write_config(tmp_path):
    """write_config(text, name="router.cfg") writes a network description file into the test's
    own temporary directory and returns its path."""

    def write(text, name="router.cfg"):
        path = tmp_path / name
        path.write_text(text)
        return str(path)

    return write


@pytest.fixture
def run_router(router_bin, tmp_path):
    """run_router(args, stdin="", timeout=DEFAULT_TIMEOUT, argv0=None) runs the router to its end
    with the arguments after the program name and the text on standard input (a pipe that closes
    after it), and returns a Run. argv0 sets the program name as invoked (default: the binary's
    path). A run that outlives its timeout is killed and fails the test."""

    def run(args, stdin="", timeout=DEFAULT_TIMEOUT, argv0=None):
        proc = subprocess.Popen(
            [argv0 or router_bin, *args],
            executable=router_bin,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            cwd=tmp_path,
        )
        try:
            out, err = proc.communicate(stdin.encode(), timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            pytest.fail(
                f"router {args} still running after {timeout}s\n"
                f"stdout: {out.decode(errors='replace')!r}\nstderr: {err.decode(errors='replace')!r}"
            )
        return Run(proc.returncode, out.decode(errors="replace"), err.decode(errors="replace"))

    return run
