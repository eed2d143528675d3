"""The headless host and the phones, shared by the suites that drive Vesk's
programs over loopback (interop, reliability, and the desktop suites for the
interpreter and the build tree).

`build_dir` finds the build tree ($VESK_BUILD, default <repo>/build);
`vesk_serve` starts headless hosts (`tools/vesk-serve`) and ends every one
of them after the test, whatever its outcome, failing the test when one did
not exit as expected; `phones` hands out SyncPhones that are shut down the
same way; `pair` pairs a new phone with a running host.

A suite's conftest imports the fixtures it uses from here.
"""

from __future__ import annotations

import json
import os
import subprocess
import threading
import time
from pathlib import Path
from typing import Any, Callable, Optional

import pytest

import phone as P
from phone import SyncPhone

REPO = Path(__file__).resolve().parents[2]
# Programs under Wine start slower: the Windows suite gives them longer.
EVENT_TIMEOUT = float(os.environ.get("VESK_EVENT_TIMEOUT", "10"))

# Every Python program the tests start, and the PATH handed to the programs
# they start: Debian's interpreter sees Debian's python3-* packages, whatever
# python3 the caller's PATH finds first.
PY = "/usr/bin/python3"
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
PHONE = Path(P.__file__).resolve()


def build_path() -> Path:
    return Path(os.environ.get("VESK_BUILD") or REPO / "build").resolve()


@pytest.fixture(scope="session")
def build_dir() -> Path:
    return build_path()


def require_binary(build_dir: Path, relative: str) -> Path:
    path = build_dir / relative
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} is missing: build it first (`make build`, or set VESK_BUILD "
                    f"to the build folder that holds {relative})", pytrace=False)
    return path


class HostExited(AssertionError):
    """The host ended while a test waited for one of its events."""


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
        self.arrived: list[float] = []  # when each line came (time.monotonic())
        self._taken: set[int] = set()
        self._cond = threading.Condition()
        self._eof = False
        self._reader = threading.Thread(target=self._read, daemon=True, name="vesk-serve-stdout")
        self._reader.start()
        self.port: Optional[int] = None
        # The server's limits, deadlines and close codes, as its listening
        # event gives them (durations in ms): the suites read them here.
        self.limits: dict[str, int] = {}
        # What stop() must find: a clean exit, unless the test kills the host on purpose.
        self.expect_exit: Optional[int] = 0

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
                self.arrived.append(time.monotonic())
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
                if self._eof:
                    raise HostExited(f"vesk-serve exited while waiting for {name!r}\n"
                                     + self.describe())
                if remaining <= 0:
                    raise AssertionError(f"vesk-serve said nothing matching in {timeout} s "
                                         f"while waiting for {name!r}\n" + self.describe())
                self._cond.wait(remaining)

    def wait_until(self, condition: Callable[[], bool], timeout: float = EVENT_TIMEOUT) -> bool:
        """Waits until `condition()` (called under the event lock, so that it
        may read `events`) holds; False if it still does not after `timeout`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not condition():
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self._eof:
                    return False
                self._cond.wait(remaining)
            return True

    def listening(self) -> dict:
        """Waits for the listening event; keeps its port and limits."""
        event = self.wait_for("listening")
        self.port, self.limits = event["port"], event.get("limits", {})
        return event

    def limit_s(self, name: str) -> float:
        """A limit given in milliseconds, in seconds."""
        return self.limits[name] / 1000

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

    def stop(self) -> int:
        """Ends the host: end of input first, then SIGKILL by PID if it lingers.
        Answers its exit status."""
        self.close_stdin()
        try:
            status = self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait(5)
        self._reader.join(5)
        if self.proc.stdout:
            self.proc.stdout.close()
        self._stderr.close()
        return status

    def check_stopped(self) -> None:
        """stop(), failing when the exit status is not the expected one: a crash
        or a sanitizer report at shutdown is a fault even if the test passed."""
        status = self.stop()
        if self.expect_exit is not None:
            assert status == self.expect_exit, \
                f"vesk-serve exited with {status}, not {self.expect_exit}\n" + self.describe()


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
            serve.listening()
        return serve

    yield start
    stop_all(started)


def stop_all(started: list[ServeProcess]) -> None:
    """Stops every host, then fails on the first that did not exit as expected."""
    failures = []
    for serve in started:
        try:
            serve.check_stopped()
        except AssertionError as e:
            failures.append(str(e))
    assert not failures, "\n\n".join(failures)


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


def pair(serve: ServeProcess, phones, name: str = "Pixel 8 de Léa"):
    """Pairs a new phone through a fresh link; returns (phone, link) once the
    host has reported it paired and connected."""
    link = P.PairingLink.parse(serve.begin_pairing())
    phone = phones(name=name)
    phone.pair(link)
    serve.wait_for("paired", where=lambda e: e["fingerprint"] == phone.fingerprint)
    serve.wait_for("connected", where=lambda e: any(
        d["fingerprint"] == phone.fingerprint for d in e["devices"]))
    return phone, link


def unavailable(reason: str) -> None:
    """Skips a test whose tool or permission is missing here; under CI, which
    has root and installs every tool, fails it instead."""
    if os.environ.get("CI") == "true":
        pytest.fail(f"{reason} (CI=true: every tool and permission must be present)",
                    pytrace=False)
    pytest.skip(reason)
