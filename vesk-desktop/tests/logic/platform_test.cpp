#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "logic/identity.hpp"
#include "logic/settings.hpp"
#include "platform/clipboard_text.hpp"
#include "platform/datadir.hpp"
#include "platform/utf16.hpp"

namespace vesk::desktop::platform {
namespace {

// What other programs put on a Linux clipboard becomes valid UTF-8: each
// byte that starts no well-formed sequence becomes one U+FFFD.
TEST(ClipboardText, RepairsEveryIllFormedByteAndKeepsTheRest) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"déjà vu 🙂", "déjà vu 🙂"},
        {"a\xC3", "a\uFFFD"},                              // cut in the middle of a sequence
        {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"x\xFFy", "x\uFFFDy"},
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        repair_utf8(text);
        EXPECT_EQ(text, c.out);
        EXPECT_EQ(valid_utf8(c.in), c.in == c.out);
        EXPECT_TRUE(valid_utf8(text));
    }
}

TEST(ClipboardText, Latin1BecomesUtf8) {
    EXPECT_EQ(latin1_to_utf8("caf\xE9 \xFF\x7F"), "café ÿ\x7F");
    EXPECT_EQ(latin1_to_utf8(""), "");
}

TEST(Utf16ToUtf8, ConvertsPairsAndReplacesUnpairedSurrogates) {
    struct Case {
        std::u16string in;
        std::string out;
    };
    const Case cases[] = {
        {u"", ""},
        {u"bureau-42", "bureau-42"},
        {u"L\u00e9a",
         "L\xc3\xa9"
         "a"},
        {u"\u20ac\u07ff\u0800\uffff", "\xe2\x82\xac\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        {u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
        {std::u16string{u'a', char16_t(0xD83D)}, "a\xef\xbf\xbd"},  // high at the end
        {std::u16string{char16_t(0xDE00), u'b'},
         "\xef\xbf\xbd"
         "b"},  // lone low
        {std::u16string{char16_t(0xD83D), u'x'},
         "\xef\xbf\xbd"
         "x"},  // high, no low
        {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xef\xbf\xbd\xef\xbf\xbd"},
        {std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
         "\xef\xbf\xbd\xf0\x9f\x98\x80"},
        {std::u16string{u'a', char16_t(0), u'b'}, std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16_to_utf8(c.in), c.out) << testing::PrintToString(c.out);
    }
}

TEST(DataFolder, FollowsXdgDataHomeThenHome) {
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<std::filesystem::path> folder;
    };
    const Case cases[] = {
        {"/data", "/home/lea", std::filesystem::path("/data/vesk")},
        {nullptr, "/home/lea", std::filesystem::path("/home/lea/.local/share/vesk")},
        {"", "/home/lea", std::filesystem::path("/home/lea/.local/share/vesk")},
        {"relative/data", "/home/lea", std::filesystem::path("/home/lea/.local/share/vesk")},
        {"/data", nullptr, std::filesystem::path("/data/vesk")},
        {nullptr, nullptr, std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xdg_data_folder(c.xdg, c.home), c.folder)
            << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
}

TEST(DataFolder, NeedsBothKnownFoldersAndUsesTheRoamingOne) {
    const std::filesystem::path local = "C:/Users/lea/AppData/Local";
    const std::filesystem::path roaming = "C:/Users/lea/AppData/Roaming";
    const auto lookup = [&](bool local_ok, bool roaming_ok) {
        return [=](KnownFolder which) -> std::optional<std::filesystem::path> {
            if (which == KnownFolder::LocalAppData)
                return local_ok ? std::optional(local) : std::nullopt;
            return roaming_ok ? std::optional(roaming) : std::nullopt;
        };
    };
    EXPECT_EQ(known_folders_data_folder(lookup(true, true)), roaming / "vesk" / "Vesk" / "data");
    EXPECT_EQ(known_folders_data_folder(lookup(false, true)), std::nullopt);
    EXPECT_EQ(known_folders_data_folder(lookup(true, false)), std::nullopt);
}

TEST(DataFilePath, UsesTheFolderOrTheRelativeFallbackNames) {
    EXPECT_EQ(data_file_path("devices.json", std::filesystem::path("/d/vesk")),
              std::filesystem::path("/d/vesk/devices.json"));
    EXPECT_EQ(data_file_path("devices.json", std::nullopt),
              std::filesystem::path("vesk-devices.json"));
    EXPECT_EQ(data_file_path("appearance", std::nullopt), std::filesystem::path("vesk-appearance"));
    EXPECT_TRUE(data_file_path("appearance", std::nullopt).is_relative());
}

// The real lookup reads the environment; restore it for the other tests.
class Environment : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Environment, TheSystemDataFilePathFollowsTheEnvironment) {
    setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(data_file_path("appearance"), std::filesystem::path("/srv/data/vesk/appearance"));
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    EXPECT_EQ(data_file_path("appearance"), std::filesystem::path("vesk-appearance"));
}

TEST(HostName, IsTheKernelsHostName) {
    std::ifstream kernel("/proc/sys/kernel/hostname");
    std::string expected;
    std::getline(kernel, expected);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(host_name(), expected);
}

}  // namespace
}  // namespace vesk::desktop::platform
