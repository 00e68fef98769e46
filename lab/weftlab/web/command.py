"""`weftlab web`: serves the live view until Ctrl-C, or (--screenshot FILE) takes one picture of
it and ends."""

from __future__ import annotations

import argparse
import asyncio
import signal
import sys
from typing import Callable

from .backend import LabError, RunError, RunnerBackend, resolve
from .server import STATIC_DIR, Server
from .shot import screenshot
from .view import View

DEFAULT_PORT = 8470


def _view(lab_arg: str | None) -> View:
    name = resolve(lab_arg)
    if not (STATIC_DIR / "index.html").is_file():
        raise RunError(f"the page's files are missing from {STATIC_DIR}: reinstall weftlab")
    return View(RunnerBackend(name))


def _bind_error(port: int, e: OSError) -> RunError:
    return RunError(f"cannot serve on 127.0.0.1:{port}: {e.strerror or e}; choose another port with "
                    f"--port P (--port 0: any free one)")


def serve(lab_arg: str | None, port: int, out: Callable[[str], None] = print) -> int:
    view = _view(lab_arg)

    async def main() -> None:
        server = Server(view, port)
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, stop.set)
        try:
            await server.start()
        except OSError as e:
            raise _bind_error(port, e) from None
        out(f"weftlab web: lab {view.name} at http://127.0.0.1:{server.port}/ "
            f"(Ctrl-C ends the view; the lab stays up)")
        sys.stdout.flush()
        try:
            await stop.wait()
        finally:
            await server.stop()
    asyncio.run(main())
    return 0


def take_screenshot(lab_arg: str | None, path: str, port: int, delay: float,
                    out: Callable[[str], None] = print) -> int:
    view = _view(lab_arg)
    server = Server(view, port)
    try:
        server.run_in_thread()
    except OSError as e:
        raise _bind_error(port, e) from None
    try:
        screenshot(f"http://127.0.0.1:{server.port}/", path, delay=delay, out=out)
    finally:
        server.stop_thread()
    out(f"weftlab web: lab {view.name} drawn into {path}")
    return 0


def _bounded(convert: Callable[[str], float], what: str, low: float, high: float) -> Callable[[str], float]:
    """An argparse type: a `what` ("port number") from low to high."""
    def parse(text: str) -> float:
        try:
            v = convert(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a {what}: {text!r}") from None
        if not low <= v <= high:
            raise argparse.ArgumentTypeError(f"{what}: from {low:g} to {high:g}, not {text}")
        return v
    return parse


_port = _bounded(int, "port number", 0, 65535)
_seconds = _bounded(float, "number of seconds", 0, 600)


def register(sub: argparse._SubParsersAction) -> None:
    """Adds `web` to the parser's subcommands."""
    p = sub.add_parser(
        "web", help="show a running lab live in the browser",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Serves a page on http://127.0.0.1:PORT/ (this machine only) that shows the running lab\n"
                    "live: its routers, links and LANs; which routers run and which links are up (a link\n"
                    "is down when an end's interface is down, as `li` shows it); the route table of the\n"
                    "router you select; how long the tables took to settle after each change; and, on\n"
                    "links that run through a link proxy, impairments and packet rates (other links show\n"
                    "\"not proxied\"). Its buttons take links down and up, kill and start routers and set\n"
                    "impairments on proxied links, as the commands link, kill and start do.\n\n"
                    "The page needs nothing from the network. The server answers only requests addressed\n"
                    "to 127.0.0.1:PORT or localhost:PORT and takes changes only from its own page. It runs\n"
                    "until Ctrl-C; the lab stays up. With --screenshot FILE.png it draws the page in\n"
                    "headless Chromium instead, saves the picture and ends.",
        epilog="API (JSON): GET /api/lab, GET /api/events (server-sent events), GET /api/router/R/routes,\n"
               "POST /api/link {\"link\": ID, \"action\": \"down\"|\"up\"|\"set\"|\"clear\", ...},\n"
               "POST /api/router/R/kill, POST /api/router/R/start.\n\n"
               "examples:\n"
               "  weftlab web                      the only lab that is up, on port 8470\n"
               "  weftlab web --lab ring5 --port 9000\n"
               "  weftlab web --port 0             any free port (the address is printed)\n"
               "  weftlab web --screenshot lab.png --delay 20\n"
               "                                   a picture, packet rates over 20 s")
    p.add_argument("lab_pos", nargs="?", metavar="LAB",
                   help="the running lab: its name or its lab file; may be left out when exactly one lab is up")
    p.add_argument("--lab", metavar="NAME", help="the running lab (as LAB)")
    p.add_argument("--port", type=_port, default=None, metavar="P",
                   help=f"the TCP port on 127.0.0.1 (default {DEFAULT_PORT}, with --screenshot any free one; "
                        "0: any free port)")
    p.add_argument("--screenshot", metavar="FILE.png",
                   help="draw the page in headless Chromium (chromium, chromium-driver, python3-selenium), "
                        "save it as a PNG picture and end")
    p.add_argument("--delay", type=_seconds, default=0.0, metavar="S",
                   help="with --screenshot: wait S seconds more once the page has drawn the lab, so that "
                        "packet rates cover more of their window (default 0)")

    def run(a: argparse.Namespace) -> int:
        if a.lab_pos and a.lab and a.lab_pos != a.lab:
            raise LabError(f"two labs named: {a.lab_pos} and --lab {a.lab}")
        if a.screenshot is not None:
            return take_screenshot(a.lab_pos or a.lab, a.screenshot, a.port or 0, a.delay)
        if a.delay:
            raise LabError("--delay goes with --screenshot")
        return serve(a.lab_pos or a.lab, DEFAULT_PORT if a.port is None else a.port)
    p.set_defaults(func=run)
