"""What an experiment does to its lab, as it does it: one JSON object a line in the lab's run folder
(RUN/experiment.jsonl), written by `weftlab run` and read by the live view while the lab runs.

Every record has "kind" and "wall" (epoch seconds when it was written); by kind:
  start   experiment, variant, repeat (from 0), seed, lab, duration (s), events (how many planned)
  t0      converged_after (s from the start): the lab converged, t = 0, the probes are going
  event   t (when planned), at (when carried out, s since t = 0), do (the fault), ok, output
  end     how ("done" | "failed" | "interrupted"), t (s since t = 0, null before it), error (text)

The file is the run's own: an earlier run's file is replaced (a new file, so a reader tells it
apart), made for the owner alone, and each record goes out as one whole line in one write.
A reader takes only complete lines, a bounded amount each time.
"""

from __future__ import annotations

import errno
import json
import os
import stat
import time
from pathlib import Path

FILE = "experiment.jsonl"
TEXT_LIMIT = 2000          # characters of a fault's output kept in a record
LINE_LIMIT = 16 << 10      # bytes: a longer line is not a record
READ_LIMIT = 64 << 10      # bytes read at most in one look
HEAD = 64                  # bytes of a file's start that tell one run's file from the next one's


def path_in(run_dir: Path) -> Path:
    return Path(run_dir) / FILE


def _seconds(v: float | None) -> float | None:
    return None if v is None else round(v, 3)


class Recorder:
    """Writes one run's records. Writing never stops the run: the first failure closes the file and
    is kept in `error`, and later records are dropped."""

    def __init__(self, fd: int | None, path: Path | None, error: str | None = None) -> None:
        self.fd = fd
        self.path = path
        self.error = error

    @classmethod
    def create(cls, run_dir: Path) -> "Recorder":
        """A new file in run_dir, in place of an earlier run's (whose readers then start afresh); a
        recorder that drops everything, with error set, when it cannot be made."""
        path = path_in(run_dir)
        try:
            path.unlink(missing_ok=True)  # a link, if someone left one, goes; never what it points to
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_APPEND | os.O_NOFOLLOW | os.O_CLOEXEC,
                         0o600)
        except OSError as e:
            return cls(None, path, f"{path}: {e.strerror or e}")
        return cls(fd, path)

    def write(self, kind: str, **fields: object) -> None:
        if self.fd is None:
            return
        line = (json.dumps({"kind": kind, "wall": round(time.time(), 3), **fields}) + "\n").encode()
        try:
            view = memoryview(line)
            # Bounded: every pass writes at least one byte or raises.
            while view:
                n = os.write(self.fd, view)
                if n <= 0:
                    raise OSError(errno.EIO, "nothing written")
                view = view[n:]
        except OSError as e:
            self.error = f"{self.path}: {e.strerror or e}"
            self.close()

    def start(self, experiment: str, variant: str, repeat: int, seed: int, lab: str, duration: float,
              events: int) -> None:
        self.write("start", experiment=experiment, variant=variant, repeat=repeat, seed=seed, lab=lab,
                   duration=duration, events=events)

    def converged(self, after: float) -> None:
        self.write("t0", converged_after=_seconds(after))

    def event(self, t: float, at: float, do: str, ok: bool, output: str) -> None:
        self.write("event", t=t, at=_seconds(at), do=do, ok=ok, output=output[:TEXT_LIMIT])

    def end(self, how: str, t: float | None, error: str = "") -> None:
        self.write("end", how=how, t=_seconds(t), error=error[:TEXT_LIMIT])
        self.close()

    def close(self) -> None:
        if self.fd is not None:
            fd, self.fd = self.fd, None
            try:
                os.close(fd)
            except OSError:
                pass


class Tail:
    """Reads the records added to the file since the last look: only complete lines, at most limit
    bytes a look (the rest comes next time). A file replaced (another file, or other first bytes:
    a new file may get the old one's inode) or cut short is read again from its start; one that
    is not there gives nothing. Only a regular file is opened, never through a symbolic link."""

    def __init__(self, path: Path, limit: int = READ_LIMIT, line_limit: int = LINE_LIMIT) -> None:
        self.path = Path(path)
        self.limit = limit
        self.line_limit = line_limit
        self.ident: tuple[int, int] | None = None
        self.head = b""         # the file's first bytes, as far as read
        self.offset = 0
        self.partial = b""
        self.skipping = False   # within a line too long to be a record, until its end

    def _restart(self, ident: tuple[int, int] | None) -> None:
        self.ident, self.head, self.offset, self.partial, self.skipping = ident, b"", 0, b"", False

    def read(self) -> tuple[list[dict], int]:
        """(new records, how many new lines were not records)."""
        try:
            fd = os.open(self.path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            self._restart(None)
            return [], 0
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode):
                self._restart(None)
                return [], 0
            ident = (st.st_dev, st.st_ino)
            if ident != self.ident or st.st_size < self.offset or \
                    (self.head and os.pread(fd, len(self.head), 0) != self.head):
                self._restart(ident)
            chunk = os.pread(fd, min(self.limit, max(0, st.st_size - self.offset)), self.offset)
        except OSError:
            return [], 0
        finally:
            os.close(fd)
        if len(self.head) < HEAD:
            self.head = (self.head + chunk)[:HEAD]
        self.offset += len(chunk)
        *lines, rest = (self.partial + chunk).split(b"\n")
        records, bad = [], 0
        for line in lines:
            if self.skipping:
                self.skipping = False
                continue
            if not line.strip():
                continue
            rec = _record(line, self.line_limit)
            if rec is None:
                bad += 1
            else:
                records.append(rec)
        self.partial = rest
        if len(rest) > self.line_limit:
            if not self.skipping:
                bad += 1
            self.partial, self.skipping = b"", True
        return records, bad


def _constant(name: str) -> None:
    raise ValueError(f"{name} is not JSON")


def _record(line: bytes, limit: int) -> dict | None:
    """The record a line holds: a JSON object with a kind; None for anything else."""
    if len(line) > limit:
        return None
    try:
        rec = json.loads(line, parse_constant=_constant)
    except (ValueError, RecursionError):
        return None
    if not isinstance(rec, dict) or not isinstance(rec.get("kind"), str):
        return None
    return rec

