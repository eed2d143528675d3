#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "logic/identity.hpp"

namespace vesk::desktop {
namespace {

using platform::SecretRead;

// A key store whose answers the test chooses, recording every write.
class FakeStore final : public platform::KeyStore {
public:
    SecretRead next;
    std::optional<std::string> write_error;
    std::vector<std::vector<std::uint8_t>> writes;

    SecretRead read() override { return next; }
    std::optional<std::string> write(std::span<const std::uint8_t> secret) override {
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
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
    store.next = found(bytes);
    auto loaded = load_identity(store);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(std::equal(loaded->begin(), loaded->end(), bytes.begin(), bytes.end()));
    EXPECT_TRUE(store.writes.empty());
}

TEST(LoadIdentity, RefusesAnyOtherLengthAndNeverRewritesIt) {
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
    ASSERT_EQ(store.writes.size(), 1u);
    EXPECT_TRUE(
        std::equal(loaded->begin(), loaded->end(), store.writes[0].begin(), store.writes[0].end()));
    EXPECT_NE(*loaded, core::Identity{});
}

TEST(LoadIdentity, StoreErrorsComeBackAsTheirOwnText) {
    FakeStore unreadable;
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

}  // namespace
}  // namespace vesk::desktop
