// Data folder, host name and the UTF-16 conversion they share.
#include <windows.h>
// shlobj.h needs the types of windows.h.
#include <shlobj.h>

#include <string>

#include "check.hpp"
#include "logic/identity.hpp"
#include "logic/settings.hpp"
#include "platform/datadir.hpp"
#include "platform/hostname.hpp"
#include "platform/utf16.hpp"

using namespace vesk::desktop;

namespace {

// Returns an empty string when the lookup fails, so callers have to rule that out before they
// compare against the result.
std::wstring roaming_app_data() {
    PWSTR path = nullptr;
    std::wstring out;
    if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path) == S_OK) out = path;
    // The shell allocates the string and the caller frees it, whether or not the call succeeded; a
    // null pointer is accepted here.
    CoTaskMemFree(path);
    return out;
}

bool ends_with(const std::wstring& text, const std::wstring& end) {
    // The size test has to come first: with a longer end, the unsigned subtraction would wrap
    // around.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool valid_utf8(const std::string& text) {
    // MultiByteToWideChar returns 0 both for malformed bytes under MB_ERR_INVALID_CHARS and for a
    // length of 0, so empty text is accepted separately.
    return text.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                               static_cast<int>(text.size()), nullptr, 0) > 0;
}

}  // namespace

TEST(data_file_is_under_roaming_app_data) {
    const std::wstring roaming = roaming_app_data();
    // An empty prefix would match any path in the rfind check below.
    REQUIRE(!roaming.empty());
    const std::wstring path = data_file_path("devices.json").wstring();
    CHECK(path.rfind(roaming, 0) == 0);
    CHECK(ends_with(path, L"\\vesk\\Vesk\\data\\devices.json"));
    // Prefix and suffix alone would still allow extra folders between them; the matching length
    // makes the three checks amount to equality.
    CHECK_EQ(path.size(),
             roaming.size() + std::wstring(L"\\vesk\\Vesk\\data\\devices.json").size());
}

TEST(data_file_falls_back_when_a_known_folder_fails) {
    const std::filesystem::path roaming = roaming_app_data();
    struct Case {
        bool local_ok;
        bool roaming_ok;
    };
    // One failed lookup, whichever it is, must be enough to leave the folder empty.
    for (Case c : {Case{false, true}, Case{true, false}, Case{false, false}}) {
        auto folder = platform::known_folders_data_folder(
            [&](platform::KnownFolder which) -> std::optional<std::filesystem::path> {
                bool ok = which == platform::KnownFolder::LocalAppData ? c.local_ok : c.roaming_ok;
                if (!ok) return std::nullopt;
                return roaming;
            });
        CHECK(!folder.has_value());
        // Without a folder the result is a relative path, with the file name prefixed by "vesk-".
        CHECK(data_file_path("devices.json", folder) == std::filesystem::path("vesk-devices.json"));
        CHECK(data_file_path("appearance", folder) == std::filesystem::path("vesk-appearance"));
    }
}

TEST(appearance_round_trips_through_a_non_ascii_folder) {
    // The Windows file calls take wide paths: a folder name outside the ANSI
    // code page must work for the folder creation, the write and the read.
    wchar_t temp[MAX_PATH];
    REQUIRE(GetTempPathW(MAX_PATH, temp) > 0);
    const std::filesystem::path root = std::filesystem::path(temp) / L"vesk-\u00e9\u2713-\u65e5";
    std::error_code ec;
    // Leftovers of an interrupted run would break the missing-file check and the entry counts.
    std::filesystem::remove_all(root, ec);
    const std::filesystem::path file = root / L"vesk" / L"Vesk" / L"data" / L"appearance";

    CHECK_EQ(load_appearance(file), Appearance::System);  // missing
    // System is also the result for a missing file, so it comes last, when a stale Light would
    // show up as a mismatch.
    for (Appearance a : {Appearance::Dark, Appearance::Light, Appearance::System}) {
        REQUIRE(save_appearance(file, a));
        CHECK_EQ(load_appearance(file), a);
    }
    REQUIRE(save_appearance(file, Appearance::Light));
    CHECK_EQ(std::filesystem::file_size(file, ec), 5U);  // "light", nothing more
    // Each save went through a temporary file that was moved into place.
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path(), ec)) {
        (void)e;
        ++entries;
    }
    CHECK_EQ(entries, 1U);
    // A folder in the file's place: the save fails and leaves it alone.
    const std::filesystem::path blocked = root / L"blocked";
    std::filesystem::create_directories(blocked, ec);
    CHECK(!save_appearance(blocked, Appearance::Dark));
    CHECK(std::filesystem::is_directory(blocked, ec));
    // Only "vesk" and "blocked" may remain; a temporary file left behind by the failed save would
    // make three.
    CHECK_EQ(std::distance(std::filesystem::directory_iterator(root, ec),
                           std::filesystem::directory_iterator{}),
             2);
    std::filesystem::remove_all(root, ec);
}

TEST(host_name_is_non_empty_utf8) {
    auto name = platform::computer_name();
    REQUIRE(name.has_value());
    CHECK(!name->empty());
    CHECK(valid_utf8(*name));
    CHECK_EQ(host_name(), *name);
}

TEST(utf16_unpaired_surrogates_become_replacement_characters) {
    struct Case {
        std::u16string in;
        std::string out;
    };
    // The valid pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four UTF-8 bytes.
    // Each unpaired unit gives one U+FFFD, bytes EF BF BD. The expected strings are split before
    // "b" because a hex escape would otherwise take that letter as another digit.
    const Case cases[] = {
        {u"vm-é", "vm-\xC3\xA9"},
        {std::u16string{u'a', char16_t(0xD83D), char16_t(0xDE00), u'b'},
         "a\xF0\x9F\x98\x80"
         "b"},
        {std::u16string{u'a', char16_t(0xD800), u'b'},
         "a\xEF\xBF\xBD"
         "b"},                                                      // lone high
        {std::u16string{u'a', char16_t(0xDC00)}, "a\xEF\xBF\xBD"},  // lone low
        {std::u16string{char16_t(0xD800)}, "\xEF\xBF\xBD"},         // high at the end
        {std::u16string{char16_t(0xDC00), char16_t(0xD800)},
         "\xEF\xBF\xBD\xEF\xBF\xBD"},  // reversed pair
    };
    for (const auto& c : cases) CHECK_EQ(platform::utf16_to_utf8(c.in), c.out);
}
