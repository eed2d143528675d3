/*
 * Keeps the secret in the desktop's Secret Service through libsecret, and finds out over D-Bus
 * whether such a service is there. Store reads and writes share one schema and the same two
 * attribute values, which is how a read finds what a write stored. The presence check and the wait
 * are separate from the store: they talk to the message bus alone and share small helpers that
 * turn a failed call into a plain no. References obtained from GLib are released by hand, early
 * returns included.
 */
#include "platform/keystore.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace vesk::desktop::platform {

namespace {

constexpr const char* SERVICE = "app.vesk.desktop";
constexpr const char* ACCOUNT = "x25519";

// Matched by attributes only (DONT_MATCH_NAME), so an item is found whoever
// wrote it, secret-tool included.
const SecretSchema* vesk_schema() {
    // Built once and kept for the program's life, so the returned pointer stays valid. The
    // attribute slots left zeroed have a null name, which ends the list for libsecret.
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

// Takes ownership of the error and frees it, so callers must not touch it afterwards. A null error
// gives the fallback text.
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
        // SECRET_SEARCH_ALL asks for more than the first match, and LOAD_SECRETS brings the
        // secrets along, so that secret_item_get_secret below has a value to hand out.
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
        // An empty list without an error is the one way to NotFound: the service answered and
        // holds no match.
        if (items == nullptr) {
            result.kind = SecretRead::Kind::NotFound;
            return result;
        }
        // The first item whose secret could be read; an item that stays
        // locked still exists, and must never be replaced by a new key.
        SecretValue* value = nullptr;
        // An unlocked item whose secret did not load gives null and the search moves on to the
        // next. The value found is a reference of its own, so it outlives the list freed below.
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
        // Copied by length, since raw key bytes may include zeros.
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
        // An item with the same attributes in the default collection is updated, not doubled, so a
        // write over an existing key replaces it.
        const gboolean stored = secret_password_store_binary_sync(
            vesk_schema(), SECRET_COLLECTION_DEFAULT, "Vesk", value, nullptr, &error, "service",
            SERVICE, "account", ACCOUNT, nullptr);
        secret_value_unref(value);
        if (stored && error == nullptr) return std::nullopt;
        return take_message(error, "Secret Service refused the secret");
    }
};

constexpr const char* SECRETS_NAME = "org.freedesktop.secrets";

// The caller owns a reference to the shared connection and must release it. Null when the session
// bus cannot be reached.
GDBusConnection* session_bus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    return bus;
}

// One call to the bus itself; false on any failure.
bool bus_answers_true(GDBusConnection* bus, const char* method, GVariant* args) {
    GError* error = nullptr;
    // The call takes over the floating `args`, waits at most 5000 ms, and reports a reply of
    // another type than (b) as an error.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    if (reply == nullptr) return false;
    gboolean answer = FALSE;
    g_variant_get(reply, "(b)", &answer);
    g_variant_unref(reply);
    return answer != FALSE;
}

bool has_owner(GDBusConnection* bus) {
    return bus_answers_true(bus, "NameHasOwner", g_variant_new("(s)", SECRETS_NAME));
}

bool activatable(GDBusConnection* bus) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &error);
    if (error != nullptr) g_error_free(error);
    if (reply == nullptr) return false;
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    bool found = false;
    const gchar* name = nullptr;
    // "&s" lends a pointer into the reply instead of copying, so the comparison must come before
    // the reply is released.
    while (!found && g_variant_iter_next(names, "&s", &name)) {
        found = g_strcmp0(name, SECRETS_NAME) == 0;
    }
    g_variant_iter_free(names);
    g_variant_unref(reply);
    return found;
}

}  // namespace

SecretServicePresence secret_service_presence() {
    GDBusConnection* bus = session_bus();
    if (bus == nullptr) return SecretServicePresence::NoBus;
    // The activation list is asked for only when no owner was found. A call that fails counts as a
    // no, so with a bus the worst answer is Absent.
    const bool present = has_owner(bus) || activatable(bus);
    g_object_unref(bus);
    return present ? SecretServicePresence::Present : SecretServicePresence::Absent;
}

bool wait_for_secret_service(std::chrono::milliseconds bound) {
    GDBusConnection* bus = session_bus();
    if (bus == nullptr) return false;
    // A context of this thread's own: the signal and the time-out are
    // dispatched here, whatever loop the rest of the program runs.
    GMainContext* context = g_main_context_new();
    // Must come before the subscription: GDBus delivers a signal to the context that was the
    // thread's default when it was subscribed.
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    struct Seen {
        GMainLoop* loop;
        bool owned = false;
    } seen{loop};
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", SECRETS_NAME, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
            const gchar* owner = nullptr;
            g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &owner);
            auto* seen = static_cast<Seen*>(data);
            // The third value is the new owner; it is empty when the name was given up, and then
            // the wait goes on.
            if (owner != nullptr && owner[0] != '\0') {
                seen->owned = true;
                g_main_loop_quit(seen->loop);
            }
        },
        &seen, nullptr);
    // Asked once more after subscribing: an owner that came in between sent
    // its signal before anyone listened.
    if (has_owner(bus)) {
        seen.owned = true;
    } else {
        GSource* timeout = g_timeout_source_new(static_cast<guint>(bound.count()));
        g_source_set_callback(
            timeout,
            [](gpointer data) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(data));
                return G_SOURCE_REMOVE;
            },
            loop, nullptr);
        g_source_attach(timeout, context);
        // Runs until the signal or the time-out quits the loop; of the two, only the signal sets
        // `owned`. A signal that arrived since the subscription is queued in the context and
        // dispatched here.
        g_main_loop_run(loop);
        g_source_destroy(timeout);
        g_source_unref(timeout);
    }
    // The subscription points to `seen`, which lives on this stack, so it must end before the
    // function returns.
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    g_object_unref(bus);
    return seen.owned;
}

std::unique_ptr<KeyStore> system_key_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace vesk::desktop::platform
