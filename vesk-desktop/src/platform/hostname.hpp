#pragma once

// The computer's name as the operating system gives it.

#include <optional>
#include <string>

namespace vesk::desktop::platform {

// The host name as UTF-8 (Linux: gethostname; Windows: the physical DNS host
// name). Nothing when the system call fails; the caller decides that this is
// fatal.
std::optional<std::string> computer_name();

}  // namespace vesk::desktop::platform
