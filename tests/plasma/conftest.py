# The Plasma 6 suite: run in the Debian 13 root (scripts/debian13-plasma.sh),
# where KWin, kded6 and plasmashell are installed; skipped elsewhere.
import os
import shutil

import pytest

from plasma_login import missing_tools
from desktop_harness import vesk_binary  # noqa: F401  (on the path through plasma_login)
from wayland_harness import paired_home_for


def pytest_collection_modifyitems(config, items):
    missing = missing_tools()
    reason = None
    if os.geteuid() != 0:
        reason = "the Plasma suite needs root (namespaces and the session's user)"
    elif missing:
        reason = f"the Plasma suite needs {', '.join(missing)} (the Debian 13 root)"
    if reason:
        for item in items:
            if "tests/plasma/" in str(item.fspath):
                item.add_marker(pytest.mark.skip(reason=reason))


@pytest.fixture(scope="module")
def paired_home(vesk_binary):
    """A home whose Vesk has paired the test phone (in a sway session)."""
    home = paired_home_for(vesk_binary)
    yield home
    shutil.rmtree(home, ignore_errors=True)
