"""Shared fixtures for the suites that drive Vesk's programs over loopback.

`build_dir` finds the build tree ($VESK_BUILD, default <repo>/build);
`vesk_serve` starts headless hosts (`tools/vesk-serve`) and ends every one
of them after the test, whatever its outcome; `phones` hands out SyncPhones
that are shut down the same way.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable, Optional

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from phone import SyncPhone  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
# Programs under Wine start slower: the Windows suite gives them longer.
EVENT_TIMEOUT = float(os.environ.get("VESK_EVENT_TIMEOUT", "10"))


@pytest.fixture(scope="session")
def build_dir() -> Path:
    return Path(os.environ.get("VESK_BUILD") or REPO / "build").resolve()


def require_binary(build_dir: Path, relative: str) -> Path:
    path = build_dir / relative
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} is missing: build it first (`make build`, or set VESK_BUILD "
                    f"to the build folder that holds {relative})", pytrace=False)
    return path


class ServeProcess:
    """One running vesk-serve: JSON commands in, JSON events out."""

    def __init__(self, binary: Path, data_dir: Path, args: list[str], stderr_path: Path):
        self.data_dir = data_dir
        self.argv = [str(binary), "--data-dir", str(data_dir), *args]
        self.stderr_path = stderr_path
        self._stderr = open(stderr_path, "wb")
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._stderr)
        self.lines: list[str] = []      # every stdout line, as printed
        self.events: list[dict] = []    # the same lines, parsed
        self._taken: set[int] = set()
        self._cond = threading.Condition()
        self._eof = False
        self._reader = threading.Thread(target=self._read, daemon=True, name="vesk-serve-stdout")
        self._reader.start()
        self.port: Optional[int] = None

    def _read(self) -> None:
        assert self.proc.stdout is not None
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            try:
                event = json.loads(line)
            except ValueError:
                event = {"event": "<not JSON>", "line": line}
            with self._cond:
                self.lines.append(line)
                self.events.append(event)
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def describe(self) -> str:
        """What the host said so far, for failure messages."""
        try:
            err = self.stderr_path.read_text(errors="replace")[-2000:]
        except OSError:
            err = ""
        out = "\n".join(line[:300] for line in self.lines[-20:])
        return f"argv: {self.argv}\nstdout (last lines):\n{out}\nstderr:\n{err}"

    def wait_for(self, name: str, timeout: float = EVENT_TIMEOUT,
                 where: Optional[Callable[[dict], bool]] = None) -> dict:
        """The first event called `name` (and matching `where`) not taken before."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i, event in enumerate(self.events):
                    if i not in self._taken and event.get("event") == name \
                            and (where is None or where(event)):
                        self._taken.add(i)
                        return event
                remaining = deadline - time.monotonic()
                if self._eof or remaining <= 0:
                    why = "exited" if self._eof else f"said nothing matching in {timeout} s"
                    raise AssertionError(f"vesk-serve {why} while waiting for {name!r}\n"
                                         + self.describe())
                self._cond.wait(remaining)

    def events_named(self, name: str) -> list[dict]:
        with self._cond:
            return [e for e in self.events if e.get("event") == name]

    def command(self, cmd: dict | str) -> None:
        line = cmd if isinstance(cmd, str) else json.dumps(cmd, ensure_ascii=False)
        assert self.proc.stdin is not None
        self.proc.stdin.write(line.encode("utf-8") + b"\n")
        self.proc.stdin.flush()

    def begin_pairing(self) -> str:
        self.command({"cmd": "begin_pairing"})
        return self.wait_for("pairing")["link"]

    def devices(self) -> list[dict]:
        self.command({"cmd": "devices"})
        return self.wait_for("devices")["devices"]

    def close_stdin(self) -> None:
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass

    def wait_exit(self, timeout: float = EVENT_TIMEOUT) -> int:
        return self.proc.wait(timeout)

    def stop(self) -> None:
        """Ends the host: end of input first, then SIGKILL by PID if it lingers."""
        self.close_stdin()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
        self._reader.join(5)
        if self.proc.stdout:
            self.proc.stdout.close()
        self._stderr.close()


@pytest.fixture
def vesk_serve(build_dir: Path, tmp_path: Path):
    """Factory: start(*args, data_dir=None, wait_listening=True) -> a ServeProcess.

    Defaults: --port 0, --no-advertise and --hosts 127.0.0.1 (all overridable by
    passing the option again); a fresh data folder under tmp_path unless given."""
    binary = require_binary(build_dir, "tools/vesk-serve")
    started: list[ServeProcess] = []
    counter = iter(range(1000))

    def start(*args: str, data_dir: Optional[Path] = None, wait_listening: bool = True) -> ServeProcess:
        n = next(counter)
        data = data_dir or tmp_path / f"serve{n}-data"
        defaults: list[str] = []
        if "--port" not in args:
            defaults += ["--port", "0"]
        if "--no-advertise" not in args:
            defaults.append("--no-advertise")
        if "--hosts" not in args:
            defaults += ["--hosts", "127.0.0.1"]
        serve = ServeProcess(binary, data, [*defaults, *args], tmp_path / f"serve{n}.stderr")
        started.append(serve)
        if wait_listening:
            serve.port = serve.wait_for("listening")["port"]
        return serve

    yield start
    for serve in started:
        serve.stop()


@pytest.fixture
def phones():
    """Factory of SyncPhones (same arguments as Phone); all are shut down after the test."""
    made: list[SyncPhone] = []

    def make(*args: Any, **kwargs: Any) -> SyncPhone:
        phone = SyncPhone(*args, **kwargs)
        made.append(phone)
        return phone

    yield make
    for phone in made:
        phone.shutdown()
