#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>

#include "logic/settings.hpp"

namespace vesk::desktop {
namespace {

namespace fs = std::filesystem;

class AppearanceFile : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vesk-settings-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& bytes) {
        const fs::path path = dir_ / "appearance";
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path dir_;
};

TEST_F(AppearanceFile, ReadsTrimmedExactWordsAndAnythingElseAsSystem) {
    struct Case {
        std::string bytes;
        Appearance expected;
    };
    const Case cases[] = {
        {"dark", Appearance::Dark},
        {"light", Appearance::Light},
        {"system", Appearance::System},
        {"dark\n", Appearance::Dark},
        {" light ", Appearance::Light},
        {"\t\r\nlight\r\n", Appearance::Light},
        {"\xc2\xa0"
         "dark\xe2\x80\x83",
         Appearance::Dark},                                // no-break space, em space
        {"\xe3\x80\x80light\xc2\x85", Appearance::Light},  // ideographic space, NEL
        {"DARK", Appearance::System},
        {"Light", Appearance::System},
        {"\xef\xbb\xbf"
         "dark",
         Appearance::System},  // byte order mark
        {"sombre", Appearance::System},
        {"", Appearance::System},
        {"  \n", Appearance::System},
        {"dark light", Appearance::System},
        {"da\nrk", Appearance::System},
        {std::string("dark\0", 5), Appearance::System},
        {"dark\xff", Appearance::System},  // not UTF-8
        {"\xc0\xa0"
         "dark",
         Appearance::System},  // overlong space
        {"\xed\xa0\x80"
         "dark",
         Appearance::System},  // encoded surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(load_appearance(write(c.bytes)), c.expected) << testing::PrintToString(c.bytes);
    }
}

TEST_F(AppearanceFile, MissingOrUnreadableFileIsSystem) {
    EXPECT_EQ(load_appearance(dir_ / "absent"), Appearance::System);
    EXPECT_EQ(load_appearance(dir_), Appearance::System);  // a folder, not a file
}

TEST_F(AppearanceFile, SavesTheBareWordCreatingTheFolders) {
    const fs::path path = dir_ / "a" / "b" / "appearance";
    ASSERT_TRUE(save_appearance(path, Appearance::Light));
    EXPECT_EQ(read(path), "light");  // exactly five bytes, no newline

    // Rewritten whole: a shorter word leaves nothing of the longer one.
    ASSERT_TRUE(save_appearance(path, Appearance::System));
    ASSERT_TRUE(save_appearance(path, Appearance::Dark));
    EXPECT_EQ(read(path), "dark");

    for (Appearance a : {Appearance::System, Appearance::Light, Appearance::Dark}) {
        ASSERT_TRUE(save_appearance(path, a));
        EXPECT_EQ(load_appearance(path), a);
    }
}

TEST_F(AppearanceFile, TheFileAndTheFoldersMadeForItAreTheOwnersAlone) {
    const auto mode = [](const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    const mode_t old_umask = ::umask(022);
    const fs::path path = dir_ / "share" / "vesk" / "appearance";
    const bool saved = save_appearance(path, Appearance::Dark);
    // A link in the file's place is replaced, not written through.
    std::ofstream(dir_ / "victim") << "untouched";
    fs::remove(path);
    fs::create_symlink(dir_ / "victim", path);
    const bool resaved = save_appearance(path, Appearance::Light);
    ::umask(old_umask);
    EXPECT_TRUE(saved && resaved);
    EXPECT_EQ(mode(dir_ / "share"), 0700u);
    EXPECT_EQ(mode(path.parent_path()), 0700u);
    EXPECT_EQ(mode(path), 0600u);
    EXPECT_EQ(read(path), "light");
    EXPECT_EQ(read(dir_ / "victim"), "untouched");
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}),
              1);
}

TEST_F(AppearanceFile, AFailedSaveWritesOneLineAndLeavesTheOldFile) {
    // The data folder's place is taken by a file: creating the folder fails
    // whatever the privileges of the user running the test.
    const fs::path blocker = dir_ / "vesk";
    std::ofstream(blocker) << "not a folder";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(save_appearance(blocker / "appearance", Appearance::Dark));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string prefix = "Vesk: apparence non enregistrée (";
    ASSERT_GT(err.size(), prefix.size() + 2);
    EXPECT_EQ(err.substr(0, prefix.size()), prefix);
    EXPECT_EQ(err.substr(err.size() - 2), ")\n");
    EXPECT_EQ(err.find('\n'), err.size() - 1);
    EXPECT_EQ(read(blocker), "not a folder");

    // The file itself cannot be opened for writing: a folder is in its place.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(save_appearance(dir_, Appearance::Light));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Vesk: apparence non enregistrée (Is a directory)\n");
}

TEST_F(AppearanceFile, AWriteThatFailsLeavesNoFileWhereThereWasNone) {
    // A file size limit of 0 lets the file be created and fails its bytes,
    // as a full disk does. (The error line goes to the real stderr: a
    // captured stderr is a file, which the limit would stop too.)
    const fs::path path = dir_ / "appearance";
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit none = old;
    none.rlim_cur = 0;
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    const bool saved = save_appearance(path, Appearance::Dark);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(saved);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(AppearanceFile, TheFallbackNameLivesInTheCurrentFolder) {
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    const fs::path path = data_file_path("appearance", std::nullopt);
    const bool saved = save_appearance(path, Appearance::Dark);
    const Appearance loaded = load_appearance(path);
    fs::current_path(before);
    EXPECT_TRUE(saved);
    EXPECT_EQ(loaded, Appearance::Dark);
    EXPECT_EQ(read(dir_ / "vesk-appearance"), "dark");
}

}  // namespace
}  // namespace vesk::desktop
