"""The same faults as test_kill_host and test_disk_faults, with the program
`vesk` itself on a private desktop (the end-to-end suite's Session: Xvfb,
trayer, one session bus and one unlocked key ring in a namespace with
loopback only), driven as a user drives it: pairing windows read by their QR
code, phones forgotten with the "Oublier" button, appearances chosen in the
tray menu.
"""

from __future__ import annotations

import asyncio
import os
import random
import re
import signal
import statistics
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))

# e2e_harness puts the desktop and interop suites' folders on the path.
from e2e_harness import (PHONES_TITLE, PREFERRED_PORT, Session, key, link_of,  # noqa: E402
                         wait_for)
import phone as P  # noqa: E402
from desktop_harness import CLICK_HOLD, vesk_binary  # noqa: E402,F401  (a fixture)
from reliability_support import LOOPBACK  # noqa: E402
from test_disk_faults import OLD_KEY, PREPARE, SEED  # noqa: E402
from test_kill_host import read_devices_file, same  # noqa: E402

ROUNDS = int(os.environ.get("VESK_DESKTOP_KILL_ROUNDS", "300"))


def visible(session: Session, title: str = "", cls: str = "") -> list[str]:
    """Mapped windows of that title or class (a window can be found by name
    before it is mapped)."""
    what = ["--name", f"^{re.escape(title)}$"] if title else ["--class", cls]
    return session.x(["xdotool", "search", "--onlyvisible", *what]).split()


def welcome(carrier, phone: P.Phone, desktop_key: bytes, port: int = PREFERRED_PORT):
    """The Welcome's status once a ping is answered, or the close code the phone gets."""
    async def attempt():
        try:
            status = await phone.connect(LOOPBACK, port, desktop_key)
            await phone.ping(5)
            return status
        except P.PhoneClosed as closed:
            return closed.code
        finally:
            await phone.close()

    return carrier._call(attempt)


def listening(carrier, port: int = PREFERRED_PORT) -> bool:
    async def probe() -> bool:
        try:
            _, writer = await asyncio.open_connection(LOOPBACK, port)
        except OSError:
            return False
        writer.close()
        return True

    return carrier._call(probe)


class Killer:
    """kill -9 of vesk itself (not of what started it) after a delay."""

    def __init__(self, session: Session, delay: float) -> None:
        self.pid = session.vesk.pid
        self.at = None
        self.timer = threading.Timer(delay, self._kill)

    def _kill(self) -> None:
        self.at = time.monotonic()
        os.kill(self.pid, signal.SIGKILL)

    def __enter__(self) -> "Killer":
        self.timer.start()
        return self

    def __exit__(self, *exc) -> None:
        self.timer.join()


@pytest.mark.timeout(1200)  # 300 rounds: 3.5 to 6 min on a loaded machine
def test_kill_9_of_vesk_while_pairing_and_forgetting(vesk_binary, figures):
    rng = random.Random(2027)
    session = Session("guikill", vesk_binary)
    carrier = session.phone("porteur")  # its loop thread has entered the namespace
    path = session.data_dir / "devices.json"
    model: list[tuple[str, str, int | None]] = []
    secrets: dict[str, bytes] = {}
    desktop_key = b""
    forget_offset = None  # the first row's "Oublier" from the phones window's corner
    # What each kill found in the file, and how many kills came only once
    # the operation had finished (its state must then be the new one).
    outcome = {op: {"before": 0, "after": 0, "killed_once_done": 0} for op in ("pair", "forget")}
    durations: dict[str, list[float]] = {"pair": [], "forget": []}
    start = time.monotonic()
    try:
        for round_ in range(ROUNDS):
            op = "pair" if len(model) < 2 or (len(model) < 6 and rng.random() < 0.6) else "forget"
            vesk = session.start_vesk("--appairage" if op == "pair" else "--telephones")
            if op == "pair":
                link_text, shot = link_of(session, "kill-pairing")
                shot.unlink(missing_ok=True)
                link = P.PairingLink.parse(link_text)
                desktop_key = desktop_key or link.public_key
                assert link.public_key == desktop_key, "the identity changed across restarts"
                phone = P.Phone(name=f"Téléphone {round_}", timeout=5)
                secrets[phone.fingerprint] = phone.secret
                after = model + [(phone.fingerprint, phone.name, None)]
                loose = phone.fingerprint

                async def act():
                    try:
                        await phone.pair(link, hosts=[LOOPBACK])
                    finally:
                        await phone.close()
            else:
                window = wait_for("the phones window", lambda: visible(session, PHONES_TITLE),
                                  seen=session.context)[0]
                origin = session.window_origin(window)
                if forget_offset is None:
                    screen = session.read_until("the rows", window, "Oublier", "kill-phones")
                    first = min((w for w in screen.words if key(w.text) == "oublier"),
                                key=lambda w: w.y, default=None)
                    assert first is not None, screen.describe()
                    forget_offset = (first.x - origin[0], first.y - origin[1])
                after = model[1:]
                loose = None

                def act():
                    session.click(origin[0] + forget_offset[0], origin[1] + forget_offset[1])
                    wait_for("the forget to be saved",
                             lambda: vesk.poll() is not None or same(read_devices_file(path), after),
                             timeout=15, every=0.005, seen=session.context)

            # Kills spread over the operation and a little past it, so that
            # they land before, during and after the save.
            # A forget starts when the held click is released.
            first_guess = 0.1 + (CLICK_HOLD if op == "forget" else 0)
            typical = statistics.median(durations[op][-20:]) if durations[op] else first_guess
            began = time.monotonic()
            with Killer(session, rng.uniform(0, 1.5 * typical)) as killer:
                done = False
                try:
                    if op == "pair":
                        carrier._call(act)
                    else:
                        act()
                    ended = time.monotonic()
                    done = killer.at is None or killer.at > ended
                    if done:
                        durations[op].append(ended - began)
                except Exception:
                    if killer.at is None:
                        raise
            assert vesk.wait(10) == -signal.SIGKILL, session.context()
            session.procs.remove(vesk)  # its pid is free for reuse: never signal it again
            # Its windows go with its X connection; the next round must not
            # read a window of this one.
            wait_for("vesk's windows to go", lambda: not visible(session, cls="vesk"),
                     seen=session.context)

            on_disk = read_devices_file(path)
            if same(on_disk, after, loose=loose):
                outcome[op]["after"] += 1
                outcome[op]["killed_once_done"] += done
                model = on_disk
            else:
                assert not done, f"round {round_}: {op} answered but {on_disk} is the old state"
                assert same(on_disk, model), \
                    f"round {round_} ({op}): {on_disk} is neither {model} nor {after}"
                outcome[op]["before"] += 1

        seconds = time.monotonic() - start
        # The last state starts: the phones it holds are trusted, all others refused.
        session.start_vesk()
        wait_for("the server", lambda: listening(carrier), seen=session.context)
        kept = {fp for fp, _, _ in model}
        answers = {fp: welcome(carrier, P.Phone(secret=secret, timeout=5), desktop_key)
                   for fp, secret in secrets.items()}
        assert answers == {fp: "trusted" if fp in kept else 4403 for fp in secrets}, answers
    finally:
        session.close()

    figures("desktop_kill_9", {
        "rounds": ROUNDS, "seconds": round(seconds, 1),
        "seconds_per_round": round(seconds / max(ROUNDS, 1), 2),
        "pair": outcome["pair"], "forget": outcome["forget"],
        "median_pair_s": round(statistics.median(durations["pair"] or [0]), 3),
        "median_forget_s": round(statistics.median(durations["forget"] or [0]), 3),
        "devices_at_end": len(model), "phones_tried": len(secrets)})
    if ROUNDS >= 100:
        # Otherwise the kills were drawn too early or the clicks missed:
        # the loop would not be testing what it claims.
        for op in outcome:
            assert outcome[op]["before"] and outcome[op]["after"], outcome


APPEARANCE_LINE = "Vesk: apparence non enregistrée ("


@pytest.mark.parametrize("fault", PREPARE)
def test_data_folder_unwritable_or_full_with_vesk(vesk_binary, fault):
    """devices.json holds one phone beforehand; the appearance file holds a
    word on the read-only folder and is absent on the full one."""
    old = P.Phone(name="Ancien", timeout=5)
    seed = SEED.replace(P.b64_encode(OLD_KEY), P.b64_encode(old.public_key))
    appearance = b"light" if fault == "read_only" else None
    session = Session(f"guidisk-{fault}", vesk_binary)
    try:
        data = session.data_dir
        data.mkdir(parents=True)
        (session.root / "seed.json").write_text(seed)
        if appearance:
            (session.root / "appearance").write_bytes(appearance)
        # A 64 KiB tmpfs over the data folder, in the namespace's own mounts.
        session.x(["sh", "-e", "-c", f"""dir="$1"
mount -t tmpfs -o size=64k vesk-data "$dir"
cp "$2/seed.json" "$dir/devices.json"
{'cp "$2/appearance" "$dir/appearance"' if appearance else ''}
{PREPARE[fault]}""", "sh", str(data), str(session.root)], check=True)
        inside = Path(f"/proc/{session.ns.holder.pid}/root") / data.relative_to("/")
        assert (inside / "devices.json").read_text() == seed and not (data / "devices.json").exists()

        carrier = session.phone("porteur")
        session.start_vesk("--appairage")
        link = P.PairingLink.parse(link_of(session, f"{fault}-pairing")[0])
        # The seeded phone was loaded: it is trusted, and stays connected.
        kept = session.phone("Ancien", secret=old.secret)
        assert kept.connect(LOOPBACK, link.port, link.public_key) == "trusted", session.context()

        new = session.phone("Nouveau")
        new.pair(link, hosts=[LOOPBACK])
        new.close()
        assert new.connect(LOOPBACK, link.port, link.public_key) == "trusted"
        new.ping(5)

        # Forgetting the old phone with its row's button closes it and refuses it after.
        screen = session.read_until("both rows", PHONES_TITLE, "Nouveau", f"{fault}-phones")
        row = max((w for w in screen.words if key(w.text) == "ancien"), key=lambda w: w.y,
                  default=None)
        assert row is not None, screen.describe()
        session.click_label(screen, "Oublier", near_y=row.y)
        assert kept.expect_close(10.0) == 4403, screen.describe()
        assert welcome(carrier, P.Phone(secret=old.secret), link.public_key, link.port) == 4403
        new.ping(5)

        def appearance_lines() -> list[str]:
            return [line for line in session.vesk_stderr().splitlines()
                    if line.startswith(APPEARANCE_LINE)]

        for count, choice in enumerate(("Sombre", "Clair"), start=1):
            session.menu_choose("Apparence", choice)
            wait_for(f"the appearance line after {choice!r}",
                     lambda: len(appearance_lines()) >= count, seen=session.context)
        new.ping(5)

        session.menu_choose("Quitter Vesk")
        assert session.vesk.wait(15) == 0, session.context()
        lines = session.vesk_stderr().splitlines()
        assert len(lines) == 2 and lines == appearance_lines(), lines
        for line in lines:
            reason = line[len(APPEARANCE_LINE):]
            assert reason.endswith(")") and reason[:-1].strip(), line
        assert (inside / "devices.json").read_text() == seed
        if appearance is None:
            assert not (inside / "appearance").exists(), sorted(p.name for p in inside.iterdir())
        else:
            assert (inside / "appearance").read_bytes() == appearance
    finally:
        session.close()
