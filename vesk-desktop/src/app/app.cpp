/*
 * Turns messages from the shell into state changes and a list of tasks for the shell to carry out.
 * A Tick is the pump: it makes the tray, drains menu clicks and then service events, replaces a
 * refused pairing code, looks again at what may keep phones out and sets the tray's text. Requests
 * for a window end in open_window, which keeps one window per kind and draws a fresh code for the
 * pairing one. Kinds asked for at start wait in pending_windows_ for the Listening event. The
 * shell rebuilds by revision_, so a change to what is shown must also move it.
 */
#include "app/app.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <utility>

#include "vesk/core/overloaded.hpp"

namespace vesk::desktop {

namespace {

// Image ids are shared by the whole process so a view can tell a new QR code
// from the one it already shows.
std::atomic<std::uint64_t> next_image_id{1};

// The count from unix_seconds is unsigned, so it is clamped to the int64 maximum before the cast;
// a larger value would otherwise turn negative.
std::int64_t system_now() {
    const std::uint64_t s = core::unix_seconds(std::chrono::system_clock::now());
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(s, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

// Repeats are kept: "--telephones" given twice yields two entries, and open_window answers no task
// for the second because that kind is already in windows_.
std::vector<WindowKind> parse_command_line(std::span<const std::string> args) {
    std::vector<WindowKind> kinds;
    for (const std::string& arg : args) {
        if (arg == "--appairage") {
            kinds.push_back(WindowKind::PairingWindow);
        } else if (arg == "--telephones") {
            kinds.push_back(WindowKind::PhonesWindow);
        }
    }
    return kinds;
}

// parts_ is declared ahead of pending_windows_ and appearance_ in the class, so it is built first
// and they can read from it. Members are initialised in declaration order, not in the order
// written here; declaring either one before parts_ would make it read an unbuilt object.
App::App(AppParts parts, MenuClicks& clicks)
    : parts_(std::move(parts)),
      clicks_(clicks),
      pending_windows_(std::move(parts_.pending_windows)),
      appearance_(parts_.appearance) {
    view_.devices = std::move(parts_.devices);
    view_.awaiting_key = parts_.awaiting_key;
    // save_appearance, now and lan_hosts get a default here, so the rest of the class calls them
    // without a test. The other callbacks may stay unset and are tested where they are used.
    if (!parts_.save_appearance) {
        parts_.save_appearance = [](Appearance a) {
            save_appearance(data_file_path("appearance"), a);
        };
    }
    if (!parts_.now) {
        parts_.now = system_now;
    }
    if (!parts_.lan_hosts) {
        parts_.lan_hosts = [] { return std::vector<std::string>{}; };
    }
}

std::int64_t App::now() const { return parts_.now(); }

void App::retry_tray() {
    if (tray_ || !tray_error_) return;
    // A Tick calls make_tray only while both tray_ and tray_error_ are empty, so clearing the
    // error is all a new attempt takes.
    tray_error_.reset();
    ++revision_;
}

void App::attach_service(std::shared_ptr<const core::Identity> identity,
                         std::unique_ptr<ServiceEvents> events) {
    // Identity and events must come together: the first Listening event drained from `events` may
    // open a pairing window, and new_pairing_offer dereferences the identity.
    parts_.identity = std::move(identity);
    parts_.events = std::move(events);
    view_.awaiting_key = false;
    ++revision_;
}

Tasks App::request_windows(const std::vector<WindowKind>& kinds) {
    Tasks tasks;
    for (WindowKind kind : kinds) {
        if (kind == WindowKind::PairingWindow &&
            std::holds_alternative<status::Starting>(view_.status)) {
            // Asking twice before the server listens still queues a single pairing window. Once
            // the status is Failed the request goes to open_window instead, which answers no task
            // because there is no port to put in a code.
            if (std::find(pending_windows_.begin(), pending_windows_.end(), kind) ==
                pending_windows_.end()) {
                pending_windows_.push_back(kind);
            }
            continue;
        }
        Tasks opened = open_window(kind);
        tasks.insert(tasks.end(), opened.begin(), opened.end());
    }
    return tasks;
}

std::string App::status_line() const {
    // The connection status always shows; a clipboard that cannot be reached
    // is said beside it, since nothing can sync then.
    std::string line = view_.status_line();
    if (parts_.clipboard_error) line += " · " + *parts_.clipboard_error;
    return line;
}

Tasks App::update(const AppMessage& message) {
    // Other messages move the revision even when they turn out to do nothing; a Tick moves it at
    // the places where it finds something to handle.
    if (!std::holds_alternative<msg::Tick>(message)) {
        ++revision_;
    }
    return std::visit(
        core::Overloaded{
            // An idle tick (nothing clicked, no event) moves no revision, so
            // the shell rebuilds no view.
            [&](const msg::Tick&) -> Tasks {
                Tasks tasks;
                // A failure sets tray_error_, which blocks this step until retry_tray clears it.
                // After drop_tray both can be empty, so a further Tick would make a tray again.
                if (!tray_ && !tray_error_) {
                    ++revision_;
                    auto made = parts_.make_tray
                                    ? parts_.make_tray(appearance_)
                                    : Result<std::unique_ptr<Tray>, std::string>::failure(
                                          "no notification area");
                    if (made) {
                        tray_ = std::move(made.value());
                    } else {
                        tray_error_ = made.error();
                    }
                }
                // Clicks are taken out even when there is no tray, so old ones do not wait for a
                // tray made later. They cannot be matched then, since handle_click compares ids
                // with the items of the current tray.
                while (auto item = clicks_.try_pop()) {
                    if (!tray_) {
                        continue;
                    }
                    ++revision_;
                    if (handle_click(*item, tasks)) {
                        // Returns a new list, so tasks gathered earlier in this tick are dropped:
                        // a click on phones followed by one on quit answers only Quit. Clicks and
                        // events still waiting stay unread.
                        return Tasks{task::Quit{}};
                    }
                }
                // Null while the key is awaited; attach_service fills it in.
                if (parts_.events) {
                    while (auto event = parts_.events->try_receive()) {
                        ++revision_;
                        handle_event(std::move(*event), tasks);
                    }
                }
                // An attempt with a wrong code used up the shown one: the open
                // window shows a new code, so what it shows always pairs.
                // A right code draws none: its Paired event, which follows the
                // save of devices.json, closes the window.
                if (view_.pairing_link && parts_.session->pairing_refused()) {
                    if (const auto* listening = std::get_if<status::Listening>(&view_.status)) {
                        ++revision_;
                        new_pairing_offer(listening->port);
                    }
                }
                // Comes after the events, so a status that changed in this same tick is the one
                // judged.
                refresh_reach();
                // Set on every tick, changed or not: the toolkit ignores an
                // equal label, and a label lost by the panel comes back.
                if (tray_) {
                    tray_->set_status(status_line());
                }
                return tasks;
            },
            [&](const msg::OpenWindow& m) -> Tasks { return open_window(m.kind); },
            [&](const msg::WindowClosed& m) -> Tasks {
                // An id that is not in the map is ignored. As ids are not reused, a late second
                // close for window 1 cannot end the pairing shown in window 2.
                auto it = windows_.find(m.id);
                if (it == windows_.end()) {
                    return {};
                }
                const WindowKind kind = it->second;
                windows_.erase(it);
                if (kind == WindowKind::PairingWindow) {
                    // The offer ends with its window. Clearing the link also stops the
                    // refused-code step of the Tick from drawing a new code that no window shows.
                    parts_.session->end_pairing();
                    view_.pairing_link.reset();
                    pairing_qr_.reset();
                }
                return {};
            },
            [&](const msg::ForgetPhone& m) -> Tasks {
                // The session forgets the phone before the Disconnect goes out, so the device is
                // already gone from it when the connection is told to end.
                parts_.session->forget_device(m.fingerprint);
                if (parts_.commands) {
                    // A closed channel drops the command silently.
                    (void)parts_.commands->send(server::command::Disconnect{m.fingerprint});
                }
                // Read back from the session rather than erased here, so the list shows what the
                // session really holds.
                view_.devices = parts_.session->list_devices();
                return {};
            },
            [&](const msg::CopyPairingCode&) -> Tasks {
                if (!view_.pairing_link) {
                    return {};
                }
                // Set when the task is handed out, without waiting for the clipboard.
                // new_pairing_offer clears it, since a new code has not been copied yet.
                code_copied_ = true;
                return Tasks{task::WriteClipboard{*view_.pairing_link}};
            },
            [&](const msg::OpenNetworkSettings&) -> Tasks {
                return Tasks{task::OpenUrl{NETWORK_SETTINGS_URL}};
            },
            [&](const msg::CopyFirewallCommand&) -> Tasks {
                // Worked out again at the click: the obstacle may have gone since the button was
                // drawn, and a notice may carry no command.
                const std::optional<ReachNotice> notice = view_.reach_notice();
                if (!notice || !notice->command) return {};
                return Tasks{task::WriteClipboard{*notice->command}};
            },
        },
        message);
}

// Needs a tray: both this and choose_appearance dereference tray_, which the Tick checks before
// calling.
bool App::handle_click(MenuItemId item, Tasks& tasks) {
    const TrayItems& items = tray_->items();
    if (item == items.quit) {
        return true;
    }
    if (item == items.pairing || item == items.phones) {
        Tasks opened = open_window(item == items.pairing ? WindowKind::PairingWindow
                                                         : WindowKind::PhonesWindow);
        tasks.insert(tasks.end(), opened.begin(), opened.end());
        return false;
    }
    for (const auto& [appearance, id] : items.appearance) {
        if (item == id) {
            choose_appearance(appearance);
            return false;
        }
    }
    return false;  // the status item or an unknown id
}

void App::choose_appearance(Appearance appearance) {
    appearance_ = appearance;
    // Sets the mark on every entry, not just the clicked one, so the previous choice loses its
    // mark. With three entries and the second chosen, the calls pass false, true, false.
    for (const auto& [a, id] : tray_->items().appearance) {
        tray_->set_checked(id, a == appearance);
    }
    // Saved even when unchanged; a failed save keeps the choice for this run.
    parts_.save_appearance(appearance);
}

void App::handle_event(server::ServerEvent event, Tasks& tasks) {
    if (auto* listening = std::get_if<server::event::Listening>(&event)) {
        // Must come before the pending windows are opened: open_window takes the port from this
        // status and turns a pairing window away without it.
        view_.status = status::Listening{listening->port};
        std::vector<WindowKind> pending = std::move(pending_windows_);
        // The list is emptied before any window opens, so a later Listening event does not open
        // the same requests again.
        pending_windows_.clear();
        for (WindowKind kind : pending) {
            Tasks opened = open_window(kind);
            tasks.insert(tasks.end(), opened.begin(), opened.end());
        }
        return;
    }
    if (auto* failed = std::get_if<server::event::Failed>(&event)) {
        // Pending windows are left in the queue here; only a Listening event takes them out.
        view_.status = status::Failed{failed->error};
        return;
    }
    // The remaining events are applied by the view state, which gets a fresh device list and the
    // App's clock, and answers the one effect left for the App to carry out.
    ViewEffect effect = view_.apply_event(event, parts_.session->list_devices(), now());
    std::visit(core::Overloaded{
                   [](const effect::Nothing&) {},
                   [&](const effect::PairingCompleted&) {
                       // Only the image goes now. The window stays in windows_ until the shell
                       // reports WindowClosed, and that message then ends the pairing and clears
                       // the link.
                       pairing_qr_.reset();
                       for (const auto& [id, kind] : windows_) {
                           if (kind == WindowKind::PairingWindow) {
                               tasks.emplace_back(std::in_place_type<task::CloseWindow>,
                                                  task::CloseWindow{id});
                           }
                       }
                       Tasks opened = open_window(WindowKind::PhonesWindow);
                       tasks.insert(tasks.end(), opened.begin(), opened.end());
                   },
                   [&](const effect::WriteText& w) {
                       if (parts_.writer) {
                           (void)parts_.writer->write(w.text, w.sensitive);
                       }
                   },
               },
               effect);
}

Tasks App::open_window(WindowKind kind) {
    ++revision_;
    // A kind that is already open answers no task, and an open pairing window keeps the code it
    // shows because this returns before a new offer is made.
    for (const auto& [id, k] : windows_) {
        if (k == kind) {
            return {};
        }
    }
    if (kind == WindowKind::PairingWindow) {
        const auto* listening = std::get_if<status::Listening>(&view_.status);
        if (!listening) {
            return {};
        }
        // Made before the task is answered, so the link and the image are ready when the shell
        // builds the window.
        new_pairing_offer(listening->port);
    }
    const WindowId id = next_window_id_++;
    // Registered before the shell has opened anything, so a second request in the same tick finds
    // the kind taken.
    windows_.emplace(id, kind);
    return Tasks{task::OpenWindow{id, kind}};
}

// Keeps at most one obstacle. A public network comes first and the firewall is then not asked;
// when the server is not listening there is no obstacle at all, which clears an earlier notice.
void App::refresh_reach() {
    std::optional<ReachProblem> problem;
    if (const auto* listening = std::get_if<status::Listening>(&view_.status)) {
        if (parts_.network_profiles) {
            const platform::NetworkProfile profile = parts_.network_profiles->current();
            if (profile.category == platform::NetworkCategory::public_network) {
                problem = reach::PublicNetwork{profile.name};
            }
        }
        if (!problem && parts_.firewall) {
            if (std::optional<FirewallZones> zones = parts_.firewall()) {
                const std::vector<std::string> lan =
                    parts_.lan_interfaces ? parts_.lan_interfaces() : std::vector<std::string>{};
                if (auto verdict = firewall_verdict(*zones, lan, listening->port)) {
                    // A zone that could not be read is reported as unknown rather than closed. No
                    // verdict at all means no notice.
                    if (verdict->readable) {
                        problem = reach::FirewallClosed{verdict->zone, listening->port};
                    } else {
                        problem = reach::FirewallUnknown{verdict->zone, listening->port};
                    }
                }
            }
        }
    }
    // This runs on every Tick, so an unchanged obstacle must not move the revision, or idle ticks
    // would rebuild the views.
    if (problem != view_.reach) {
        view_.reach = std::move(problem);
        ++revision_;
    }
}

// Needs an identity, which is dereferenced without a test. Each call begins a new pairing in the
// session, and the link, the image and the copied flag are replaced together so that they describe
// the same token.
void App::new_pairing_offer(std::uint16_t port) {
    core::PairingOffer offer;
    offer.token = parts_.session->begin_pairing();
    offer.name = parts_.host_name;
    offer.hosts = parts_.lan_hosts();
    no_local_network_ = parts_.lan_interfaces && parts_.lan_interfaces().empty();
    offer.public_key = core::public_key_of(*parts_.identity);
    offer.port = port;
    std::string link = core::pairing_uri(offer);
    // Wiped only after pairing_uri has read the offer; earlier, the link would be built from an
    // erased token.
    core::wipe(offer.token);
    code_copied_ = false;
    if (auto bitmap = qr_bitmap(link, 8)) {
        pairing_qr_ = PairingImage{std::move(*bitmap), next_image_id.fetch_add(1)};
    } else {
        // Without a new bitmap the old image must go too, since it would show the previous token.
        // The link can still be copied.
        pairing_qr_.reset();
    }
    view_.pairing_link = std::move(link);
}

std::optional<WindowKind> App::window_kind(WindowId id) const {
    auto it = windows_.find(id);
    if (it == windows_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::string App::title(WindowId id) const {
    // An unknown id gives an empty optional, which does not equal PairingWindow, so it gets the
    // phones title.
    return window_kind(id) == WindowKind::PairingWindow ? PAIRING_TITLE : PHONES_TITLE;
}

PairingViewData App::pairing_view() const {
    return PairingViewData{pairing_qr_ ? &*pairing_qr_ : nullptr, code_copied_, no_local_network_};
}

PhonesViewData App::phones_view() const {
    PhonesViewData data;
    data.summary = view_.phones_summary(now());
    data.rows = view_.phone_rows();
    data.network_line = "Visible sur le réseau local comme « " + parts_.host_name + " »";
    // The port is known only while listening. With host name "pc" and port 4000 the line ends in
    // "« pc » · port 4000"; otherwise it stops after the closing quote.
    if (const auto* listening = std::get_if<status::Listening>(&view_.status)) {
        data.network_line += " · port " + std::to_string(listening->port);
    }
    if (tray_error_) {
        data.tray_error_line = "Icône de barre des tâches indisponible : " + *tray_error_;
    }
    data.reach = view_.reach_notice();
    return data;
}

}  // namespace vesk::desktop
