#pragma once

// Text as other programs put it on a Linux clipboard, turned into the valid
// UTF-8 the rest of Vesk works with. Shared by the X11 and Wayland readers.

#include <string>
#include <string_view>

namespace vesk::desktop::platform {

// True when every byte belongs to a well-formed UTF-8 sequence.
bool valid_utf8(std::string_view text);

// Each byte that starts no well-formed sequence becomes U+FFFD. A valid text
// (the usual case) is left in place, not copied.
void repair_utf8(std::string& text);

// ISO 8859-1, the X11 STRING encoding, as UTF-8.
std::string latin1_to_utf8(std::string_view in);

}  // namespace vesk::desktop::platform
