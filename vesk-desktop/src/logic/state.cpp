/*
 * Keeps what the user is shown in step with the service, and words it in French. apply_event is
 * the one function here that changes the state: it folds in an event and answers the effect its
 * caller has to carry out. The const methods then derive the status line, summary, phone rows and
 * reach notice afresh from the stored fields, so nothing derived can go stale. Times are passed in
 * as seconds rather than read from a clock, and `now` must come from the same clock in apply_event
 * and phones_summary for ages to be right.
 */
#include "logic/state.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <type_traits>

#include "vesk/core/overloaded.hpp"

namespace vesk::desktop {

namespace {

std::string joined_names(const std::vector<core::TrustedDevice>& devices) {
    std::string names;
    for (const auto& device : devices) {
        if (!names.empty()) names += ", ";
        names += device.name;
    }
    return names;
}

// Each unit is rounded down: 119 seconds reads "1 min" and 7199 reads "1 h". Negative ages would
// read as "à l'instant", though age_of gives none.
std::string age_text(std::int64_t seconds) {
    if (seconds < 5) return "à l'instant";
    if (seconds < 60) return "il y a " + std::to_string(seconds) + " s";
    if (seconds < 3600) return "il y a " + std::to_string(seconds / 60) + " min";
    if (seconds < 86400) return "il y a " + std::to_string(seconds / 3600) + " h";
    return "il y a " + std::to_string(seconds / 86400) + " j";
}

// now - at, 0 when the notice lies in the future, without overflowing.
std::int64_t age_of(std::int64_t at, std::int64_t now) {
    if (now <= at) return 0;
    // now - at exceeds the largest value only when `at` is negative, and then max + at cannot
    // itself overflow. With at = -1 and now = max, the true age would be max + 1, so max is
    // answered instead.
    if (at < 0 && now > std::numeric_limits<std::int64_t>::max() + at) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return now - at;
}

// The short form said in the tray's status item.
std::optional<std::string> reach_status(const ReachProblem& problem) {
    return std::visit(core::Overloaded{
                          [](const reach::PublicNetwork&) -> std::optional<std::string> {
                              return PUBLIC_NETWORK_STATUS;
                          },
                          [](const reach::FirewallClosed& f) -> std::optional<std::string> {
                              return fill(FIREWALL_STATUS, {std::to_string(f.port)});
                          },
                          [](const reach::FirewallUnknown&) -> std::optional<std::string> {
                              // An unreadable zone is only a doubt, so it adds nothing to the
                              // status line; reach_notice still reports it.
                              return std::nullopt;
                          },
                      },
                      problem);
}

std::string firewall_command(std::uint16_t port) {
    // The preferred port has a fixed command of its own; another port has its number filled into
    // the general one, as the firewall service covers only the preferred port.
    return port == 47823 ? std::string(FIREWALL_COMMAND)
                         : fill(FIREWALL_PORT_COMMAND, {std::to_string(port)});
}

}  // namespace

// Replaces each "{}" in turn with the next value. Values are not scanned again, so a network name
// holding "{}" stays as it is. Placeholders beyond the last value remain in the text, and surplus
// values are ignored.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    auto next = values.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // compare shortens the two characters to what is left, so a lone "{" at the end of the
        // pattern is copied without reading past it.
        if (next != values.end() && pattern.compare(i, 2, "{}") == 0) {
            out += *next++;
            // Skips the closing brace; the loop's own increment skips the opening one.
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::optional<ReachNotice> ViewState::reach_notice() const {
    // Reachability matters only once a port is being listened on, so a stored problem stays hidden
    // while starting or after a failure.
    if (!reach || !std::holds_alternative<status::Listening>(status)) return std::nullopt;
    return std::visit(
        core::Overloaded{
            [](const reach::PublicNetwork& p) -> std::optional<ReachNotice> {
                return ReachNotice{PUBLIC_NETWORK_TITLE,
                                   p.name.empty() ? std::string(PUBLIC_NETWORK_DETAIL_UNNAMED)
                                                  : fill(PUBLIC_NETWORK_DETAIL, {p.name}),
                                   std::nullopt, true};
            },
            [](const reach::FirewallClosed& f) -> std::optional<ReachNotice> {
                return ReachNotice{FIREWALL_TITLE,
                                   fill(FIREWALL_DETAIL, {f.zone, std::to_string(f.port)}),
                                   firewall_command(f.port), false};
            },
            [&](const reach::FirewallUnknown& f) -> std::optional<ReachNotice> {
                // A connected phone outweighs the doubt about unreadable rules, so the notice goes
                // away, and comes back if `connected` empties while the problem remains. The two
                // certain problems are shown whether or not a phone is connected.
                if (!connected.empty()) return std::nullopt;
                return ReachNotice{FIREWALL_UNKNOWN_TITLE,
                                   fill(FIREWALL_UNKNOWN_DETAIL, {f.zone, std::to_string(f.port)}),
                                   firewall_command(f.port), false};
            },
        },
        *reach);
}

ViewEffect ViewState::apply_event(const server::ServerEvent& event,
                                  std::vector<core::TrustedDevice> current_devices,
                                  std::int64_t now) {
    // Done before the event is looked at, so every kind of event refreshes the device list,
    // including those that otherwise change only the status.
    devices = std::move(current_devices);
    return std::visit(core::Overloaded{
                          [&](const server::event::Paired& e) -> ViewEffect {
                              notice = Notice{e.device.name + " associé", now};
                              // Drops the link once it has served, so it is no longer offered
                              // after the pairing.
                              pairing_link.reset();
                              return effect::PairingCompleted{};
                          },
                          [&](const server::event::Clip& e) -> ViewEffect {
                              // The notice names the sender only; the text itself leaves through
                              // the effect and is not kept in the state.
                              notice = Notice{"Texte reçu de " + e.from.name, now};
                              return effect::WriteText{e.clip.text, e.clip.sensitive};
                          },
                          [&](const server::event::Connected& e) -> ViewEffect {
                              // The event carries the whole list of connected phones, which
                              // replaces the old one; an empty list means none is left.
                              connected = e.devices;
                              return effect::Nothing{};
                          },
                          // Normally handled by the application itself; folded here the
                          // same way so that no event is lost if one arrives.
                          [&](const server::event::Listening& e) -> ViewEffect {
                              status = status::Listening{e.port};
                              return effect::Nothing{};
                          },
                          [&](const server::event::Failed& e) -> ViewEffect {
                              status = status::Failed{e.error};
                              return effect::Nothing{};
                          },
                      },
                      event);
}

std::string ViewState::status_line() const {
    return std::visit(
        core::Overloaded{
            [&](const status::Starting&) -> std::string {
                return awaiting_key ? STATUS_AWAITING_KEY : STATUS_STARTING;
            },
            [](const status::Failed& f) -> std::string { return "Erreur réseau : " + f.error; },
            [&](const status::Listening&) -> std::string {
                std::string line = connected.empty() ? std::string("En attente du téléphone")
                                                     : "Connecté à " + joined_names(connected);
                // The problem is added after either wording, so it shows even beside connected
                // phones.
                if (reach) {
                    if (auto said = reach_status(*reach)) line += " · " + *said;
                }
                return line;
            },
        },
        status);
}

PhonesSummary ViewState::phones_summary(std::int64_t now) const {
    return std::visit(
        core::Overloaded{
            [](const status::Starting&) -> PhonesSummary { return summary::Starting{}; },
            [](const status::Failed& f) -> PhonesSummary { return summary::Failed{f.error}; },
            [&](const status::Listening&) -> PhonesSummary {
                // With no phone connected the last notice is left out but not cleared: it shows
                // again, with its age grown, once a phone connects.
                if (connected.empty()) return summary::Waiting{};
                summary::Syncing syncing{joined_names(connected), std::nullopt};
                if (notice) {
                    // The age is worked out at each call, so a notice stored at 1000 and read at
                    // 1125 ends in "il y a 2 min".
                    syncing.notice_line = notice->text + " · " + age_text(age_of(notice->at, now));
                }
                return syncing;
            },
        },
        status);
}

// One row per paired device, in the order of `devices`; a connected phone absent from that list
// gets no row.
std::vector<PhoneRow> ViewState::phone_rows() const {
    std::vector<PhoneRow> rows;
    rows.reserve(devices.size());
    for (const auto& device : devices) {
        const bool online = std::any_of(connected.begin(), connected.end(), [&](const auto& c) {
            // Matched by key, not by name, so two phones with the same name keep separate states.
            return c.public_key == device.public_key;
        });
        rows.push_back(PhoneRow{
            device.fingerprint(),
            device.name,
            std::string(online ? "Connecté" : "Hors ligne") + " · associé le " +
                short_date(device.paired_at),
            online,
        });
    }
    return rows;
}

// Day and month in UTC, without the year: 0 gives "1 janv." and 2678400, 31 days later, gives "1
// févr.".
std::string short_date(std::uint64_t unix_seconds) {
    using namespace std::chrono;
    static constexpr const char* MONTHS[12] = {"janv.", "févr.", "mars",  "avr.", "mai",  "juin",
                                               "juil.", "août",  "sept.", "oct.", "nov.", "déc."};
    constexpr std::uint64_t SECONDS_PER_DAY = 86400;
    // The last day that std::chrono's year can hold, used as the upper bound for a day number.
    const sys_days last = year::max() / December / 31;
    const std::uint64_t day_number = unix_seconds / SECONDS_PER_DAY;
    // Must come before the conversion below: a larger day number could not be held as a valid
    // date, and its month would no longer be a dependable index into MONTHS.
    if (unix_seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        day_number > static_cast<std::uint64_t>(last.time_since_epoch().count())) {
        return "date inconnue";
    }
    const year_month_day date{sys_days{days{static_cast<days::rep>(day_number)}}};
    return std::to_string(static_cast<unsigned>(date.day())) + " " +
           MONTHS[static_cast<unsigned>(date.month()) - 1];
}

}  // namespace vesk::desktop
