#pragma once

// The clipboard through Qt (X11 on Linux). QClipboard belongs to the
// user-interface thread, so a read from another thread asks that thread for
// one snapshot and waits for it.

#include <memory>

#include "platform/system_clipboard.hpp"

class QObject;

namespace vesk::desktop::platform {

// Must be made on the user-interface thread after the QGuiApplication exists;
// it lives as long as the process (the monitor thread may still be reading).
std::shared_ptr<ClipboardAccess> qt_clipboard();

// The MIME type and value clipboard managers honour as "do not keep".
inline constexpr const char* PASSWORD_HINT_FORMAT = "x-kde-passwordManagerHint";
inline constexpr const char* PASSWORD_HINT_VALUE = "secret";

}  // namespace vesk::desktop::platform
