"""Will a lab fit in memory? `up` estimates what the lab's processes take and compares it with
what the system says is available, so that a lab too large fails before it starts rather than
halfway, with the machine swapping or the kernel ending processes.

The figures are resident memory measured per process of a running lab (each a router's share:
the router, its console, its window on the lab's terminal server; each link proxy). They are
estimates: a router with many routes takes somewhat more.
"""

from __future__ import annotations

from pathlib import Path

from .errors import RunError

MIB = 1 << 20
ROUTER_MIB = 1.2     # a router process
CONSOLE_MIB = 0.5    # the console between its window and the router (weftconsole: about 0.3)
WINDOW_MIB = 0.6     # the terminal server's share of one window
PROXY_MIB = 1.5      # a link proxy (weftlink)
PER_ROUTER_MIB = ROUTER_MIB + CONSOLE_MIB + WINDOW_MIB

MEMINFO = Path("/proc/meminfo")


def needed_mib(routers: int, proxies: int) -> float:
    """The memory a lab of that many routers and link proxies takes, in MiB."""
    return routers * PER_ROUTER_MIB + proxies * PROXY_MIB


def available_mib(meminfo: Path = MEMINFO) -> float | None:
    """MemAvailable of /proc/meminfo in MiB; None when it cannot be read."""
    try:
        for line in meminfo.read_text().splitlines():
            key, _, rest = line.partition(":")
            if key == "MemAvailable":
                parts = rest.split()
                if parts and parts[0].isdigit() and (len(parts) < 2 or parts[1] == "kB"):
                    return int(parts[0]) / 1024
    except OSError:
        pass
    return None


def check(name: str, routers: int, proxies: int, option: str, meminfo: Path = MEMINFO) -> None:
    """RunError when a lab of that many routers and link proxies needs more memory than is
    available now; option names the way to start it all the same."""
    need = needed_mib(routers, proxies)
    have = available_mib(meminfo)
    if have is None or need <= have:
        return
    parts = f"{routers} routers x {PER_ROUTER_MIB:.1f} MiB (router, console, window)"
    if proxies:
        parts += f" + {proxies} link proxies x {PROXY_MIB:.1f} MiB"
    raise RunError(f"lab {name} needs about {need:,.0f} MiB ({parts}), but only {have:,.0f} MiB are available "
                   f"(MemAvailable in {meminfo}): make the lab smaller or free memory, or add {option} to "
                   f"start it all the same")
