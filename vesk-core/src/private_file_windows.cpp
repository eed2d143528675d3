/*
 * Creates folders and replaces files so that a reader of the target name finds the old content or
 * the new, not a half-written file. The bytes go to a new, randomly named file in the target's own
 * folder, are flushed, and are then moved over the target. No security attributes are passed, so
 * access to the new file follows from its folder. An empty result means success; otherwise it
 * holds the system's error text.
 */
#include "vesk/core/private_file.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "vesk/core/random.hpp"

namespace vesk::core {

namespace {

std::string os_error(DWORD error) {
    return std::system_category().message(static_cast<int>(error));
}

std::wstring random_suffix() {
    static constexpr wchar_t DIGITS[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
    auto bytes = random_array<10>();
    std::wstring out;
    for (auto b : bytes) out += DIGITS[b % 36];
    return out;
}

}  // namespace

// The per-user folders inherit an ACL that admits only their owner.
std::optional<std::string> make_private_folders(const std::filesystem::path& folder) {
    // The error_code overload reports failure without throwing, and a folder that already exists
    // is no error.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return ec.message();
    return std::nullopt;
}

std::optional<std::string> replace_file_privately(const std::filesystem::path& path,
                                                  std::string_view bytes) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(L".");
    std::filesystem::path temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    // Only a name clash leads to another attempt; other errors return at once, before there is a
    // file to remove.
    for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temp = folder / (L"." + path.filename().wstring() + L"." + random_suffix());
        // CREATE_NEW fails on any existing name, a link included.
        file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
            return os_error(::GetLastError());
        }
    }
    if (file == INVALID_HANDLE_VALUE) return os_error(ERROR_FILE_EXISTS);

    DWORD error = 0;
    while (!bytes.empty() && error == 0) {
        // WriteFile takes a 32-bit length, so larger data goes in pieces of at most 1 GiB: 2.5 GiB
        // takes at least three calls.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) {
            error = ::GetLastError();
            if (error == 0) error = ERROR_WRITE_FAULT;
        }
        bytes.remove_prefix(written);
    }
    if (error == 0 && !::FlushFileBuffers(file)) error = ::GetLastError();
    ::CloseHandle(file);
    // The handle was opened without sharing, so it has to be closed before the file can be moved
    // or deleted.
    if (error == 0 && !::MoveFileExW(temp.c_str(), path.c_str(),
                                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = ::GetLastError();
    }
    if (error != 0) {
        ::DeleteFileW(temp.c_str());
        return os_error(error);
    }
    return std::nullopt;
}

}  // namespace vesk::core
