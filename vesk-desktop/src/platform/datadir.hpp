#pragma once

// Where the desktop keeps its files. The folder is only computed here, never
// created: whoever writes a file creates the missing folders first.

#include <filesystem>
#include <functional>
#include <optional>

namespace vesk::desktop::platform {

// The per-user data folder of this operating system, or nothing when the
// per-user folders cannot be determined.
std::optional<std::filesystem::path> data_folder();

// The Linux rule behind data_folder(), apart from the environment so that
// tests can remove it: $XDG_DATA_HOME/vesk when that is an absolute path,
// else $HOME/.local/share/vesk, else nothing. Null means unset.
std::optional<std::filesystem::path> xdg_data_folder(const char* xdg_data_home, const char* home);

// The Windows rule behind data_folder(), apart from SHGetKnownFolderPath so
// that tests can make it fail: both known folders must be obtainable, and the
// answer is the roaming one + vesk\Vesk\data.
enum class KnownFolder { LocalAppData, RoamingAppData };
using KnownFolderLookup = std::function<std::optional<std::filesystem::path>(KnownFolder)>;
std::optional<std::filesystem::path> known_folders_data_folder(const KnownFolderLookup& lookup);

}  // namespace vesk::desktop::platform
