"""A clipboard owner that marks its text the way password managers do: it
offers the text with the "x-kde-passwordManagerHint" type beside it, over
data-control, and answers each paste request until it is killed.

    marked_owner.py TEXT
"""

from __future__ import annotations

import os
import struct
import sys

from wire import Client, message, string

TEXT_TYPES = ("text/plain;charset=utf-8", "text/plain", "UTF8_STRING")
HINT = "x-kde-passwordManagerHint"
SEND = 0  # zwlr_data_control_source_v1.send(mime_type, fd)


def main() -> None:
    text = sys.argv[1].encode()
    client = Client()
    seat = client.bind("wl_seat")
    manager = client.bind("zwlr_data_control_manager_v1")
    source, device = client.new_id(), client.new_id()
    requests = [message(manager, 0, struct.pack("<I", source)),
                message(manager, 1, struct.pack("<II", device, seat))]
    requests += [message(source, 0, string(t)) for t in (*TEXT_TYPES, HINT)]
    requests.append(message(device, 0, struct.pack("<I", source)))
    client.send(b"".join(requests))
    pending = client.roundtrip()
    print("owner", flush=True)
    while True:
        obj, opcode, payload = pending.pop(0) if pending else client.next_event()
        if obj == source and opcode == SEND:
            fd = client.fds.pop(0)
            length = struct.unpack_from("<I", payload)[0]
            asked = payload[4:4 + length - 1].decode()
            os.write(fd, b"secret" if asked == HINT else text)
            os.close(fd)


if __name__ == "__main__":
    main()
