#pragma once

// What the windows and the tray present: the view state, the one operation
// that folds a service event into it, and the French texts derived from it.

#include <cstdint>
#include <optional>
#include <string>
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

    // For Paired, Clip and Connected; `now` in Unix seconds (0 before 1970).
    ViewEffect apply_event(const server::ServerEvent& event,
                           std::vector<core::TrustedDevice> devices, std::int64_t now);
    std::string status_line() const;
    PhonesSummary phones_summary(std::int64_t now) const;
    std::vector<PhoneRow> phone_rows() const;
};

// "7 mars"; "date inconnue" out of the calendar's range.
std::string short_date(std::uint64_t unix_seconds);

}  // namespace vesk::desktop
