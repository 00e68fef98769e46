"""What a running lab looks like now: `weftlab status` (routers, then link proxies) and the marks
of `weftlab graph` (routers not running, links down)."""

from __future__ import annotations

from . import console
from .listings import parse_li, parse_lr
from .running import RunningLab, is_up, open_lab


def status_rows(lab: RunningLab) -> list[dict]:
    """One row per router: router, running, pid, interfaces ({name: "up"|"down"}), routes (how
    many `lr` lists, None when unknown), exit (how it ended, as its console says) and relay
    (whether its console answered)."""
    live = lab.statuses()
    running = [r for r, st in live.items() if st and st.get("running")]
    replies = lab.exec_all({r: ["li", "lr"] for r in running})
    rows = []
    for r in lab.routers:
        st = live.get(r)
        row = {"router": r, "running": bool(st and st.get("running")), "pid": (st or {}).get("pid"),
               "interfaces": {}, "routes": None, "exit": (st or {}).get("exit"), "relay": st is not None}
        rep = replies.get(r)
        if rep and rep.get("ok"):
            row["interfaces"] = parse_li(rep["outputs"][0])
            row["routes"] = len(parse_lr(rep["outputs"][1]))
        rows.append(row)
    return rows


def format_status(name: str, rows: list[dict]) -> str:
    lines = [f"lab {name}: {sum(r['running'] for r in rows)} of {len(rows)} routers running"]
    width = max([len(r["router"]) for r in rows] + [6])
    lines.append(f"{'router':<{width}}  {'state':<8} {'pid':>7}  {'routes':>6}  interfaces")
    for r in rows:
        if r["running"]:
            state = "running"
        elif not r["relay"]:
            state = "gone"
        else:
            state = "ended"
        ifaces = " ".join(f"{k}:{v}" for k, v in r["interfaces"].items())
        if not r["running"] and r["exit"]:
            ifaces = f"({console.exit_text(r['exit'])})"
        routes = "-" if r["routes"] is None else str(r["routes"])
        lines.append(f"{r['router']:<{width}}  {state:<8} {r['pid'] or '-':>7}  {routes:>6}  {ifaces}")
    return "\n".join(lines)


def proxy_rows(lab: RunningLab) -> list[dict]:
    """One row per proxied link: link id, prefix, ends, running, pid, control, and what its proxy
    shows (settings text and counters per direction, as "a_to_b" and "b_to_a"), or an error."""
    rows = []
    shows = lab.proxy_shows([lk.id for lk in lab.manifest.links if lk.proxy is not None])
    for lk in lab.manifest.links:
        if lk.proxy is None:
            continue
        info = lab.state.proxies[lk.id]
        shown = shows.get(lk.id)
        row = {"link": lk.id, "prefix": lk.prefix, "ends": list(lk.routers), "running": shown is not None,
               "pid": info.pid, "control": info.control, "a_to_b": None, "b_to_a": None, "error": None}
        if shown is not None and "error" in shown:
            row["error"] = shown["error"]
        elif shown is not None:
            try:
                for d in ("a_to_b", "b_to_a"):
                    row[d] = {"text": shown[d].get("text", ""), "settings": shown[d].get("settings", {}),
                              "counters": shown[d].get("counters", {})}
            except (KeyError, TypeError, AttributeError) as e:
                row["error"] = f"the proxy's show has no {e}"
        rows.append(row)
    return rows


def format_proxies(rows: list[dict]) -> str:
    """The link proxies' part of status: one line per proxied link."""
    lines = [f"link proxies: {sum(r['running'] for r in rows)} of {len(rows)} running"]
    ends = [f"{r['ends'][0]}-{r['ends'][1]}" for r in rows]
    width = max([len(e) for e in ends] + [4])
    lines.append(f"{'link':<{width}}  {'state':<8} {'pid':>7}  {'prefix':<18} impairments")
    for r, e in zip(rows, ends):
        a, b = r["ends"]
        if not r["running"]:
            what = ""
        elif r["error"]:
            what = f"(no answer: {r['error']})"
        else:
            what = "; ".join(f"{x}>{y} {r[d]['text'] or 'none'}" for x, y, d in ((a, b, "a_to_b"), (b, a, "b_to_a")))
        state = "running" if r["running"] else "gone"
        pid = r["pid"] if r["running"] else "-"
        lines.append(f"{e:<{width}}  {state:<8} {pid:>7}  {r['prefix']:<18} {what}".rstrip())
    return "\n".join(lines)


def lab_status(name: str) -> dict | None:
    """{"routers": {name: {"running": bool}}, "links": {id: {"up": bool}}} of a lab that is up,
    or None. A link is up when both its routers run and both its interfaces are up, and its link
    proxy, if it has one, runs and carries something at least one way."""
    if not is_up(name):
        return None
    lab = open_lab(name)
    live = lab.statuses()
    running = {r: bool(st and st.get("running")) for r, st in live.items()}
    replies = lab.exec_all({r: ["li"] for r, ok in running.items() if ok})
    ifaces = {r: parse_li(rep["outputs"][0]) for r, rep in replies.items() if rep.get("ok")}
    cut = lab.proxy_cut_links()
    links = {}
    for lk in lab.manifest.links:
        links[lk.id] = {"up": lk.id not in cut and all(
            running.get(e.router) and ifaces.get(e.router, {}).get(e.interface) == "up" for e in lk.ends)}
    return {"routers": {r: {"running": ok} for r, ok in running.items()}, "links": links}
