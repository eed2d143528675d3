#pragma once

// The data folder and the appearance choice.

#include <filesystem>
#include <optional>
#include <string_view>

namespace vesk::desktop {

enum class Appearance { System, Light, Dark };

// "system", "light" or "dark".
std::string_view appearance_word(Appearance appearance);

// The file's path in the data folder ($XDG_DATA_HOME/vesk, or the roaming
// AppData folder + vesk\Vesk\data on Windows), or the relative fallback
// "vesk-{name}" when the per-user folders cannot be determined. Never fails.
std::filesystem::path data_file_path(std::string_view file_name);
// The same rule with the data folder given: `folder` / name, or "vesk-{name}"
// when there is no folder.
std::filesystem::path data_file_path(std::string_view file_name,
                                     const std::optional<std::filesystem::path>& folder);

// Trims Unicode white space and compares exactly; anything else is System.
Appearance load_appearance(const std::filesystem::path& path);

// Creates the folders (the owner's only) and puts the word, with no newline,
// in a file only its owner can read, replaced in one step. On
// failure writes "Vesk: apparence non enregistrée ({})" to stderr and answers
// false; the caller keeps the choice in memory either way.
bool save_appearance(const std::filesystem::path& path, Appearance appearance);

}  // namespace vesk::desktop
