"""A phone that leaves the network without a word, for
test_hostile_peers::test_a_phone_that_vanishes_from_the_network_is_noticed.

Run inside a network namespace of its own (`unshare --net`), as root: brings
loopback up, starts the headless host, pairs a bystander (from 127.0.0.1) and
the phone that will vanish (it reaches the host at 127.0.0.2, so both ends of
its connection use that address), then silences 127.0.0.2 with route rules
that discard its packets: no FIN, no RST, no answer to anything. Prints one
JSON line: how long the host took to send a "connected" event without the
phone, and how many descriptors it released.

usage: vanish.py BUILD_DIR WORK_DIR
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

import phone as P  # noqa: E402
from vesk_host import ServeProcess, require_binary  # noqa: E402

VANISHING = "127.0.0.2"


def ip(*args: str) -> None:
    subprocess.run(["ip", *args], check=True)


def send_queue(port: int) -> int:
    """Bytes in the send queues of the host's sockets on `port` (this namespace)."""
    total = 0
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if int(fields[1].split(":")[1], 16) == port:
            total += int(fields[4].split(":")[0], 16)
    return total


def main() -> int:
    build, work = Path(sys.argv[1]), Path(sys.argv[2])
    ip("link", "set", "lo", "up")
    serve = ServeProcess(require_binary(build, "tools/vesk-serve"), work / "vanish-data",
                         ["--port", "0", "--no-advertise", "--hosts", "127.0.0.1"],
                         work / "vanish.stderr")
    phones: list[P.SyncPhone] = []
    try:
        serve.listening()

        def paired(name: str, host: str) -> P.SyncPhone:
            link = P.PairingLink.parse(serve.begin_pairing())
            phone = P.SyncPhone(name=name)
            phones.append(phone)
            phone.pair(link, hosts=[host])
            serve.wait_for("connected", where=lambda e: any(
                d["fingerprint"] == phone.fingerprint for d in e["devices"]))
            return phone

        bystander = paired("Témoin", "127.0.0.1")
        leaving = paired("Partant", VANISHING)
        leaving.ping()
        fds = len(os.listdir(f"/proc/{serve.proc.pid}/fd"))
        # Cut it once everything sent to it is acknowledged: an idle phone,
        # which is what keep-alive watches (data still in flight is TCP's
        # retransmission timeout's to give up on, not keep-alive's).
        deadline = time.monotonic() + 10
        while send_queue(serve.port) and time.monotonic() < deadline:
            time.sleep(0.01)

        # Local routes are looked up first: move them behind two rules that
        # discard everything to and from the leaving phone's address.
        ip("rule", "add", "pref", "100", "lookup", "local")
        ip("rule", "del", "pref", "0")
        ip("rule", "add", "pref", "10", "to", VANISHING, "blackhole")
        ip("rule", "add", "pref", "11", "from", VANISHING, "blackhole")
        gone_at = time.monotonic()
        try:
            serve.wait_for("connected", timeout=60, where=lambda e: all(
                d["fingerprint"] != leaving.fingerprint for d in e["devices"]))
        except AssertionError:
            print(subprocess.run(["ss", "-tnoi"], capture_output=True, text=True).stdout)
            raise
        noticed = time.monotonic() - gone_at
        fds_after = len(os.listdir(f"/proc/{serve.proc.pid}/fd"))

        # The bystander, idle all along on 127.0.0.1, is still there and served.
        bystander.ping()
        serve.command({"cmd": "broadcast", "text": "toujours là"})
        assert bystander.recv_clip()["text"] == "toujours là"
        print(json.dumps({"noticed_after_s": round(noticed, 1),
                          "descriptors_released": fds - fds_after}))
        return 0
    finally:
        for phone in phones:
            phone.shutdown()
        serve.check_stopped()


if __name__ == "__main__":
    sys.exit(main())
