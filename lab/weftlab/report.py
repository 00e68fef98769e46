"""The report of an experiment: one self-contained HTML file, its plots embedded as PNG images.

For each variant (its first run): a timeline per pair (hops of the probes that arrived, outages
in red, the events marked), the convergence, outage and ghost time of every event, and every
route change over time. With several variants or repeats: a table per event and variant (median
and range of outage, convergence, ghost time and probes lost) and a plot that compares them.
Needs matplotlib (Debian package python3-matplotlib), drawn without a display.
"""

from __future__ import annotations

import base64
import html
import io
import statistics
from pathlib import Path

from .errors import LabError
from .hosts import hops

MAX_TIMELINES = 30   # pairs drawn per run; the most affected first beyond that
COLORS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#17becf", "#7f7f7f"]


def _pyplot():
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise LabError("the report needs matplotlib: install the package python3-matplotlib", code=1) from None
    return plt


def _png(fig) -> str:
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=90, bbox_inches="tight")
    _pyplot().close(fig)
    return f'<img alt="" src="data:image/png;base64,{base64.b64encode(buf.getvalue()).decode()}">'


def _mark_events(ax, events: list[dict], labels: bool = False) -> None:
    for e in events:
        t = e["applied"][0] if e.get("applied") else e["t"]
        ax.axvline(t, color="#444", linestyle="--", linewidth=0.8)
        if labels:
            ax.annotate(e["do"], (t, 1.0), xycoords=("data", "axes fraction"), rotation=0, fontsize=7,
                        xytext=(2, 2), textcoords="offset points", va="bottom")


def timelines(run, duration: float):
    """One row per pair: hops of arriving probes as a step line, outages as red bands."""
    plt = _pyplot()
    pairs = list(zip(run.pairs, run.results["pairs"]))
    if len(pairs) > MAX_TIMELINES:
        pairs = sorted(pairs, key=lambda p: -p[1]["lost"])[:MAX_TIMELINES]
    top = max([h for _, p in pairs for _, h in p["hops"]] + [1])
    fig, axes = plt.subplots(len(pairs), 1, figsize=(10, 0.55 * len(pairs) + 0.8), sharex=True, squeeze=False)
    for ax, (raw, p) in zip(axes[:, 0], pairs):
        for o in p["outages"]:
            ax.axvspan(o["start"], duration if o["end"] is None else o["end"], color="#d62728", alpha=0.45, lw=0)
        # A gap in the line wherever a probe was lost.
        ys = [float("nan") if ttl < 0 else hops(ttl) for ttl in raw["ttl"]]
        ax.plot(raw["sent"], ys, color="#2ca02c", linewidth=1.2, drawstyle="steps-post")
        _mark_events(ax, run.results["events"])
        ax.set_ylim(-0.3, top + 0.7)
        ax.set_yticks(range(0, top + 1, max(1, (top + 1) // 3)))
        ax.tick_params(labelsize=7)
        ax.set_ylabel(f"{p['from']}>{p['to']}", rotation=0, ha="right", va="center", fontsize=8)
        ax.set_xlim(0, duration)
    _mark_events(axes[0, 0], run.results["events"], labels=True)
    axes[-1, 0].set_xlabel("seconds from t = 0 (green: hops of the probes that arrived; red: outages; "
                           "dashed: events)", fontsize=8)
    fig.subplots_adjust(hspace=0.15)
    return fig


def event_bars(run):
    """Per event: convergence, longest outage and ghost time."""
    plt = _pyplot()
    events = run.results["events"]
    fig, ax = plt.subplots(figsize=(10, 0.5 * len(events) + 1.2))
    names = [f"t={e['t']:g} {e['do']}" for e in events]
    series = [("converged", [e["converged_seconds"] for e in events]),
              ("longest outage", [e["outage_seconds"]["max"] or 0 for e in events]),
              ("ghost routes", [e["ghost_seconds"] for e in events])]
    h = 0.8 / len(series)
    for k, (label, vals) in enumerate(series):
        ys = [i + k * h for i in range(len(events))]
        ax.barh(ys, [v if v is not None else 0 for v in vals], height=h, label=label, color=COLORS[k])
        for y, v in zip(ys, vals):
            ax.annotate("never" if v is None else f"{v:.1f} s", (v or 0, y), xytext=(3, 0),
                        textcoords="offset points", va="center", fontsize=7)
    ax.set_yticks([i + h for i in range(len(events))])
    ax.set_yticklabels(names, fontsize=8)
    ax.invert_yaxis()
    ax.set_xlabel("seconds after the event", fontsize=8)
    ax.legend(fontsize=8, loc="lower right")
    return fig


def route_changes(run, duration: float):
    """Every route change after the first poll: time against router, by kind."""
    plt = _pyplot()
    first = run.polls[0].t if run.polls else 0.0
    rows = [c for c in run.changes if c[0] > first]
    routers = sorted({c[1] for c in run.changes}, key=lambda r: (len(r), r))
    y = {r: k for k, r in enumerate(routers)}
    fig, (ax, ax2) = plt.subplots(2, 1, figsize=(10, 0.3 * len(routers) + 2.6), sharex=True,
                                  gridspec_kw={"height_ratios": [max(1, len(routers)), 3]})
    gone = [(c[0], y[c[1]]) for c in rows if c[3] == ""]
    changed = [(c[0], y[c[1]]) for c in rows if c[3] != ""]
    if changed:
        ax.scatter(*zip(*changed), s=12, marker="o", color="#1f77b4", label="new or changed")
    if gone:
        ax.scatter(*zip(*gone), s=18, marker="x", color="#d62728", label="withdrawn or expired")
    ax.set_yticks(range(len(routers)))
    ax.set_yticklabels(routers, fontsize=7)
    _mark_events(ax, run.results["events"], labels=True)
    if rows:
        ax.legend(fontsize=7, loc="upper right")
    else:
        ax.text(0.5, 0.5, "no route changed", transform=ax.transAxes, ha="center", va="center", fontsize=9)
    bins = max(1, int(duration))
    ax2.hist([c[0] for c in rows], bins=bins, range=(0, duration), color="#7f7f7f")
    ax2.set_ylabel("changes/s", fontsize=8)
    _mark_events(ax2, run.results["events"])
    ax2.set_xlim(0, duration)
    ax2.set_xlabel("seconds from t = 0", fontsize=8)
    return fig


def comparison(variants: dict[str, list], events: list[dict]):
    """Per event: median convergence and longest outage of every variant, with their range."""
    plt = _pyplot()
    fig, axes = plt.subplots(1, 3, figsize=(12, 0.45 * len(events) * len(variants) + 1.8), sharey=True)
    names = [f"t={e['t']:g} {e['do']}" for e in events]
    h = 0.8 / max(1, len(variants))
    for ax, (title, get) in zip(axes, [("converged (s)", lambda e: e["converged_seconds"]),
                                       ("longest outage (s)", lambda e: e["outage_seconds"]["max"] or 0.0),
                                       ("ghost routes (s)", lambda e: e["ghost_seconds"])]):
        for k, (variant, runs) in enumerate(variants.items()):
            meds, lo, hi, never = [], [], [], []
            for i in range(len(events)):
                vals = [get(r.results["events"][i]) for r in runs if i < len(r.results["events"])]
                known = [v for v in vals if v is not None]
                never.append(not known)
                known = known or [0.0]
                m = statistics.median(known)
                meds.append(m)
                lo.append(m - min(known))
                hi.append(max(known) - m)
            ys = [i + k * h for i in range(len(events))]
            ax.barh(ys, meds, height=h, xerr=[lo, hi], color=COLORS[k % len(COLORS)], label=variant,
                    error_kw={"elinewidth": 0.8, "capsize": 2})
            for y, nv in zip(ys, never):
                if nv:
                    ax.annotate(f"{variant}: never", (0, y), xytext=(2, 0), textcoords="offset points",
                                va="center", fontsize=7, color=COLORS[k % len(COLORS)])
        ax.set_title(title, fontsize=9)
        ax.tick_params(labelsize=7)
    axes[0].set_yticks([i + h * (len(variants) - 1) / 2 for i in range(len(events))])
    axes[0].set_yticklabels(names, fontsize=8)
    axes[0].invert_yaxis()
    axes[-1].legend(fontsize=8, loc="lower right")
    return fig


def _cell(values: list) -> str:
    known = [v for v in values if v is not None]
    if not known:
        return "never" if values else "-"
    med = statistics.median(known)
    text = f"{med:.2f}" if isinstance(med, float) else f"{med}"
    if len(values) > 1:
        text += f" <small>({min(known):g}&ndash;{max(known):g})</small>"
    if len(known) < len(values):
        text += f" <small>{len(values) - len(known)} never</small>"
    return text


def comparison_table(variants: dict[str, list], events: list[dict]) -> str:
    head = ("<tr><th>event</th><th>variant</th><th>runs</th><th>converged s</th><th>longest outage s</th>"
            "<th>median outage s</th><th>pairs affected</th><th>probes lost</th><th>ghost s</th></tr>")
    rows = []
    for i, e in enumerate(events):
        for variant, runs in variants.items():
            evs = [r.results["events"][i] for r in runs if i < len(r.results["events"])]
            rows.append(
                f"<tr><td>t={e['t']:g} {html.escape(e['do'])}</td><td>{html.escape(variant)}</td><td>{len(evs)}</td>"
                f"<td>{_cell([x['converged_seconds'] for x in evs])}</td>"
                f"<td>{_cell([x['outage_seconds']['max'] for x in evs])}</td>"
                f"<td>{_cell([x['outage_seconds']['median'] for x in evs])}</td>"
                f"<td>{_cell([x['pairs_affected'] for x in evs])}</td><td>{_cell([x['lost'] for x in evs])}</td>"
                f"<td>{_cell([x['ghost_seconds'] for x in evs])}</td></tr>")
    return f"<table>{head}{''.join(rows)}</table>"


STYLE = """body{font-family:sans-serif;margin:1.5em;max-width:1200px;color:#222}
table{border-collapse:collapse;font-size:13px;margin:0.5em 0}td,th{border:1px solid #ccc;padding:2px 6px;
text-align:right}th{background:#f0f0f0}td:first-child,td:nth-child(2){text-align:left}
img{max-width:100%}h2{border-bottom:1px solid #ccc}code{background:#f4f4f4;padding:0 3px}"""


def render(exp, runs: list) -> str:
    variants: dict[str, list] = {}
    for r in runs:
        variants.setdefault(r.variant, []).append(r)
    first = runs[0].results
    events = first["events"]
    esc = html.escape
    parts = [f"<!DOCTYPE html><html><head><meta charset='utf-8'><title>Experiment {esc(exp.name)}</title>"
             f"<style>{STYLE}</style></head><body>",
             f"<h1>Experiment {esc(exp.name)}</h1>",
             f"<p>Lab <code>{esc(str(exp.lab.path or exp.lab.name))}</code>: {len(exp.lab.routers)} routers, "
             f"{len(exp.lab.links)} links. {exp.duration:g} s from t = 0 (the lab converged), {len(exp.pairs)} "
             f"pairs at {exp.rate:g} probes/s each, route tables read every {exp.route_poll:g} s. "
             f"{len(runs)} run{'s' if len(runs) != 1 else ''}: "
             + ", ".join(f"{esc(r.variant)} seed {r.seed}" for r in runs) + ".</p>",
             "<h2>Events</h2><table><tr><th>t</th><th>do</th></tr>"
             + "".join(f"<tr><td>{e['t']:g}</td><td>{esc(e['do'])}</td></tr>" for e in events) + "</table>",
             "<h2>Variants</h2><ul>"
             + "".join(f"<li><b>{esc(v.name)}</b>: " + (", ".join(f"{k} = {str(x).lower()}" for k, x in v.rip.items())
                                                        or "the lab file's settings") + "</li>"
                       for v in exp.variants if v.name in variants) + "</ul>"]
    if events:
        parts.append("<h2>Per event and variant</h2><p>Median over the runs, with the range in brackets. "
                     "Converged: until every router's table was as <code>weftlab check</code> wants it and stayed "
                     "so; outage: how long a pair's probes were lost in a row after the event; ghost: how long "
                     "some router still routed to a LAN it had no path to.</p>")
        parts.append(comparison_table(variants, events))
        if len(runs) > 1:
            parts.append(_png(comparison(variants, events)))
    for variant, rs in variants.items():
        run = rs[0]
        res = run.results
        parts.append(f"<h2>Variant {esc(variant)}, seed {run.seed}</h2>")
        parts.append(f"<p>{res['probes']['sent']} probes, {res['probes']['lost']} lost; {res['route_changes']} "
                     f"route changes; ghost routes for {res['ghost_seconds']:g} s in all; the lab converged "
                     f"{res['converged_at_start_seconds']:g} s after it came up.</p>")
        parts.append("<h3>Probes per pair</h3>" + _png(timelines(run, res["duration"])))
        if events:
            parts.append("<h3>Convergence per event</h3>" + _png(event_bars(run)))
        parts.append("<h3>Route changes</h3>" + _png(route_changes(run, res["duration"])))
        parts.append("<details><summary>Pairs</summary><table><tr><th>from</th><th>to</th><th>sent</th>"
                     "<th>lost</th><th>outages (start&ndash;end)</th></tr>"
                     + "".join(f"<tr><td>{esc(p['from'])}</td><td>{esc(p['to'])}</td><td>{p['sent']}</td>"
                               f"<td>{p['lost']}</td><td>"
                               + ", ".join(f"{o['start']:.2f}&ndash;{'end' if o['end'] is None else format(o['end'], '.2f')}"
                                           for o in p["outages"][:20])
                               + (" ..." if len(p["outages"]) > 20 else "") + "</td></tr>"
                               for p in res["pairs"]) + "</table></details>")
    parts.append("</body></html>\n")
    return "\n".join(parts)


def write(path: Path, exp, runs: list) -> None:
    text = render(exp, runs)
    try:
        Path(path).write_text(text)
    except OSError as e:
        raise LabError(f"{path}: cannot write the report: {e.strerror or e}", code=1) from None
