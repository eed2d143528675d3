// The Win32 clipboard: plain Unicode text read and written, the format names
// read for the sensitivity rule, and the three registered marks placed with a
// text a phone marked sensitive. Win32 and the standard library only.

#include <windows.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "platform/system_clipboard.hpp"
#include "platform/utf16.hpp"

namespace vesk::desktop::platform {

namespace {

constexpr auto RETRY_WAIT = std::chrono::milliseconds(5);
// Attempts of OpenClipboard: 11 for the format names, 6 for reading the text
// and for writing.
constexpr int NAME_ATTEMPTS = 11;
constexpr int TEXT_ATTEMPTS = 6;

constexpr std::array<const wchar_t*, 3> MARKS = {
    L"ExcludeClipboardContentFromMonitorProcessing",
    L"CanUploadToCloudClipboard",
    L"CanIncludeInClipboardHistory",
};

// Opens the clipboard without an owner window, waiting 5 ms between attempts.
bool open_clipboard(int attempts) {
    for (int i = 0; i < attempts; ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(RETRY_WAIT);
        }
        if (OpenClipboard(nullptr)) {
            return true;
        }
    }
    return false;
}

// Conventional names of the predefined formats; only the registered marker
// names are ever looked for, so these only need to be recognisable.
const char* predefined_name(UINT format) {
    switch (format) {
        case CF_TEXT: return "CF_TEXT";
        case CF_BITMAP: return "CF_BITMAP";
        case CF_METAFILEPICT: return "CF_METAFILEPICT";
        case CF_SYLK: return "CF_SYLK";
        case CF_DIF: return "CF_DIF";
        case CF_TIFF: return "CF_TIFF";
        case CF_OEMTEXT: return "CF_OEMTEXT";
        case CF_DIB: return "CF_DIB";
        case CF_PALETTE: return "CF_PALETTE";
        case CF_PENDATA: return "CF_PENDATA";
        case CF_RIFF: return "CF_RIFF";
        case CF_WAVE: return "CF_WAVE";
        case CF_UNICODETEXT: return "CF_UNICODETEXT";
        case CF_ENHMETAFILE: return "CF_ENHMETAFILE";
        case CF_HDROP: return "CF_HDROP";
        case CF_LOCALE: return "CF_LOCALE";
        case CF_DIBV5: return "CF_DIBV5";
        default: return nullptr;
    }
}

std::vector<std::string> read_format_names() {
    std::vector<std::string> names;
    // When the clipboard stays busy the list is empty for this cycle.
    if (!open_clipboard(NAME_ATTEMPTS)) {
        return names;
    }
    for (UINT format = EnumClipboardFormats(0); format != 0;
         format = EnumClipboardFormats(format)) {
        wchar_t buffer[256];
        const int length = GetClipboardFormatNameW(format, buffer, 256);
        if (length > 0) {
            names.push_back(utf16_to_utf8(std::u16string_view(
                reinterpret_cast<const char16_t*>(buffer), static_cast<std::size_t>(length))));
        } else if (const char* name = predefined_name(format)) {
            names.emplace_back(name);
        }
        // A format without a name is left out.
    }
    CloseClipboard();
    return names;
}

std::optional<std::string> read_text() {
    if (!open_clipboard(TEXT_ATTEMPTS)) {
        return std::nullopt;
    }
    std::optional<std::string> text;
    if (IsClipboardFormatAvailable(CF_UNICODETEXT)) {
        if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
            if (const void* p = GlobalLock(data)) {
                // The whole block, then cut at the first NUL.
                const std::size_t units = GlobalSize(data) / sizeof(char16_t);
                std::u16string_view block(static_cast<const char16_t*>(p), units);
                if (const auto nul = block.find(u'\0'); nul != std::u16string_view::npos) {
                    block = block.substr(0, nul);
                }
                text = utf16_to_utf8(block);
                GlobalUnlock(data);
            }
        }
    }
    CloseClipboard();
    return text;
}

// Movable global memory holding `bytes`; null on failure.
HGLOBAL global_copy(const void* bytes, std::size_t size) {
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    if (!memory) {
        return nullptr;
    }
    void* p = GlobalLock(memory);
    if (!p) {
        GlobalFree(memory);
        return nullptr;
    }
    std::memcpy(p, bytes, size);
    GlobalUnlock(memory);
    return memory;
}

std::wstring to_wide(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

class WindowsClipboard final : public ClipboardAccess {
public:
    ClipboardSnapshot read() override {
        ClipboardSnapshot snapshot;
        snapshot.formats = read_format_names();
        snapshot.text = read_text();
        return snapshot;
    }

    std::string_view storable(std::string_view text) const override {
        // Readers of CF_UNICODETEXT, the monitor among them, stop at the
        // first NUL: what follows it could never be pasted nor compared.
        return text.substr(0, text.find('\0'));
    }

    bool write(std::string_view text, bool sensitive) override {
        const std::wstring wide = to_wide(text);
        if (wide.empty() && !text.empty()) {
            return false;  // not convertible
        }
        if (!open_clipboard(TEXT_ATTEMPTS)) {
            return false;
        }
        // Code units and a terminating NUL.
        HGLOBAL memory = global_copy(wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
        if (!memory) {
            CloseClipboard();
            return false;
        }
        EmptyClipboard();
        if (!SetClipboardData(CF_UNICODETEXT, memory)) {
            GlobalFree(memory);
            CloseClipboard();
            return false;
        }
        // A mark that cannot be registered or set is skipped: the text stays.
        if (sensitive) {
            const std::uint32_t zero = 0;
            for (const wchar_t* name : MARKS) {
                const UINT format = RegisterClipboardFormatW(name);
                HGLOBAL mark = format ? global_copy(&zero, sizeof zero) : nullptr;
                if (mark && !SetClipboardData(format, mark)) {
                    GlobalFree(mark);
                }
            }
        }
        CloseClipboard();
        return true;
    }
};

}  // namespace

std::unique_ptr<ClipboardAccess> windows_clipboard() {
    return std::make_unique<WindowsClipboard>();
}

}  // namespace vesk::desktop::platform
