# Fixtures of the Wayland suite; the helpers live in wayland_harness.
import os
import shutil

import pytest

from wayland_harness import Netns, Session, make_home, missing_tools, paired_home_for
from desktop_harness import vesk_binary  # noqa: F401  (on the path through wayland_harness)


def pytest_collection_modifyitems(config, items):
    missing = missing_tools()
    reason = None
    if os.geteuid() != 0:
        reason = "the Wayland suite needs root (namespaces and the session's user)"
    elif missing:
        reason = f"the Wayland suite needs {', '.join(missing)} (scripts/install-deps.sh)"
    if reason:
        for item in items:
            if "tests/wayland/" in str(item.fspath):
                item.add_marker(pytest.mark.skip(reason=reason))


@pytest.fixture(scope="module")
def paired_home(vesk_binary):
    """A home whose Vesk has paired the test phone, in a session of its own
    that has ended: the sessions of the tests are fresh logins."""
    home = paired_home_for(vesk_binary)
    yield home
    shutil.rmtree(home, ignore_errors=True)


@pytest.fixture
def netns():
    ns = Netns()
    yield ns
    ns.close()


@pytest.fixture
def sway(netns, paired_home):
    s = Session(netns, paired_home)
    yield s
    s.close()


@pytest.fixture
def weston(netns):
    home = make_home()
    s = Session(netns, home, compositor="weston")
    yield s
    s.close()
    shutil.rmtree(home, ignore_errors=True)
