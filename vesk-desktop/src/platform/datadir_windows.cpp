#include "platform/datadir.hpp"

// windows.h first: the other Win32 headers rely on its types.
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

namespace vesk::desktop::platform {

namespace {

std::optional<std::filesystem::path> known_folder(KnownFolder which) {
    const KNOWNFOLDERID& id =
        which == KnownFolder::LocalAppData ? FOLDERID_LocalAppData : FOLDERID_RoamingAppData;
    PWSTR raw = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
    std::optional<std::filesystem::path> folder;
    if (SUCCEEDED(hr) && raw != nullptr) folder = std::filesystem::path(raw);
    // The buffer is the caller's to free even when the call fails.
    CoTaskMemFree(raw);
    return folder;
}

}  // namespace

std::optional<std::filesystem::path> data_folder() {
    return known_folders_data_folder(known_folder);
}

}  // namespace vesk::desktop::platform
