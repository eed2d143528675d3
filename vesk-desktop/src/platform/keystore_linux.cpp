#include "platform/keystore.hpp"

#include <libsecret/secret.h>

namespace vesk::desktop::platform {

namespace {

constexpr const char* SERVICE = "app.vesk.desktop";
constexpr const char* ACCOUNT = "x25519";

// Matched by attributes only (DONT_MATCH_NAME), so an item is found whoever
// wrote it, secret-tool included.
const SecretSchema* vesk_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = SERVICE;
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0].name = "service";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "account";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

std::string take_message(GError* error, const char* otherwise) {
    if (error == nullptr) return otherwise;
    std::string text = error->message != nullptr ? error->message : otherwise;
    g_error_free(error);
    return text;
}

class SecretServiceStore final : public KeyStore {
public:
    // Looks the items up, unlocking them if need be, and keeps them all,
    // locked ones included: an unlock prompt that is dismissed makes
    // secret_password_lookup answer nothing without an error, which would
    // pass for "no key yet" and let the next store replace the key.
    SecretRead read() override {
        SecretRead result;
        GError* error = nullptr;
        SecretService* service =
            secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (service == nullptr || error != nullptr) {
            if (service != nullptr) g_object_unref(service);
            result.kind = SecretRead::Kind::Error;
            result.error = take_message(error, "Secret Service unavailable");
            return result;
        }
        GHashTable* attributes =
            secret_attributes_build(vesk_schema(), "service", SERVICE, "account", ACCOUNT, nullptr);
        const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                          SECRET_SEARCH_LOAD_SECRETS);
        GList* items =
            secret_service_search_sync(service, vesk_schema(), attributes, flags, nullptr, &error);
        g_hash_table_unref(attributes);
        g_object_unref(service);
        if (error != nullptr) {
            g_list_free_full(items, g_object_unref);
            result.kind = SecretRead::Kind::Error;
            result.error = take_message(error, "Secret Service error");
            return result;
        }
        if (items == nullptr) {
            result.kind = SecretRead::Kind::NotFound;
            return result;
        }
        // The first item whose secret could be read; an item that stays
        // locked still exists, and must never be replaced by a new key.
        SecretValue* value = nullptr;
        for (GList* it = items; it != nullptr && value == nullptr; it = it->next) {
            auto* item = static_cast<SecretItem*>(it->data);
            if (!secret_item_get_locked(item)) value = secret_item_get_secret(item);
        }
        g_list_free_full(items, g_object_unref);
        if (value == nullptr) {
            result.kind = SecretRead::Kind::Error;
            result.error = "clé privée stockée verrouillée";
            return result;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        result.kind = SecretRead::Kind::Found;
        result.secret.assign(reinterpret_cast<const std::uint8_t*>(bytes),
                             reinterpret_cast<const std::uint8_t*>(bytes) + length);
        secret_value_unref(value);
        return result;
    }

    std::optional<std::string> write(std::span<const std::uint8_t> secret) override {
        SecretValue* value =
            secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                             static_cast<gssize>(secret.size()), "application/octet-stream");
        GError* error = nullptr;
        const gboolean stored = secret_password_store_binary_sync(
            vesk_schema(), SECRET_COLLECTION_DEFAULT, "Vesk", value, nullptr, &error, "service",
            SERVICE, "account", ACCOUNT, nullptr);
        secret_value_unref(value);
        if (stored && error == nullptr) return std::nullopt;
        return take_message(error, "Secret Service refused the secret");
    }
};

}  // namespace

std::unique_ptr<KeyStore> system_key_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace vesk::desktop::platform
