"""The lab as a Graphviz picture: `weftlab graph`.

to_dot() turns a manifest (or a lab, generated first) into DOT text: one box per router with its
routing mode and LANs, one line per link labelled with its prefix and each end's interface and
address. Given the status of a running lab it draws links that are down dashed in red and routers
that are not running grey and dashed. render() runs Graphviz's `dot` for SVG and PNG files.
"""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path
from typing import Any

from . import gen, model
from .errors import LabError
from .manifest import Manifest

FORMATS = ("svg", "png", "dot")


def _q(text: str) -> str:
    """A DOT double-quoted string."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


# Fill colours of the nodes a lab is spread over, in the order the nodes first appear.
NODE_COLOURS = ("#dbe9f6", "#d9f2d0", "#fde2c8", "#e8dcf5", "#fbd5d5", "#fff3b0", "#cdeff0", "#ead7c3")


def to_dot(manifest_or_lab: Manifest | model.Lab, status: dict[str, Any] | None = None,
           hosts: dict[str, str] | None = None) -> str:
    """DOT text for a manifest or a lab. status, when given, is {"routers": {name: {"running":
    bool}}, "links": {id: {"up": bool}}} (link ids as int or str); what it leaves out is drawn as
    running and up. hosts (router -> node, for a lab spread over machines) puts each node's
    routers in a box of their own, in the node's colour."""
    manifest = gen.manifest_of(manifest_or_lab) if isinstance(manifest_or_lab, model.Lab) else manifest_or_lab
    routers_st = (status or {}).get("routers", {}) or {}
    links_st = (status or {}).get("links", {}) or {}
    title = f"lab {manifest.name}" + (" (running)" if status else "")
    nodes = list(dict.fromkeys((hosts or {}).values()))
    if nodes:
        title += f" on {len(nodes)} node{'s' if len(nodes) != 1 else ''}"
    out = [f"graph {_q(manifest.name)} {{",
           f"  graph [label={_q(title)}, labelloc=t, fontname=\"Helvetica\", overlap=false, splines=true];",
           '  node [shape=box, style="rounded,filled", fillcolor="#dbe9f6", fontname="Helvetica", fontsize=11];',
           '  edge [fontname="Helvetica", fontsize=9];']
    for r in manifest.routers:
        lans = [f"{i.prefix} ({i.name})" for i in r.lans]
        label = "\n".join([r.name, r.routing] + lans)
        attrs = [f"label={_q(label)}"]
        if nodes and r.name in hosts:  # type: ignore[operator]
            attrs.append(f'fillcolor="{NODE_COLOURS[nodes.index(hosts[r.name]) % len(NODE_COLOURS)]}"')  # type: ignore[index]
        elif r.routing == "static":
            attrs.append('fillcolor="#fbe7c6"')
        st = routers_st.get(r.name)
        if st is not None and not st.get("running", True):
            attrs = [f"label={_q(label + chr(10) + '(not running)')}", 'fillcolor="#d9d9d9"',
                     'style="rounded,filled,dashed"', 'fontcolor="#555555"']
        out.append(f"  {_q(r.name)} [{', '.join(attrs)}];")
    for k, node in enumerate(nodes):
        members = " ".join(_q(r) for r, n in (hosts or {}).items() if n == node)
        out.append(f"  subgraph {_q('cluster_' + node)} {{ label={_q(node)}; style=dashed; color=\"#777777\"; "
                   f"{members}; }}")
    for link in manifest.links:
        a, b = link.ends
        attrs = [f"label={_q(link.prefix)}",
                 f"taillabel={_q(a.interface + ' .' + a.address.rsplit('.', 1)[1])}",
                 f"headlabel={_q(b.interface + ' .' + b.address.rsplit('.', 1)[1])}"]
        st = links_st.get(link.id, links_st.get(str(link.id)))
        if st is not None and not st.get("up", True):
            attrs[0] = f"label={_q(link.prefix + ' (down)')}"
            attrs += ['style=dashed', 'color="#cc0000"', 'fontcolor="#cc0000"']
        out.append(f"  {_q(a.router)} -- {_q(b.router)} [{', '.join(attrs)}];")
    out.append("}")
    return "\n".join(out) + "\n"


def output_format(path: Path) -> str:
    """svg, png or dot from the file name; LabError (exit status 2) for anything else."""
    fmt = path.suffix.lower().lstrip(".")
    if fmt not in FORMATS:
        raise LabError(f"{path}: unknown picture format {path.suffix or '(none)'}: name the file .svg, .png or .dot")
    return fmt


def render(dot_text: str, path: Path) -> None:
    """Writes the picture: DOT as it is, SVG and PNG through Graphviz's dot. LabError with exit
    status 1 when dot is missing or fails."""
    fmt = output_format(path)
    if fmt == "dot":
        try:
            path.write_text(dot_text)
        except OSError as e:
            raise LabError(f"{path}: cannot write: {e.strerror}", code=1) from None
        return
    dot = shutil.which("dot")
    if dot is None:
        raise LabError(f"{path}: drawing {fmt.upper()} needs Graphviz's dot program, which is not installed: "
                       "install the Debian package graphviz (sudo apt-get install graphviz), or write "
                       "DOT text with -o FILE.dot", code=1)
    try:
        proc = subprocess.run([dot, f"-T{fmt}", f"-o{path.absolute()}"], input=dot_text.encode(),
                              capture_output=True, timeout=300)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise LabError(f"{path}: running dot failed: {e}", code=1) from None
    if proc.returncode != 0:
        why = proc.stderr.decode(errors="replace").strip().splitlines()
        raise LabError(f"{path}: dot failed (exit status {proc.returncode}): {why[-1] if why else 'no message'}",
                       code=1)
