"""devices.json between Vesk's store and Python's json module.

The store is driven through vesk-devices-tool (built with the C++ suites):
what it writes must read back in Python as the same devices, in the exact
indented form, and files written by hand in Python must load in C++.
"""

from __future__ import annotations

import base64
import hashlib
import json
import subprocess
from pathlib import Path

import pytest
from vesk_host import require_binary



@pytest.fixture(scope="module")
def tool(build_dir) -> Path:
    return require_binary(build_dir, "vesk-core/vesk-devices-tool")


def b64(raw: bytes) -> str:
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def key(seed: int) -> str:
    return b64(bytes((seed * 13 + i) % 256 for i in range(32)))


def fingerprint(key_text: str) -> str:
    raw = base64.urlsafe_b64decode(key_text + "=")
    return hashlib.sha256(raw).hexdigest()[:16]


def run(tool: Path, *args: str) -> str:
    out = subprocess.run([str(tool), *args], check=True, capture_output=True, timeout=30)
    return out.stdout.decode()


def listed(tool: Path, path: Path) -> list[dict]:
    devices = []
    for line in run(tool, "list", str(path)).splitlines():
        k, at, name_hex = line.split("\t")
        devices.append({"public_key": k, "name": bytes.fromhex(name_hex).decode(), "paired_at": int(at)})
    return devices


NAMES = [
    "Pixel de Léa",
    'say "hi" \\ back',
    "tab\tnew\nline\rcr\x01\x1f\x7f",
    "emoji \U0001F389 and \u2028",
    "",
]


def test_file_written_by_the_store_is_read_by_json(tool: Path, tmp_path: Path) -> None:
    path = tmp_path / "data" / "devices.json"
    expected = []
    for i, name in enumerate(NAMES):
        device = {"public_key": key(i), "name": name, "paired_at": 1_700_000_000 + i}
        run(tool, "add", str(path), device["public_key"], name, str(device["paired_at"]))
        expected.append(device)
    run(tool, "add", str(path), key(0), "Pixel renamed", str(2**64 - 1))
    expected = expected[1:] + [{"public_key": key(0), "name": "Pixel renamed", "paired_at": 2**64 - 1}]

    text = path.read_bytes().decode()
    assert json.loads(text) == expected
    # Python's own indented form, byte for byte, with no final newline.
    assert text == json.dumps(expected, indent=2, ensure_ascii=False)
    assert listed(tool, path) == expected

    for device in expected:
        run(tool, "forget", str(path), fingerprint(device["public_key"]))
    assert path.read_text() == "[]"


@pytest.mark.parametrize("style", [
    {"ensure_ascii": True},                               # \u escapes, surrogate pairs
    {"indent": 4, "ensure_ascii": False},
    {"separators": (" , ", " : "), "ensure_ascii": True},
])
def test_file_written_by_json_loads_in_the_store(tool: Path, tmp_path: Path, style: dict) -> None:
    devices = [{"public_key": key(i), "name": name, "paired_at": i * 1000} for i, name in enumerate(NAMES)]
    on_disk = [{"extra": {"nested": [1, 2.5, None]}, **{k: d[k] for k in ("paired_at", "name", "public_key")},
                "note": "ignored"} for d in devices]
    path = tmp_path / "devices.json"
    path.write_text("\n " + json.dumps(on_disk, **style) + " \n", encoding="utf-8")
    assert listed(tool, path) == devices


def test_invalid_hand_written_file_loads_empty_and_is_kept(tool: Path, tmp_path: Path) -> None:
    path = tmp_path / "devices.json"
    short_key = b64(bytes(31))
    text = json.dumps([{"public_key": key(1), "name": "a", "paired_at": 1},
                       {"public_key": short_key, "name": "b", "paired_at": 2}])
    path.write_text(text)
    assert listed(tool, path) == []
    run(tool, "add", str(path), key(2), "c", "3")
    assert (tmp_path / "devices.json.bak").read_text() == text
    assert json.loads(path.read_text()) == [{"public_key": key(2), "name": "c", "paired_at": 3}]
