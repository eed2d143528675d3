/*
 * Applies the XDG rule to the process's environment, read anew at each call.
 */
#include "platform/datadir.hpp"

#include <cstdlib>

namespace vesk::desktop::platform {

std::optional<std::filesystem::path> data_folder() {
    return xdg_data_folder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

}  // namespace vesk::desktop::platform
