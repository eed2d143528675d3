"""A phone that stops reading while the desktop broadcasts 1 MiB clips: the
other phones keep receiving, the stalled phone's queue grows (the design
leaves it unbounded; its growth is measured), and once the phone reads again
it gets every clip, in order.
"""

from __future__ import annotations

import socket
import statistics
import time

from reliability_support import pair, rss_kib

MIB = 1 << 20
CLIPS = 24
# How much slower the healthy phones may get per clip, as a median, while one
# phone is stalled, against the same clips with every phone reading. A host
# that waited on the stalled phone would not meet it (or would time out).
SLOWDOWN_LIMIT = 3.0


def broadcast_and_collect(serve, healthy, texts):
    """Broadcasts each text and waits until every healthy phone has it;
    returns (seconds per clip, RSS of the host after each clip in KiB)."""
    rss, seconds = [], []
    for text in texts:
        start = time.monotonic()
        serve.command({"cmd": "broadcast", "text": text})
        for phone in healthy:
            got = phone.recv_clip(timeout=30)["text"]
            assert got == text, f"{got[:8]!r}… instead of {text[:8]!r}…"
        seconds.append(time.monotonic() - start)
        rss.append(rss_kib(serve.proc.pid))
    return seconds, rss


def test_stalled_phone_does_not_slow_the_others(vesk_serve, phones, figures):
    serve = vesk_serve()
    healthy = [pair(serve, phones, f"Rapide {i}")[0] for i in range(2)]
    stalled, _ = pair(serve, phones, "Bloqué")

    warm = [chr(0x41 + i) * (MIB - i) for i in range(8)]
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
    all_reading, one_stalled = statistics.median(base_seconds), statistics.median(seconds)
    figures("stalled_phone", {
        "clips_1mib": CLIPS,
        "healthy_phones_s_per_clip_all_reading": round(all_reading, 4),
        "healthy_phones_s_per_clip_one_stalled": round(one_stalled, 4),
        "host_rss_kib_before": rss_start,
        "host_rss_kib_after_each_clip": rss,
        "queue_growth_kib_per_clip": round((rss[-1] - rss_start) / CLIPS, 1),
    })
    # What is queued for it costs about a clip per clip, whatever the core
    # count (each worker thread's own heap once kept freed clips resident).
    growth = rss[-1] - rss_start
    assert growth <= 1.5 * CLIPS * MIB // 1024, (rss_start, rss)
    assert one_stalled <= SLOWDOWN_LIMIT * all_reading, (
        f"with one phone stalled the others took {one_stalled:.4f} s per clip (median), "
        f"more than {SLOWDOWN_LIMIT}x the {all_reading:.4f} s with every phone reading")

    # Nothing was lost: reading again, the stalled phone gets every clip.
    def read_again():
        # A window left at 4 KiB would crawl along on delayed ACKs.
        transport = stalled.phone.ws.transport
        transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        transport.resume_reading()

    stalled._loop.call_soon_threadsafe(read_again)
    # It read the warm-up clips before it stopped; what it gets now is the rest.
    for i, text in enumerate(texts):
        got = stalled.recv_clip(timeout=60)["text"]
        assert got == text, f"clip {i}: {got[:8]!r}… ({len(got)} bytes) instead of {text[:8]!r}…"
    for phone in healthy + [stalled]:
        phone.ping()
