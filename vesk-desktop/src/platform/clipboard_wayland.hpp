#pragma once

// The Wayland clipboard through the wlroots data-control protocol
// (zwlr_data_control_manager_v1), on a connection of its own. Unlike an
// Xwayland client, a data-control client needs no keyboard focus and no
// input serial: it sees every selection and may set one at any time.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_clipboard.hpp"

namespace vesk::desktop::platform {

// How long a read waits for the selection's owner without any progress
// before it gives up on that content; a write to a paste target likewise.
inline constexpr std::chrono::milliseconds WAYLAND_STALL_LIMIT{300};

// Both sides of the clipboard on one compositor connection. `read` and
// `next` belong to one thread at a time (the monitor's; before it starts,
// the start-up sequence's); `write` may come from any other thread.
class WaylandClipboard final : public ClipboardChanges, public ClipboardAccess {
public:
    // Connects to the compositor named by WAYLAND_DISPLAY. Null, with the
    // reason in `why` when given, when there is no compositor or it offers
    // no data-control manager or no seat.
    static std::unique_ptr<WaylandClipboard> open(std::string* why = nullptr);
    ~WaylandClipboard() override;
    WaylandClipboard(const WaylandClipboard&) = delete;
    WaylandClipboard& operator=(const WaylandClipboard&) = delete;

    // The selection now: the offered MIME types and the text
    // ("text/plain;charset=utf-8", else UTF8_STRING, TEXT, STRING), read
    // through a pipe. Invalid UTF-8 is repaired with U+FFFD (STRING that is
    // not UTF-8 is taken as Latin-1). The text is read twice, and counts
    // only when both reads agree and the selection still stands once the
    // compositor has answered a round trip: an owner killed while it writes
    // ends its pipe as if it had finished. An owner that stalls, content
    // past 32 MiB, or a text that is not so confirmed gives a snapshot
    // without text. With
    // Xwayland (DISPLAY set), a text whose X11 owner is a client of its own
    // carries that client's targets among the formats too, and one whose
    // X11 owner cannot be judged (its targets not had, or it gave up the
    // selection during the read) gives no text: it is read again later.
    ClipboardSnapshot read() override;

    // The text of the selection now, without the X11 owner's check: the
    // point the monitor starts from, never sent.
    std::optional<std::string> starting_text() override;

    // Blocks until the selection changes (several changes in a row are read
    // once), then reads it. Nullopt once the compositor connection is lost.
    std::optional<ClipboardSnapshot> next() override;

    // Makes Vesk's own data source the selection: the text under the usual
    // text types, and with `sensitive` the password-manager hint as well.
    // Paste requests are answered from other threads, so neither this call
    // nor the monitor waits for a paste target. False when the compositor
    // connection is gone.
    bool write(std::string_view text, bool sensitive) override;

private:
    struct Impl;
    explicit WaylandClipboard(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::desktop::platform
