# Fixtures of the desktop suite; the helpers live in desktop_harness so that
# the test module imports them under a name no other suite uses.
from desktop_harness import bare_desktop, desktop, home, netns, vesk_binary  # noqa: F401
