"""Client of a weftlink link proxy's control socket (a Unix stream socket, one command a line).

Every command but `capture` gets exactly one reply line: "ok", the JSON object of `show`, or
"error: MESSAGE". `capture [DIR]` turns the connection into a pcap stream (link type 228, raw
IPv4; one record per datagram relayed, stamped with the time the proxy received it).

    from weftlab import proxyclient
    proxyclient.command(sock, "set a>b loss 5%")        # "ok", or LabError with the proxy's message
    state = proxyclient.show(sock)                       # dict: settings and counters per direction
    with open("link.pcap", "wb") as f:
        proxyclient.capture(sock, f, seconds=10)         # whole records only, so the file stays valid

Run as a program: python3 -m weftlab.proxyclient SOCKET COMMAND... (capture: -w FILE or standard
output). Standard library only.
"""

from __future__ import annotations

import json
import socket
import struct
import sys
import threading
import time
from pathlib import Path
from typing import BinaryIO, Callable

from .errors import EXIT_USAGE, LabError, RunError

DEFAULT_TIMEOUT = 5.0
MAX_REPLY = 1 << 20              # a show reply is a few hundred bytes; anything larger is wrong
PCAP_HEADER = struct.Struct("<IHHiIII")
PCAP_RECORD = struct.Struct("<IIII")
PCAP_MAGIC_US = 0xA1B2C3D4
LINKTYPE_IPV4 = 228
DIRECTIONS = ("a>b", "b>a", "both")


def _connect(path: str | Path, timeout: float) -> socket.socket:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(str(path))
    except FileNotFoundError:
        s.close()
        raise RunError(f"no link proxy control socket at {path} (is the link proxy running?)") from None
    except ConnectionRefusedError:
        s.close()
        raise RunError(f"link proxy control socket {path} refused the connection (the proxy has ended)") from None
    except OSError as e:
        s.close()
        raise RunError(f"link proxy control socket {path}: {e.strerror or e}") from None
    return s


def _check_line(line: str) -> str:
    if "\n" in line or "\r" in line:
        raise LabError(f"a link proxy command is one line, got {line!r}", EXIT_USAGE)
    return line


class Control:
    """One connection to a link proxy, for several commands in a row (a context manager)."""

    def __init__(self, path: str | Path, timeout: float = DEFAULT_TIMEOUT) -> None:
        self.path = str(path)
        self.timeout = timeout
        self.sock = _connect(path, timeout)
        self.buf = b""

    def __enter__(self) -> "Control":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        self.sock.close()

    def _readline(self) -> str:
        deadline = time.monotonic() + self.timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RunError(f"link proxy {self.path} did not answer within {self.timeout:g}s")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError as e:
                raise RunError(f"link proxy {self.path}: {e.strerror or e}") from None
            if not chunk:
                raise RunError(f"link proxy {self.path} closed the connection without a reply")
            self.buf += chunk
            if len(self.buf) > MAX_REPLY:
                raise RunError(f"link proxy {self.path} sent a reply longer than {MAX_REPLY} bytes")
        line, _, self.buf = self.buf.partition(b"\n")
        return line.decode("utf-8", errors="replace")

    def raw(self, line: str) -> str:
        """Sends one command and gives the reply line as it came (errors included)."""
        try:
            self.sock.sendall((_check_line(line) + "\n").encode())
        except OSError as e:
            raise RunError(f"link proxy {self.path}: {e.strerror or e}") from None
        return self._readline()

    def command(self, line: str) -> str:
        """Sends one command; gives its reply, or raises LabError with the proxy's message."""
        reply = self.raw(line)
        if reply.startswith("error:"):
            raise LabError(f"link proxy: {reply[len('error:'):].strip()} (command: {line.strip()})", EXIT_USAGE)
        return reply

    def show(self) -> dict:
        reply = self.command("show")
        try:
            return json.loads(reply)
        except ValueError:
            raise RunError(f"link proxy {self.path}: show gave no JSON: {reply[:200]!r}") from None


def command(path: str | Path, line: str, timeout: float = DEFAULT_TIMEOUT) -> str:
    """One command on a connection of its own; its reply, or LabError for an "error:" reply."""
    with Control(path, timeout) as c:
        return c.command(line)


def show(path: str | Path, timeout: float = DEFAULT_TIMEOUT) -> dict:
    """The proxy's settings and counters: {"a_to_b": {"settings": {...}, "text": ..., "counters":
    {...}}, "b_to_a": {...}, "a", "b", "facing_a", "facing_b", "seed", ...}."""
    with Control(path, timeout) as c:
        return c.show()


def settings_command(direction: str, settings: str) -> str:
    """The `set` line for a direction (a>b, b>a or both) and settings words ("loss 5%")."""
    if direction not in DIRECTIONS:
        raise LabError(f"direction must be one of {', '.join(DIRECTIONS)}, got {direction!r}", EXIT_USAGE)
    return _check_line(f"set {direction} {settings}")


# ---- capture --------------------------------------------------------------------------------

def session(path: str | Path, lines: list[str], show: bool = False,
            timeout: float = DEFAULT_TIMEOUT) -> tuple[list[str], dict | None]:
    """Several commands on one connection, then show when asked: (their replies, the show JSON or
    None). LabError with the proxy's message for the first command it refuses."""
    with Control(path, timeout) as c:
        replies = [c.command(line) for line in lines]
        return replies, (c.show() if show else None)


def capture(path: str | Path, out: BinaryIO, direction: str = "both", packets: int | None = None,
            seconds: float | None = None, stop: threading.Event | None = None,
            timeout: float = DEFAULT_TIMEOUT) -> int:
    """Streams the link's capture into out: the pcap header, then whole records only, flushed as
    they come (so `... | analyser -k -i -` shows them live). Ends after `packets` records, after
    `seconds`, when `stop` is set, or when the proxy ends; with none of these it runs until the
    proxy ends or the reader goes away. Gives the number of records written."""
    if direction not in DIRECTIONS:
        raise LabError(f"capture direction must be one of {', '.join(DIRECTIONS)}, got {direction!r}", EXIT_USAGE)
    s = _connect(path, timeout)

    def recv(wait: float) -> bytes | None:
        s.settimeout(wait)
        try:
            return s.recv(65536)
        except socket.timeout:
            return None
        except OSError as e:
            raise RunError(f"link proxy {path}: {e.strerror or e}") from None
    try:
        s.sendall(f"capture {direction}\n".encode())
        return copy_capture(recv, out, f"link proxy {path}", f"capture {direction}", packets, seconds, stop, timeout)
    except OSError as e:
        raise RunError(f"link proxy {path}: {e.strerror or e}") from None
    finally:
        s.close()


def copy_capture(recv: Callable[[float], bytes | None], out: BinaryIO, source: str, command: str = "capture",
                 packets: int | None = None, seconds: float | None = None, stop: threading.Event | None = None,
                 timeout: float = DEFAULT_TIMEOUT) -> int:
    """Copies a capture stream into out, whole records only: recv(wait) gives the next bytes, None
    when nothing came within wait seconds, b"" at the end. The stream may begin with the proxy's
    "error:" line instead of the pcap header (LabError with its message). Ends as capture says;
    gives the number of records written."""
    deadline = time.monotonic() + seconds if seconds is not None else None
    written = 0
    buf = b""
    header_done = False
    start = time.monotonic()
    while packets is None or written < packets:
        if stop is not None and stop.is_set():
            break
        now = time.monotonic()
        if deadline is not None and now >= deadline:
            break
        # Wake up now and then to look at the stop conditions.
        chunk = recv(0.2 if deadline is None else max(0.0, min(0.2, deadline - now)))
        if chunk is None:
            if not header_done and time.monotonic() - start > timeout:
                raise RunError(f"{source} sent no capture header within {timeout:g}s")
            continue
        if not chunk:
            break
        buf += chunk
        if not header_done:
            if buf.startswith(b"error:"):
                line = buf.partition(b"\n")[0].decode(errors="replace")
                raise LabError(f"link proxy: {line[len('error:'):].strip()} (command: {command})", EXIT_USAGE)
            if len(buf) < PCAP_HEADER.size:
                continue
            magic, _, _, _, _, _, linktype = PCAP_HEADER.unpack_from(buf)
            if magic != PCAP_MAGIC_US or linktype != LINKTYPE_IPV4:
                raise RunError(f"{source} sent no pcap header (magic {magic:#x}, link type {linktype})")
            out.write(buf[:PCAP_HEADER.size])
            buf = buf[PCAP_HEADER.size:]
            header_done = True
        # Whole records only.
        end = 0
        while len(buf) - end >= PCAP_RECORD.size and (packets is None or written < packets):
            incl = PCAP_RECORD.unpack_from(buf, end)[2]
            if len(buf) - end < PCAP_RECORD.size + incl:
                break
            end += PCAP_RECORD.size + incl
            written += 1
        if end:
            out.write(buf[:end])
            buf = buf[end:]
        out.flush()
    return written


def read_pcap(data: bytes) -> tuple[int, list[tuple[float, bytes]]]:
    """(link type, [(time stamp in seconds, packet bytes)]) of a pcap file's bytes (microsecond,
    either byte order). Raises ValueError for what is not a whole pcap file."""
    if len(data) < PCAP_HEADER.size:
        raise ValueError("shorter than a pcap header")
    magic = struct.unpack_from("<I", data)[0]
    if magic == PCAP_MAGIC_US:
        order = "<"
    elif magic == 0xD4C3B2A1:
        order = ">"
    else:
        raise ValueError(f"not a pcap file (magic {magic:#x})")
    _, major, minor, _, _, _, linktype = struct.unpack_from(order + "IHHiIII", data)
    if (major, minor) != (2, 4):
        raise ValueError(f"pcap version {major}.{minor}, want 2.4")
    records = []
    at = PCAP_HEADER.size
    while at < len(data):
        if len(data) - at < PCAP_RECORD.size:
            raise ValueError(f"record header cut at byte {at}")
        sec, usec, incl, orig = struct.unpack_from(order + "IIII", data, at)
        at += PCAP_RECORD.size
        if incl > orig or len(data) - at < incl:
            raise ValueError(f"record at byte {at - PCAP_RECORD.size} cut or inconsistent")
        records.append((sec + usec / 1e6, data[at:at + incl]))
        at += incl
    return linktype, records


# ---- as a program ---------------------------------------------------------------------------

USAGE = """usage: python3 -m weftlab.proxyclient SOCKET COMMAND [WORD ...]
       python3 -m weftlab.proxyclient SOCKET capture [DIR] [-w FILE] [-c PACKETS] [-t SECONDS]
Sends one command to the link proxy whose control socket is SOCKET and prints the reply
(show: the JSON, indented). capture writes the pcap stream to FILE or to standard output."""


def main(argv: list[str] | None = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    if args[:1] in (["-h"], ["--help"]):
        print(USAGE)
        return 0
    if len(args) < 2:
        print(USAGE, file=sys.stderr)
        return EXIT_USAGE
    path, words = args[0], args[1:]
    try:
        if words[0] == "capture":
            direction, out_path, packets, seconds = "both", None, None, None
            rest = words[1:]
            i = 0
            while i < len(rest):
                w = rest[i]
                if w in DIRECTIONS:
                    direction = w
                elif w in ("-w", "-c", "-t") and i + 1 < len(rest):
                    value = rest[i + 1]
                    i += 1
                    try:
                        if w == "-w":
                            out_path = value
                        elif w == "-c":
                            packets = int(value)
                        else:
                            seconds = float(value)
                    except ValueError:
                        raise LabError(f"capture {w}: bad value {value!r}", EXIT_USAGE) from None
                else:
                    raise LabError(f"capture: unexpected {w!r}\n{USAGE}", EXIT_USAGE)
                i += 1
            if out_path:
                with open(out_path, "wb") as f:
                    n = capture(path, f, direction, packets, seconds)
                print(f"{n} packets written to {out_path}", file=sys.stderr)
            else:
                capture(path, sys.stdout.buffer, direction, packets, seconds)
            return 0
        reply = command(path, " ".join(words))
        if words[0] == "show":
            reply = json.dumps(json.loads(reply), indent=1)
        print(reply, flush=True)
        return 0
    except LabError as e:
        print(f"proxyclient: {e.message}", file=sys.stderr, flush=True)
        return e.code
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        return 0


if __name__ == "__main__":
    sys.exit(main())
