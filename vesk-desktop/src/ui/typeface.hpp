#pragma once

// The embedded typeface and the system's light or dark preference.

namespace vesk::desktop::ui {

// Registers the four embedded Inter faces and sets the application font
// (Inter, 16 px, antialiased). Call once after QApplication exists.
void install_typeface();

// True when the platform palette is dark (Qt 6.4 has no colour-scheme API).
bool system_prefers_dark();

}  // namespace vesk::desktop::ui
