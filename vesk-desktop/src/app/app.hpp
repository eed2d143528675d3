#pragma once

// The application state and its update step. No widgets here: every change
// goes through update(), which answers tasks (open or close a window, put the
// pairing link on the clipboard, quit) that the Qt shell carries out. The
// tray, the clipboard writer and the service channels come in through small
// interfaces, so the rules run headless in tests.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/clipboard_sync.hpp"
#include "app/service_channels.hpp"
#include "app/tray.hpp"
#include "logic/firewall.hpp"
#include "logic/images.hpp"
#include "logic/settings.hpp"
#include "logic/state.hpp"
#include "platform/network_profile.hpp"
#include "vesk/core/crypto.hpp"
#include "vesk/core/session.hpp"

namespace vesk::desktop {

enum class WindowKind { PairingWindow, PhonesWindow };

inline constexpr const char* PAIRING_TITLE = "Vesk — Associer un téléphone";
inline constexpr const char* PHONES_TITLE = "Vesk — Téléphones associés";

// Our own window identifiers, from a counter; never reused.
using WindowId = std::uint64_t;

namespace msg {
struct Tick {};
struct OpenWindow {
    WindowKind kind = WindowKind::PairingWindow;
};
struct WindowClosed {
    WindowId id = 0;
};
struct ForgetPhone {
    std::string fingerprint;
};
struct CopyPairingCode {};
// The controls of the reach notice: Windows' network settings, and the
// command that opens firewalld's port.
struct OpenNetworkSettings {};
struct CopyFirewallCommand {};
}  // namespace msg
using AppMessage =
    std::variant<msg::Tick, msg::OpenWindow, msg::WindowClosed, msg::ForgetPhone,
                 msg::CopyPairingCode, msg::OpenNetworkSettings, msg::CopyFirewallCommand>;

namespace task {
struct OpenWindow {
    WindowId id = 0;
    WindowKind kind = WindowKind::PairingWindow;
    friend bool operator==(const OpenWindow&, const OpenWindow&) = default;
};
struct CloseWindow {
    WindowId id = 0;
    friend bool operator==(const CloseWindow&, const CloseWindow&) = default;
};
// Through the toolkit's clipboard, not the clipboard writer.
struct WriteClipboard {
    std::string text;
    friend bool operator==(const WriteClipboard&, const WriteClipboard&) = default;
};
struct Quit {
    friend bool operator==(const Quit&, const Quit&) = default;
};
// Hands a link to the system (Windows' settings pages).
struct OpenUrl {
    std::string url;
    friend bool operator==(const OpenUrl&, const OpenUrl&) = default;
};
}  // namespace task
using Task = std::variant<task::OpenWindow, task::CloseWindow, task::WriteClipboard, task::Quit,
                          task::OpenUrl>;
// In the order produced; a Quit is always alone.
using Tasks = std::vector<Task>;

// "--appairage" and "--telephones", whole and case-sensitive, in order;
// everything else (the program path included) is ignored.
std::vector<WindowKind> parse_command_line(std::span<const std::string> args);

// The QR image of the current pairing link with its process-wide image id.
struct PairingImage {
    RgbaBitmap bitmap;
    std::uint64_t id = 0;
};

struct PairingViewData {
    const PairingImage* qr = nullptr;  // owned by the App; valid until the next update
    bool code_copied = false;
    // The link carries no address on a local network.
    bool no_local_network = false;
};

struct PhonesViewData {
    PhonesSummary summary = summary::Starting{};
    std::vector<PhoneRow> rows;
    std::string network_line;
    std::optional<std::string> tray_error_line;
    std::optional<ReachNotice> reach;
};

// Everything boot hands to the App, plus the seams tests replace.
struct AppParts {
    std::unique_ptr<ServiceEvents> events;
    std::shared_ptr<ServiceCommands> commands;
    std::shared_ptr<core::Session> session;
    std::shared_ptr<const core::Identity> identity;
    std::string host_name;
    std::vector<core::TrustedDevice> devices;
    std::vector<WindowKind> pending_windows;
    Appearance appearance = Appearance::System;
    std::shared_ptr<ClipboardWriter> writer;
    TrayFactory make_tray;
    // The computer's LAN addresses for a pairing offer.
    std::function<std::vector<std::string>()> lan_hosts;
    // Saves the choice; the default writes the appearance file.
    std::function<void(Appearance)> save_appearance;
    // Unix seconds; the default reads the system clock (0 before 1970).
    std::function<std::int64_t()> now;
    // Windows' network categories; nothing: not asked.
    std::shared_ptr<platform::NetworkProfiles> network_profiles;
    // firewalld's zones as last read (cheap: the shell keeps the reading);
    // nothing while no firewalld answers. Unset: not asked.
    std::function<std::optional<FirewallZones>()> firewall;
    // The interfaces on a local network (server::local_network_interfaces);
    // empty: none. Unset: not known, taken as present.
    std::function<std::vector<std::string>()> lan_interfaces;
    // Set when the clipboard cannot be reached: the tray's status line says
    // so beside the connection status, since nothing can sync.
    std::optional<std::string> clipboard_error;
    // The key (and so the server) comes later: `identity` and `events` are
    // empty until attach_service.
    bool awaiting_key = false;
};

class App {
public:
    // `clicks` is the queue the tray's menu fills; it must outlive the App.
    App(AppParts parts, MenuClicks& clicks);

    // The one way the state changes. A Tick first makes the tray if there is
    // none yet (once: a failure is kept as the tray error), then handles the
    // waiting menu clicks and server events, oldest first, and sets the tray's
    // status line. The answer is the tasks for the shell, in order; a Quit is
    // always alone. Never waits.
    Tasks update(const AppMessage& message);
    Tasks open_window(WindowKind kind);

    // What the shell needs to draw.
    std::string title(WindowId id) const;
    std::optional<WindowKind> window_kind(WindowId id) const;
    Appearance appearance() const { return appearance_; }
    PairingViewData pairing_view() const;
    // Ages in it are measured with the App's clock (`AppParts::now`).
    PhonesViewData phones_view() const;

    // For the shell and tests.
    const ViewState& view_state() const { return view_; }
    const std::map<WindowId, WindowKind>& windows() const { return windows_; }
    const std::vector<WindowKind>& pending_windows() const { return pending_windows_; }
    bool has_tray() const { return tray_ != nullptr; }
    const std::optional<std::string>& tray_error() const { return tray_error_; }
    bool code_copied() const { return code_copied_; }
    // Changes whenever what the windows or the tray show may have changed; an
    // idle tick leaves it alone, so the shell can skip rebuilding the views.
    std::uint64_t revision() const { return revision_; }
    // Forgets a failure to make the tray, so the next tick tries again: on
    // Linux the panel may come up after Vesk (autostart at login). Nothing
    // happens while there is a tray.
    void retry_tray();
    // The server started once the key was read: its identity and events.
    void attach_service(std::shared_ptr<const core::Identity> identity,
                        std::unique_ptr<ServiceEvents> events);
    // Opens what another start of Vesk asked for: each kind as open_window
    // does, except that a pairing window asked for before the server listens
    // waits for it, as the command line's does.
    Tasks request_windows(const std::vector<WindowKind>& kinds);
    // Releases the icon so it leaves the notification area before exit.
    void drop_tray() { tray_.reset(); }

    // Unix seconds from the App's clock (injected in tests).
    std::int64_t now() const;

private:
    // Answers true when the tick must end with Quit.
    bool handle_click(MenuItemId item, Tasks& tasks);
    void handle_event(server::ServerEvent event, Tasks& tasks);
    void choose_appearance(Appearance appearance);
    // A fresh token, link and QR code for the pairing window (the server must
    // be listening).
    void new_pairing_offer(std::uint16_t port);
    // The tray's status line.
    std::string status_line() const;
    // Reads again what may keep phones out (on every tick).
    void refresh_reach();

    AppParts parts_;
    MenuClicks& clicks_;
    ViewState view_;
    std::optional<PairingImage> pairing_qr_;
    std::vector<WindowKind> pending_windows_;
    std::unique_ptr<Tray> tray_;
    std::optional<std::string> tray_error_;
    std::map<WindowId, WindowKind> windows_;
    WindowId next_window_id_ = 1;
    bool code_copied_ = false;
    bool no_local_network_ = false;
    Appearance appearance_;
    std::uint64_t revision_ = 0;
};

}  // namespace vesk::desktop
