"""Fixtures of the fault suites. Figures that the tests measure (memory, queue
growth) are printed and added to $VESK_BUILD/reliability/figures.json.
"""

from __future__ import annotations

import json

import pytest

from reliability_support import RawWs
from vesk_host import build_dir, phones, vesk_serve  # noqa: F401


@pytest.fixture(scope="session")
def figures(build_dir):
    """record(name, value): keeps a measured figure for the reliability notes."""
    path = build_dir / "reliability" / "figures.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    data = json.loads(path.read_text()) if path.exists() else {}

    def record(name: str, value) -> None:
        print(f"figure {name}: {value}")
        data[name] = value
        path.write_text(json.dumps(data, indent=2, ensure_ascii=False) + "\n")

    return record


@pytest.fixture
def raw_ws():
    made: list[RawWs] = []

    def make(port: int) -> RawWs:
        ws = RawWs(port)
        made.append(ws)
        return ws

    yield make
    for ws in made:
        ws.close()
