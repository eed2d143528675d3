#include "platform/datadir.hpp"

#include <string_view>

namespace vesk::desktop::platform {

std::optional<std::filesystem::path> xdg_data_folder(const char* xdg_data_home, const char* home) {
    // A relative XDG_DATA_HOME is invalid and ignored, like an unset one.
    if (xdg_data_home != nullptr) {
        const std::filesystem::path xdg(xdg_data_home);
        if (xdg.is_absolute()) return xdg / "vesk";
    }
    if (home == nullptr || std::string_view(home).empty()) return std::nullopt;
    return std::filesystem::path(home) / ".local" / "share" / "vesk";
}

std::optional<std::filesystem::path> known_folders_data_folder(const KnownFolderLookup& lookup) {
    // The local folder is not used, but a profile without it is not a usable
    // profile either.
    if (!lookup(KnownFolder::LocalAppData)) return std::nullopt;
    auto roaming = lookup(KnownFolder::RoamingAppData);
    if (!roaming) return std::nullopt;
    return *roaming / "vesk" / "Vesk" / "data";
}

}  // namespace vesk::desktop::platform
