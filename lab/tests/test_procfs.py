"""The /proc readers against processes of our own: a live child, a zombie and one that is gone."""

import subprocess
import sys
import time

import pytest

from weftlab import procfs

SLEEPER = [sys.executable, "-c", "import threading, time\n"
           "threading.Thread(target=time.sleep, args=(30,), daemon=True).start()\n"
           "print('up', flush=True)\ntime.sleep(30)"]


@pytest.fixture
def child():
    p = subprocess.Popen(SLEEPER, stdout=subprocess.PIPE)
    try:
        assert p.stdout.readline() == b"up\n"
        yield p
    finally:
        if p.poll() is None:
            p.kill()
        p.wait(timeout=10)
        p.stdout.close()


def test_a_live_process(child):
    st = procfs.stat(child.pid)
    assert st.state in "RS" and st.threads == 2 and st.cpu_seconds >= 0
    assert 0 < st.start_seconds <= time.clock_gettime(time.CLOCK_BOOTTIME)
    assert procfs.cmdline(child.pid) == SLEEPER
    mem = procfs.memory(child.pid)
    assert 0 < mem.pss_kib <= mem.rss_kib <= mem.peak_kib
    assert procfs.status(child.pid)["Threads"] == 2
    assert procfs.run_time_ns(child.pid) > 0
    assert sum(procfs.context_switches(child.pid)) > 0
    assert procfs.open_fds(child.pid) >= 3
    assert procfs.busy_seconds() > 0


def test_a_zombie_has_no_command_line(child):
    child.kill()
    deadline = time.monotonic() + 10
    while procfs.stat(child.pid).state != "Z":
        assert time.monotonic() < deadline, "the killed child did not become a zombie"
        time.sleep(0.01)
    assert procfs.cmdline(child.pid) is None


@pytest.mark.parametrize("reader", [procfs.stat, procfs.cpu_seconds, procfs.status, procfs.memory,
                                    procfs.run_time_ns, procfs.context_switches, procfs.open_fds])
def test_a_process_that_is_gone(child, reader):
    pid = child.pid
    child.kill()
    child.wait(timeout=10)
    with pytest.raises(ProcessLookupError):
        reader(pid)
    assert procfs.cmdline(pid) is None
