#pragma once

// Files that only their owner may read, replaced in one step. Used for the
// desktop's own files (devices.json, appearance) in its data folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::core {

// Creates `folder` and every missing folder above it. The folders made here
// are the owner's alone (mode 0700 on POSIX, as the XDG rules ask); folders
// that already exist are left as they are. Nothing on success, else the
// operating system's description of the failure.
std::optional<std::string> make_private_folders(const std::filesystem::path& folder);

// Puts `bytes` in place of the file at `path` in one step, never leaving a
// partial file there. The bytes go to a new, uniquely named file in the same
// folder, created exclusively (never through an existing file or link) and
// readable by the owner only; it is flushed to the disk and renamed over
// `path`, then the folder is flushed so that the rename survives a crash.
// The folder must exist. On failure `path` is untouched, the temporary file
// is removed, and the answer is the operating system's description.
std::optional<std::string> replace_file_privately(const std::filesystem::path& path,
                                                  std::string_view bytes);

}  // namespace vesk::core
