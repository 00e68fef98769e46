"""The opt-in routing variants between real processes: a ring of five routers with short timers,
withdrawal on an unreachable cost from the next hop and withdrawal on interface down forgets a
dead router's LAN within max-age + update period, where the same ring with the default protocol
still lists it; and a link cut with `down` on both ends gives the detour at once and the link's
routes back soon after `up`."""

import time

import pytest

from test_rip import build, converged, costs_of, expected
from topology import Router, wait_until

VARIANTS = ("rip update-period 1\nrip max-age 3\nrip sweep-period 1\n"
            "rip poison-from-next-hop\nrip withdraw-on-down\n")
MAX_AGE, UPDATE, MARGIN = 3, 1, 2


@pytest.fixture
def ring(tmp_path):
    """ring(lines) starts the ring of five from the weftlab generator with lines added to every
    router's description file, waits until it has converged, and returns ({K: router}, manifest)."""
    routers = []

    def start(lines):
        def started(text, name, wait=False):
            path = tmp_path / f"{name}.cfg"
            path.write_text(text + lines)
            r = Router(str(path), name=name)
            routers.append(r)
            return r

        rs, manifest = build(started, "ring:5")
        wait_until(lambda: converged(rs, expected(manifest)), timeout=20, interval=0.2, what="ring convergence")
        return rs, manifest

    yield start
    for r in routers:
        r.stop()


def far_address(manifest, me, other):
    """The address of router `other` on its link with router `me` (both numbers)."""
    for link in manifest["links"]:
        ends = {int(e["router"][1:]): e for e in link["ends"]}
        if set(ends) == {me, other}:
            return ends[other]["address"], ends[me]["interface"]
    raise AssertionError(f"no link r{me}-r{other}")


@pytest.mark.parametrize("variants", [False, True], ids=["defaults", "variants"])
def test_dead_routers_lan_is_forgotten_within_max_age(ring, variants):
    routers, manifest = ring(VARIANTS if variants else "")
    victim, dead_lan = 3, "10.100.3.0/24"
    others = [k for k in routers if k != victim]
    routers[victim].stop()  # kill -9
    killed = time.monotonic()
    bound = MAX_AGE + UPDATE + MARGIN
    if not variants:
        # The default protocol keeps it at least 12 s after its last confirmation (at most 5 s
        # before the kill): everywhere still there when the variants must have dropped it.
        time.sleep(max(0.0, killed + bound - 0.5 - time.monotonic()))
        missing = [k for k in others if dead_lan not in costs_of(routers[k])]
        assert not missing, f"r{missing} dropped {dead_lan} within {bound} s with the default protocol"
        return
    wait_until(lambda: all(dead_lan not in costs_of(routers[k]) for k in others), timeout=bound + 5,
               interval=0.1, what=f"{dead_lan} gone from every router")
    gone = time.monotonic() - killed
    assert gone <= bound, f"{dead_lan} took {gone:.1f} s to go, want at most {bound} s"
    # Nobody brings it back (no count to infinity), and the rest settles without the dead router.
    after = expected(manifest, dead=(victim,))
    wait_until(lambda: converged(routers, after), timeout=10, interval=0.2, what="reconvergence without r3")
    for _ in range(8):
        assert all(dead_lan not in costs_of(routers[k]) for k in others)
        time.sleep(0.25)


def test_link_down_on_both_ends_detours_at_once_and_up_brings_it_back(ring):
    routers, manifest = ring(VARIANTS)
    r2_addr, r1_iface = far_address(manifest, 1, 2)
    r1_addr, r2_iface = far_address(manifest, 2, 1)
    r5_addr, _ = far_address(manifest, 1, 5)
    r3_addr, _ = far_address(manifest, 2, 3)
    routers[1].cmd(f"down {r1_iface}")
    routers[2].cmd(f"down {r2_iface}")
    cut = time.monotonic()
    # Withdrawn while the command ran: no route through the cut link is left, on either end.
    assert not [p for p, (t, hop, c) in routers[1].routes().items() if hop == r2_addr]
    assert not [p for p, (t, hop, c) in routers[2].routes().items() if hop == r1_addr]
    # The long way round, r1-r5-r4-r3-r2, within about one update period.
    wait_until(lambda: routers[1].routes().get("10.100.2.0/24") == ("R", r5_addr, 4)
               and routers[2].routes().get("10.100.1.0/24") == ("R", r3_addr, 4),
               timeout=UPDATE + MARGIN + 2, interval=0.1, what="the detour around the cut link")
    assert time.monotonic() - cut <= UPDATE + MARGIN + 1
    # Up again: each end asks the other for its table, and the short way is back.
    routers[1].cmd(f"up {r1_iface}")
    routers[2].cmd(f"up {r2_iface}")
    wait_until(lambda: converged(routers, expected(manifest)), timeout=UPDATE + MARGIN + 2, interval=0.1,
               what="the ring back to its first tables")
