"""The commands that drive running labs (up, down, status, connect, exec, check, link, capture,
kill, start)."""

from __future__ import annotations

import argparse
import json
import sys
import time

from . import check, faults, lifecycle, linkcmd, linksettings, running, shell, slurm, status
from .errors import LabError
from .tidy import tidy

LAB_HELP = ("the running lab: its name or its lab file; may be left out when exactly one lab is up")


def _formatter(prog: str) -> argparse.HelpFormatter:
    return argparse.RawDescriptionHelpFormatter(prog, max_help_position=28)


def _positive(text: str) -> float:
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not v > 0 or v > 86400:
        raise argparse.ArgumentTypeError(f"seconds must be more than 0 and at most 86400, not {text}")
    return v


def _count(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of packets: {text!r}") from None
    if not 1 <= v <= 10**9:
        raise argparse.ArgumentTypeError(f"the count is from 1 to 1000000000, not {text}")
    return v


def _lab_arg(args: argparse.Namespace) -> str | None:
    pos = getattr(args, "lab_pos", None)
    if pos and args.lab and pos != args.lab:
        raise LabError(f"two labs named: {pos} and --lab {args.lab}")
    return pos or args.lab


def _add(sub, name: str, summary: str, description: str, epilog: str) -> argparse.ArgumentParser:
    return sub.add_parser(name, help=summary, description=description, epilog="examples:\n" + epilog,
                          formatter_class=_formatter)


def _spread(a: argparse.Namespace) -> slurm.Options | None:
    """The Slurm options of up, when it has --slurm."""
    if not a.slurm:
        given = [f"--{k}" for k in ("nodes", "partition", "time") if getattr(a, k) is not None]
        if given:
            raise LabError(f"{', '.join(given)} go{'es' if len(given) == 1 else ''} with --slurm")
        return None
    return slurm.Options(nodes=a.nodes, partition=a.partition, time=a.time, timeout=a.timeout)


def _up(a: argparse.Namespace) -> int:
    t0 = time.monotonic()
    lab = lifecycle.up(a.lab_file, a.bin, a.log_level, ignore_memory=a.ignore_memory, spread=_spread(a))
    if a.wait:
        meter = check.Meter(sys.stdout) if check.Meter.wanted(sys.stdout) else None
        with tidy(lab):
            try:
                check.wait_after_up(lab, t0, a.timeout, lambda s: print(s, flush=True), meter)
            finally:
                if meter:
                    meter.clear()
    return 0


def _slurm_status(lab: slurm.SlurmLab, as_json: bool) -> int:
    """status of a lab on a Slurm job: the job and its nodes, then the routers and the link proxies
    with their nodes."""
    rows = status.status_rows(lab)  # type: ignore[arg-type]
    header, ok = slurm.status_header(lab)
    proxies = [r | {"node": lab.state.proxies[r["link"]].node} for r in status.proxy_rows(lab)]  # type: ignore[arg-type]
    if as_json:
        info = lab.job()
        print(json.dumps({"lab": lab.name, "slurm": {
            "job": lab.state.job, "state": info.state, "reason": info.reason, "ok": ok,
            "nodes": {n: {"addr": nd.addr, "state": (lab.nodes().get(n).state if info.alive and n in lab.nodes()
                                                      else None), "routers": lab.state.on(n)}
                      for n, nd in lab.state.nodes.items()}},
            "routers": [{k: v for k, v in r.items() if k != "relay"} | {"node": lab.node_of(r["router"])}
                        for r in rows], "proxies": proxies}, indent=2), flush=True)
    else:
        text = slurm.format_rows(lab, status.format_status(lab.name, rows))
        lines = [text.splitlines()[0], *header, *text.splitlines()[1:]]
        if proxies:
            lines += slurm.format_proxy_rows(lab, status.format_proxies(proxies)).splitlines()
        print("\n".join(lines), flush=True)
    return 0 if ok and all(r["running"] for r in rows + proxies) else 1


def register(sub: argparse._SubParsersAction) -> None:
    """Adds the running-lab commands to the parser's subcommands."""

    # up
    p = _add(sub, "up", "start a lab: one router per tmux window",
             "Generates the lab's description files (as `gen` does) and starts every router in its own\n"
             "window of the tmux session weftlab-NAME, each on a real terminal. Every window's output\n"
             "also goes to RUN/logs/ROUTER.log (RUN: build/lab/NAME in a checkout). A UDP port that\n"
             "another process holds, a missing router binary, a lab of that name already up, or a lab\n"
             "that needs more memory than is available stop it with nothing left running (exit\n"
             "status 1); so do Ctrl-C, SIGTERM and SIGHUP while it starts the lab.\n\n"
             "Without [lab] base_port the lab takes the first block of free UDP ports from its name's\n"
             "default on; the manifest records the ports it got.\n\n"
             "Links with impairments in the lab file (or every link, with [lab] proxy = true) go through\n"
             "a link proxy, weftlink, started before the routers: found beside the router binary, else\n"
             "on PATH. Its output goes to RUN/logs/linkID.proxy.log, its control socket is\n"
             "RUN/sock/linkID.ctl; `weftlab link` changes it, `weftlab capture` records its packets.\n\n"
             "With --slurm the lab runs on the nodes of one Slurm job (sbatch; --nodes, --partition and\n"
             "--time as sbatch takes them): routers the lab file pins ([routers.X] host = \"NODE\") run\n"
             "there, the rest are spread evenly with few links between nodes; those links bind the\n"
             "nodes' addresses (NodeAddr), the others stay on each node's 127.0.0.1. One step per node\n"
             "runs its routers in a tmux server there; every later command reaches them through\n"
             "srun. The run folder, the router binary and weftlab must be at the same paths on every\n"
             "node (a shared file system). A lab spread over nodes has no link proxies, and no memory\n"
             "check here: each node's memory is the scheduler's to give.",
             "  weftlab up examples/lab/hexring.toml\n"
             "  weftlab up ring5.toml --wait            # return once every route is in place\n"
             "  weftlab up lab.toml --bin build-dbg/router --log-level info\n"
             "  weftlab up ring.toml --slurm --nodes 3 --wait --time 1:00:00")
    p.add_argument("lab_file", metavar="LAB", help="the lab file (TOML)")
    p.add_argument("--bin", metavar="PATH", help="the router binary (default: build/router in a checkout, else "
                   "the router installed beside weftlab)")
    p.add_argument("--wait", action="store_true", help="return once the lab has converged (as check sees it)")
    p.add_argument("--timeout", type=_positive, default=60.0, metavar="S",
                   help="with --wait: give up after S seconds, exit status 1 (default 60); with --slurm also "
                        "how long the job may wait in the queue")
    p.add_argument("--log-level", default="", metavar="LEVEL",
                   help="the routers' -log-level (debug, info, warn, error, fatal; default: theirs, warn)")
    p.add_argument("--ignore-memory", action="store_true",
                   help="start the lab even when it needs more memory than is available")
    p.add_argument("--slurm", action="store_true", help="run the lab on the nodes of a Slurm job")
    p.add_argument("--nodes", type=int, metavar="N", help="with --slurm: how many nodes (default: as many as the lab file pins routers to, at least 1)")
    p.add_argument("--partition", metavar="P", help="with --slurm: the partition (as sbatch --partition)")
    p.add_argument("--time", metavar="T", help="with --slurm: the job's time limit (as sbatch --time)")
    p.set_defaults(func=_up)

    # down
    p = _add(sub, "down", "end a running lab",
             "Ends the routers, relays and link proxies that `up` started (by their recorded PIDs, each\n"
             "checked to still be ours) and the lab's tmux server, also when its start was cut short.\n"
             "The logs stay. A lab that is not up is only a note (exit status 0).",
             "  weftlab down\n  weftlab down --lab ring5\n  weftlab down ring5.toml")
    p.add_argument("lab_pos", nargs="?", metavar="LAB", help=LAB_HELP)
    p.add_argument("--lab", metavar="NAME", help=LAB_HELP)
    p.set_defaults(func=lambda a: (lifecycle.down(_lab_arg(a)), 0)[1])

    # status
    p = _add(sub, "status", "routers and link proxies of a running lab: running, PID, routes, interfaces",
             "One line per router: running or not (ended: the router ended, its window waits;\n"
             "gone: its window is closed), its PID, how many routes `lr` lists and the state of every\n"
             "interface as `li` shows it. Then, when the lab has link proxies, one line per proxied\n"
             "link: running or gone, its PID, its prefix and its impairments each way (`weftlab link A B\n"
             "show` gives the counters). Exit status 1 when a router or a link proxy is not running.",
             "  weftlab status\n  weftlab status --lab ring5\n  weftlab status --json")
    p.add_argument("lab_pos", nargs="?", metavar="LAB", help=LAB_HELP)
    p.add_argument("--lab", metavar="NAME", help=LAB_HELP)
    p.add_argument("--json", action="store_true", help="one JSON object: lab, routers (router, running, pid, "
                   "routes, interfaces, exit), proxies (link, prefix, ends, running, pid, control, a_to_b and "
                   "b_to_a with text, settings and counters, error)")

    def do_status(a):
        lab = running.resolve(_lab_arg(a))
        if isinstance(lab, slurm.SlurmLab):  # on the nodes of a Slurm job: the job and nodes too
            return _slurm_status(lab, a.json)
        with tidy(lab):
            rows = status.status_rows(lab)
        proxies = status.proxy_rows(lab)
        if a.json:
            print(json.dumps({"lab": lab.name, "routers": [{k: v for k, v in r.items() if k != "relay"}
                                                             for r in rows],
                              "proxies": proxies}, indent=2), flush=True)
        else:
            text = status.format_status(lab.name, rows)
            if proxies:
                text += "\n" + status.format_proxies(proxies)
            print(text, flush=True)
        return 0 if all(r["running"] for r in rows + proxies) else 1
    p.set_defaults(func=do_status)

    # connect
    p = _add(sub, "connect", "attach the terminal to a router's shell",
             "Attaches to the lab's tmux session at ROUTER's window (inside tmux on the same server:\n"
             "switches to it). The shell is the router's own, with line editing, Ctrl-R and Tab.\n"
             "Leave it without ending the router with the tmux prefix and d (Ctrl-B d); other\n"
             "routers' windows are a key away (Ctrl-B n, Ctrl-B w). Ending the shell (Ctrl-D, exit)\n"
             "ends the router; `weftlab start` starts it again. After check, status or up --wait a\n"
             "window shows the router's prompt alone: their own commands are cleared from it, unless\n"
             "something else showed there meanwhile (what you typed stays).",
             "  weftlab connect r1\n  weftlab connect --lab ring5 r3\n"
             "  weftlab connect r1 --down-on-exit   # the lab goes down when this ends")
    p.add_argument("router", metavar="ROUTER")
    p.add_argument("--lab", metavar="NAME", help=LAB_HELP)
    p.add_argument("--down-on-exit", action="store_true",
                   help="when ROUTER's shell ends (or you detach), bring the whole lab down")
    p.set_defaults(func=lambda a: shell.connect(a.lab, a.router, a.down_on_exit))

    # exec
    p = _add(sub, "exec", "run one shell command on a router and print its output",
             "Types CMD... (joined with single spaces) into ROUTER's shell when it waits at its prompt,\n"
             "and prints exactly that command's output: no prompt, no echo, no lines printed meanwhile\n"
             "by other threads (log lines, test messages from elsewhere; a message sent to the router\n"
             "itself stays). Exit status 0 when the command ran, 1 when the router is not running.\n"
             "Put --lab before ROUTER: everything after ROUTER is the command.",
             "  weftlab exec r1 lr\n  weftlab exec --lab ring5 r2 send 10.3.0.1 hello there\n"
             "  weftlab exec r1 down eth0")
    p.add_argument("--lab", metavar="NAME", help=LAB_HELP)
    p.add_argument("--timeout", type=_positive, default=running.EXEC_TIMEOUT, metavar="S",
                   help="give up when the prompt does not come back within S seconds (default 10)")
    p.add_argument("router", metavar="ROUTER")
    p.add_argument("command", nargs=argparse.REMAINDER, metavar="CMD", help="the shell command and its arguments")
    p.set_defaults(func=lambda a: shell.exec_command(a.lab, a.router, a.command, a.timeout))

    # check
    p = _add(sub, "check", "wait for convergence, then test every pair of routers",
             "Waits until every running RIP router lists a route to every LAN within 15 hops of it at\n"
             "its shortest cost (over the routers that run and the links that are up; farther LANs\n"
             "are beyond RIP's reach) and prints the time it took. Then every router sends a test\n"
             "message to every other router's first LAN address; the matrix shows the hops each\n"
             "took (32 less the TTL on arrival). Pairs that fail are sent again until the timeout,\n"
             "which bounds the whole check.\n\n"
             "Every pair within 15 hops in the lab file should be reachable, unless an [[expect]]\n"
             "entry says otherwise; given the lab file, its expectations are read afresh. A router\n"
             "that is not running makes its pairs unreachable. Exit status 0 only when every pair\n"
             "is as expected, 1 otherwise. On a terminal, one line shows how far the waits have got\n"
             "(routers settled, pairs reached, seconds); it is gone before the result.\n\n"
             "Matrix marks: N hops; x not reached; - not reached, as expected; !N reached though\n"
             "expected unreachable; ~ beyond reach, not reached. Labs of more than 16 routers get a\n"
             "summary and the failed pairs (--matrix for the whole matrix). --json gives one object:\n"
             "lab, routers, running, converged, converged_seconds, missing_routes, beyond_reach,\n"
             "all_reachable, passed, seconds, and pairs (from, to, address, expected, reachable,\n"
             "hops, ok, error).",
             "  weftlab check\n  weftlab check ring5.toml --timeout 90\n"
             "  weftlab check --lab grid --json > result.json")
    p.add_argument("lab_pos", nargs="?", metavar="LAB", help=LAB_HELP)
    p.add_argument("--lab", metavar="NAME", help=LAB_HELP)
    p.add_argument("--timeout", type=_positive, default=None, metavar="S",
                   help="bound of the whole check in seconds (default 60; in proportion for labs whose "
                        "RIP routers drop dead routes faster or slower than in 24 s)")
    p.add_argument("--json", action="store_true", help="print the result as JSON only")
    g = p.add_mutually_exclusive_group()
    g.add_argument("--matrix", dest="matrix", action="store_true", default=None,
                   help="print the whole matrix, however large the lab")
    g.add_argument("--no-matrix", dest="matrix", action="store_false", help="print only the summary")
    p.set_defaults(func=lambda a: check.check_command(_lab_arg(a), a.timeout, a.json, a.matrix))

    # link
    p = _add(sub, "link", "take a link down or up, or impair it through its link proxy",
             "Without a proxy, and for every link: `down` and `up` run the routers' own `down IFACE` or\n"
             "`up IFACE` on both ends of every link between A and B (or only the one on --prefix);\n"
             "exit status 1 when an end could not be changed (its router is not running).\n\n"
             "Through the link's proxy (a link with an impairment in the lab file, or proxy = true):\n"
             + "\n".join(linksettings.help_lines()) + "\n"
             "  (P: a percentage, 5% or 0.5%, a bare 5 is 5%; T: a duration, 20ms, 1.5ms, 500us or 1s, a\n"
             "  bare 20 is 20ms; R: 1mbit, 512kbit or 100pps; N: a whole number)\n"
             "  oneway A>B SETTINGS      the settings for one direction only; SETTINGS may also be down\n"
             "                           (drop everything that way), up (relay again), clear or reset. Quote\n"
             "                           'A>B' in a shell (> redirects), or write the names: oneway A B\n"
             "  clear                    every setting back to none, both ways\n"
             "  reset                    every setting back to what the lab file gives the link\n"
             "  show                     settings and counters per direction (--json: the proxy's own JSON)\n"
             "Settings apply both ways unless oneway is given; several may be given at once; the others\n"
             "stay as they are. Changes take effect at once without losing queued datagrams. A setting\n"
             "of 0 (loss 0, delay 0) takes it away. On a link without a proxy these are an error (exit\n"
             "status 2): set proxy = true or an impairment in the lab file and bring the lab up again.",
             "  weftlab link r1 r2 down\n  weftlab link r1 r2 up\n"
             "  weftlab link --lab square r1 r2 down --prefix 10.0.12.0/24\n"
             "  weftlab link r1 r2 loss 5%\n  weftlab link r1 r2 delay 20ms jitter 5ms\n"
             "  weftlab link r1 r2 duplicate 1% reorder 2% depth 3\n  weftlab link r1 r2 rate 1mbit queue 50\n"
             "  weftlab link r1 r2 burst 1% 25% 100%\n  weftlab link r1 r2 jitter 5ms unordered\n"
             "  weftlab link r1 r2 oneway 'r1>r2' down   # r2 stops hearing r1; r1 still hears r2\n"
             "  weftlab link r1 r2 oneway r2 r1 loss 10%\n"
             "  weftlab link r1 r2 clear\n  weftlab link r1 r2 reset\n  weftlab link r1 r2 show\n"
             "  weftlab link r1 r2 show --json")
    p.add_argument("a", metavar="A", help="a router at one end of the link")
    p.add_argument("b", metavar="B", help="the router at the other end")
    p.add_argument("words", nargs="+", metavar="WHAT",
                   help="down | up | SETTING VALUE... (" + ", ".join(linksettings.BY_NAME) + ") | "
                        "oneway 'A>B' SETTINGS | clear | reset | show")
    p.add_argument("--prefix", metavar="P", help="only the link on this prefix (as in the manifest)")
    p.add_argument("--lab", metavar="NAME", help=LAB_HELP)
    p.add_argument("--json", action="store_true", help="with show: the proxies' settings and counters as JSON")
    p.set_defaults(func=lambda a: linkcmd.link_command(a.lab, a.a, a.b, a.words, a.prefix, a.json))

    # capture
    p = _add(sub, "capture", "write a link's packets as a pcap capture (file or standard output)",
             "Captures the datagrams that the link's proxy relays between A and B: a pcap stream with\n"
             "link type 228 (raw IPv4), one record per datagram, stamped with the time the proxy\n"
             "received it. Datagrams the proxy drops (loss, down, rate limit) are not in it;\n"
             "duplicates are, twice. Written to FILE with -w (the file stays valid when the capture is\n"
             "ended with Ctrl-C), else to standard output, which must not be a terminal: pipe it into\n"
             "a packet analyser. The Lua dissector lab/dissector/weftnet.lua decodes the routing\n"
             "protocol (weftrip) and test messages (wefttest).\n\n"
             "It runs until --count packets were written, --seconds passed, the reader goes away or the\n"
             "proxy ends. Only a link with a proxy can be captured (an impairment in the lab file, or\n"
             "proxy = true). On a lab spread over a Slurm job the capture is taken on the proxy's node\n"
             "(its first end's) by a step of the job and carried here.",
             "  weftlab capture r1 r2 -w r1-r2.pcap --seconds 30\n"
             "  weftlab capture r1 r2 --count 20 | tshark -X lua_script:lab/dissector/weftnet.lua -r -\n"
             "  weftlab capture r1 r2 | tshark -X lua_script:lab/dissector/weftnet.lua -l -i -   # live\n"
             "  weftlab capture --lab square r1 r2 --prefix 10.0.12.0/24 --from r1 -w r1-out.pcap")
    p.add_argument("a", metavar="A", help="a router at one end of the link")
    p.add_argument("b", metavar="B", help="the router at the other end")
    p.add_argument("-w", "--write", metavar="FILE", help="write the capture to FILE (- or none: standard output)")
    g = p.add_mutually_exclusive_group()
    g.add_argument("--count", "-c", type=_count, metavar="N", help="stop after N packets")
    g.add_argument("--seconds", type=_positive, metavar="S", help="stop after S seconds")
    p.add_argument("--from", dest="sender", metavar="R", help="only the datagrams that R (A or B) sends")
    p.add_argument("--prefix", metavar="P", help="the link on this prefix, when several join A and B")
    p.add_argument("--lab", metavar="NAME", help=LAB_HELP)
    p.set_defaults(func=lambda a: linkcmd.capture_command(a.lab, a.a, a.b, a.write, a.prefix, a.count, a.seconds,
                                                        a.sender))

    # kill
    p = _add(sub, "kill", "kill a router (SIGKILL); its window stays",
             "Ends ROUTER at once with signal 9, as a crash would. Its window stays open with a note;\n"
             "`weftlab start` starts it again.",
             "  weftlab kill r3\n  weftlab kill --lab ring5 r3")
    p.add_argument("router", metavar="ROUTER")
    p.add_argument("--lab", metavar="NAME", help=LAB_HELP)
    p.set_defaults(func=lambda a: (faults.kill(a.lab, a.router), 0)[1])

    # start
    p = _add(sub, "start", "start a router of a running lab again",
             "Starts ROUTER again in its window (a new window when it was closed) with the same\n"
             "description file and ports, and waits for its prompt.",
             "  weftlab start r3\n  weftlab start --lab ring5 r3")
    p.add_argument("router", metavar="ROUTER")
    p.add_argument("--lab", metavar="NAME", help=LAB_HELP)
    p.set_defaults(func=lambda a: (faults.start_router(a.lab, a.router), 0)[1])
