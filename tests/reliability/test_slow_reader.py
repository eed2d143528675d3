"""A phone that stops reading while the desktop broadcasts 1 MiB clips: the
other phones keep receiving, the stalled phone's queue grows (the design
leaves it unbounded; its growth is measured), and once the phone reads again
it gets every clip, in order.
"""

from __future__ import annotations

import socket
import time

from reliability_support import pair, rss_kib

MIB = 1 << 20
CLIPS = 24


def broadcast_and_collect(serve, healthy, texts):
    """Broadcasts each text and waits until every healthy phone has it;
    returns (seconds, RSS of the host after each clip in KiB)."""
    rss = []
    start = time.monotonic()
    for text in texts:
        serve.command({"cmd": "broadcast", "text": text})
        for phone in healthy:
            got = phone.recv_clip(timeout=30)["text"]
            assert got == text, f"{got[:8]!r}… instead of {text[:8]!r}…"
        rss.append(rss_kib(serve.proc.pid))
    return time.monotonic() - start, rss


def test_stalled_phone_does_not_slow_the_others(vesk_serve, phones, figures):
    serve = vesk_serve()
    healthy = [pair(serve, phones, f"Rapide {i}")[0] for i in range(2)]
    stalled, _ = pair(serve, phones, "Bloqué")

    warm = [chr(0x41 + i) * MIB for i in range(4)]
    base_seconds, _ = broadcast_and_collect(serve, healthy + [stalled], warm)

    # Stop reading at the socket: the kernel buffers fill, then the desktop's
    # writes to this phone wait and its queue takes the rest.
    def stop_reading():
        transport = stalled.phone.ws.transport
        transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        transport.pause_reading()

    stalled._loop.call_soon_threadsafe(stop_reading)
    time.sleep(0.2)
    texts = [chr(0x61 + i % 26) * (MIB - i) for i in range(CLIPS)]
    rss_start = rss_kib(serve.proc.pid)
    seconds, rss = broadcast_and_collect(serve, healthy, texts)
    figures("stalled_phone", {
        "clips_1mib": CLIPS,
        "healthy_phones_s_per_clip_all_reading": round(base_seconds / len(warm), 3),
        "healthy_phones_s_per_clip_one_stalled": round(seconds / CLIPS, 3),
        "host_rss_kib_before": rss_start,
        "host_rss_kib_after_each_clip": rss,
        "queue_growth_kib_per_clip": round((rss[-1] - rss_start) / CLIPS, 1),
    })

    # Nothing was lost: reading again, the stalled phone gets every clip.
    def read_again():
        # A window left at 4 KiB would crawl along on delayed ACKs.
        transport = stalled.phone.ws.transport
        transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        transport.resume_reading()

    stalled._loop.call_soon_threadsafe(read_again)
    for text in warm[len(warm):] + texts:
        assert stalled.recv_clip(timeout=60)["text"] == text
    for phone in healthy + [stalled]:
        phone.ping()
