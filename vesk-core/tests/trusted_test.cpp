/*
 * Tests the list of paired devices at three levels: the JSON reader, the writer, and the
 * TrustedStore that keeps the list in a file. The reader cases feed hand-built text to
 * read_devices and parse_devices; the writer cases compare devices_json byte for byte. The store
 * tests work in a temporary folder and usually check twice, once on the live store and once on a
 * second store loaded from disk, so that memory and file are both covered. The last test kills a
 * saving process at random moments and expects a complete list each time.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "temp_folder.hpp"
#include "vesk/core/encoding.hpp"
#include "vesk/core/trusted.hpp"

namespace vesk::core {
namespace {

using test::TempFolder;

// The bytes count up from the seed and wrap at 256: key_of(250) starts 250, 251 and goes on
// through 255 to 0, 1. The first byte is the seed, so different seeds give different keys.
PublicKey key_of(std::uint8_t seed) {
    PublicKey k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
    return k;
}

TrustedDevice device(std::uint8_t seed, std::string name, std::uint64_t at = 1700000000) {
    return TrustedDevice{key_of(seed), std::move(name), at};
}

// Borrows the characters without copying them, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A file that cannot be opened reads as an empty string, just like an empty file. Binary mode
// keeps every byte, which the exact comparisons need.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces what an existing file held and follows a link, but creates no folder: tests that plant
// a file make its parent first.
void write_text(const std::filesystem::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// "public_key" text of key_of(seed).
std::string k64(std::uint8_t seed) { return encode_b64(key_of(seed)); }

// The key goes in as it stands, without escaping or checking, so a case can pass a malformed one.
// With the default rest the entry reads back as device(seed, "a", 1).
std::string entry(const std::string& key, const std::string& rest = R"("name":"a","paired_at":1)") {
    return R"({"public_key":")" + key + R"(",)" + rest + "}";
}

// ------------------------------------------------------------------ reader

TEST(DevicesReader, AcceptsValidForms) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<TrustedDevice> expected;
    };
    // Each expected list keeps the order of the text. The largest time is 2^64 - 1, which would
    // lose digits if it passed through a double on the way.
    const std::vector<Case> cases = {
        {"empty array", "[]", {}},
        {"whitespace around every token",
         " \t\r\n[ \n" + entry(k64(1)) + " \n] \r\n\t",
         {device(1, "a", 1)}},
        {"keys in any order, unknown keys of any type skipped",
         R"([{"extra":{"deep":[1,{"x":null}]},"paired_at":7,"more":[true,1.5,"s"],"name":"b","public_key":")" +
             k64(2) + R"(","extra":"repeats are fine for unknown keys"}])",
         {device(2, "b", 7)}},
        {"largest 64-bit time",
         "[" + entry(k64(3), R"("name":"c","paired_at":18446744073709551615)") + "]",
         {device(3, "c", 18446744073709551615ull)}},
        {"escaped name",
         "[" + entry(k64(4), R"("name":"L\u00e9a \"x\"\n","paired_at":0)") + "]",
         {device(4,
                 "L\xC3\xA9"
                 "a \"x\"\n",
                 0)}},
        {"same key twice keeps both",
         "[" + entry(k64(5)) + "," + entry(k64(5), R"("name":"z","paired_at":2)") + "]",
         {device(5, "a", 1), device(5, "z", 2)}},
    };
    for (const auto& c : cases) {
        auto got = read_devices(bytes_of(c.text));
        // Stops the test here on a refusal, since the next line dereferences the result.
        ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.what;
    }
}

TEST(DevicesReader, RefusesTheWholeFileOnAnyError) {
    // A valid entry, so that the cases built on it fail for the one thing wrong around it.
    const std::string ok = entry(k64(1));
    // Well-formed base64url of one byte too few and one too many: only the decoded length is
    // wrong.
    const std::string key31 = encode_b64(std::vector<std::uint8_t>(31, 7));
    const std::string key33 = encode_b64(std::vector<std::uint8_t>(33, 7));
    struct Case {
        const char* what;
        std::string text;
        const char* reason;  // nullptr: any reason
    };
    // Most cases break one thing in otherwise valid text. The '+' key has 43 characters, the
    // unpadded length for 32 bytes, so only its alphabet is wrong. 1.0 and 1e3 are whole numbers
    // in value but are still refused, and 18446744073709551616 is 2^64, one more than 64 bits can
    // hold.
    const std::vector<Case> cases = {
        {"zero bytes", "", nullptr},
        {"trailing token", "[" + ok + "] x", nullptr},
        {"second array", "[][]", nullptr},
        {"trailing comma", "[" + ok + ",]", nullptr},
        {"object at the top", ok, nullptr},
        {"scalar element", "[" + ok + ",1]", nullptr},
        {"array element", "[[]]", nullptr},
        {"31-byte key", "[" + entry(key31) + "]", "invalid public key"},
        {"33-byte key", "[" + entry(key33) + "]", "invalid public key"},
        {"padded key", "[" + entry(k64(1) + "=") + "]", "invalid public key"},
        {"key not base64url", "[" + entry(std::string(43, '+')) + "]", "invalid public key"},
        {"key not a string", R"([{"public_key":5,"name":"a","paired_at":1}])", nullptr},
        {"missing paired_at", "[" + entry(k64(1), R"("name":"a")") + "]", nullptr},
        {"missing name", "[" + entry(k64(1), R"("paired_at":1)") + "]", nullptr},
        {"repeated key", "[" + entry(k64(1), R"("name":"a","name":"b","paired_at":1)") + "]",
         nullptr},
        {"negative time", "[" + entry(k64(1), R"("name":"a","paired_at":-1)") + "]", nullptr},
        {"time with fraction", "[" + entry(k64(1), R"("name":"a","paired_at":1.0)") + "]", nullptr},
        {"time with exponent", "[" + entry(k64(1), R"("name":"a","paired_at":1e3)") + "]", nullptr},
        {"time beyond 64 bits",
         "[" + entry(k64(1), R"("name":"a","paired_at":18446744073709551616)") + "]", nullptr},
        {"time as string", "[" + entry(k64(1), R"("name":"a","paired_at":"1")") + "]", nullptr},
        {"name null", "[" + entry(k64(1), R"("name":null,"paired_at":1)") + "]", nullptr},
        {"name not UTF-8", "[" + entry(k64(1), "\"name\":\"\xC3\x28\",\"paired_at\":1") + "]",
         nullptr},
        {"bad entry after a good one", "[" + ok + "," + entry(key31) + "]", "invalid public key"},
    };
    for (const auto& c : cases) {
        auto got = read_devices(bytes_of(c.text));
        EXPECT_FALSE(got.has_value()) << c.what;
        if (!got.has_value() && c.reason != nullptr) {
            EXPECT_EQ(got.error(), c.reason) << c.what;
        }
        // The second entry point must refuse the same texts, or a broken file could get in through
        // it.
        EXPECT_FALSE(parse_devices(bytes_of(c.text)).has_value()) << c.what;
    }
}

// ------------------------------------------------------------------ writer

TEST(DevicesWriter, IndentedFormIsByteExact) {
    // An empty list has no inner line break, unlike the indented form below.
    EXPECT_EQ(devices_json({}), "[]");

    const std::vector<TrustedDevice> two = {device(1, "Pixel", 1),
                                            device(2, "Tab \"S\"\\\n\x01\x1f\xC3\xA9", 2)};
    const std::string expected =
        "[\n"
        "  {\n"
        "    \"public_key\": \"" +
        k64(1) +
        "\",\n"
        "    \"name\": \"Pixel\",\n"
        "    \"paired_at\": 1\n"
        "  },\n"
        "  {\n"
        "    \"public_key\": \"" +
        k64(2) +
        "\",\n"
        "    \"name\": \"Tab \\\"S\\\"\\\\\\n\\u0001\\u001f\xC3\xA9\",\n"
        "    \"paired_at\": 2\n"
        "  }\n"
        "]";
    EXPECT_EQ(devices_json(two), expected);
    // The reader takes back what the writer made, with the escapes undone.
    EXPECT_EQ(*parse_devices(bytes_of(expected)), two);

    const std::string one = devices_json(std::vector{device(3, "x", 3)});
    // Two brackets, two braces and three fields make seven lines, hence six line breaks between
    // them.
    EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 6) << "seven lines";
    EXPECT_EQ(one.back(), ']') << "no final newline";
}

// ------------------------------------------------------------------ store

class StoreTest : public ::testing::Test {
protected:
    // Has to stay above file: members are initialized in declaration order and the path below is
    // built from this folder.
    TempFolder dir;
    // Neither folder in between exists yet, so the store has to create both on its first save.
    std::filesystem::path file = dir / "data" / "vesk" / "devices.json";

    // Builds a new store from disk, so what it lists was really saved and not just held in memory.
    std::unique_ptr<TrustedStore> reload() const { return TrustedStore::load(file); }
};

TEST_F(StoreTest, FirstAddCreatesFolderAndFile) {
    auto store = TrustedStore::load(file);
    EXPECT_TRUE(store->list().empty());
    // Loading a missing file gives an empty list and touches nothing on disk.
    EXPECT_FALSE(std::filesystem::exists(file.parent_path()));

    store->add(device(1, "Pixel"));
    EXPECT_EQ(read_text(file), devices_json(std::vector{device(1, "Pixel")}));
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "vesk" / "devices.tmp"));
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".bak"));
    EXPECT_EQ(reload()->list(), std::vector{device(1, "Pixel")});
}

// lstat reports on a link itself, not on what it points to. The mask drops the file type and keeps
// the permission and special bits. A failed call gives 0, which matches none of the modes expected
// here.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Other local users must not read the list of paired phones, and a link
// planted in the folder must not redirect the write.
TEST_F(StoreTest, FilesAreTheOwnersAloneAndLinksAreNotFollowed) {
    // With this mask, ordinary creation would give folders 0755 and files 0644, so 0700 and 0600
    // must come from the store itself. The mask belongs to the whole process, which is why it is
    // put back at the end.
    const mode_t old_umask = ::umask(022);
    auto store = TrustedStore::load(file);
    store->add(device(1, "Pixel"));
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(mode_of(dir / "data"), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);

    // The old fixed temporary name, and the target itself, as links to a
    // file of someone else's choosing.
    write_text(dir / "victim", "untouched");
    std::filesystem::create_symlink(dir / "victim", file.parent_path() / "devices.tmp");
    store->add(device(2, "Fold"));
    EXPECT_EQ(read_text(dir / "victim"), "untouched");
    // The target now becomes a link as well. The save must replace the link itself, not write
    // through it.
    std::filesystem::remove(file);
    std::filesystem::create_symlink(dir / "victim", file);
    store->add(device(3, "Tab"));
    EXPECT_EQ(read_text(dir / "victim"), "untouched");
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(mode_of(file), 0600u);
    // The file was deleted between saves, yet all three devices are there: a save writes the whole
    // list held in memory, not just the change.
    EXPECT_EQ(reload()->list().size(), 3u);

    // Nothing else is left behind: the temporary files were renamed.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
        names.push_back(e.path().filename().string());
    // A directory is listed in no fixed order. The devices.tmp expected below is the planted link,
    // which the store left alone.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"devices.json", "devices.tmp"}));
    ::umask(old_umask);
}

TEST_F(StoreTest, TheBackupOfABrokenFileIsTheOwnersAlone) {
    const mode_t old_umask = ::umask(022);
    std::filesystem::create_directories(file.parent_path());
    write_text(file, "[oops");
    // Under this umask the broken file was written as 0644, so the 0600 checked below shows that
    // the backup does not take over its mode.
    reload()->add(device(1, "a"));
    EXPECT_EQ(read_text(file.string() + ".bak"), "[oops");
    EXPECT_EQ(mode_of(file.string() + ".bak"), 0600u);
    ::umask(old_umask);
}

TEST_F(StoreTest, AddReplacesEverySameKeyAndMovesToTheEnd) {
    std::filesystem::create_directories(file.parent_path());
    // Duplicates are kept on reading; find answers the first.
    write_text(file,
               devices_json(std::vector{device(1, "old"), device(2, "other"), device(1, "older")}));
    auto store = reload();
    ASSERT_EQ(store->list().size(), 3u);
    // Both "old" and "older" carry this key; the earlier entry wins.
    EXPECT_EQ(store->find(key_of(1))->name, "old");
    EXPECT_FALSE(store->find(key_of(9)).has_value());

    // Drops both entries of the key and appends the new one: old, other, older becomes other, new.
    store->add(device(1, "new", 42));
    const std::vector expected = {device(2, "other"), device(1, "new", 42)};
    EXPECT_EQ(store->list(), expected);
    EXPECT_EQ(reload()->list(), expected);
}

TEST_F(StoreTest, ForgetMatchesTheExactFingerprintAndAlwaysSaves) {
    std::filesystem::create_directories(file.parent_path());
    // A compact file: any save rewrites it in the indented form.
    const std::string compact = "[" + entry(k64(1)) + "," + entry(k64(2)) + "]";
    write_text(file, compact);
    auto store = reload();
    // The empty name does not matter: this fingerprint still matches the stored entry named "a",
    // as the last forget shows.
    const std::string fp = device(1, "").fingerprint();
    ASSERT_EQ(fp.size(), 16u);

    std::string upper = fp;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Near misses: a prefix one character short, the same digits in upper case, a trailing space,
    // and nothing at all. None may remove a device.
    for (const std::string& miss : {fp.substr(0, 15), upper, fp + " ", std::string()}) {
        store->forget(miss);
        EXPECT_EQ(store->list().size(), 2u) << "'" << miss << "'";
    }
    EXPECT_EQ(read_text(file), devices_json(store->list()))
        << "a forget that matched nothing still saves";

    store->forget(fp);
    EXPECT_EQ(store->list(), std::vector{device(2, "a", 1)});
    EXPECT_EQ(reload()->list(), std::vector{device(2, "a", 1)});
}

TEST_F(StoreTest, BrokenFileLoadsEmptyAndIsKeptAsBakBeforeTheFirstSave) {
    const std::string key31 = encode_b64(std::vector<std::uint8_t>(31, 7));
    // A key of the wrong length, a missing field, and two good entries followed by a stray byte.
    // The last shows that nothing is salvaged: the list loads empty although both entries are
    // valid.
    const std::vector<std::string> broken = {
        "[" + entry(key31) + "]", "[" + entry(k64(1), R"("name":"a")") + "]",
        devices_json(std::vector{device(1, "a"), device(2, "b")}) + "x",  // one stray byte
    };
    const auto bak = file.string() + ".bak";
    for (const auto& text : broken) {
        // Clears the backup of the previous round too, or the check that loading makes none would
        // fail.
        std::filesystem::remove_all(file.parent_path());
        std::filesystem::create_directories(file.parent_path());
        write_text(file, text);

        auto store = reload();
        EXPECT_TRUE(store->list().empty());
        EXPECT_EQ(read_text(file), text) << "loading leaves the file alone";
        EXPECT_FALSE(std::filesystem::exists(bak));

        // The first save moves the broken text to safety before the new list takes its place.
        store->add(device(3, "c"));
        EXPECT_EQ(read_text(bak), text);
        EXPECT_EQ(reload()->list(), std::vector{device(3, "c")});

        // Only the first save keeps a copy.
        write_text(bak, "kept by the user");
        // Same store, second save: another copy would overwrite the text just planted in the
        // backup.
        store->add(device(4, "d"));
        EXPECT_EQ(read_text(bak), "kept by the user");
    }
}

TEST_F(StoreTest, NoBakForAFileThatLoadedOrHeldNothing) {
    const auto bak = file.string() + ".bak";
    std::filesystem::create_directories(file.parent_path());
    // An empty file is refused by the reader, as the zero bytes case shows, but it holds nothing
    // worth keeping, so it gets no backup either.
    for (const char* text : {"[]", ""}) {
        write_text(file, text);
        reload()->add(device(1, "a"));
        EXPECT_FALSE(std::filesystem::exists(bak)) << "'" << text << "'";
        EXPECT_EQ(reload()->list(), std::vector{device(1, "a")});
    }
}

TEST_F(StoreTest, BrokenFileIsNotReplacedWhileItsBackupCannotBeWritten) {
    std::filesystem::create_directories(file.parent_path());
    // One bracket too many makes the file broken although its entry is valid.
    const std::string text = "[" + entry(k64(1)) + "]]";
    write_text(file, text);
    std::filesystem::create_directory(file.string() +
                                      ".bak");  // a folder: cannot be written as a file

    auto store = reload();
    // The change counts in memory, but the save is held back: overwriting now would destroy the
    // only copy of the broken text.
    store->add(device(2, "b"));
    EXPECT_EQ(store->list(), std::vector{device(2, "b")});
    EXPECT_EQ(read_text(file), text);

    std::filesystem::remove(file.string() + ".bak");
    // The next save tries the backup again. It also brings device 2 to disk, whose own save was
    // held back, because the whole list is written.
    store->add(device(3, "c"));
    EXPECT_EQ(read_text(file.string() + ".bak"), text);
    EXPECT_EQ(reload()->list(), (std::vector{device(2, "b"), device(3, "c")}));
}

TEST_F(StoreTest, UnwritableFolderKeepsTheChangeInMemoryOnly) {
    // A regular file where a folder should be: no folder can be created
    // below it, whoever runs the test.
    write_text(dir / "blocker", "x");
    const auto blocked = dir / "blocker" / "vesk" / "devices.json";

    auto store = TrustedStore::load(blocked);
    store->add(device(1, "Pixel"));
    EXPECT_EQ(store->list(), std::vector{device(1, "Pixel")});
    EXPECT_EQ(store->find(key_of(1))->name, "Pixel");
    // Matches nothing but still attempts a save; that failure must not disturb the list in memory.
    store->forget("0000000000000000");
    EXPECT_EQ(store->find(key_of(1))->name, "Pixel");

    // A second store finds nothing, so the device above lived in the first one only.
    EXPECT_TRUE(TrustedStore::load(blocked)->list().empty());
}

// Forking under a sanitizer is slow, and what this looks for is a file left
// half-written, not a memory fault: fewer rounds there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kKillRounds = 60;
#else
// Enough rounds that both outcomes checked at the end of the test can be expected to show up.
constexpr int kKillRounds = 200;
#endif

// A child saves over and over while it is killed at random moments: the file
// must always load, with either the list before a save or the one after it.
TEST_F(StoreTest, SaveKilledAtRandomMomentsNeverLeavesABrokenFile) {
    // Many long entries make a bigger file, so a save takes longer and a kill has more chance to
    // land inside it. Seeds 0 to 199 leave 250 free for the extra device.
    std::vector<TrustedDevice> without_extra;
    for (int i = 0; i < 200; ++i) {
        without_extra.push_back(device(static_cast<std::uint8_t>(i),
                                       "phone number " + std::to_string(i) + std::string(40, 'x'),
                                       1700000000u + i));
    }
    const TrustedDevice extra = device(250, "extra", 5);
    auto with_extra = without_extra;
    with_extra.push_back(extra);

    {
        auto store = TrustedStore::load(file);
        for (const auto& d : without_extra) store->add(d);
    }
    ASSERT_EQ(reload()->list(), without_extra);

    // The fixed seed repeats the same counts and delays on every run; where a kill lands still
    // depends on scheduling.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> saves(1, 3);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    int seen_with = 0, seen_without = 0;
    for (int round = 0; round < kKillRounds; ++round) {
        int done[2];
        ASSERT_EQ(::pipe(done), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(done[0]);
            // Starts from whatever the last killed child left. If extra is already there, the
            // first add replaces it at the end of the list, so the file still holds one of the two
            // known lists.
            auto store = TrustedStore::load(file);
            // One byte per finished save, so that the parent can wait for a
            // few of them however slowly this child runs.
            for (bool add = true;; add = !add) {
                if (add) {
                    store->add(extra);
                } else {
                    // extra sits last, so removing it restores the exact order of without_extra.
                    store->forget(extra.fingerprint());
                }
                const char one = 1;
                // _exit ends the child without running the exit handlers it inherited from the
                // test process.
                if (::write(done[1], &one, 1) != 1) ::_exit(1);
            }
        }
        ::close(done[1]);
        bool started = true;
        // Waits for one to three finished saves. The parent has closed its own write end, so a
        // child that died early shows up as end of file and ends the loop instead of blocking it.
        for (int n = saves(rng); n > 0 && started; --n) {
            char got = 0;
            started = ::read(done[0], &got, 1) == 1;
        }
        ::usleep(static_cast<useconds_t>(delay_us(rng)));
        ::kill(child, SIGKILL);
        ::close(done[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Checked only once the child is killed and reaped, so a failure here leaves no process
        // saving in the background.
        ASSERT_TRUE(started) << "round " << round;

        // Read directly and not through a store: a store would load a broken file as an empty list
        // and lose the reason.
        auto bytes = read_text(file);
        auto loaded = read_devices(bytes_of(bytes));
        ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << loaded.error();
        if (*loaded == with_extra) {
            ++seen_with;
        } else {
            ASSERT_EQ(*loaded, without_extra) << "round " << round;
            ++seen_without;
        }
    }
    // A backup would mean that some child had loaded a broken file and then saved over it.
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".bak"));
    // Both lists were seen: the kills landed at different points of the loop.
    EXPECT_GT(seen_with, 0);
    EXPECT_GT(seen_without, 0);
}

}  // namespace
}  // namespace vesk::core
