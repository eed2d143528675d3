# Fixtures of the end-to-end suite. Stories marked "chain" share one desktop
# and build on each other; once one fails, the later ones are skipped rather
# than failing for the same cause.
import pytest

from e2e_harness import DEMO_DIR, Session
from desktop_harness import vesk_binary  # noqa: F401

_broken: dict[str, str] = {}


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if "chain" in item.keywords and report.failed and call.when in ("setup", "call"):
        _broken.setdefault(item.module.__name__, item.name)


def pytest_runtest_setup(item):
    if "chain" in item.keywords and item.module.__name__ in _broken:
        pytest.skip(f"needs the state of {_broken[item.module.__name__]}, which failed")


def pytest_configure(config):
    config.addinivalue_line("markers", "chain: a story that continues the previous one")


@pytest.fixture(scope="module")
def desk(vesk_binary):
    """One desktop with a notification area and a key ring, for the chain."""
    session = Session("desk", vesk_binary)
    yield session
    session.close()


@pytest.fixture(autouse=True)
def announce(request):
    """In the demo, each story starts with its title."""
    if DEMO_DIR and request.function.__doc__:
        print(f"\n\n{request.function.__doc__.strip()}", flush=True)
