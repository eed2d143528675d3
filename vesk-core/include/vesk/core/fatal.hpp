#pragma once

// The one way out for conditions that cannot happen in a correct program.

#include <string_view>

namespace vesk::core {

// Writes `message` and a newline to stderr and aborts.
[[noreturn]] void fatal(std::string_view message);

}  // namespace vesk::core
