"""The data folder unwritable (a read-only tmpfs: root ignores permission
bits) or full (a tiny tmpfs filled up), each in a private mount namespace:
pairing and forgetting still work for the run, the host keeps running, and
devices.json keeps its old bytes.
"""

from __future__ import annotations

import base64
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

import phone as P
from reliability_support import LOOPBACK, ServeProcess, pair, require_binary
from vesk_host import stop_all, unavailable

OLD_KEY = bytes(range(32))
SEED = ('[\n  {\n    "public_key": "%s",\n    "name": "Ancien",\n    "paired_at": 1700000000\n'
        '  }\n]' % base64.urlsafe_b64encode(OLD_KEY).rstrip(b"=").decode())

PREPARE = {
    "read_only": "mount -o remount,ro \"$dir\"",
    # dd stops with ENOSPC once the 64 KiB are used up.
    "full": "dd if=/dev/zero of=\"$dir/filler\" bs=4096 2>/dev/null || true",
}


@pytest.fixture(scope="module")
def can_mount():
    if shutil.which("unshare") is None or subprocess.run(
            ["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        unavailable("mount namespaces are not available here (unshare missing or --mount refused)")


@pytest.fixture
def wrapped_serve(tmp_path):
    """start(wrapper, data): a host started through `wrapper`, stopped after the test."""
    started = []

    def start(wrapper: Path, data: Path):
        serve = ServeProcess(wrapper, data, ["--port", "0", "--no-advertise", "--hosts", LOOPBACK],
                             tmp_path / f"wrapped{len(started)}.stderr")
        started.append(serve)
        serve.listening()
        return serve

    yield start
    stop_all(started)


@pytest.mark.parametrize("fault", PREPARE)
def test_pairing_works_for_the_run_and_the_file_is_unchanged(can_mount, build_dir, wrapped_serve,
                                                            phones, tmp_path, fault):
    real = require_binary(build_dir, "tools/vesk-serve")
    seed = tmp_path / "seed.json"
    seed.write_text(SEED)
    wrapper = tmp_path / "vesk-serve-in-namespace"
    # Runs the host in its own mount namespace, on a 64 KiB tmpfs mounted over
    # its data folder that holds devices.json and is then spoilt.
    wrapper.write_text(f"""#!/bin/sh
exec unshare --mount --propagation private /bin/sh -e -c '
dir="$2"
mount -t tmpfs -o size=64k,mode=0700 vesk-data "$dir"
cp {shlex.quote(str(seed))} "$dir/devices.json"
{PREPARE[fault]}
exec {shlex.quote(str(real))} "$@"' sh "$@"
""")
    wrapper.chmod(0o755)
    data = tmp_path / "data"
    data.mkdir()
    serve = wrapped_serve(wrapper, data)

    assert [d["name"] for d in serve.devices()] == ["Ancien"]
    phone, link = pair(serve, phones, "Nouveau")
    phone.close()
    again = phones(secret=phone.secret)
    assert again.connect(LOOPBACK, serve.port, link.public_key) == "trusted"
    again.send_clip("malgré le disque")
    assert serve.wait_for("clip")["text"] == "malgré le disque"
    serve.command({"cmd": "forget", "fingerprint": P.fingerprint(OLD_KEY)})
    assert [d["name"] for d in serve.devices()] == ["Nouveau"]

    assert serve.proc.poll() is None
    inside = Path(f"/proc/{serve.proc.pid}/root") / data.relative_to("/")
    assert (inside / "devices.json").read_text() == SEED
    assert serve.stderr_path.read_text() == ""
