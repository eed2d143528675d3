"""A desk and a phone network namespace joined by a veth pair, with names
unique to the run, for the suites that change the desktop's own interfaces:
the headless host runs in the desk namespace and the Python phones make
their sockets in the phone one.
"""

from __future__ import annotations

import ctypes
import os
import subprocess
from pathlib import Path

import phone as P
from reliability_support import ServeProcess, require_binary

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL("libc.so.6", use_errno=True)


def namespaces_permitted() -> bool:
    probe = f"vkns-try-{os.getpid()}"
    if subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode != 0:
        return False
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return True


class Lan:
    """Two namespaces and one veth pair; nothing configured on the links yet."""

    def __init__(self, tag: str) -> None:
        n = os.getpid() % 100000
        self.desk, self.phone = f"vk{tag}-desk-{n}", f"vk{tag}-phone-{n}"
        # Short names (15 bytes at most) that look like no virtual interface.
        self.desk_if, self.phone_if = f"vk{tag[0]}d{n}", f"vk{tag[0]}p{n}"
        self.holders: list[subprocess.Popen] = []
        subprocess.run(["ip", "netns", "add", self.desk], check=True, capture_output=True)
        subprocess.run(["ip", "netns", "add", self.phone], check=True, capture_output=True)
        for ns in (self.desk, self.phone):
            self.run(ns, "ip", "link", "set", "lo", "up")

    def run(self, ns: str, *argv: str) -> str:
        done = subprocess.run(["ip", "netns", "exec", ns, *argv], capture_output=True, text=True)
        assert done.returncode == 0, f"{argv}: {done.stderr}"
        return done.stdout

    def add_veth(self) -> None:
        """The pair, made straight in the two namespaces, so that each end is
        the newest interface of its own."""
        subprocess.run(["ip", "link", "add", self.desk_if, "netns", self.desk, "type", "veth",
                        "peer", "name", self.phone_if, "netns", self.phone],
                       check=True, capture_output=True)

    def configure(self, ns: str, dev: str, addresses: list[str]) -> None:
        for a in addresses:
            self.run(ns, "ip", "addr", "add", a, "dev", dev)
        self.run(ns, "ip", "link", "set", dev, "up")

    def hold_tun(self, ns: str, name: str) -> None:
        """A tun device held open by a small process, as a VPN client holds it."""
        code = ("import fcntl, os, struct, sys, time\n"
                "fd = os.open('/dev/net/tun', os.O_RDWR)\n"
                f"fcntl.ioctl(fd, 0x400454ca, struct.pack('16sH22x', b'{name}', 0x0001 | 0x1000))\n"
                "print('up', flush=True)\n"
                "sys.stdin.read()\n")
        holder = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", code],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.holders.append(holder)
        assert holder.stdout.readline().strip() == "up", "the tun device could not be made"

    def sockets(self) -> str:
        return subprocess.run(["ip", "netns", "exec", self.desk, "ss", "-tnoi"],
                              capture_output=True, text=True).stdout

    def serve(self, build_dir: Path, work: Path, args: list[str]) -> ServeProcess:
        """The headless host in the desk namespace."""
        binary = require_binary(build_dir, "tools/vesk-serve")
        wrapper = work / "vesk-serve-on-desk"
        wrapper.write_text(f'#!/bin/sh\nexec ip netns exec {self.desk} {binary} "$@"\n')
        wrapper.chmod(0o755)
        return ServeProcess(wrapper, work / "data", args, work / "serve.stderr")

    def phone_on_lan(self, **kwargs) -> P.SyncPhone:
        """A SyncPhone whose sockets are made in the phone namespace."""
        phone = P.SyncPhone(**kwargs)
        path = f"/run/netns/{self.phone}"

        async def enter() -> None:
            fd = os.open(path, os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
            finally:
                os.close(fd)

        phone._call(enter)
        return phone

    def close(self) -> None:
        for holder in self.holders:
            holder.stdin.close()  # its end of input ends it
            try:
                holder.wait(5)
            except subprocess.TimeoutExpired:
                holder.kill()
                holder.wait(5)
        for ns in (self.desk, self.phone):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
