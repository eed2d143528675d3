// The program `vesk`: a GUI daemon without a main window that lives in the
// notification area and keeps the clipboard in sync with the paired phones.

#include <QApplication>
#include <QByteArray>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/app.hpp"
#include "app/clipboard_sync.hpp"
#include "logic/identity.hpp"
#ifdef _WIN32
#include "platform/system_clipboard.hpp"
#else
#include "platform/clipboard_x11.hpp"
#include "shell/clipboard_qt.hpp"
#include "vesk/core/fatal.hpp"
#endif
#include "logic/settings.hpp"
#include "platform/keystore.hpp"
#include "shell/service_adapters.hpp"
#include "shell/shell.hpp"
#include "shell/tray_qt.hpp"
#include "ui/typeface.hpp"
#include "ui/views.hpp"
#include "vesk/core/session.hpp"
#include "vesk/core/trusted.hpp"
#include "vesk/server/advertise.hpp"
#include "vesk/server/service.hpp"

namespace {

using namespace vesk;
using namespace vesk::desktop;

// While the toolkit starts, a platform it cannot open ends in qFatal (an
// abort). Turn that into the error on stderr and exit status 1.
void startup_messages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    if (type == QtFatalMsg) {
        std::fflush(stderr);
        std::_Exit(1);
    }
}

// The start-up sequence, on the user-interface thread once the toolkit runs.
std::unique_ptr<App> boot(const std::vector<std::string>& args) {
    auto identity = std::make_shared<const core::Identity>(
        identity_or_ephemeral(*platform::system_key_store()));
    std::unique_ptr<core::DeviceStore> store =
        core::TrustedStore::load(data_file_path("devices.json"));
    auto session = std::make_shared<core::Session>(std::move(store));
    std::string name = host_name();
    server::ServiceHandle service =
        server::start_service(identity, name, session, server::PREFERRED_PORT, true);

#ifdef _WIN32
    std::shared_ptr<platform::ClipboardAccess> clipboard = platform::windows_clipboard();
    auto shared = std::make_shared<SharedClipboard>(clipboard->read().text);
    start_monitor(shared, clipboard, wrap_commands(service.commands));
#else
    // Written through Qt; read only by the monitor, over its own connection
    // (the toolkit has just opened the same display).
    std::shared_ptr<platform::ClipboardAccess> clipboard = platform::qt_clipboard();
    std::shared_ptr<platform::X11Clipboard> changes = platform::X11Clipboard::open();
    if (!changes) {
        core::fatal("cannot open the X display for the clipboard");
    }
    auto shared = std::make_shared<SharedClipboard>(changes->read().text);
    start_change_monitor(shared, std::move(changes), wrap_commands(service.commands));
#endif

    AppParts parts;
    parts.devices = session->list_devices();
    parts.pending_windows = parse_command_line(args);
    parts.appearance = load_appearance(data_file_path("appearance"));
    parts.events = wrap_events(std::move(service.events));
    parts.commands = wrap_commands(std::move(service.commands));
    parts.session = std::move(session);
    parts.identity = std::move(identity);
    parts.host_name = std::move(name);
    parts.writer = std::make_shared<ClipboardWriter>(shared, clipboard);
    parts.make_tray = [](Appearance a) { return create_qt_tray(a, menu_clicks()); };
    parts.lan_hosts = [] { return server::lan_hosts(); };
    return std::make_unique<App>(std::move(parts));
}

}  // namespace

int main(int argc, char** argv) {
#ifdef __GLIBC__
    // Every clipboard poll reads the whole text (up to a few MiB of transient
    // buffers with a large text). By default glibc maps such blocks and hands
    // them back at once, so each poll faulted fresh pages in again: most of
    // the idle CPU with a 1 MiB text. Keep them in the heap for reuse.
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
#ifndef _WIN32
    // Clipboard polling needs X11: on a Wayland session Vesk runs through
    // XWayland unless the user chose a platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            std::fprintf(stderr,
                         "vesk: no X11 display (DISPLAY is not set); Vesk needs an X11 or "
                         "XWayland session\n");
            return 1;
        }
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
#endif
    std::vector<std::string> args(argv, argv + argc);

    qInstallMessageHandler(startup_messages);
    QApplication toolkit(argc, argv);
    qInstallMessageHandler(nullptr);
    QApplication::setQuitOnLastWindowClosed(false);
    ui::install_typeface();

    auto shell = std::make_unique<Shell>(boot(args));
    shell->start();
    const int status = QApplication::exec();

    // The service and monitor threads are never joined: end the process
    // without running destructors under them. The icon goes first so it
    // leaves the notification area at once.
    shell.reset();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
