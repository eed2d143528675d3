// The program `vesk`: a GUI daemon without a main window that lives in the
// notification area and keeps the clipboard in sync with the paired phones.

#include <QApplication>
#include <QByteArray>
#include <QStandardPaths>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/clipboard_sync.hpp"
#include "app/service_channels.hpp"
#include "logic/identity.hpp"
#ifdef _WIN32
#include <windows.h>

#include "platform/system_clipboard.hpp"
#else
#include "platform/clipboard_wayland.hpp"
#include "platform/clipboard_x11.hpp"
#include "shell/clipboard_qt.hpp"
#endif
#include "logic/settings.hpp"
#include "platform/keystore.hpp"
#include "platform/network_profile.hpp"
#include "shell/service_adapters.hpp"
#ifndef _WIN32
#include "shell/firewall_watch.hpp"
#include "shell/session_bus.hpp"
#endif
#include "shell/shell.hpp"
#include "ui/typeface.hpp"
#include "ui/views.hpp"
#include "vesk/core/memory.hpp"
#include "vesk/core/session.hpp"
#include "vesk/core/threads.hpp"
#include "vesk/core/trusted.hpp"
#include "vesk/server/advertise.hpp"
#include "vesk/server/limits.hpp"
#include "vesk/server/service.hpp"

namespace {

using namespace vesk;
using namespace vesk::desktop;

// Qt's own messages (a missing XDG_RUNTIME_DIR, plugin notes, X errors) are
// not Vesk's to say: Vesk writes its own lines straight to stderr. They show
// when the user asks Qt for them, with one of Qt's logging variables or a
// qtlogging.ini. A fatal one always shows, after the messages that led to it
// while the toolkit started; a toolkit that cannot start ends the program
// with status 1.
struct QtMessages {
    QtMessageHandler qt_default = nullptr;
    bool asked = false;
    std::atomic<bool> starting{true};
    std::mutex held_lock;
    std::vector<std::string> held;  // while starting, for a fatal one
};

QtMessages& qt_messages() {
    static QtMessages messages;
    return messages;
}

bool qt_messages_asked() {
    for (const char* name :
         {"QT_LOGGING_RULES", "QT_LOGGING_CONF", "QT_MESSAGE_PATTERN", "QT_DEBUG_PLUGINS",
          "QT_FORCE_STDERR_LOGGING", "QT_FATAL_WARNINGS", "QT_FATAL_CRITICALS"}) {
        if (!qEnvironmentVariableIsEmpty(name)) return true;
    }
    return !QStandardPaths::locate(QStandardPaths::GenericConfigLocation, "QtProject/qtlogging.ini")
                .isEmpty();
}

void filter_qt_messages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    QtMessages& m = qt_messages();
    const bool starting = m.starting.load();
    if (m.asked) {
        m.qt_default(type, context, message);
    } else if (type == QtFatalMsg) {
        std::lock_guard lock(m.held_lock);
        for (const std::string& line : m.held) std::fprintf(stderr, "%s\n", line.c_str());
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    } else if (starting) {
        std::lock_guard lock(m.held_lock);
        m.held.push_back(message.toLocal8Bit().toStdString());
    }
    if (type == QtFatalMsg && starting) {
        std::fflush(stderr);
        std::_Exit(1);
    }
}

void filter_qt_messages_from_now() {
    QtMessages& m = qt_messages();
    m.asked = qt_messages_asked();
    m.qt_default = qInstallMessageHandler(filter_qt_messages);
}

void toolkit_started() {
    QtMessages& m = qt_messages();
    m.starting = false;
    std::lock_guard lock(m.held_lock);
    m.held.clear();
}

#ifndef _WIN32
// The clipboard's way in, chosen before the toolkit starts. Where the
// compositor offers data-control, Wayland carries both reading and writing:
// an X11 client there sees the clipboard only while an X11 window has focus.
// Otherwise X11, as on any X11 desktop.
struct LinuxClipboard {
    std::shared_ptr<platform::WaylandClipboard> wayland;
    // Why Wayland is not used, when a compositor was named.
    std::string wayland_refusal;
};

LinuxClipboard choose_clipboard() {
    LinuxClipboard chosen;
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        chosen.wayland = platform::WaylandClipboard::open(&chosen.wayland_refusal);
    }
    return chosen;
}

// The one line said when the clipboard cannot be reached at all.
std::string clipboard_refusal(const LinuxClipboard& chosen) {
    std::string line = "Presse-papiers indisponible : ";
    if (chosen.wayland_refusal.empty()) return line + "aucun affichage Wayland ni X11";
    return line + chosen.wayland_refusal + ", et aucun affichage X11";
}
#endif

// The start-up sequence, on the user-interface thread once the toolkit runs.
// On Windows the key is read first and the server starts here. On Linux the
// key ring may be slow to come or ask the user something first, so the icon
// and the windows come first and the server starts once the key is read
// (start_when_key_read): until then the App says it waits for the key ring.
struct Booted {
    AppParts parts;
#ifdef _WIN32
    // What the exit waits for (end_threads).
    std::shared_ptr<MonitorStop> monitor_stop;
    core::WatchedThread monitor;
    std::shared_ptr<server::EventReceiver> service_events;
#else
    std::shared_ptr<core::Session> session;
    std::string name;
    std::shared_ptr<LateCommands> commands;
#endif
};

Booted boot(const std::vector<std::string>& args
#ifndef _WIN32
            ,
            LinuxClipboard chosen
#endif
) {
#ifdef _WIN32
    core::Identity loaded = identity_or_ephemeral(*platform::system_key_store());
    auto identity = std::make_shared<const core::Identity>(loaded);
    core::wipe(loaded);  // the shared copy is the only one kept
#endif
    std::unique_ptr<core::DeviceStore> store =
        core::TrustedStore::load(data_file_path("devices.json"));
    auto session = std::make_shared<core::Session>(std::move(store));
    std::string name = host_name();
#ifdef _WIN32
    server::ServiceHandle service =
        server::start_service(identity, name, session, server::PREFERRED_PORT, true);
    // The monitor and the App each get a sender of their own.
    std::shared_ptr<ServiceCommands> commands = wrap_commands(service.commands);
#else
    auto late = std::make_shared<LateCommands>();
    std::shared_ptr<ServiceCommands> commands = late;
#endif

#ifdef _WIN32
    std::shared_ptr<platform::ClipboardAccess> clipboard = platform::windows_clipboard();
    auto shared = std::make_shared<LockedClipboardLogic>(clipboard->read().text);
    MonitorOptions stoppable;
    stoppable.stop = std::make_shared<MonitorStop>();
    auto monitor_stop = stoppable.stop;
    core::WatchedThread monitor =
        start_monitor(shared, clipboard, wrap_commands(service.commands), std::move(stoppable));
#else
    std::shared_ptr<platform::ClipboardAccess> clipboard;
    std::shared_ptr<LockedClipboardLogic> shared;
    std::optional<std::string> clipboard_error;
    // Seeded by the monitor itself: an owner slow to answer must not hold up
    // the user-interface thread.
    MonitorOptions seeded;
    seeded.seed_first = true;
    if (chosen.wayland) {
        clipboard = chosen.wayland;
        shared = std::make_shared<LockedClipboardLogic>();
        start_change_monitor(shared, std::move(chosen.wayland), commands, seeded);
    } else {
        // Written through Qt; read only by the monitor, over its own
        // connection (the toolkit has just opened the same display).
        clipboard = platform::qt_clipboard();
        std::shared_ptr<platform::X11Clipboard> changes = platform::X11Clipboard::open();
        if (changes) {
            shared = std::make_shared<LockedClipboardLogic>();
            start_change_monitor(shared, std::move(changes), commands, seeded);
        } else {
            // The rest still works: pairing, the phones, the tray.
            clipboard_error = clipboard_refusal(chosen);
            std::fprintf(stderr, "Vesk: %s\n", clipboard_error->c_str());
            shared = std::make_shared<LockedClipboardLogic>();
        }
    }
#endif

    Booted booted;
    AppParts& parts = booted.parts;
    parts.devices = session->list_devices();
    parts.pending_windows = parse_command_line(args);
    parts.appearance = load_appearance(data_file_path("appearance"));
    parts.commands = commands;
    parts.host_name = name;
    parts.writer = std::make_shared<ClipboardWriter>(shared, clipboard);
    parts.lan_hosts = [] { return server::lan_hosts(); };
    parts.lan_interfaces = [] { return server::local_network_interfaces(); };
    parts.network_profiles = platform::system_network_profiles();
#ifdef _WIN32
    booted.service_events = std::make_shared<server::EventReceiver>(std::move(service.events));
    parts.events = wrap_events(booted.service_events);
    parts.identity = std::move(identity);
    parts.session = std::move(session);
    booted.monitor_stop = std::move(monitor_stop);
    booted.monitor = std::move(monitor);
#else
    parts.clipboard_error = std::move(clipboard_error);
    parts.awaiting_key = true;
    parts.session = session;
    booted.session = std::move(session);
    booted.name = std::move(name);
    booted.commands = std::move(late);
#endif
    return booted;
}

#ifdef _WIN32
// Before the process ends, the threads of Vesk end: Windows stops the other
// threads of an ending process wherever they are, inside a heap call too,
// which leaves the heap broken for the exit's own frees (a fault, or a wait on
// the heap's lock that never ends). The monitor is asked to stop and lets go
// of its command sender; with the App's gone too, the command channel closes,
// the service loop ends, closes every connection (within its shutdown wait),
// stops its workers and frees all it holds, then reports it is gone. A thread
// that hangs is not waited for past the bound.
void end_threads(Booted& booted) {
    booted.monitor_stop->request();
    const auto give_up =
        std::chrono::steady_clock::now() + server::limits::SHUTDOWN_WAIT + std::chrono::seconds(5);
    while (!(booted.monitor.ended() && booted.service_events->closed()) &&
           std::chrono::steady_clock::now() < give_up) {
        // Events still waiting are dropped: closed() needs none left.
        while (booted.service_events->try_receive()) {
        }
        Sleep(10);
    }
}
#endif

#ifndef _WIN32
// Reads the key on a thread of its own (it may wait for the key ring, or for
// the user to answer its prompt), then, back on the user-interface thread,
// starts the server with it and hands the service to the App.
void start_when_key_read(Shell& shell, Booted& booted) {
    auto session = booted.session;
    auto name = booted.name;
    auto late = booted.commands;
    core::spawn_thread([&shell, session, name, late] {
        core::Identity loaded = linux_identity();
        auto identity = std::make_shared<const core::Identity>(loaded);
        core::wipe(loaded);  // the shared copy is the only one kept
        QMetaObject::invokeMethod(
            qApp,
            [&shell, session, name, late, identity] {
                server::ServiceHandle service =
                    server::start_service(identity, name, session, server::PREFERRED_PORT, true);
                late->attach(wrap_commands(std::move(service.commands)));
                shell.app().attach_service(identity, wrap_events(std::move(service.events)));
            },
            Qt::QueuedConnection);
    }).detach();
}
#endif

}  // namespace

// The threads of a running `vesk` on Linux (9 under Xvfb with two cores; 10
// where an Avahi daemon answers), and why each exists:
// - the main thread: the Qt event loop, the 200 ms tick, the windows, the
//   tray and the clipboard writer;
// - QXcbEventQueue: Qt's reader of its X connection;
// - QDBusConnection: Qt's session-bus thread (the tray and the platform
//   theme ask the bus whether a StatusNotifier host is there);
// - gmain and gdbus: GLib's worker threads, started by libsecret's D-Bus
//   connection when the key is looked up at start-up; GLib keeps them;
// - for a moment at start-up, the thread that reads the key (it may wait for
//   the key ring, or for the user to answer its prompt) and then ends;
// - the service thread, which owns the Asio runtime and waits for its end;
// - one Asio worker per core, at most limits::WORKER_THREADS_MAX: the
//   server's sockets, handshakes and sealing;
// - vesk-clipboard: the clipboard monitor, asleep until the X server (or,
//   on Wayland, the compositor) says the clipboard changed hands; on Wayland
//   a short-lived thread also answers each paste of a text Vesk wrote;
// - with Avahi, its threaded poll loop for the advertisement.
// At idle only the main thread runs, five times a second, for the tick.
int main(int argc, char** argv) {
    // A large clipboard text passes through a few transient buffers (the X
    // reply, the text kept as the last one, the clip and its sealed copies),
    // now once per change rather than on every poll: the policy gives each
    // back as soon as it is freed.
    core::use_allocator_policy();
#ifndef _WIN32
    LinuxClipboard chosen = choose_clipboard();
    // The windows and the tray run through XWayland where there is one, as
    // on X11, unless the user chose a platform; the clipboard goes its own
    // way. Without any display there is nothing to run on.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        if (!qEnvironmentVariableIsEmpty("DISPLAY")) {
            qputenv("QT_QPA_PLATFORM", "xcb");
        } else if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
            std::fprintf(stderr, "Vesk: %s\n", clipboard_refusal(chosen).c_str());
            return 1;
        } else {
            qputenv("QT_QPA_PLATFORM", "wayland");
        }
    }
#endif
    std::vector<std::string> args(argv, argv + argc);

    filter_qt_messages_from_now();
    QApplication toolkit(argc, argv);
    toolkit_started();
    QApplication::setQuitOnLastWindowClosed(false);
    ui::install_typeface();

#ifndef _WIN32
    // One Vesk per session: a second start (from the menu or a terminal)
    // hands its command line to the first and leaves.
    InstanceService instance;
    if (claim_instance(instance, args) == InstanceClaim::HandedOver) return 0;
#endif
#ifdef _WIN32
    Booted booted = boot(args);
    auto shell = std::make_unique<Shell>(std::move(booted.parts));
#else
    Booted booted = boot(args, std::move(chosen));
    // firewalld's zones, read off the system bus as they change.
    auto firewall = std::make_unique<FirewallWatch>();
    booted.parts.firewall = [watch = firewall.get()] { return watch->zones(); };
    auto shell = std::make_unique<Shell>(std::move(booted.parts));
    start_when_key_read(*shell, booted);
    instance.set_handler(
        [&shell](const std::vector<std::string>& asked) { shell->open_requested(asked); });
#endif
    shell->start();
    const int status = QApplication::exec();

    // The icon goes first so it leaves the notification area at once. The
    // service and monitor threads are never joined. On Linux the process
    // ends without running destructors under them (its end stops every
    // thread at once); on Windows they end first (end_threads).
    shell.reset();
#ifdef _WIN32
    end_threads(booted);
#endif
    core::end_process(status);
}
