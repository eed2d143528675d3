#pragma once

// What the windows and the tray present: the view state, the one operation
// that folds a service event into it, and the French texts derived from it.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk/core/trusted.hpp"
#include "vesk/server/events.hpp"

namespace vesk::desktop {

// The tray's status line, and the phones window's title, while the server
// starts.
inline constexpr const char* STATUS_STARTING = "Démarrage…";
// The status line while the server waits for the key from the key ring (a
// key ring that is slow to come or asks the user something first).
inline constexpr const char* STATUS_AWAITING_KEY = "En attente du trousseau";

// Why phones may not reach Vesk, as the system tells it; said in the tray's
// status and in the phones window while the server listens.
namespace reach {
// Windows: every connected network is public, and the firewall rule admits
// phones on private networks only.
struct PublicNetwork {
    std::string name;
    friend bool operator==(const PublicNetwork&, const PublicNetwork&) = default;
};
// firewalld: the zone of the LAN does not let the port in.
struct FirewallClosed {
    std::string zone;
    std::uint16_t port = 0;
    friend bool operator==(const FirewallClosed&, const FirewallClosed&) = default;
};
// firewalld runs, but its zone's rules cannot be read without an
// administrator: said in the window only, and only while no phone is here.
struct FirewallUnknown {
    std::string zone;
    std::uint16_t port = 0;
    friend bool operator==(const FirewallUnknown&, const FirewallUnknown&) = default;
};
}  // namespace reach
using ReachProblem =
    std::variant<reach::PublicNetwork, reach::FirewallClosed, reach::FirewallUnknown>;

// The texts of those notices. "{}" is filled in order.
inline constexpr const char* PUBLIC_NETWORK_STATUS = "Réseau public : téléphones bloqués";
inline constexpr const char* PUBLIC_NETWORK_TITLE =
    "Réseau public : les téléphones ne peuvent pas joindre Vesk";
inline constexpr const char* PUBLIC_NETWORK_DETAIL =
    "Windows bloque les connexions entrantes sur le réseau « {} ». Rends-le privé dans les "
    "paramètres réseau.";
// When the system gives the network no name (Wine gives none).
inline constexpr const char* PUBLIC_NETWORK_DETAIL_UNNAMED =
    "Windows bloque les connexions entrantes sur ce réseau public. Rends-le privé dans les "
    "paramètres réseau.";
inline constexpr const char* NETWORK_SETTINGS_BUTTON = "Ouvrir les paramètres réseau";
inline constexpr const char* NETWORK_SETTINGS_URL = "ms-settings:network";
inline constexpr const char* FIREWALL_STATUS = "Pare-feu : port {} fermé";
inline constexpr const char* FIREWALL_TITLE = "Le pare-feu bloque les téléphones";
inline constexpr const char* FIREWALL_DETAIL =
    "La zone « {} » de firewalld n'ouvre pas le port {}. Pour l'ouvrir :";
inline constexpr const char* FIREWALL_UNKNOWN_TITLE = "firewalld est actif";
inline constexpr const char* FIREWALL_UNKNOWN_DETAIL =
    "Si les téléphones ne trouvent pas Vesk, la zone « {} » bloque peut-être le port {}. "
    "Pour l'ouvrir :";
// The package's service covers the preferred port; another port is opened
// by its number.
inline constexpr const char* FIREWALL_COMMAND =
    "sudo firewall-cmd --permanent --add-service=vesk --add-service=mdns && sudo firewall-cmd "
    "--reload";
inline constexpr const char* FIREWALL_PORT_COMMAND =
    "sudo firewall-cmd --permanent --add-port={}/tcp --add-service=mdns && sudo firewall-cmd "
    "--reload";
// Under the pairing code when the link carries no address on a local network.
inline constexpr const char* NO_LOCAL_NETWORK =
    "Aucun réseau local trouvé : connecte-toi au Wi-Fi.";

// What the phones window shows of a reach problem.
struct ReachNotice {
    std::string title;
    std::string detail;
    std::optional<std::string> command;   // the one command that opens the port
    bool opens_network_settings = false;  // with the control that opens them
    friend bool operator==(const ReachNotice&, const ReachNotice&) = default;
};

// `pattern` with each "{}" replaced by the next of `values`, in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);

namespace status {
struct Starting {
    friend bool operator==(const Starting&, const Starting&) = default;
};
struct Listening {
    std::uint16_t port = 0;
    friend bool operator==(const Listening&, const Listening&) = default;
};
struct Failed {
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace status
using ServerStatus = std::variant<status::Starting, status::Listening, status::Failed>;

struct Notice {
    std::string text;
    std::int64_t at = 0;  // Unix seconds
    friend bool operator==(const Notice&, const Notice&) = default;
};

namespace effect {
struct Nothing {
    friend bool operator==(const Nothing&, const Nothing&) = default;
};
struct PairingCompleted {
    friend bool operator==(const PairingCompleted&, const PairingCompleted&) = default;
};
struct WriteText {
    std::string text;
    bool sensitive = false;
    friend bool operator==(const WriteText&, const WriteText&) = default;
};
}  // namespace effect
using ViewEffect = std::variant<effect::Nothing, effect::PairingCompleted, effect::WriteText>;

struct PhoneRow {
    std::string fingerprint;
    std::string name;
    std::string subtitle;
    bool connected = false;
    friend bool operator==(const PhoneRow&, const PhoneRow&) = default;
};

namespace summary {
struct Starting {
    friend bool operator==(const Starting&, const Starting&) = default;
};
struct Failed {
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
};
struct Waiting {
    friend bool operator==(const Waiting&, const Waiting&) = default;
};
struct Syncing {
    std::string names;
    std::optional<std::string> notice_line;
    friend bool operator==(const Syncing&, const Syncing&) = default;
};
}  // namespace summary
using PhonesSummary =
    std::variant<summary::Starting, summary::Failed, summary::Waiting, summary::Syncing>;

struct ViewState {
    std::vector<core::TrustedDevice> devices;
    std::vector<core::TrustedDevice> connected;
    std::optional<std::string> pairing_link;
    std::optional<Notice> notice;
    ServerStatus status = status::Starting{};
    // While Starting: the key is not read yet, so the server cannot start.
    bool awaiting_key = false;
    // What keeps phones out, as last read from the system.
    std::optional<ReachProblem> reach;

    // For Paired, Clip and Connected; `now` in Unix seconds (0 before 1970).
    ViewEffect apply_event(const server::ServerEvent& event,
                           std::vector<core::TrustedDevice> devices, std::int64_t now);
    std::string status_line() const;
    PhonesSummary phones_summary(std::int64_t now) const;
    std::vector<PhoneRow> phone_rows() const;
    // The reach problem as the phones window shows it, while the server
    // listens; the uncertain firewall case only while no phone is connected.
    std::optional<ReachNotice> reach_notice() const;
};

// "7 mars"; "date inconnue" out of the calendar's range.
std::string short_date(std::uint64_t unix_seconds);

}  // namespace vesk::desktop
