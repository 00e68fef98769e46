"""The live view's HTTP server: one asyncio event loop (aiohttp's low-level server) on 127.0.0.1
only, with the blocking work (polling the routers, asking one for its table, actions) on a few
worker threads.

  GET  /                             the page; /style.css and the script modules /js/NAME.js
  GET  /api/lab                      the lab now (the snapshot: see view.py)
  GET  /api/events                   server-sent events: "lab" with a snapshot after every change,
                                     "alive" when nothing changed for a while
  GET  /api/router/R/routes          R's `lr`: {"router", "text", "routes": [{"type", "prefix",
                                     "via", "cost"}]}
  POST /api/link                     {"link": ID, "action": "down" | "up"} both ends' interfaces;
                                     {"link": ID, "action": "set", "dir": "a>b" | "b>a" | "both",
                                      "settings": {"loss": "5%", "delay": "20ms", ...}} and
                                     {"link": ID, "action": "clear", "dir": ...} on a proxied link
  POST /api/router/R/kill            kill -9 (as `weftlab kill`)
  POST /api/router/R/start           start again (as `weftlab start`)

Replies to POST: {"ok": true, "message": text} or {"ok": false, "error": text} with status 400
(bad request), 404 (no such router or link), 409 (not possible now: a router that does not run, an
end not proxied) or 500.

Safety: the server binds 127.0.0.1; it answers only requests whose Host header is 127.0.0.1:PORT or
localhost:PORT (a page on another site cannot reach it by rebinding a name to 127.0.0.1), takes a
POST only with a JSON body, a Content-Type of application/json and no foreign Origin (another
site's page cannot send one), and acts only on routers and links named in the lab's manifest.
Every command it has a router or proxy run is built from checked values. A connection must send
its request's header within HEADER_TIMEOUT and its body within BODY_TIMEOUT, and is closed after
IDLE_TIMEOUT without a request; a body is at most BODY_LIMIT bytes of JSON, and anything else is
refused with a 4xx reply. A page that goes away is not an error.
"""

from __future__ import annotations

import asyncio
import json
import logging
import re
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, Callable
from urllib.parse import unquote

from .backend import LabError
from .view import KEEPALIVE, POLL_IDLE, POLL_SETTLING, ApiError, View

try:
    from aiohttp import web as aioweb
except ImportError:  # the command says what to install
    aioweb = None

STATIC_DIR = Path(__file__).resolve().parent / "static"
SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                               "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}
CONTENT_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                 ".css": "text/css; charset=utf-8"}
MODULE_NAME = re.compile(r"[a-z][a-z0-9_]{0,40}\.js")

BODY_LIMIT = 64 << 10
HEADER_TIMEOUT = 10.0   # from the connection to the end of the first request's header
BODY_TIMEOUT = 10.0     # for a request's body once its header is in
IDLE_TIMEOUT = 30.0     # a kept-alive connection without a new request (a half-sent one included)
WRITE_TIMEOUT = 30.0    # an event stream whose page reads nothing for this long is closed
WORKERS = 4             # threads for blocking work asked for by requests; polls have their own
BACKLOG = 256           # connections waiting to be taken: a page and its modules come at once
SHUTDOWN_WAIT = 2.0

ROUTES_RE = re.compile(r"/api/router/([^/]+)/routes")
ROUTER_ACTION_RE = re.compile(r"/api/router/([^/]+)/([a-z]+)")

# aiohttp reports a request it could not parse, or a page that went away, on this logger: the
# reply (or the lack of one) says all there is, and nothing goes to the terminal.
_quiet = logging.getLogger("weftlab.web.http")
_quiet.addHandler(logging.NullHandler())
_quiet.propagate = False


def static_files() -> dict[str, tuple[Path, str]]:
    """URL path -> (file, content type): the page, its style, its script modules; nothing else."""
    files = {"/": STATIC_DIR / "index.html", "/index.html": STATIC_DIR / "index.html",
             "/style.css": STATIC_DIR / "style.css"}
    js = STATIC_DIR / "js"
    if js.is_dir():
        for f in sorted(js.iterdir()):
            if MODULE_NAME.fullmatch(f.name) and f.is_file():
                files[f"/js/{f.name}"] = f
    return {path: (f, CONTENT_TYPES[f.suffix]) for path, f in files.items()}


def _reject_constant(name: str) -> None:
    raise ValueError(f"{name} is not JSON")


def parse_body(raw: bytes) -> dict:
    """A request's JSON object; ApiError 400 for anything else, however it is malformed."""
    try:
        body = json.loads(raw or b"{}", parse_constant=_reject_constant)
    except RecursionError:
        raise ApiError(400, "the body is not JSON the server takes: nested too deeply") from None
    except ValueError as e:  # UnicodeDecodeError and JSONDecodeError are ValueErrors
        raise ApiError(400, f"the body is not JSON: {e}") from None
    if not isinstance(body, dict):
        raise ApiError(400, "the body must be a JSON object")
    return body


class Server:
    """The HTTP server of one view. start() on a running event loop, or run_in_thread() for a
    loop of its own; stop() ends it (the lab stays up)."""

    def __init__(self, view: View, port: int, *, poll: bool = True, header_timeout: float = HEADER_TIMEOUT,
                 idle_timeout: float = IDLE_TIMEOUT, body_timeout: float = BODY_TIMEOUT,
                 keepalive: float = KEEPALIVE, workers: int = WORKERS) -> None:
        if aioweb is None:
            raise LabError("weftlab web needs python3-aiohttp: install it (scripts/deps.sh does)")
        self.view = view
        self.wanted_port = port
        self.polling = poll
        self.header_timeout = header_timeout
        self.idle_timeout = idle_timeout
        self.body_timeout = body_timeout
        self.keepalive = keepalive
        self.workers = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="weftlab-web")
        self.poller = ThreadPoolExecutor(max_workers=1, thread_name_prefix="weftlab-poll")
        self.static = static_files()
        self.port = 0
        self.hosts: set[str] = set()
        self.origins: set[str] = set()
        self.loop: asyncio.AbstractEventLoop | None = None
        self.thread: threading.Thread | None = None
        self.unserved: set = set()  # connections yet to send their first whole request header
        self.streams = 0

    # ---- life ----------------------------------------------------------------------------------

    async def start(self) -> None:
        """Binds and serves; OSError when the port cannot be had."""
        self.loop = asyncio.get_running_loop()
        self.loop.set_exception_handler(self._loop_exception)
        self.changed = asyncio.Event()
        self.wake = asyncio.Event()
        self.stopping = asyncio.Event()
        self.http = aioweb.Server(self._handle, keepalive_timeout=self.idle_timeout, access_log=None,
                                  logger=_quiet, lingering_time=1.0, max_line_size=8190, max_field_size=8190,
                                  max_headers=64)
        self.tcp = await self.loop.create_server(self._protocol, "127.0.0.1", self.wanted_port, backlog=BACKLOG,
                                                 reuse_address=True)
        self.port = self.tcp.sockets[0].getsockname()[1]
        self.hosts = {f"127.0.0.1:{self.port}", f"localhost:{self.port}"}
        self.origins = {f"http://{h}" for h in self.hosts}
        self.view.on_change = self._changed_from_any_thread
        self.poll_task = self.loop.create_task(self._poll_forever()) if self.polling else None

    async def stop(self) -> None:
        self.stopping.set()
        self._notify()
        if self.poll_task is not None:
            self.poll_task.cancel()
        self.tcp.close()
        await self.http.shutdown(SHUTDOWN_WAIT)
        self.view.on_change = None
        self.workers.shutdown(wait=False, cancel_futures=True)
        self.poller.shutdown(wait=False, cancel_futures=True)

    async def run(self, until: asyncio.Event) -> None:
        await self.start()
        try:
            await until.wait()
        finally:
            await self.stop()

    def run_in_thread(self) -> "Server":
        """Serves from a thread of its own; gives back once the port is bound (OSError if not)."""
        started: dict[str, Any] = {}
        ready = threading.Event()

        async def main() -> None:
            self._until = asyncio.Event()
            try:
                await self.start()
            except BaseException as e:
                started["error"] = e
                ready.set()
                return
            ready.set()
            try:
                await self._until.wait()
            finally:
                await self.stop()

        self.thread = threading.Thread(target=asyncio.run, args=(main(),), name="weftlab-web-loop", daemon=True)
        self.thread.start()
        ready.wait(30)
        if "error" in started:
            raise started["error"]
        return self

    def stop_thread(self) -> None:
        if self.thread is None or self.loop is None:
            return
        self.loop.call_soon_threadsafe(self._until.set)
        self.thread.join(SHUTDOWN_WAIT + 5)

    def _loop_exception(self, loop: asyncio.AbstractEventLoop, context: dict) -> None:
        # A page that closed its connection in the middle of a reply is not worth a word.
        if isinstance(context.get("exception"), (ConnectionError, asyncio.CancelledError)):
            return
        loop.default_exception_handler(context)

    # ---- connections ------------------------------------------------------------------------------

    def _protocol(self) -> Any:
        proto = self.http()
        self.unserved.add(proto)
        self.loop.call_later(self.header_timeout, self._header_deadline, proto)
        return proto

    def _header_deadline(self, proto: Any) -> None:
        """Closes a connection that has not sent a whole request header in time."""
        if proto in self.unserved:
            self.unserved.discard(proto)
            if proto.transport is not None:
                proto.force_close()

    # ---- changes --------------------------------------------------------------------------------

    def _notify(self) -> None:
        self.changed.set()
        self.changed = asyncio.Event()

    def _changed_from_any_thread(self) -> None:
        loop = self.loop
        if loop is not None and not loop.is_closed():
            try:
                loop.call_soon_threadsafe(self._notify)
            except RuntimeError:  # the loop has just closed
                pass

    async def _poll_forever(self) -> None:
        """Polls until stopped: once a second, four times a second while tables settle, at once
        after an action."""
        view = self.view
        while not self.stopping.is_set():
            self.wake.clear()
            try:
                poll = await self.loop.run_in_executor(self.poller, view.backend.poll)
            except Exception as e:  # keep the view alive whatever one round met
                poll = view.failed_poll(e)
            await self.loop.run_in_executor(self.poller, view.take, poll)
            pause = POLL_SETTLING if view.settling() else max(POLL_IDLE, 2 * poll.seconds)
            try:
                await asyncio.wait_for(self.wake.wait(), pause)
            except asyncio.TimeoutError:
                pass

    async def _blocking(self, fn: Callable, *args: Any) -> Any:
        return await self.loop.run_in_executor(self.workers, fn, *args)

    # ---- requests ---------------------------------------------------------------------------------

    def _reply(self, status: int, body: bytes, ctype: str) -> Any:
        return aioweb.Response(status=status, body=body, headers={"Content-Type": ctype, **SECURITY_HEADERS})

    def _json(self, status: int, data: dict) -> Any:
        return self._reply(status, json.dumps(data).encode(), "application/json")

    async def _handle(self, request: Any) -> Any:
        self.unserved.discard(request.protocol)
        try:
            if request.headers.getall("Host", []) not in ([h] for h in self.hosts):
                raise ApiError(403, "this server answers only to http://127.0.0.1:PORT or http://localhost:PORT")
            path = request.raw_path.split("?", 1)[0].split("#", 1)[0]
            if request.method == "GET":
                return await self._get(request, path)
            if request.method == "POST":
                reply = self._json(200, await self._post(request, path))
                self.wake.set()  # poll at once to show what the action did
                return reply
            raise ApiError(405, f"{request.method} is not taken here: GET or POST")
        except ApiError as e:
            reply = self._json(e.status, {"ok": False, "error": e.message})
            if e.status in (408, 411, 413):
                reply.force_close()  # the body was not read
            return reply
        except LabError as e:
            return self._json(400, {"ok": False, "error": e.message})
        except (asyncio.CancelledError, ConnectionError):
            raise
        except Exception as e:  # a fault of this server: said to the page, and the server goes on
            return self._json(500, {"ok": False, "error": f"internal error: {type(e).__name__}: {e}"})

    async def _get(self, request: Any, path: str) -> Any:
        if path in self.static:
            f, ctype = self.static[path]
            try:
                body = f.read_bytes()
            except OSError:
                raise ApiError(500, f"the page's file {f.name} is missing from {STATIC_DIR}") from None
            return self._reply(200, body, ctype)
        if path == "/api/lab":
            return self._json(200, self.view.lab())
        if path == "/api/events":
            return await self._events(request)
        if (m := ROUTES_RE.fullmatch(path)) is not None:
            return self._json(200, await self._blocking(self.view.routes, unquote(m.group(1))))
        raise ApiError(404, "not found")

    async def _events(self, request: Any) -> Any:
        resp = aioweb.StreamResponse(status=200, headers={"Content-Type": "text/event-stream", **SECURITY_HEADERS})
        resp.force_close()  # the stream ends with its connection
        await resp.prepare(request)
        self.streams += 1
        try:
            seen = -1
            while not self.stopping.is_set():
                changed = self.changed
                snap = self.view.lab()
                if snap["version"] != seen:
                    seen = snap["version"]
                    chunk = b"event: lab\ndata: " + json.dumps(snap).encode() + b"\n\n"
                else:
                    chunk = b"event: alive\ndata: {}\n\n"
                await asyncio.wait_for(resp.write(chunk), WRITE_TIMEOUT)
                try:
                    await asyncio.wait_for(changed.wait(), self.keepalive)
                except asyncio.TimeoutError:
                    pass
        except (ConnectionError, asyncio.TimeoutError):
            pass  # the page went away, or reads nothing
        finally:
            self.streams -= 1
        return resp

    async def _post(self, request: Any, path: str) -> dict:
        origin = request.headers.get("Origin")
        if origin is not None and origin not in self.origins:
            raise ApiError(403, f"requests from {origin} are not taken: use the page this server serves")
        if request.headers.get("Sec-Fetch-Site", "same-origin") not in ("same-origin", "none"):
            raise ApiError(403, "requests from another site are not taken")
        ctype = request.headers.get("Content-Type", "").split(";", 1)[0].strip().lower()
        if ctype != "application/json":
            raise ApiError(415, "send a JSON body with Content-Type: application/json")
        body = await self._body(request)
        if path == "/api/link":
            return await self._blocking(self.view.link_action, body)
        if (m := ROUTER_ACTION_RE.fullmatch(path)) is not None:
            return await self._blocking(self.view.router_action, unquote(m.group(1)), m.group(2))
        raise ApiError(404, "not found")

    async def _body(self, request: Any) -> dict:
        length = request.content_length
        if length is None or "chunked" in request.headers.get("Transfer-Encoding", "").lower():
            raise ApiError(411, "a Content-Length is needed")
        if length > BODY_LIMIT:
            raise ApiError(413, f"the body may hold at most {BODY_LIMIT} bytes")
        try:
            raw = await asyncio.wait_for(request.content.readexactly(length), self.body_timeout)
        except asyncio.TimeoutError:
            raise ApiError(408, f"the body did not come within {self.body_timeout:g} s") from None
        except asyncio.IncompleteReadError:
            raise ApiError(400, "the body is shorter than its Content-Length") from None
        return parse_body(raw)
