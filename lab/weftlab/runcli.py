"""The commands that drive running labs (up, down, status, connect, exec, check, link, kill,
start)."""

from __future__ import annotations

import argparse
import json

from .errors import LabError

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


def _lab_arg(args: argparse.Namespace) -> str | None:
    pos = getattr(args, "lab_pos", None)
    if pos and args.lab and pos != args.lab:
        raise LabError(f"two labs named: {pos} and --lab {args.lab}")
    return pos or args.lab


def _add(sub, name: str, summary: str, description: str, epilog: str) -> argparse.ArgumentParser:
    return sub.add_parser(name, help=summary, description=description, epilog="examples:\n" + epilog,
                          formatter_class=_formatter)


def register(sub: argparse._SubParsersAction) -> None:
    """Adds the running-lab commands to the parser's subcommands."""
    from . import check, runner

    # up
    p = _add(sub, "up", "start a lab: one router per tmux window",
             "Generates the lab's description files (as `gen` does) and starts every router in its own\n"
             "window of the tmux session weftlab-NAME, each on a real terminal. Every window's output\n"
             "also goes to RUN/logs/ROUTER.log (RUN: build/lab/NAME in a checkout). A UDP port that\n"
             "another process holds, a missing router binary or a lab of that name already up stop it\n"
             "with nothing left running (exit status 1).",
             "  weftlab up examples/lab/hexring.toml\n"
             "  weftlab up ring5.toml --wait            # return once every route is in place\n"
             "  weftlab up lab.toml --bin build-dbg/router --log-level info")
    p.add_argument("lab_file", metavar="LAB", help="the lab file (TOML)")
    p.add_argument("--bin", metavar="PATH", help="the router binary (default: build/router in a checkout, else "
                   "the router installed beside weftlab)")
    p.add_argument("--wait", action="store_true", help="return once the lab has converged (as check sees it)")
    p.add_argument("--timeout", type=_positive, default=60.0, metavar="S",
                   help="with --wait: give up after S seconds, exit status 1 (default 60)")
    p.add_argument("--log-level", default="", metavar="LEVEL",
                   help="the routers' -log-level (debug, info, warn, error, fatal; default: theirs, warn)")
    p.set_defaults(func=lambda a: (runner.up(a.lab_file, a.bin, a.wait, a.timeout, a.log_level), 0)[1])

    # down
    p = _add(sub, "down", "end a running lab",
             "Ends the routers and relays that `up` started (by their recorded PIDs, each checked to\n"
             "still be ours) and the tmux session. The logs stay.",
             "  weftlab down\n  weftlab down --lab ring5\n  weftlab down ring5.toml")
    p.add_argument("lab_pos", nargs="?", metavar="LAB", help=LAB_HELP)
    p.add_argument("--lab", metavar="NAME", help=LAB_HELP)
    p.set_defaults(func=lambda a: (runner.down(_lab_arg(a)), 0)[1])

    # status
    p = _add(sub, "status", "routers of a running lab: running, PID, routes, interfaces",
             "One line per router: running or not (ended: the router ended, its window waits;\n"
             "gone: its window is closed), its PID, how many routes `lr` lists and the state of every\n"
             "interface as `li` shows it. Exit status 1 when a router is not running.",
             "  weftlab status\n  weftlab status --lab ring5\n  weftlab status --json")
    p.add_argument("lab_pos", nargs="?", metavar="LAB", help=LAB_HELP)
    p.add_argument("--lab", metavar="NAME", help=LAB_HELP)
    p.add_argument("--json", action="store_true", help="one JSON object: lab, routers (router, running, pid, "
                   "routes, interfaces, exit)")

    def do_status(a):
        lab = runner.resolve(_lab_arg(a))
        rows = runner.status_rows(lab)
        if a.json:
            print(json.dumps({"lab": lab.name, "routers": [{k: v for k, v in r.items() if k != "relay"}
                                                             for r in rows]}, indent=2), flush=True)
        else:
            print(runner.format_status(lab.name, rows), flush=True)
        return 0 if all(r["running"] for r in rows) else 1
    p.set_defaults(func=do_status)

    # connect
    p = _add(sub, "connect", "attach the terminal to a router's shell",
             "Attaches to the lab's tmux session at ROUTER's window (inside tmux on the same server:\n"
             "switches to it). The shell is the router's own, with line editing, Ctrl-R and Tab.\n"
             "Leave it without ending the router with the tmux prefix and d (Ctrl-B d); other\n"
             "routers' windows are a key away (Ctrl-B n, Ctrl-B w). Ending the shell (Ctrl-D, exit)\n"
             "ends the router; `weftlab start` starts it again.",
             "  weftlab connect r1\n  weftlab connect --lab ring5 r3\n"
             "  weftlab connect r1 --down-on-exit   # the lab goes down when this ends")
    p.add_argument("router", metavar="ROUTER")
    p.add_argument("--lab", metavar="NAME", help=LAB_HELP)
    p.add_argument("--down-on-exit", action="store_true",
                   help="when ROUTER's shell ends (or you detach), bring the whole lab down")
    p.set_defaults(func=lambda a: runner.connect(a.lab, a.router, a.down_on_exit))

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
    p.add_argument("--timeout", type=_positive, default=runner.EXEC_TIMEOUT, metavar="S",
                   help="give up when the prompt does not come back within S seconds (default 10)")
    p.add_argument("router", metavar="ROUTER")
    p.add_argument("command", nargs=argparse.REMAINDER, metavar="CMD", help="the shell command and its arguments")
    p.set_defaults(func=lambda a: runner.exec_command(a.lab, a.router, a.command, a.timeout))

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
             "is as expected, 1 otherwise.\n\n"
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
    p.add_argument("--timeout", type=_positive, default=60.0, metavar="S",
                   help="bound of the whole check in seconds (default 60)")
    p.add_argument("--json", action="store_true", help="print the result as JSON only")
    g = p.add_mutually_exclusive_group()
    g.add_argument("--matrix", dest="matrix", action="store_true", default=None,
                   help="print the whole matrix, however large the lab")
    g.add_argument("--no-matrix", dest="matrix", action="store_false", help="print only the summary")
    p.set_defaults(func=lambda a: check.check_command(_lab_arg(a), a.timeout, a.json, a.matrix))

    # link
    p = _add(sub, "link", "bring the link between two routers down or up",
             "Runs the routers' own `down IFACE` or `up IFACE` on both ends of every link between A\n"
             "and B (or only the one on --prefix). Exit status 1 when an end could not be changed\n"
             "(its router is not running).",
             "  weftlab link r1 r2 down\n  weftlab link r1 r2 up\n"
             "  weftlab link --lab square r1 r2 down --prefix 10.0.12.0/24")
    p.add_argument("a", metavar="A")
    p.add_argument("b", metavar="B")
    p.add_argument("state", choices=["down", "up"])
    p.add_argument("--prefix", metavar="P", help="only the link on this prefix (as in the manifest)")
    p.add_argument("--lab", metavar="NAME", help=LAB_HELP)
    p.set_defaults(func=lambda a: runner.link(a.lab, a.a, a.b, a.state, a.prefix))

    # kill
    p = _add(sub, "kill", "kill a router (SIGKILL); its window stays",
             "Ends ROUTER at once with signal 9, as a crash would. Its window stays open with a note;\n"
             "`weftlab start` starts it again.",
             "  weftlab kill r3\n  weftlab kill --lab ring5 r3")
    p.add_argument("router", metavar="ROUTER")
    p.add_argument("--lab", metavar="NAME", help=LAB_HELP)
    p.set_defaults(func=lambda a: (runner.kill(a.lab, a.router), 0)[1])

    # start
    p = _add(sub, "start", "start a router of a running lab again",
             "Starts ROUTER again in its window (a new window when it was closed) with the same\n"
             "description file and ports, and waits for its prompt.",
             "  weftlab start r3\n  weftlab start --lab ring5 r3")
    p.add_argument("router", metavar="ROUTER")
    p.add_argument("--lab", metavar="NAME", help=LAB_HELP)
    p.set_defaults(func=lambda a: (runner.start_router(a.lab, a.router), 0)[1])
