"""A router's console: the process in the router's tmux window that stands between the window's
terminal and the router's own pseudo-terminal (the "relay" of the state file and of status).

The console starts the router on a pseudo-terminal of its own, so that the router's shell has a real
terminal (line editing, Ctrl-R, Tab), and relays the window's terminal to it byte for byte. Beside
that it

- writes everything the router prints to the router's log file, terminal control sequences and
  carriage returns taken out;
- listens on a Unix socket (mode 0600, in a folder of mode 0700; peers of another user are
  refused), where the lab commands ask it, one JSON object a line, to run shell commands and give
  back exactly their output, to report the router's state, to hand over the test messages the
  router received, and to start the router again after it ended;
- keeps the window open when the router ends, with a line that says how to start it again.

A command is typed into the router's shell only while the shell waits at an empty prompt; keys the
operator types meanwhile are held back and passed on after it. A line the operator had begun is
cleared first (Ctrl-E Ctrl-U; Ctrl-Y brings it back). The output of a command is everything the
router prints between the echo of the command line and the next prompt, less the lines printed by
other threads meanwhile: log lines and test messages that arrived from elsewhere (a message the
command sends to the router itself stays in its output).

The lab's windows run weftconsole (cmd/weftconsole, pkg/termhost), the same console in C++, which
holds a fraction of the memory; the lab commands use `call` below to talk to it. The console here
still runs as a script of its own (python3 console.py ...), from the standard library only: the
tests run it beside weftconsole, and the two must answer and log the same session byte for byte.

Requests and replies (one JSON object a line each):
  {"op": "status"}                     -> {"ok": true, "name", "relay_pid", "pid", "running",
                                           "ready", "exit": null | {"status" | "signal"}, "starts"}
  {"op": "exec", "commands": [..], "timeout": S}
                                       -> {"ok": true, "outputs": [text, ...]} or {"ok": false,
                                          "error": text, "ended": bool, "outputs": [done so far]};
                                          S bounds each command, from its prompt to the next
  {"op": "received", "prefix": P}      -> {"ok": true, "messages": [{"src", "dst", "ttl", "data",
                                           "time"}]}: those whose data begin with P, handed over
                                           once
  {"op": "start", "timeout": S}        -> like status, once the new router shows its prompt
  {"op": "detach_on_exit"}             -> {"ok": true}: when the router ends, detach the tmux
                                           clients of the window's session
"""

from __future__ import annotations

import argparse
import codecs
import collections
import errno
import fcntl
import json
import os
import re
import selectors
import signal
import socket
import struct
import sys
import termios
import time
import tty

PROMPT = "> "
# How many received test messages are kept for `received` when nobody asks for them.
RECEIVED_LIMIT = 10_000
# A request line longer than this is refused (a command batch of a large check fits easily).
REQUEST_LIMIT = 4 << 20
# Bytes of output a single command may collect before the rest is dropped.
OUTPUT_LIMIT = 8 << 20

RECEIVED_RE = re.compile(r"Received test packet: Src: ([^,\n]*), Dst: ([^,\n]*), TTL:  (-?\d+), Data:  ([^\n]*)\n")
LOG_RE = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (?:debug| info| warn|error|fatal) [^\n]*\n")
# Control sequences of a terminal: CSI, OSC, character set selection and the two-byte ones.
ESCAPE_RE = re.compile(r"\x1b(?:\[[0-?]*[ -/]*[@-~]|\][^\x07\x1b]*(?:\x07|\x1b\\)|[()*+][0-~]|[ -/]*[0-~])")
CONTROL_RE = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


class StreamParser:
    """Turns the router's terminal output into plain lines and events.

    feed(text) takes decoded output as it comes and returns the events it completes, in order:
      ("line", text)      a line of the shell's output (without its line end)
      ("received", dict)  a test message: src, dst, ttl (int), data, line
      ("log", text)       a log line of the router
    `tail` is the plain text after the last line end (the prompt and what is typed after it);
    `plain` gives the text for the log file since the last call.
    """

    def __init__(self) -> None:
        self.pending = ""   # cleaned text not yet cut into lines
        self.raw_hold = ""  # the start of a control sequence that has not ended yet
        self.log_text: list[str] = []

    @property
    def tail(self) -> str:
        return self.pending

    def plain(self) -> str:
        text = "".join(self.log_text)
        self.log_text.clear()
        return text

    def clean(self, text: str) -> str:
        text = self.raw_hold + text
        self.raw_hold = ""
        last = text.rfind("\x1b")
        if last >= 0 and ESCAPE_RE.match(text, last) is None and len(text) - last < 64:
            self.raw_hold = text[last:]
            text = text[:last]
        text = ESCAPE_RE.sub("", text)
        return CONTROL_RE.sub("", text)

    def feed(self, text: str) -> list[tuple[str, object]]:
        text = self.clean(text)
        self.log_text.append(text)
        self.pending += text
        events: list[tuple[str, object]] = []
        # Bounded by the text: each pass removes a message or a log line, or cuts off a line.
        while True:
            nl = self.pending.find("\n")
            if nl < 0:
                break
            segment = self.pending[: nl + 1]
            m = RECEIVED_RE.search(segment)
            if m is not None:
                line = m.group(0)[:-1]
                events.append(("received", {"src": m.group(1), "dst": m.group(2), "ttl": int(m.group(3)),
                                            "data": m.group(4), "line": line}))
                self.pending = self.pending[: m.start()] + self.pending[m.end():]
                continue
            m = LOG_RE.search(segment)
            if m is not None:
                events.append(("log", m.group(0)[:-1]))
                self.pending = self.pending[: m.start()] + self.pending[m.end():]
                continue
            events.append(("line", segment[:-1]))
            self.pending = self.pending[nl + 1:]
        return events


class Job:
    """A batch of shell commands for one client, run one after the other."""

    def __init__(self, conn: "Client", commands: list[str], timeout: float) -> None:
        self.conn = conn
        self.commands = commands
        self.timeout = timeout
        self.index = 0
        self.outputs: list[str] = []


class Client:
    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.inbuf = b""
        self.outbuf = b""
        self.closed = False


class Console:
    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.sel = selectors.DefaultSelector()
        self.master = -1
        self.pid = 0
        self.pidfd = -1
        self.exit: dict | None = None
        self.starts = 0
        self.ready = False
        self.parser = StreamParser()
        self.decoder = codecs.getincrementaldecoder("utf-8")("replace")
        # Shell state: reading is true while the shell waits for a line; a line end written to it
        # clears it until a new line end and then a prompt come out.
        self.reading = False
        self.newline_seen = True
        self.user_dirty = False
        self.held = b""
        # The command being run for a job.
        self.jobs: collections.deque[Job] = collections.deque()
        self.job: Job | None = None
        self.phase = ""        # "", "echo" or "output"
        self.echo_text = ""
        self.out_lines: list[str] = []
        self.out_size = 0
        self.deadline = 0.0
        self.received: collections.deque[dict] = collections.deque(maxlen=RECEIVED_LIMIT)
        self.waiting_start: list[tuple[Client, float]] = []
        self.detach_on_exit = False
        self.stop = False
        self.stdin_tty = os.isatty(0)
        self.saved_tty = None
        self.log = open(args.log, "a", encoding="utf-8", errors="replace")  # noqa: SIM115

    # ---- the router process ------------------------------------------------------------------

    def start_router(self) -> None:
        master, slave = os.openpty()
        self.copy_window_size(master)
        argv = [self.args.bin, "-config", self.args.config]
        if self.args.log_level:
            argv += ["-log-level", self.args.log_level]
        pid = os.fork()
        if pid == 0:  # the child: the pseudo-terminal becomes its controlling terminal
            try:
                os.close(master)
                os.login_tty(slave)
                os.chdir(self.args.cwd)
                os.execv(self.args.bin, argv)
            except BaseException as e:  # noqa: BLE001
                os.write(2, f"cannot start {self.args.bin}: {e}\n".encode())
            os._exit(127)
        os.close(slave)
        os.set_blocking(master, False)
        self.master, self.pid = master, pid
        self.pidfd = os.pidfd_open(pid)
        self.exit = None
        self.ready = False
        self.reading = False
        self.newline_seen = True
        self.user_dirty = False
        self.starts += 1
        self.parser = StreamParser()
        self.decoder = codecs.getincrementaldecoder("utf-8")("replace")
        self.sel.register(master, selectors.EVENT_READ, "master")
        self.sel.register(self.pidfd, selectors.EVENT_READ, "child")
        self.write_log(f"--- {self.args.name} started: pid {pid}, {time.strftime('%Y-%m-%d %H:%M:%S')} ---\n")

    def copy_window_size(self, fd: int) -> None:
        if not self.stdin_tty:
            size = struct.pack("HHHH", 50, 200, 0, 0)
        else:
            try:
                size = fcntl.ioctl(0, termios.TIOCGWINSZ, b"\0" * 8)
            except OSError:
                return
        try:
            fcntl.ioctl(fd, termios.TIOCSWINSZ, size)
        except OSError:
            pass

    def router_ended(self) -> None:
        """The router process ended: take its last output, record how it ended, tell everybody."""
        self.drain_master()
        try:
            _, status = os.waitpid(self.pid, 0)
        except ChildProcessError:
            status = 0
        self.sel.unregister(self.pidfd)
        os.close(self.pidfd)
        self.pidfd = -1
        if self.master >= 0:
            self.sel.unregister(self.master)
            os.close(self.master)
            self.master = -1
        if os.WIFSIGNALED(status):
            self.exit = {"signal": os.WTERMSIG(status)}
            how = f"killed by signal {os.WTERMSIG(status)}"
        else:
            self.exit = {"status": os.waitstatus_to_exitcode(status)}
            how = f"exit status {self.exit['status']}"
        self.pid = 0
        self.reading = False
        lab = self.args.lab
        note = f"[{self.args.name} ended ({how}); `weftlab start --lab {lab} {self.args.name}` starts it again]"
        self.write_window(("\r\n" + note + "\r\n").encode())
        self.write_log("\n" + note + "\n")
        if self.job is not None:
            if self.phase == "output":
                # What the command printed before the end (the `exit` command prints its line and
                # ends the process).
                tail = self.parser.tail
                self.job.outputs.append("".join(line + "\n" for line in self.out_lines) + tail)
            self.finish_job("the router ended while the command ran", ended=True)
        for job in self.jobs:
            self.reply(job.conn, {"ok": False, "error": "the router is not running", "outputs": []})
        self.jobs.clear()
        for conn, _ in self.waiting_start:
            self.reply(conn, self.status() | {"ok": False, "error": f"the router ended at start ({how})"})
        self.waiting_start.clear()
        self.held = b""
        if self.detach_on_exit and self.args.session:
            import subprocess  # only here: the console starts faster without it
            subprocess.run(["tmux", "detach-client", "-s", self.args.session],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=5, check=False)

    def drain_master(self) -> None:
        # Bounded: the router has ended, so what is left in the terminal is finite.
        for _ in range(10_000):
            if self.master < 0:
                return
            try:
                data = os.read(self.master, 65536)
            except BlockingIOError:
                return
            except OSError:
                return
            if not data:
                return
            self.on_output(data)

    # ---- output of the router ------------------------------------------------------------------

    def write_window(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            try:
                n = os.write(1, view)
            except BlockingIOError:
                time.sleep(0.01)
                continue
            except OSError:
                return  # the window is gone; the router goes on until it is ended
            view = view[n:]

    def write_log(self, text: str) -> None:
        try:
            self.log.write(text)
            self.log.flush()
        except OSError:
            pass

    def on_output(self, data: bytes) -> None:
        self.write_window(data)
        events = self.parser.feed(self.decoder.decode(data))
        self.write_log(self.parser.plain())
        for kind, value in events:
            if kind == "line":
                self.newline_seen = True
                self.on_line(value)
            elif kind == "received":
                value["time"] = time.time()
                line = value.pop("line")
                self.received.append(value)
                if self.phase == "output" and value["src"] == value["dst"]:
                    self.add_output(line)
        tail = self.parser.tail
        if self.newline_seen and tail.startswith(PROMPT):
            self.reading = True
            if not self.ready:
                self.ready = True
                for conn, _ in self.waiting_start:
                    self.reply(conn, self.status() | {"ok": True})
                self.waiting_start.clear()
        if self.phase == "output" and self.reading and tail == PROMPT:
            self.command_done()
        self.pump()

    def on_line(self, line: str) -> None:
        if self.phase == "echo":
            self.echo_text += line
            cmd = self.job.commands[self.job.index] if self.job else ""
            if self.echo_text.rstrip().endswith(cmd.rstrip()):
                self.phase = "output"
            elif len(self.echo_text) > len(cmd) + 4096:
                self.phase = "output"  # never seen the echo: take what follows as output
        elif self.phase == "output":
            self.add_output(line)

    def add_output(self, line: str) -> None:
        if self.out_size + len(line) + 1 > OUTPUT_LIMIT:
            return
        self.out_lines.append(line)
        self.out_size += len(line) + 1

    # ---- jobs ------------------------------------------------------------------------------------

    def pump(self) -> None:
        """Starts the next command when the shell waits for one."""
        if self.job is None and self.jobs:
            self.job = self.jobs.popleft()
            self.deadline = time.monotonic() + self.job.timeout
        if self.job is None:
            self.flush_held()
            return
        if self.phase or not self.reading or self.master < 0:
            return
        cmd = self.job.commands[self.job.index]
        self.deadline = time.monotonic() + self.job.timeout
        prefix = b"\x05\x15" if self.user_dirty else b""
        self.user_dirty = False
        self.phase = "echo"
        self.echo_text = ""
        self.out_lines = []
        self.out_size = 0
        self.reading = False
        self.newline_seen = False
        self.write_master(prefix + cmd.encode() + b"\r")

    def command_done(self) -> None:
        job = self.job
        assert job is not None
        job.outputs.append("".join(line + "\n" for line in self.out_lines))
        self.phase = ""
        job.index += 1
        if job.index >= len(job.commands):
            self.finish_job(None)

    def finish_job(self, error: str | None, ended: bool = False) -> None:
        job = self.job
        assert job is not None
        self.job = None
        self.phase = ""
        if error is None:
            self.reply(job.conn, {"ok": True, "outputs": job.outputs})
        else:
            self.reply(job.conn, {"ok": False, "error": error, "ended": ended, "outputs": job.outputs})

    def check_deadlines(self) -> None:
        now = time.monotonic()
        if self.job is not None and now >= self.deadline:
            # The shell may still finish the command; the next one waits for its prompt.
            self.finish_job(f"no prompt after {self.job.timeout:g} s")
            self.pump()
        if self.waiting_start:
            keep = []
            for conn, until in self.waiting_start:
                if now >= until:
                    self.reply(conn, self.status() | {"ok": False, "error": "the router showed no prompt in time"})
                else:
                    keep.append((conn, until))
            self.waiting_start = keep

    def next_deadline(self) -> float | None:
        times = [until for _, until in self.waiting_start]
        if self.job is not None:
            times.append(self.deadline)
        return min(times) if times else None

    # ---- input -----------------------------------------------------------------------------------

    def write_master(self, data: bytes) -> None:
        view = memoryview(data)
        # Bounded by time: a shell that takes no input for 5 s loses the rest.
        until = time.monotonic() + 5.0
        while view and self.master >= 0 and time.monotonic() < until:
            try:
                n = os.write(self.master, view)
            except BlockingIOError:
                time.sleep(0.005)
                continue
            except OSError:
                return
            view = view[n:]

    def on_keys(self, data: bytes) -> None:
        if self.master < 0:
            return  # nothing runs: keys are dropped
        if self.job is not None:
            self.held += data
            return
        self.pass_keys(data)

    def pass_keys(self, data: bytes) -> None:
        for b in data:
            if b in (0x0D, 0x0A):
                self.user_dirty = False
                self.reading = False
                self.newline_seen = False
            else:
                self.user_dirty = True
        self.write_master(data)

    def flush_held(self) -> None:
        if self.held and self.master >= 0:
            data, self.held = self.held, b""
            self.pass_keys(data)

    # ---- the socket ------------------------------------------------------------------------------

    def status(self) -> dict:
        return {"name": self.args.name, "relay_pid": os.getpid(), "pid": self.pid or None,
                "running": self.pid != 0, "ready": self.ready and self.pid != 0, "exit": self.exit,
                "starts": self.starts}

    def reply(self, conn: Client, obj: dict) -> None:
        if conn.closed:
            return
        conn.outbuf += json.dumps(obj).encode() + b"\n"
        self.flush_client(conn)

    def flush_client(self, conn: Client) -> None:
        while conn.outbuf and not conn.closed:
            try:
                n = conn.sock.send(conn.outbuf)
            except BlockingIOError:
                self.sel.modify(conn.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, conn)
                return
            except OSError:
                self.close_client(conn)
                return
            conn.outbuf = conn.outbuf[n:]
        if not conn.closed:
            self.sel.modify(conn.sock, selectors.EVENT_READ, conn)

    def close_client(self, conn: Client) -> None:
        if conn.closed:
            return
        conn.closed = True
        # Nobody waits for its commands any more: the one running ends the job.
        self.jobs = collections.deque(j for j in self.jobs if j.conn is not conn)
        if self.job is not None and self.job.conn is conn:
            del self.job.commands[self.job.index + 1:]
        try:
            self.sel.unregister(conn.sock)
        except (KeyError, ValueError):
            pass
        conn.sock.close()

    def accept(self, listener: socket.socket) -> None:
        try:
            sock, _ = listener.accept()
        except OSError:
            return
        creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        _, uid, _ = struct.unpack("3i", creds)
        if uid != os.getuid():
            sock.close()
            return
        sock.setblocking(False)
        conn = Client(sock)
        self.sel.register(sock, selectors.EVENT_READ, conn)

    def on_client(self, conn: Client, mask: int) -> None:
        if mask & selectors.EVENT_WRITE:
            self.flush_client(conn)
        if not mask & selectors.EVENT_READ or conn.closed:
            return
        try:
            data = conn.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.close_client(conn)
            return
        conn.inbuf += data
        if len(conn.inbuf) > REQUEST_LIMIT:
            self.reply(conn, {"ok": False, "error": "request too long"})
            self.close_client(conn)
            return
        while b"\n" in conn.inbuf and not conn.closed:
            line, conn.inbuf = conn.inbuf.split(b"\n", 1)
            try:
                req = json.loads(line)
                if not isinstance(req, dict):
                    raise ValueError("not an object")
            except ValueError as e:
                self.reply(conn, {"ok": False, "error": f"bad request: {e}"})
                continue
            self.handle(conn, req)

    def handle(self, conn: Client, req: dict) -> None:
        op = req.get("op")
        if op == "status":
            self.reply(conn, self.status() | {"ok": True})
        elif op == "exec":
            cmds = req.get("commands")
            timeout = req.get("timeout", 10)
            if (not isinstance(cmds, list) or not cmds
                    or not all(isinstance(c, str) and not CONTROL_RE.search(c) and "\n" not in c for c in cmds)
                    or not isinstance(timeout, (int, float)) or timeout <= 0):
                self.reply(conn, {"ok": False, "error": "bad exec request", "outputs": []})
                return
            if self.pid == 0:
                self.reply(conn, {"ok": False, "error": "the router is not running", "outputs": []})
                return
            self.jobs.append(Job(conn, cmds, float(timeout)))
            self.pump()
        elif op == "received":
            prefix = req.get("prefix", "")
            if not isinstance(prefix, str):
                self.reply(conn, {"ok": False, "error": "bad prefix"})
                return
            keep, out = collections.deque(maxlen=RECEIVED_LIMIT), []
            for m in self.received:
                (out if m["data"].startswith(prefix) else keep).append(m)
            self.received = keep
            self.reply(conn, {"ok": True, "messages": out})
        elif op == "start":
            timeout = req.get("timeout", 10)
            if self.pid != 0:
                self.reply(conn, self.status() | {"ok": True})
                return
            try:
                self.start_router()
            except OSError as e:
                self.reply(conn, self.status() | {"ok": False, "error": f"cannot start the router: {e}"})
                return
            self.waiting_start.append((conn, time.monotonic() + float(timeout)))
        elif op == "detach_on_exit":
            self.detach_on_exit = True
            self.reply(conn, {"ok": True})
        else:
            self.reply(conn, {"ok": False, "error": f"unknown op {op!r}"})

    # ---- main loop ---------------------------------------------------------------------------------

    def run(self) -> int:
        sock_path = self.args.socket
        try:
            os.unlink(sock_path)
        except FileNotFoundError:
            pass
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        old = os.umask(0o177)
        try:
            listener.bind(sock_path)
        finally:
            os.umask(old)
        os.chmod(sock_path, 0o600)
        listener.listen(64)
        listener.setblocking(False)
        self.sel.register(listener, selectors.EVENT_READ, "listener")

        wake_r, wake_w = os.pipe()
        os.set_blocking(wake_r, False)
        os.set_blocking(wake_w, False)
        signal.set_wakeup_fd(wake_w)
        flags = {"winch": False}

        def on_winch(_signo, _frame):
            flags["winch"] = True

        def on_stop(_signo, _frame):
            self.stop = True

        signal.signal(signal.SIGWINCH, on_winch)
        signal.signal(signal.SIGTERM, on_stop)
        signal.signal(signal.SIGHUP, on_stop)
        signal.signal(signal.SIGINT, on_stop)
        self.sel.register(wake_r, selectors.EVENT_READ, "wake")

        if self.stdin_tty:
            self.saved_tty = termios.tcgetattr(0)
            tty.setraw(0)
        try:
            self.sel.register(0, selectors.EVENT_READ, "stdin")
        except (ValueError, PermissionError, OSError):
            pass  # /dev/null or a file: no keys to relay
        try:
            self.start_router()
            self.loop(wake_r, flags)
        finally:
            self.shutdown()
        return 0

    def loop(self, wake_r: int, flags: dict) -> None:
        while not self.stop:
            dl = self.next_deadline()
            timeout = None if dl is None else max(0.0, dl - time.monotonic())
            for key, mask in self.sel.select(timeout):
                tag = key.data
                if tag == "master":
                    try:
                        data = os.read(self.master, 65536)
                    except BlockingIOError:
                        continue
                    except OSError:
                        data = b""
                    if data:
                        self.on_output(data)
                    else:
                        self.sel.unregister(self.master)
                        os.close(self.master)
                        self.master = -1
                elif tag == "child":
                    self.router_ended()
                elif tag == "stdin":
                    try:
                        data = os.read(0, 4096)
                    except OSError:
                        data = b""
                    if data:
                        self.on_keys(data)
                    else:
                        self.sel.unregister(0)
                elif tag == "listener":
                    self.accept(key.fileobj)
                elif tag == "wake":
                    try:
                        os.read(wake_r, 256)
                    except OSError:
                        pass
                    if flags["winch"]:
                        flags["winch"] = False
                        if self.master >= 0:
                            self.copy_window_size(self.master)
                elif isinstance(tag, Client):
                    self.on_client(tag, mask)
            self.check_deadlines()

    def shutdown(self) -> None:
        if self.pid:
            self.write_log(f"\n[{self.args.name} ended with the lab]\n")
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            # Bounded: the router installs no handler for the signal, so it ends at once.
            for _ in range(200):
                try:
                    done, _ = os.waitpid(self.pid, os.WNOHANG)
                except ChildProcessError:
                    break
                if done:
                    break
                time.sleep(0.01)
            else:
                try:
                    os.kill(self.pid, signal.SIGKILL)
                    os.waitpid(self.pid, 0)
                except (ProcessLookupError, ChildProcessError):
                    pass
        if self.saved_tty is not None:
            try:
                termios.tcsetattr(0, termios.TCSADRAIN, self.saved_tty)
            except termios.error:
                pass
        try:
            os.unlink(self.args.socket)
        except OSError:
            pass
        self.log.close()


# ---- the client side, used by the lab commands ---------------------------------------------------

class ConsoleError(Exception):
    """The console could not be reached or gave no answer."""


class Connection:
    """A connection to one console; requests are answered in order."""

    def __init__(self, path: str, timeout: float = 5.0) -> None:
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        try:
            self.sock.connect(path)
        except OSError as e:
            self.sock.close()
            raise ConsoleError(f"cannot reach {path}: {e.strerror or e}") from None
        self.buf = b""

    def call(self, req: dict, timeout: float = 5.0) -> dict:
        try:
            self.sock.settimeout(timeout)
            self.sock.sendall(json.dumps(req).encode() + b"\n")
            # Bounded by the timeout of each receive and by the reply's size.
            while b"\n" not in self.buf:
                data = self.sock.recv(65536)
                if not data:
                    raise ConsoleError("the console closed the connection")
                self.buf += data
                if len(self.buf) > 64 << 20:
                    raise ConsoleError("reply too long")
        except socket.timeout:
            raise ConsoleError(f"no answer within {timeout:g} s") from None
        except OSError as e:
            raise ConsoleError(str(e.strerror or e)) from None
        line, self.buf = self.buf.split(b"\n", 1)
        try:
            return json.loads(line)
        except ValueError as e:
            raise ConsoleError(f"bad reply: {e}") from None

    def close(self) -> None:
        self.sock.close()

    def __enter__(self) -> "Connection":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def exit_text(exit_info: dict) -> str:
    """How a router ended, from a status reply's "exit": "killed by signal 9", "exit status 1"."""
    if "signal" in exit_info:
        return f"killed by signal {exit_info['signal']}"
    return f"exit status {exit_info.get('status')}"


def call(path: str, req: dict, timeout: float = 5.0) -> dict:
    """Sends one request to the console listening at path and returns its reply."""
    with Connection(path, timeout) as c:
        return c.call(req, timeout)


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description="Runs one router of a lab on a terminal of its own (used by weftlab up).")
    ap.add_argument("--name", required=True)
    ap.add_argument("--lab", required=True)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--config", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--socket", required=True)
    ap.add_argument("--cwd", required=True)
    ap.add_argument("--session", default="")
    ap.add_argument("--log-level", default="")
    args = ap.parse_args(argv)
    try:
        return Console(args).run()
    except OSError as e:
        print(f"weftlab console for {args.name}: {e}", file=sys.stderr, flush=True)
        if e.errno == errno.EADDRINUSE:
            return 1
        # Keep the message on screen for a moment before the window closes.
        time.sleep(5)
        return 1


if __name__ == "__main__":
    sys.exit(main())
