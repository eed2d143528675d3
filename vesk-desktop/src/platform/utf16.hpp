#pragma once

// UTF-16 from Windows calls to the UTF-8 used everywhere else. Portable, so
// it is tested on every system.

#include <string>
#include <string_view>

namespace vesk::desktop::platform {

// Each unpaired surrogate becomes U+FFFD; everything else converts exactly.
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace vesk::desktop::platform
