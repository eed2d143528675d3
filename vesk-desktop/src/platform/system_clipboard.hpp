#pragma once

// The system clipboard, reduced to what Vesk does with it: read the format
// names and the text together, and put a text on it. On Linux reads go over a
// private X connection (clipboard_x11.hpp) and writes through Qt
// (clipboard_qt.hpp); Windows uses the Win32 calls directly.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::desktop::platform {

// The MIME type and value clipboard managers honour as "do not keep"; a
// sensitive write on Linux carries it, under X11 and Wayland alike.
inline constexpr const char* PASSWORD_HINT_FORMAT = "x-kde-passwordManagerHint";
inline constexpr const char* PASSWORD_HINT_VALUE = "secret";

// One reading of the clipboard. `text` is absent when there is no text
// (nothing, an image, files) or it could not be read.
struct ClipboardSnapshot {
    std::vector<std::string> formats;
    std::optional<std::string> text;
};

class ClipboardAccess {
public:
    virtual ~ClipboardAccess() = default;
    // Safe to call from the monitor thread.
    virtual ClipboardSnapshot read() = 0;
    // Puts `text` on the clipboard, with the sensitivity marks of this system
    // when `sensitive`. True when the clipboard now holds it. Called on the
    // user-interface thread.
    virtual bool write(std::string_view text, bool sensitive) = 0;
    // The part of `text` that this clipboard can hold and gives back to
    // `read`: the writer records and writes that, so that a received text
    // never comes back as a new one. The whole text by default.
    virtual std::string_view storable(std::string_view text) const { return text; }
};

// A clipboard that can say when it may hold something new.
class ClipboardChanges {
public:
    virtual ~ClipboardChanges() = default;
    // Blocks until the content may have changed, then reads it once.
    // Nullopt when the clipboard can no longer be watched.
    virtual std::optional<ClipboardSnapshot> next() = 0;
    // The text on the clipboard now, the point a monitor starts from. It is
    // never sent, so it is read without the checks a text to send needs.
    virtual std::optional<std::string> starting_text() = 0;
};

#ifdef _WIN32
// The Win32 clipboard: bounded OpenClipboard retries, CF_UNICODETEXT, and the
// three registered exclusion marks on sensitive writes. Its Unicode text ends
// at the first NUL, for every program that reads it.
std::unique_ptr<ClipboardAccess> windows_clipboard();
#endif

}  // namespace vesk::desktop::platform
