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

#ifndef _WIN32
// Puts `bytes` at `path` only if nothing has that name yet, a dangling link
// included, so that two writers racing leave exactly one file. Written as by
// replace_file_privately, then moved into place by a rename that refuses an
// existing name or, where the file system refuses that, by a link, so the
// file is whole whenever it exists. Where it refuses both (some FUSE and
// network file systems), the bytes are written under `path` itself, created
// exclusively: a reader may then see it short while it is written. The
// folder must exist. Answers 0, or the errno of the failure (EEXIST when the
// name was taken); on failure nothing new is left behind.
int create_file_privately(const std::filesystem::path& path, std::string_view bytes);
#endif

}  // namespace vesk::core
