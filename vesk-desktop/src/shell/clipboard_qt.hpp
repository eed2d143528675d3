#pragma once

// The clipboard on Linux: written through Qt (QClipboard belongs to the
// user-interface thread), read over a private X connection from any thread.

#include <memory>

#include "platform/system_clipboard.hpp"

class QObject;

namespace vesk::desktop::platform {

// Must be made on the user-interface thread after the QGuiApplication exists.
// `write` runs on that thread; `read` on any.
std::shared_ptr<ClipboardAccess> qt_clipboard();

}  // namespace vesk::desktop::platform
