"""Multicast DNS for real, between two network namespaces made by the test.

Namespace A holds a private D-Bus, an avahi-daemon and vesk-serve (in a mount
namespace with its own /run); namespace B browses with python-zeroconf over
the veth pair. Nothing here touches the machine's own network namespace, and
both namespaces are deleted at the end whatever happens.
"""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import subprocess
import textwrap
import time
from pathlib import Path

import pytest
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from vesk_host import PY, require_binary, unavailable


@pytest.fixture
def root_tools() -> None:
    missing = [t for t in ("ip", "unshare", "avahi-daemon", "dbus-daemon") if not shutil.which(t)]
    if os.geteuid() != 0 or missing:
        unavailable("needs root, iproute2, util-linux, avahi-daemon and dbus-daemon"
                    f" (uid {os.geteuid()}, missing {missing or 'none'})")


def sh(*args: str, check: bool = True) -> subprocess.CompletedProcess:
    return subprocess.run(args, check=check, capture_output=True, text=True)


def fingerprint_of(secret: bytes) -> str:
    public = X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(
        Encoding.Raw, PublicFormat.Raw)
    return hashlib.sha256(public).hexdigest()[:16]


def kill_namespace(name: str) -> None:
    """Ends the processes this test started in the namespace, then deletes it."""
    pids = sh("ip", "netns", "pids", name, check=False).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), 9)
        except (ProcessLookupError, ValueError):
            pass
    sh("ip", "netns", "del", name, check=False)


@pytest.fixture
def namespaces(root_tools):
    tag = f"{os.getpid() % 100000}"
    a, b = f"vesk-mdns-a{tag}", f"vesk-mdns-b{tag}"
    net = 10 + os.getpid() % 200
    addr_a, addr_b = f"10.77.{net}.1", f"10.77.{net}.2"
    va, vb = f"vka{tag}", f"vkb{tag}"
    try:
        sh("ip", "netns", "add", a)
        sh("ip", "netns", "add", b)
        sh("ip", "link", "add", va, "type", "veth", "peer", "name", vb)
        sh("ip", "link", "set", va, "netns", a)
        sh("ip", "link", "set", vb, "netns", b)
        for ns, dev, addr in ((a, va, addr_a), (b, vb, addr_b)):
            sh("ip", "-n", ns, "addr", "add", f"{addr}/24", "dev", dev)
            sh("ip", "-n", ns, "link", "set", dev, "up", "multicast", "on")
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        yield {"a": a, "b": b, "addr_a": addr_a, "addr_b": addr_b, "dev_a": va, "net": net}
    finally:
        kill_namespace(a)
        kill_namespace(b)


# Runs in namespace A inside its own mount namespace: a private /run, a system
# bus, avahi-daemon, then vesk-serve in the foreground; the daemons are ended
# when vesk-serve returns.
HOST_SCRIPT = textwrap.dedent("""\
    set -e
    mount -t tmpfs tmpfs /run
    mkdir -p /run/dbus /run/avahi-daemon
    dbus_pid=$(dbus-daemon --system --fork --print-pid)
    avahi-daemon -D --no-chroot
    trap 'avahi-daemon -k 2>/dev/null || true; kill $dbus_pid 2>/dev/null || true' EXIT
    for i in $(seq 100); do
      dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
        org.freedesktop.Avahi.Server.GetState >/dev/null 2>&1 && break
      sleep 0.1
    done
    "$@"
    """)

BROWSE_SCRIPT = textwrap.dedent("""\
    import json, sys, time
    from zeroconf import IPVersion, ServiceBrowser, Zeroconf
    address, wanted = sys.argv[1], sys.argv[2]
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    found = []
    class Listener:
        def add_service(self, zc, type_, name): found.append(name)
        def update_service(self, zc, type_, name): pass
        def remove_service(self, zc, type_, name): pass
    ServiceBrowser(zc, "_vesk._tcp.local.", Listener())
    deadline = time.monotonic() + 20
    while wanted not in found and time.monotonic() < deadline:
        time.sleep(0.1)
    out = {"found": found}
    info = zc.get_service_info("_vesk._tcp.local.", wanted, timeout=5000) if wanted in found else None
    if info is not None:
        out.update(port=info.port, server=info.server,
                   txt={k.decode(): (v.decode() if v is not None else None)
                        for k, v in info.properties.items()},
                   addresses=sorted(info.parsed_addresses()))
    zc.close()
    print(json.dumps(out))
    """)


def browse(ns: dict, instance: str) -> dict:
    out = subprocess.run(["ip", "netns", "exec", ns["b"], PY, "-c", BROWSE_SCRIPT, ns["addr_b"],
                          f"{instance}._vesk._tcp.local."],
                         check=True, capture_output=True, text=True, timeout=60)
    return json.loads(out.stdout)


def start_host(ns: dict, serve: Path, args: list[str]) -> subprocess.Popen:
    return subprocess.Popen(
        ["ip", "netns", "exec", ns["a"], "unshare", "--mount", "--propagation", "private",
         "bash", "-c", HOST_SCRIPT, "host", str(serve), *args],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def first_event(proc: subprocess.Popen) -> dict:
    line = proc.stdout.readline()
    assert line, f"vesk-serve said nothing; stderr: {proc.stderr.read()}"
    return json.loads(line)


def test_service_is_found_from_the_other_namespace(build_dir, namespaces, tmp_path):
    serve = require_binary(build_dir, "tools/vesk-serve")
    key = os.urandom(32)
    (tmp_path / "key").write_bytes(key)
    fp = fingerprint_of(key)
    name = "Bureau de test"
    host = start_host(namespaces, serve, ["--data-dir", str(tmp_path / "data"), "--port", "0",
                                          "--name", name, "--key-file", str(tmp_path / "key")])
    try:
        listening = first_event(host)
        assert listening["event"] == "listening"
        port = listening["port"]
        assert port != 0

        seen = browse(namespaces, name)
        assert f"{name}._vesk._tcp.local." in seen["found"]
        assert seen["port"] == port
        assert seen["txt"] == {"fp": fp}
        assert seen["server"] == f"vesk-{fp}.local."
        assert seen["addresses"] == [namespaces["addr_a"]]

        # A new address on the interface is published for the host name too.
        extra = f"10.77.{namespaces['net']}.3"
        sh("ip", "-n", namespaces["a"], "addr", "add", f"{extra}/24", "dev", namespaces["dev_a"])
        deadline = time.monotonic() + 30
        while True:
            seen = browse(namespaces, name)
            if seen.get("addresses") == sorted([namespaces["addr_a"], extra]) \
                    or time.monotonic() > deadline:
                break
            time.sleep(1)
        assert seen.get("addresses") == sorted([namespaces["addr_a"], extra])
    finally:
        host.stdin.close()
        try:
            host.wait(20)
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait(5)


def test_without_avahi_the_server_runs_unadvertised(root_tools, build_dir, tmp_path):
    serve = require_binary(build_dir, "tools/vesk-serve")
    proc = subprocess.Popen(
        ["unshare", "--net", "--mount", "--propagation", "private", "bash", "-c",
         'mount -t tmpfs tmpfs /run && ip link set lo up && exec "$@"', "host", str(serve),
         "--data-dir", str(tmp_path / "data"), "--port", "0", "--name", "Sans réseau"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        event = first_event(proc)
        assert event["event"] == "listening" and event["port"] != 0
    finally:
        proc.stdin.close()
        assert proc.wait(20) == 0


def test_two_hosts_of_the_same_name_are_both_found(build_dir, namespaces, tmp_path):
    # Each host has its own responder (as two desktops would), so the second
    # one's probe meets the first one's record: it renames itself "Name #2".
    serve = require_binary(build_dir, "tools/vesk-serve")
    name = "Bureau en double"
    hosts, ports = [], []
    try:
        for i in range(2):
            host = start_host(namespaces, serve, ["--data-dir", str(tmp_path / f"data{i}"),
                                                  "--port", "0", "--name", name])
            hosts.append(host)
            ports.append(first_event(host)["port"])
            if i == 0:
                assert browse(namespaces, name)["port"] == ports[0]
        seen = browse(namespaces, f"{name} #2")
        assert {f"{name}._vesk._tcp.local.", f"{name} #2._vesk._tcp.local."} <= set(seen["found"])
        assert seen["port"] == ports[1]
        assert browse(namespaces, name)["port"] == ports[0]
    finally:
        for host in hosts:
            host.stdin.close()
            try:
                host.wait(20)
            except subprocess.TimeoutExpired:
                host.kill()
                host.wait(5)
