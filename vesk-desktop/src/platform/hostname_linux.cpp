#include "platform/hostname.hpp"

#include <unistd.h>

#include <climits>
#include <cstring>

namespace vesk::desktop::platform {

std::optional<std::string> computer_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf) != 0) return std::nullopt;
    // POSIX leaves a truncated name possibly unterminated.
    return std::string(buf, strnlen(buf, sizeof buf));
}

}  // namespace vesk::desktop::platform
