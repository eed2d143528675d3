/*
 * Exercises the helpers that turn outside text into UTF-8, choose where data files live, read the
 * host name and keep a secret key in a file. The conversion and folder tests are tables of inputs
 * and expected results, with the environment values or the folder lookup passed in as arguments,
 * so they need no setup. One fixture puts back the environment variables its test changes, and
 * another gives each key file test a temporary folder of its own. The last test joins the parts:
 * load_identity runs twice over one key file, with a key ring that fails the test if touched.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "logic/identity.hpp"
#include "logic/settings.hpp"
#include "platform/clipboard_text.hpp"
#include "platform/datadir.hpp"
#include "platform/utf16.hpp"

namespace vesk::desktop::platform {
namespace {

// A key ring that is never asked (the places say there is none).
class SecretReadOnlyNothing final : public KeyStore {
public:
    // ADD_FAILURE marks the test as failed but lets it go on, which a function returning a value
    // needs: the fatal FAIL() compiles only in functions returning void.
    SecretRead read() override {
        ADD_FAILURE() << "the key ring was read";
        return {};
    }
    // The result is an error text, with nullopt for success, so a stray write is also reported to
    // the caller as failed.
    std::optional<std::string> write(std::span<const std::uint8_t>) override {
        ADD_FAILURE() << "the key ring was written";
        return "no";
    }
};

// What other programs put on a Linux clipboard becomes valid UTF-8: each
// byte that starts no well-formed sequence becomes one U+FFFD.
TEST(ClipboardText, RepairsEveryIllFormedByteAndKeepsTheRest) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The number of U+FFFD matters as much as their presence. ED A0 80 has the shape of one
    // three-byte sequence but would decode to the surrogate U+D800, so none of its bytes starts a
    // valid sequence and three marks come out, not one.
    const Case cases[] = {
        {"déjà vu 🙂", "déjà vu 🙂"},
        {"a\xC3", "a\uFFFD"},                              // cut in the middle of a sequence
        {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"x\xFFy", "x\uFFFDy"},
    };
    for (const Case& c : cases) {
        // The repair works in place, so it gets a copy and c.in stays intact for the comparisons
        // below.
        std::string text = c.in;
        repair_utf8(text);
        EXPECT_EQ(text, c.out);
        // The table needs no column for validity: a row left unchanged must have been valid
        // already, and a changed row must not have been.
        EXPECT_EQ(valid_utf8(c.in), c.in == c.out);
        EXPECT_TRUE(valid_utf8(text));
    }
}

// Latin-1 values equal the first 256 Unicode code points, so bytes from 80 up become two bytes (E9
// gives C3 A9) while 7F stays a single byte.
TEST(ClipboardText, Latin1BecomesUtf8) {
    EXPECT_EQ(latin1_to_utf8("caf\xE9 \xFF\x7F"), "café ÿ\x7F");
    EXPECT_EQ(latin1_to_utf8(""), "");
}

TEST(Utf16ToUtf8, ConvertsPairsAndReplacesUnpairedSurrogates) {
    struct Case {
        std::u16string in;
        std::string out;
    };
    // The rows sit on the edges of the encoded lengths: U+07FF is the last of two bytes, U+0800
    // the first of three, U+FFFF the last before pairs begin. For D83D DE00 the pair gives 10000 +
    // (3D << 10) + 200 = 1F600. A high surrogate followed by another high is replaced alone, and
    // the second may still pair. The last row gives its length because a plain literal would end
    // at the NUL. Some literals are split so that a following letter is not taken as a hex digit.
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

// A null pointer stands for an unset variable. An empty or relative XDG value counts as unset, and
// HOME matters only when XDG gives nothing usable.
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
        // Captures by value because the returned function outlives the two flags, which are
        // parameters of the outer call.
        return [=](KnownFolder which) -> std::optional<std::filesystem::path> {
            if (which == KnownFolder::LocalAppData)
                return local_ok ? std::optional(local) : std::nullopt;
            return roaming_ok ? std::optional(roaming) : std::nullopt;
        };
    };
    EXPECT_EQ(known_folders_data_folder(lookup(true, true)), roaming / "vesk" / "Vesk" / "data");
    // The local folder never shows in the result, yet failing to find it gives no data folder at
    // all.
    EXPECT_EQ(known_folders_data_folder(lookup(false, true)), std::nullopt);
    EXPECT_EQ(known_folders_data_folder(lookup(true, false)), std::nullopt);
}

// Without a folder the name gets "vesk-" in front and stays relative, so the file lands in
// whatever folder the process runs in.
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
            // The value is copied because a later setenv may invalidate the pointer from getenv.
            // Keeping nullopt apart from an empty string lets TearDown unset a variable that was
            // not there.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    // Runs even when an assertion in the test has failed, so a changed HOME does not leak into
    // later tests.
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
    // The same call gives another path after the change, so the environment must be read on each
    // call and not cached.
    EXPECT_EQ(data_file_path("appearance"), std::filesystem::path("vesk-appearance"));
}

TEST(HostName, IsTheKernelsHostName) {
    std::ifstream kernel("/proc/sys/kernel/hostname");
    std::string expected;
    std::getline(kernel, expected);
    // Stops here if the file could not be read, since an empty expected name would prove nothing.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(host_name(), expected);
}

// The key file on a real file system.
class KeyFileTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/vesk-keyfile-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A file that is missing, or a link leading nowhere, reads as an empty string, not as an
    // error.
    static std::string contents(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::filesystem::path dir_;
};

TEST_F(KeyFileTest, IsMadeOnceWithMode0600InPrivateFoldersAndReadsBack) {
    // Neither "data" nor "vesk" exists yet, so the write has to create both.
    const auto path = dir_ / "data" / "vesk" / "x25519.key";
    auto file = key_file(path);
    EXPECT_EQ(file->read().kind, SecretRead::Kind::NotFound);
    const std::vector<std::uint8_t> key(32, 0xAB);
    ASSERT_EQ(file->write(key), std::nullopt);
    struct stat st {};
    // lstat does not follow links, so a link in the key's place would fail the regular file check.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const SecretRead read = file->read();
    ASSERT_EQ(read.kind, SecretRead::Kind::Found);
    EXPECT_EQ(read.secret, key);
    // Nothing else is left in the folder (the name it was written under).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(KeyFileTest, IsNeverWrittenOverWhateverIsThere) {
    const auto path = dir_ / "x25519.key";
    const auto target = dir_ / "target";
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a key", [&] { std::ofstream(path, std::ios::binary) << std::string(32, 'k'); }},
        {"a link to a file",
         [&] {
             std::ofstream(target) << "not a key";
             std::filesystem::create_symlink(target, path);
         }},
        {"a dangling link", [&] { std::filesystem::create_symlink(target, path); }},
    };
    for (const Case& c : cases) {
        // Removing a link removes the link itself and not its target, so both names must be
        // cleared before the next case.
        std::filesystem::remove(path);
        std::filesystem::remove(target);
        c.make();
        const std::string before = contents(path);
        EXPECT_EQ(key_file(path)->write(std::vector<std::uint8_t>(32, 1)),
                  std::string(KEY_FILE_EXISTS))
            << c.what;
        // The read follows links, so for the link to a file this compares the target's text. For
        // the dangling link both sides are empty, which is why the target's existence is checked
        // too.
        EXPECT_EQ(contents(path), before) << c.what;
        // Nothing made through a link either.
        EXPECT_EQ(std::filesystem::exists(target), c.what == std::string("a link to a file"))
            << c.what;
    }
}

TEST_F(KeyFileTest, IsNeverReadThroughALinkOrFromAnythingButAFile) {
    const auto path = dir_ / "x25519.key";
    // The target holds 32 bytes, as many as a key, so its size cannot be the reason for the
    // refusal.
    std::ofstream(dir_ / "elsewhere", std::ios::binary) << std::string(32, 'k');
    std::filesystem::create_symlink(dir_ / "elsewhere", path);
    SecretRead read = key_file(path)->read();
    EXPECT_EQ(read.kind, SecretRead::Kind::Error);
    EXPECT_TRUE(read.secret.empty());

    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // would block a plain read
    read = key_file(path)->read();
    EXPECT_EQ(read.kind, SecretRead::Kind::Error);
}

TEST_F(KeyFileTest, TheStartUpRuleKeepsTheFilesKeyAcrossStarts) {
    // No key ring now and none comes: the rule of a sway session.
    const auto path = dir_ / "x25519.key";
    // Each call builds new stores, as a new process would, so the key can pass from one start to
    // the next only through the file.
    auto start = [&] {
        auto ring = std::make_unique<SecretReadOnlyNothing>();
        auto file = key_file(path);
        KeyPlaces places{*ring, *file, [] { return false; }, [] { return false; }};
        return load_identity(places);
    };
    auto first = start();
    ASSERT_TRUE(first);
    auto second = start();
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
    // The file holds the key's raw bytes, with no encoding, header or newline.
    EXPECT_EQ(contents(path), std::string(first->begin(), first->end()));
}

}  // namespace
}  // namespace vesk::desktop::platform
