/*
 * Tests load_identity over the system key store by looking at the Windows credential behind it,
 * which the helpers read, write and delete directly. Both tests work on the one credential named
 * by TARGET, so each sets its starting state and deletes the credential at its end. The child body
 * loads the identity in a second process, which shows that the secret outlives the one that
 * created it.
 */
#include <windows.h>

#include "logic/identity.hpp"
// wincred.h needs the types of windows.h.
#include <wincred.h>

#include <cstdio>
#include <string>
#include <vector>

#include "check.hpp"
#include "platform/keystore.hpp"

using namespace vesk::desktop;

namespace {

// Must equal the name the key store uses, or the helpers would look at a different credential.
constexpr const wchar_t* TARGET = L"x25519.app.vesk.desktop";

struct Stored {
    bool found = false;
    DWORD type = 0;
    std::wstring user;
    std::vector<std::uint8_t> blob;
};

Stored read_credential() {
    Stored out;
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(TARGET, CRED_TYPE_GENERIC, 0, &cred)) return out;
    out.found = true;
    out.type = cred->Type;
    out.user = cred->UserName != nullptr ? cred->UserName : L"";
    // Copied before CredFree, which releases the blob along with the structure.
    out.blob.assign(cred->CredentialBlob, cred->CredentialBlob + cred->CredentialBlobSize);
    CredFree(cred);
    return out;
}

// Takes the blob by value because CREDENTIALW wants a pointer to non-const bytes.
bool write_credential(std::vector<std::uint8_t> blob) {
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = const_cast<wchar_t*>(TARGET);
    cred.UserName = const_cast<wchar_t*>(L"x25519");
    cred.CredentialBlob = blob.data();
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    return CredWriteW(&cred, 0) != FALSE;
}

void delete_credential() { CredDeleteW(TARGET, CRED_TYPE_GENERIC, 0); }

std::string hex(const auto& bytes) {
    std::string out;
    // Two digits and the terminator; %02x keeps the leading zero, so 0x0a gives "0a".
    char two[3];
    for (auto b : bytes) {
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(b));
        out += two;
    }
    return out;
}

}  // namespace

// A later run of the program: prints the identity it loads.
VESK_CHILD(load_identity) {
    auto store = platform::system_key_store();
    auto loaded = load_identity(*store);
    if (loaded) {
        std::printf("identity %s\n", hex(*loaded).c_str());
    } else {
        std::printf("error %s\n", loaded.error().c_str());
    }
}

TEST(identity_first_run_creates_the_credential_and_later_runs_read_it) {
    // Removes any leftover, so that the load below has to create the credential.
    delete_credential();
    auto store = platform::system_key_store();
    auto first = load_identity(*store);
    REQUIRE(first.has_value());

    Stored stored = read_credential();
    REQUIRE(stored.found);
    CHECK_EQ(stored.type, static_cast<DWORD>(CRED_TYPE_GENERIC));
    CHECK(stored.user == L"x25519");
    CHECK_EQ(stored.blob.size(), 32U);
    CHECK(stored.blob == std::vector<std::uint8_t>(first->begin(), first->end()));

    // The same process again, and another process: the same secret.
    auto again = load_identity(*platform::system_key_store());
    REQUIRE(again.has_value());
    CHECK(*again == *first);
    auto next_run = vesk::wintest::run_child("load_identity");
    CHECK_EQ(next_run.exit_code, 0UL);
    // The exact comparison holds because run_child turns "\r\n" into "\n".
    CHECK_EQ(next_run.output, "identity " + hex(*first) + "\n");
    delete_credential();
}

TEST(identity_of_wrong_length_is_refused_and_left_alone) {
    // 16 bytes where an identity has 32. The load must return an error and leave these bytes as
    // they are, not store a new key over them.
    const std::vector<std::uint8_t> short_blob(16, 0xA5);
    REQUIRE(write_credential(short_blob));

    auto loaded = load_identity(*platform::system_key_store());
    REQUIRE(!loaded.has_value());
    CHECK_EQ(loaded.error(), std::string("clé privée stockée invalide"));
    Stored stored = read_credential();
    CHECK(stored.found);
    CHECK(stored.blob == short_blob);
    delete_credential();
}
