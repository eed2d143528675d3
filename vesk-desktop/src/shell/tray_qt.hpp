#pragma once

// The notification-area icon and its menu, with QSystemTrayIcon.

#include <memory>
#include <string>

#include "app/tray.hpp"

namespace vesk::desktop {

// Fails with a text when the desktop has no notification area.
Result<std::unique_ptr<Tray>, std::string> create_qt_tray(Appearance appearance,
                                                          MenuClicks& clicks);

}  // namespace vesk::desktop
