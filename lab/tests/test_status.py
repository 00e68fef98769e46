"""Pure helpers of the running lab: tmux arguments, the status table."""

import pytest

from weftlab import status, tmux


@pytest.mark.parametrize("arg, want", [
    ("/path/to/router", "/path/to/router"),
    ("odd;", "odd\\;"),        # tmux would take a trailing ";" for the end of its command
    ("a;b", "a;b"),
    (";", "\\;"),
])
def test_tmux_arg(arg, want):
    assert tmux.quote_arg(arg) == want


def test_status_table():
    rows = [
        {"router": "r1", "running": True, "pid": 4242, "interfaces": {"lan0": "up", "eth0": "down"}, "routes": 7,
         "exit": None, "relay": True},
        {"router": "r2", "running": False, "pid": None, "interfaces": {}, "routes": None,
         "exit": {"signal": 9}, "relay": True},
        {"router": "r3", "running": False, "pid": None, "interfaces": {}, "routes": None, "exit": None,
         "relay": False},
    ]
    assert status.format_status("sq", rows).splitlines() == [
        "lab sq: 1 of 3 routers running",
        "router  state        pid  routes  interfaces",
        "r1      running     4242       7  lan0:up eth0:down",
        "r2      ended          -       -  (killed by signal 9)",
        "r3      gone           -       -  ",
    ]
