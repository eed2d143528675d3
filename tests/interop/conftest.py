# Fixtures of the interop suite: the headless host and the phones, from the
# shared test support.
from vesk_host import build_dir, phones, vesk_serve  # noqa: F401
