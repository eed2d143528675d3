"""A clipboard owner over data-control, for what wl-copy cannot do: offer
the text with the "x-kde-passwordManagerHint" type beside it, as password
managers do, or leave paste requests unanswered (the pipe stays open and
empty), as a busy or hung program does, or die in the middle of its answer.
Runs until it is killed.

    owner.py TEXT [--hint] [--ignore N] [--die-after B]
        N: requests left unanswered first (-1: all);
        B: bytes of the text written to the first reader before the owner
           kills itself (SIGKILL)
"""

from __future__ import annotations

import argparse
import os
import signal
import struct

from wire import Client, message, string

TEXT_TYPES = ("text/plain;charset=utf-8", "text/plain", "UTF8_STRING")
HINT = "x-kde-passwordManagerHint"
SEND = 0  # zwlr_data_control_source_v1.send(mime_type, fd)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("text")
    parser.add_argument("--hint", action="store_true")
    parser.add_argument("--ignore", type=int, default=0)
    parser.add_argument("--die-after", type=int)
    args = parser.parse_args()
    client = Client()
    seat = client.bind("wl_seat")
    manager = client.bind("zwlr_data_control_manager_v1")
    source, device = client.new_id(), client.new_id()
    types = (*TEXT_TYPES, HINT) if args.hint else TEXT_TYPES
    client.send(b"".join([message(manager, 0, struct.pack("<I", source)),
                          message(manager, 1, struct.pack("<II", device, seat)),
                          *(message(source, 0, string(t)) for t in types),
                          message(device, 0, struct.pack("<I", source))]))
    pending = client.roundtrip()
    print("owner", flush=True)
    unanswered = []  # kept open: the reader sees no data and no end
    while True:
        obj, opcode, payload = pending.pop(0) if pending else client.next_event()
        if obj != source or opcode != SEND:
            continue
        fd = client.fds.pop(0)
        if args.ignore < 0 or len(unanswered) < args.ignore:
            unanswered.append(fd)
            continue
        length = struct.unpack_from("<I", payload)[0]
        asked = payload[4:4 + length - 1].decode()
        data = b"secret" if asked == HINT else args.text.encode()
        if args.die_after is not None:
            os.write(fd, data[:args.die_after])
            os.kill(os.getpid(), signal.SIGKILL)
        os.write(fd, data)
        os.close(fd)


if __name__ == "__main__":
    main()
