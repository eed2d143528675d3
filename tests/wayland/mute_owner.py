"""A clipboard owner that never answers: takes the selection over
data-control with a text type on offer, then leaves every paste request
unanswered (the pipes it is handed are never read from the socket, so never
closed) until standard input closes."""

from __future__ import annotations

import struct
import sys

from wire import Client, message, string


def main() -> None:
    client = Client()
    seat = client.bind("wl_seat")
    manager = client.bind("zwlr_data_control_manager_v1")
    source, device = client.new_id(), client.new_id()
    client.send(message(manager, 0, struct.pack("<I", source))  # create_data_source
                + message(manager, 1, struct.pack("<II", device, seat))  # get_data_device
                + message(source, 0, string("text/plain;charset=utf-8"))  # offer
                + message(device, 0, struct.pack("<I", source)))  # set_selection
    client.roundtrip()
    print("owner", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
