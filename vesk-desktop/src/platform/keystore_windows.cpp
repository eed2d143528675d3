/*
 * Stores one secret as a generic credential in the Windows credential store, under a fixed target
 * name that both reading and writing use. Expected absence is reported apart from real failures,
 * whose Win32 codes become readable text through a shared helper.
 */
#include "platform/keystore.hpp"

// windows.h first: the other Win32 headers rely on its types.
#include <windows.h>
#include <wincred.h>

#include <string>

#include "platform/utf16.hpp"

namespace vesk::desktop::platform {

namespace {

// The account, a full stop, then the service.
constexpr wchar_t TARGET[] = L"x25519.app.vesk.desktop";
constexpr wchar_t USER[] = L"x25519";

// The system's own text for a Win32 error code.
std::string win32_message(DWORD code) {
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the buffer and store its address
    // here, hence the cast of a pointer to a pointer below. It must go back through LocalFree,
    // which accepts the null left by a failed call.
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::u16string message;
    if (length != 0 && text != nullptr) message.assign(text, text + length);
    LocalFree(text);
    // System messages usually end in a full stop and a line break: "Access is denied.\r\n" becomes
    // "Access is denied", ready to stand inside a longer line.
    while (!message.empty() && (message.back() == u'\r' || message.back() == u'\n' ||
                                message.back() == u' ' || message.back() == u'.')) {
        message.pop_back();
    }
    if (message.empty()) return "Windows error " + std::to_string(code);
    return utf16_to_utf8(message);
}

class CredentialStore final : public KeyStore {
public:
    SecretRead read() override {
        SecretRead result;
        PCREDENTIALW credential = nullptr;
        if (!CredReadW(TARGET, CRED_TYPE_GENERIC, 0, &credential)) {
            // Taken at once, since a later API call may overwrite the thread's last error.
            const DWORD error = GetLastError();
            if (error == ERROR_NOT_FOUND) {
                result.kind = SecretRead::Kind::NotFound;
            } else {
                result.kind = SecretRead::Kind::Error;
                result.error = win32_message(error);
            }
            return result;
        }
        result.kind = SecretRead::Kind::Found;
        // A credential with no blob still counts as Found, with an empty secret.
        if (credential->CredentialBlob != nullptr) {
            result.secret.assign(credential->CredentialBlob,
                                 credential->CredentialBlob + credential->CredentialBlobSize);
            // Wiped before CredFree so that the key does not linger in freed memory; the copy in
            // `result.secret` is the caller's to handle.
            SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
        }
        CredFree(credential);
        return result;
    }

    std::optional<std::string> write(std::span<const std::uint8_t> secret) override {
        CREDENTIALW credential{};
        credential.Type = CRED_TYPE_GENERIC;
        // CREDENTIALW has non-const pointers, but CredWriteW only reads through them.
        credential.TargetName = const_cast<wchar_t*>(TARGET);
        credential.UserName = const_cast<wchar_t*>(USER);
        credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
        credential.CredentialBlob = const_cast<BYTE*>(secret.data());
        // Roams with the user's profile, like the data folder that holds the
        // paired phones which know this key.
        credential.Persist = CRED_PERSIST_ENTERPRISE;
        if (CredWriteW(&credential, 0)) return std::nullopt;
        return win32_message(GetLastError());
    }
};

}  // namespace

std::unique_ptr<KeyStore> system_key_store() { return std::make_unique<CredentialStore>(); }

}  // namespace vesk::desktop::platform
