/*
 * Pins which identity key start-up ends up with when the places that can hold one answer, fail or
 * stay empty. A fake with scripted answers drives the single-store load_identity and
 * identity_or_ephemeral. An in-memory store, used once as key ring and once as file inside Desk,
 * drives the load_identity that takes KeyPlaces. Desk keeps both stores between calls of start(),
 * so a second call plays a restart. The tests compare the returned key with what the stores hold,
 * and count writes and waits to show that no stored key is replaced.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "logic/identity.hpp"

namespace vesk::desktop {
namespace {

using platform::SecretRead;

// A key store whose answers the test chooses, recording every write.
class FakeStore final : public platform::KeyStore {
public:
    // Stays the answer to each read whatever is written: a store set to NotFound still says
    // NotFound after a write.
    SecretRead next;
    // Empty means that the write succeeds.
    std::optional<std::string> write_error;
    std::vector<std::vector<std::uint8_t>> writes;

    SecretRead read() override { return next; }
    std::optional<std::string> write(std::span<const std::uint8_t> secret) override {
        // Copied because the span only views the caller's memory, and recorded before answering so
        // that a test can also see a key whose write was refused.
        writes.emplace_back(secret.begin(), secret.end());
        return write_error;
    }
};

SecretRead found(std::vector<std::uint8_t> bytes) {
    return {SecretRead::Kind::Found, std::move(bytes), {}};
}

TEST(LoadIdentity, ReturnsAStoredSecretOfExactly32BytesUnchanged) {
    FakeStore store;
    std::vector<std::uint8_t> bytes(32);
    // The cast wraps, giving 0xF0 to 0xFF and then 0x00 to 0x0F: 32 distinct bytes, so a shifted,
    // reordered or cut copy cannot compare equal.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
    store.next = found(bytes);
    auto loaded = load_identity(store);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(std::equal(loaded->begin(), loaded->end(), bytes.begin(), bytes.end()));
    EXPECT_TRUE(store.writes.empty());
}

TEST(LoadIdentity, RefusesAnyOtherLengthAndNeverRewritesIt) {
    // 31 and 33 sit on either side of the one valid length. Length 0 is a Found answer with no
    // bytes, which has to be an error and not be taken for a first run.
    for (std::size_t length : {0u, 1u, 16u, 31u, 33u, 64u}) {
        FakeStore store;
        store.next = found(std::vector<std::uint8_t>(length, 7));
        auto loaded = load_identity(store);
        ASSERT_FALSE(loaded) << length;
        EXPECT_EQ(loaded.error(), "clé privée stockée invalide") << length;
        EXPECT_TRUE(store.writes.empty()) << length;
    }
}

TEST(LoadIdentity, FirstRunStoresTheDrawnSecretAndReturnsIt) {
    FakeStore store;
    store.next = {SecretRead::Kind::NotFound, {}, {}};
    auto loaded = load_identity(store);
    ASSERT_TRUE(loaded);
    // An ASSERT, since writes[0] is read next.
    ASSERT_EQ(store.writes.size(), 1u);
    EXPECT_TRUE(
        std::equal(loaded->begin(), loaded->end(), store.writes[0].begin(), store.writes[0].end()));
    // The comparison above would also pass for a buffer that was stored and returned without being
    // filled; this one would not.
    EXPECT_NE(*loaded, core::Identity{});
}

TEST(LoadIdentity, StoreErrorsComeBackAsTheirOwnText) {
    FakeStore unreadable;
    // An Error read must stay apart from NotFound: drawing a key here could replace one that
    // exists but cannot be read just now.
    unreadable.next = {SecretRead::Kind::Error, {}, "Cannot autolaunch D-Bus"};
    auto read_failed = load_identity(unreadable);
    ASSERT_FALSE(read_failed);
    EXPECT_EQ(read_failed.error(), "Cannot autolaunch D-Bus");
    EXPECT_TRUE(unreadable.writes.empty());

    FakeStore unwritable;
    unwritable.next = {SecretRead::Kind::NotFound, {}, {}};
    unwritable.write_error = "collection is locked";
    auto write_failed = load_identity(unwritable);
    ASSERT_FALSE(write_failed);
    EXPECT_EQ(write_failed.error(), "collection is locked");
}

TEST(IdentityOrEphemeral, FallsBackToAFreshKeyWithTheWarningLine) {
    FakeStore store;
    store.next = {SecretRead::Kind::NotFound, {}, {}};
    store.write_error = "collection is locked";

    // gtest allows one stderr capture at a time, so each CaptureStderr needs its GetCapturedStderr
    // before the next one starts.
    testing::internal::CaptureStderr();
    const core::Identity first = identity_or_ephemeral(store);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "Vesk: trousseau indisponible (collection is locked), clé éphémère pour cette "
              "session\n");
    // Not the key that failed to be written, and a different one every run.
    ASSERT_EQ(store.writes.size(), 1u);
    EXPECT_FALSE(
        std::equal(first.begin(), first.end(), store.writes[0].begin(), store.writes[0].end()));
    testing::internal::CaptureStderr();
    // The store still answers NotFound and still refuses the write, so this call has to draw
    // again. The capture around it only keeps the second warning out of the test output.
    EXPECT_NE(identity_or_ephemeral(store), first);
    testing::internal::GetCapturedStderr();
}

TEST(IdentityOrEphemeral, IsSilentWhenTheStoreWorks) {
    FakeStore store;
    store.next = found(std::vector<std::uint8_t>(32, 9));
    testing::internal::CaptureStderr();
    const core::Identity identity = identity_or_ephemeral(store);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    core::Identity nines{};
    nines.fill(9);
    EXPECT_EQ(identity, nines);
}

// A store kept in memory that behaves as a store does: what was written is
// read back, and (as the key file) it can refuse to write over a key.
class MemoryStore final : public platform::KeyStore {
public:
    explicit MemoryStore(bool write_once = false) : write_once_(write_once) {}
    // No value means NotFound; an empty vector would be a Found secret of length 0.
    std::optional<std::vector<std::uint8_t>> held;
    std::optional<std::string> read_error;
    std::optional<std::string> write_error;
    // Counts attempts, refused ones included.
    int writes = 0;

    SecretRead read() override {
        // The error comes before the held key, so a store can hold a key and still be unreadable,
        // as a locked key ring is.
        if (read_error) return {SecretRead::Kind::Error, {}, *read_error};
        if (!held) return {SecretRead::Kind::NotFound, {}, {}};
        return found(*held);
    }
    std::optional<std::string> write(std::span<const std::uint8_t> secret) override {
        ++writes;
        if (write_error) return write_error;
        // Leaves the held key as it was. This text is how a store tells the loader that a key is
        // already there.
        if (write_once_ && held) return std::string(platform::KEY_FILE_EXISTS);
        held.emplace(secret.begin(), secret.end());
        return std::nullopt;
    }

private:
    bool write_once_;
};

core::Identity key_of(const std::vector<std::uint8_t>& bytes) {
    core::Identity key{};
    // The copy has no bounds check: the bytes must not outnumber those of an Identity, and fewer
    // would leave zeros at the end.
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// The places of a desktop: whether a key ring is there at start, and
// whether one comes while Vesk waits (counted, so a test sees no wait).
struct Desk {
    MemoryStore ring;
    // Write-once, as the key file is: a second write is refused instead of replacing the key.
    MemoryStore file{true};
    bool ring_now = false;
    bool ring_later = false;
    int waits = 0;

    Result<core::Identity, std::string> start() {
        // The places are rebuilt for each start while the stores live on in Desk. The lambdas read
        // the flags when called, so a test can change them between two starts.
        KeyPlaces places{ring, file, [this] { return ring_now; },
                         [this] {
                             ++waits;
                             return ring_later;
                         }};
        auto loaded = load_identity(places);
        if (ring_later) ring_now = true;  // it stays for the next start
        return loaded;
    }
};

// On the first start there is no key ring and the file is empty, so Vesk waits once, draws a key
// and writes it to the file. Both restarts then find that key.
TEST(KeyPlaces, WithNoKeyRingTheFileIsMadeOnceAndTheKeyNeverChanges) {
    Desk desk;
    auto first = desk.start();
    ASSERT_TRUE(first);
    ASSERT_TRUE(desk.file.held);
    EXPECT_EQ(*first, key_of(*desk.file.held));
    EXPECT_EQ(desk.waits, 1);  // the first start waited for a key ring
    for (int restart = 0; restart < 2; ++restart) {
        auto again = desk.start();
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *first);
    }
    EXPECT_EQ(desk.file.writes, 1);
    EXPECT_EQ(desk.waits, 1);  // later starts read the file at once
    EXPECT_EQ(desk.ring.writes, 0);
}

TEST(KeyPlaces, AKeyRingThatAppearsLaterWithNoKeyLeavesTheFilesKeyAsTheIdentity) {
    Desk desk;
    auto first = desk.start();
    ASSERT_TRUE(first);
    // The ring now answers NotFound while the file holds a key. Drawing a new key for the empty
    // ring would change the identity.
    desk.ring_now = true;  // a key ring runs from now on, holding no key
    for (int restart = 0; restart < 2; ++restart) {
        auto again = desk.start();
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *first);
    }
    EXPECT_EQ(desk.ring.writes, 0);  // not copied into the key ring
    EXPECT_EQ(desk.file.writes, 1);
}

TEST(KeyPlaces, AKeyRingThatComesLateGivesItsStoredKeyAndNoFileIsMade) {
    Desk desk;
    desk.ring.held = std::vector<std::uint8_t>(32, 5);
    // The wait has to come before a file is made: here it ends with a key ring whose stored key is
    // then read, where a file made earlier would have held a second identity.
    desk.ring_later = true;
    auto loaded = desk.start();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, key_of(*desk.ring.held));
    EXPECT_EQ(desk.waits, 1);
    EXPECT_FALSE(desk.file.held);
    EXPECT_EQ(desk.file.writes, 0);
}

TEST(KeyPlaces, TheKeyRingsKeyWinsAndIsNeverReplaced) {
    Desk desk;
    desk.ring_now = true;
    desk.ring.held = std::vector<std::uint8_t>(32, 5);
    // Fives in the ring and sixes in the file, so the comparison below tells which one was used.
    desk.file.held = std::vector<std::uint8_t>(32, 6);  // made in a session without it
    auto loaded = desk.start();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, key_of(*desk.ring.held));
    EXPECT_EQ(desk.ring.writes + desk.file.writes, 0);
    EXPECT_EQ(desk.waits, 0);
}

TEST(KeyPlaces, AFirstStartWithAKeyRingStoresTheKeyThereAndMakesNoFile) {
    Desk desk;
    desk.ring_now = true;
    auto loaded = desk.start();
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(desk.ring.held);
    EXPECT_EQ(*loaded, key_of(*desk.ring.held));
    EXPECT_FALSE(desk.file.held);
    // The second start has to read the key back from the ring, as the file is still empty.
    EXPECT_EQ(*desk.start(), *loaded);
}

TEST(KeyPlaces, AKeyRingThatTakesNoKeyAndHoldsNoneGetsTheKeyInTheFile) {
    Desk desk;
    desk.ring_now = true;
    // The ring reads as empty and refuses the new key, so the file is the next place to take it.
    desk.ring.write_error = "prompt dismissed";
    auto first = desk.start();
    ASSERT_TRUE(first);
    ASSERT_TRUE(desk.file.held);
    EXPECT_EQ(*first, key_of(*desk.file.held));
    desk.ring.write_error.reset();  // answered next time: still the file's key
    EXPECT_EQ(*desk.start(), *first);
    // Only the refused attempt of the first start: the second finds the file's key and does not
    // offer it to the ring, although the ring would now accept it.
    EXPECT_EQ(desk.ring.writes, 1);
}

TEST(KeyPlaces, FailuresThatLeaveNoKeyToUse) {
    struct Case {
        const char* what;
        // Changes a fresh Desk before its start. Without ring_now set there is no key ring, so the
        // file cases meet the file alone.
        std::function<void(Desk&)> set;
        std::string error;
    };
    const Case cases[] = {
        {"a key ring that keeps its key locked, no file",
         [](Desk& d) {
             d.ring_now = true;
             // The ring may hold a key behind the lock, so its error is returned and no new key is
             // made in the file.
             d.ring.read_error = "clé privée stockée verrouillée";
         },
         "clé privée stockée verrouillée"},
        {"a key of the wrong length in the file",
         [](Desk& d) { d.file.held = std::vector<std::uint8_t>(16, 1); },
         "clé privée stockée invalide"},
        {"a key of the wrong length in the key ring, beside a file",
         [](Desk& d) {
             d.ring_now = true;
             d.ring.held = std::vector<std::uint8_t>(31, 1);
             // This key has a valid length, yet the start fails: a malformed ring key does not
             // fall through to the file, unlike a ring that cannot be read.
             d.file.held = std::vector<std::uint8_t>(32, 2);
         },
         "clé privée stockée invalide"},
        {"a file that cannot be read", [](Desk& d) { d.file.read_error = "Permission denied"; },
         "Permission denied"},
        {"a file that cannot be made",
         [](Desk& d) { d.file.write_error = "Read-only file system"; }, "Read-only file system"},
    };
    for (const Case& c : cases) {
        Desk desk;
        c.set(desk);
        // Taken before the start, so that the comparison catches both a file made where there was
        // none and a changed key.
        const auto file_before = desk.file.held;
        auto loaded = desk.start();
        ASSERT_FALSE(loaded) << c.what;
        EXPECT_EQ(loaded.error(), c.error) << c.what;
        EXPECT_EQ(desk.file.held, file_before) << c.what;
        // The file's writes are not checked to be zero, because the read-only case only fails once
        // a write has been tried.
        EXPECT_EQ(desk.ring.writes, 0) << c.what;
    }
}

TEST(KeyPlaces, AKeyRingInErrorBesideAFileGivesTheFilesKey) {
    Desk desk;
    desk.ring_now = true;
    // Same ring error as in the failure table, but here the file has a key to fall back on.
    desk.ring.read_error = "clé privée stockée verrouillée";
    desk.file.held = std::vector<std::uint8_t>(32, 3);
    auto loaded = desk.start();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, key_of(*desk.file.held));
}

TEST(KeyPlaces, AFileMadeByAnotherStartInBetweenIsTheOneUsed) {
    // Another Vesk made the file after this one found none.
    class RacedFile final : public platform::KeyStore {
    public:
        int reads = 0;
        SecretRead read() override {
            // The first read finds nothing, which leads the loader to draw and write a key; each
            // later read finds the other start's key of eights.
            return ++reads == 1 ? SecretRead{SecretRead::Kind::NotFound, {}, {}}
                                : found(std::vector<std::uint8_t>(32, 8));
        }
        std::optional<std::string> write(std::span<const std::uint8_t>) override {
            // The refusal tells the loader to drop its own key and read the file again, the only
            // way to arrive at the eights expected below.
            return std::string(platform::KEY_FILE_EXISTS);
        }
    } file;
    MemoryStore ring;
    KeyPlaces places{ring, file, [] { return false; }, [] { return false; }};
    auto loaded = load_identity(places);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, key_of(std::vector<std::uint8_t>(32, 8)));
}

}  // namespace
}  // namespace vesk::desktop
