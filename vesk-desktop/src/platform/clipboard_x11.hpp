#pragma once

// The X11 CLIPBOARD read over a private connection to the X server, without
// the toolkit: the user-interface thread never waits for another program's
// answer. With XFixes the server says when the selection changes hands, so
// the content is read once per change; without it the caller polls.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/system_clipboard.hpp"

namespace vesk::desktop::platform {

// How long a read waits for the owner without any progress before it gives
// up on that content.
inline constexpr std::chrono::milliseconds X11_STALL_LIMIT{300};
// The poll interval where the server cannot report owner changes.
inline constexpr std::chrono::milliseconds X11_POLL_INTERVAL{500};

// Who holds CLIPBOARD on the X server of a Wayland session (Xwayland). The
// compositor bridges the two clipboards, but a bridge may leave out what an
// X11 owner offers (wlroots keeps only MIME-type names, so the
// password-manager hint is lost): a text an X11 client owns is judged by
// that client's own targets.
struct X11Holder {
    enum class Kind {
        Nobody,      // no owner at all
        Compositor,  // the compositor's bridge: the content is a Wayland client's
        Client,      // another X11 client; `targets` are the names it offers
        Unknown,     // an X11 client whose targets could not be had
    };
    Kind kind = Kind::Unknown;
    std::vector<std::string> targets;
    // The owner's window (0 for Nobody).
    unsigned long window = 0;
};

// One X connection with a hidden window of its own. Not thread-safe: one
// thread at a time uses it.
class X11Clipboard final : public ClipboardChanges {
public:
    // Opens the display named by DISPLAY; null when it cannot be opened.
    // With `watch_changes`, owner changes are watched from here on, so none
    // is missed between this call and the first `next`.
    static std::unique_ptr<X11Clipboard> open(bool watch_changes = true);
    ~X11Clipboard() override;
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    // True when the server reports owner changes (XFixes).
    bool reports_changes() const;

    // The content now: the names of the offered targets and the text
    // (UTF8_STRING, else "text/plain;charset=utf-8", else STRING), read in
    // one pass so a text is judged with its own targets. Invalid UTF-8 is
    // repaired with U+FFFD. An owner that leaves any answer pending for
    // X11_STALL_LIMIT gives a snapshot without text and without formats.
    ClipboardSnapshot read();

    // Blocks until the owner of CLIPBOARD changes (with XFixes; several
    // changes in a row are read once) or for X11_POLL_INTERVAL (without),
    // then reads. Nullopt once the connection is lost.
    std::optional<ClipboardSnapshot> next() override;

    // The text of `read`.
    std::optional<std::string> starting_text() override;

    // Who holds CLIPBOARD now; for an X11 client, its target list, asked with
    // the usual bounded waits. The compositor's bridge is told apart as the
    // X client that also runs the window manager (_NET_SUPPORTING_WM_CHECK),
    // as the compositor itself does on Xwayland.
    X11Holder holder();
    // True while the window `holder` found still owns CLIPBOARD.
    bool holds(const X11Holder& holder);

    // False once the connection to the X server is lost.
    bool connected() const;

private:
    struct Impl;
    explicit X11Clipboard(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::desktop::platform
