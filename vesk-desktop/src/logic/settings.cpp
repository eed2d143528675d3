/*
 * Reads and writes the appearance choice as one word in a small file, and works out where a file
 * of the data folder lies. Loading passes through read_whole, decode_utf8 and trim before an exact
 * comparison; a failure at any step gives Appearance::System, so a missing or damaged file is no
 * error to the caller. Saving writes what appearance_word returns, so its words and the ones
 * load_appearance compares must change together.
 */
#include "logic/settings.hpp"

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/datadir.hpp"
#include "vesk/core/private_file.hpp"

namespace vesk::desktop {

namespace {

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF);
// nothing when the bytes are not UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view bytes) {
    std::u32string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        std::size_t extra = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b0 < 0x80) {
            cp = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            // min is the smallest code point that needs this length, which is how the check below
            // refuses longer spellings: C0 AF decodes to 0x2F, under 0x80.
            extra = 1, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            extra = 2, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            extra = 3, cp = b0 & 0x07, min = 0x10000;
        } else {
            return std::nullopt;
        }
        // i is below the size here, so the subtraction cannot wrap, and a sequence cut short is
        // refused before its missing bytes are read.
        if (bytes.size() - i - 1 < extra) return std::nullopt;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            if ((b & 0xC0) != 0x80) return std::nullopt;
            // C3 A9 starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        out.push_back(cp);
        i += extra + 1;
    }
    return out;
}

// The Unicode White_Space property. U+FEFF (byte order mark) is not in it.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::u32string_view trim(std::u32string_view text) {
    while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
    return text;
}

std::FILE* open_for_reading(const std::filesystem::path& path) {
#ifdef _WIN32
    return _wfopen(path.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

// The whole file, or nothing when it cannot be opened or read (a folder in
// its place included).
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::FILE* file = open_for_reading(path);
    if (file == nullptr) return std::nullopt;
    std::string bytes;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) bytes.append(buf, n);
    // fread returns 0 at the end and on an error alike; only ferror tells them apart, and it needs
    // the file still open.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return std::nullopt;
    return bytes;
}

}  // namespace

std::string_view appearance_word(Appearance appearance) {
    switch (appearance) {
        case Appearance::Light: return "light";
        case Appearance::Dark: return "dark";
        case Appearance::System: break;
    }
    return "system";
}

std::filesystem::path data_file_path(std::string_view file_name,
                                     const std::optional<std::filesystem::path>& folder) {
    if (!folder) return std::filesystem::path("vesk-" + std::string(file_name));
    return *folder / std::filesystem::path(file_name);
}

std::filesystem::path data_file_path(std::string_view file_name) {
    return data_file_path(file_name, platform::data_folder());
}

Appearance load_appearance(const std::filesystem::path& path) {
    const auto bytes = read_whole(path);
    if (!bytes) return Appearance::System;
    const auto text = decode_utf8(*bytes);
    if (!text) return Appearance::System;
    // A view into text, which has to outlive it. A trailing newline after "dark" is trimmed and
    // still matches, while "Dark" or a leading byte order mark falls through to System.
    const std::u32string_view word = trim(*text);
    if (word == U"light") return Appearance::Light;
    if (word == U"dark") return Appearance::Dark;
    return Appearance::System;
}

bool save_appearance(const std::filesystem::path& path, Appearance appearance) {
    std::optional<std::string> failure;
    const std::filesystem::path parent = path.parent_path();
    // A bare name, such as the fallback of data_file_path, has an empty parent and no folder to
    // make.
    if (!parent.empty()) failure = core::make_private_folders(parent);
    // Through a new file renamed into place: a failed write leaves the old
    // file, or none, rather than an empty or half-written one.
    if (!failure) failure = core::replace_file_privately(path, appearance_word(appearance));
    if (!failure) return true;
    std::cerr << "Vesk: apparence non enregistrée (" << *failure << ")\n" << std::flush;
    return false;
}

}  // namespace vesk::desktop
