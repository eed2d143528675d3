/*
 * Turns what the App decides into Qt windows, and what happens in those windows into messages for
 * the App. A message goes through dispatch, which has the App update, runs the tasks it returns
 * and then refreshes the views if something they show has changed; view callbacks take the queued
 * way through post. The window map is shared by these steps: open fills it, a widget's destruction
 * removes its entry, and refreshing walks it. Outside Windows, a watch on the session also has the
 * App retry its tray, and the user may be told that no icon can be shown.
 */
#include "shell/shell.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QImage>
#include <QUrl>
#include <QVBoxLayout>
#ifndef _WIN32
#endif
#include <algorithm>
#include <optional>
#include <utility>

#include "shell/tray_qt.hpp"
#include "ui/style.hpp"
#include "ui/typeface.hpp"
#include "ui/views.hpp"
#include "vesk/core/memory.hpp"
#include "vesk/core/overloaded.hpp"

namespace vesk::desktop {

// The QPointers turn null by themselves once Qt deletes the widget. open sets only one of pairing
// and phones, and refresh_views tells the two kinds apart by which is not null.
struct Shell::Window {
    QPointer<QWidget> widget;
    WindowKind kind = WindowKind::PhonesWindow;
    QPointer<ui::PairingView> pairing;
    QPointer<ui::PhonesView> phones;
    std::uint64_t shown_image = 0;
    std::optional<QImage> qr;
};

namespace {

// Replaces any make_tray already in parts. The lambda holds clicks by reference, so the queue must
// live as long as the factory can be called.
AppParts with_qt_tray(AppParts parts, MenuClicks& clicks) {
    parts.make_tray = [&clicks](Appearance a) { return create_qt_tray(a, clicks); };
    return parts;
}

}  // namespace

Shell::Shell(AppParts parts)
    : app_(std::make_unique<App>(with_qt_tray(std::move(parts), menu_clicks_), menu_clicks_)) {
    timer_.setInterval(200);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        dispatch(msg::Tick{});
        core::give_back_freed_memory();
    });
}

Shell::~Shell() {
    timer_.stop();
    // Taken out first: deleting a window reaches back into windows_.
    auto windows = std::move(windows_);
    // A moved-from map has no promised content, so it is emptied. The destroyed handlers then
    // erase from an empty map while the loop walks the local one, and the WindowClosed messages
    // they post are dropped by Qt with this object.
    windows_.clear();
    for (auto& [id, window] : windows) {
        delete window->widget.data();
    }
    app_->drop_tray();
}

void Shell::start() {
    timer_.start();
#ifndef _WIN32
    watch_for_tray();
#endif
}

#ifndef _WIN32
// How long after start a missing notification area is told to the user:
// time for a panel autostarted beside Vesk to come up.
constexpr int NOTIFY_AFTER_MS = 5000;

void Shell::watch_for_tray() {
    tray_watch_ = std::make_unique<TrayWatch>([this] {
        if (app_->has_tray() || !app_->tray_error()) return;
        // Looks again, since the watch only says an area may have come: the X11 tray selection
        // also changes hands when its owner leaves.
        if (notification_area() == NotificationArea::None) return;
        app_->retry_tray();
        // Carries out what follows from the retry now, not at the next timer tick.
        dispatch(msg::Tick{});
    });
    // A watcher that has not answered yet may still say there is a host:
    // the user is told only once it has answered no.
    tray_watch_->on_answered([this] {
        // For a yes, the callback above has already run, so a retry that worked shows in has_tray
        // and nothing is told.
        if (notify_when_answered_ && !app_->has_tray()) notify_no_notification_area();
        notify_when_answered_ = false;
    });
    notify_timer_.setSingleShot(true);
    notify_timer_.setInterval(NOTIFY_AFTER_MS);
    QObject::connect(&notify_timer_, &QTimer::timeout, this, [this] {
        if (app_->has_tray()) return;
        // With a question still open, the decision passes to the on_answered callback: no answer
        // by 5 s and a no at 7 s means the user is told at 7 s. The timer fires once, so at most
        // one notification is sent.
        if (tray_watch_->asking()) {
            notify_when_answered_ = true;
        } else {
            notify_no_notification_area();
        }
    });
    notify_timer_.start();
}

void Shell::open_requested(const std::vector<std::string>& args) {
    std::vector<WindowKind> kinds = parse_command_line(args);
    if (kinds.empty()) kinds.push_back(WindowKind::PhonesWindow);
    // The user asked by starting Vesk again: a window already open comes up.
    for (auto& [id, window] : windows_) {
        if (window->widget && std::find(kinds.begin(), kinds.end(), window->kind) != kinds.end()) {
            window->widget->raise();
            window->widget->activateWindow();
        }
    }
    // The App gets the whole list, kinds already open included; windows are made here only for the
    // tasks it returns.
    run(app_->request_windows(kinds));
    refresh_views();
}
#endif

void Shell::dispatch(const AppMessage& message) {
    // Tasks come before the refresh, so a window opened by this message is filled in the same
    // pass.
    run(app_->update(message));
    refresh_views();
}

void Shell::post(AppMessage message) {
    // Views call back from inside their own event handlers; the App is
    // updated once they have returned.
    auto held = std::make_shared<const AppMessage>(std::move(message));
    // Queued calls run in the order they were posted, and Qt drops those still waiting when the
    // shell is destroyed.
    QMetaObject::invokeMethod(
        this, [this, held] { dispatch(*held); }, Qt::QueuedConnection);
}

void Shell::run(Tasks tasks) {
    for (Task& t : tasks) {
        std::visit(core::Overloaded{
                       [&](const task::OpenWindow& o) { open(o.id, o.kind); },
                       [&](const task::CloseWindow& c) {
                           // An id no longer in the map is ignored. Closing only schedules the
                           // widget's deletion, so the entry stays valid here and goes when
                           // destroyed fires.
                           auto it = windows_.find(c.id);
                           if (it != windows_.end() && it->second->widget) {
                               it->second->widget->close();
                           }
                       },
                       [&](const task::WriteClipboard& w) {
                           QGuiApplication::clipboard()->setText(QString::fromStdString(w.text));
                       },
                       [&](const task::Quit&) {
                           // exit only asks the event loop to end: it returns here, and the tasks
                           // left in the list still run.
                           timer_.stop();
                           QCoreApplication::exit(0);
                       },
                       [&](const task::OpenUrl& o) {
                           QDesktopServices::openUrl(QUrl(QString::fromStdString(o.url)));
                       },
                   },
                   t);
    }
}

void Shell::open(WindowId id, WindowKind kind) {
    auto window = std::make_unique<Window>();
    window->kind = kind;
    auto* widget = new QWidget;
    // Without this a close would only hide the widget: destroyed would not fire, the entry would
    // stay and the App would get no WindowClosed.
    widget->setAttribute(Qt::WA_DeleteOnClose);
    widget->setWindowTitle(QString::fromStdString(app_->title(id)));
    widget->setMinimumSize(WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);
    widget->resize(WINDOW_WIDTH, WINDOW_HEIGHT);
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    if (kind == WindowKind::PairingWindow) {
        window->pairing = new ui::PairingView([this] { post(msg::CopyPairingCode{}); });
        layout->addWidget(window->pairing);
    } else {
        window->phones = new ui::PhonesView(
            [this](const std::string& fingerprint) { post(msg::ForgetPhone{fingerprint}); },
            [this] { post(msg::OpenWindow{WindowKind::PairingWindow}); });
        window->phones->set_reach_actions([this] { post(msg::OpenNetworkSettings{}); },
                                          [this] { post(msg::CopyFirewallCommand{}); });
        layout->addWidget(window->phones);
    }
    window->widget = widget;
    // The entry goes at once, so no later refresh meets it; the App hears of it from the queue.
    QObject::connect(widget, &QObject::destroyed, this, [this, id] {
        windows_.erase(id);
        post(msg::WindowClosed{id});
    });
    windows_.emplace(id, std::move(window));
    // The new view has no inputs yet, and the App's revision may equal the one last shown, so the
    // next refresh is forced.
    views_dirty_ = true;
    widget->show();
}

void Shell::refresh_views() {
    // Qt's own parts (scroll bars, context menus, the tray menu) follow the
    // chosen theme too; nothing is done while it stays the same.
    const Appearance chosen = app_->appearance();
    ui::apply_toolkit_palette(chosen == Appearance::System
                                  ? std::nullopt
                                  : std::optional<bool>(chosen == Appearance::Dark));
    // The shown_ values may go stale while no window is open; open marks the views dirty, which
    // makes up for it.
    if (windows_.empty()) {
        return;
    }
    const Appearance appearance = app_->appearance();
    const bool dark = appearance == Appearance::Dark ||
                      (appearance == Appearance::System && ui::system_prefers_dark());
    // The App's clock (injected in tests); only the notice's age changes with
    // time alone.
    const std::int64_t second = app_->now();
    // With a notice up, a clock that read 41 at the last build and reads 42 now causes a rebuild;
    // ticks that read 41 again do not.
    const bool aging = app_->view_state().notice.has_value() && second != shown_second_;
    if (!views_dirty_ && !aging && app_->revision() == shown_revision_ && dark == shown_dark_) {
        return;
    }
    views_dirty_ = false;
    shown_revision_ = app_->revision();
    shown_second_ = second;
    shown_dark_ = dark;
    // Fetched at the first phones window and reused for others in the same pass.
    std::optional<PhonesViewData> phones;
    for (auto& [id, window] : windows_) {
        if (window->pairing) {
            const PairingViewData data = app_->pairing_view();
            ui::PairingInputs inputs;
            if (data.qr) {
                if (!window->qr || window->shown_image != data.qr->id) {
                    const RgbaBitmap& b = data.qr->bitmap;
                    // A QImage built on outside pixels does not own them, so copy() gives the
                    // window its own. The stride is 4 bytes a pixel: a width of 200 makes rows of
                    // 800 bytes.
                    window->qr = QImage(b.pixels.data(), static_cast<int>(b.width),
                                        static_cast<int>(b.height), static_cast<int>(b.width * 4),
                                        QImage::Format_RGBA8888)
                                     .copy();
                    window->shown_image = data.qr->id;
                }
                inputs.qr = window->qr;
            } else {
                // Forgets the old image, so the next code is copied afresh whatever its id.
                window->qr.reset();
                window->shown_image = 0;
            }
            inputs.code_copied = data.code_copied;
            inputs.no_local_network = data.no_local_network;
            inputs.dark = dark;
            window->pairing->set_inputs(inputs);
        } else if (window->phones) {
            if (!phones) {
                phones = app_->phones_view();
            }
            ui::PhonesInputs inputs;
            inputs.summary = phones->summary;
            inputs.rows = phones->rows;
            inputs.network_line = phones->network_line;
            inputs.tray_error = phones->tray_error_line;
            inputs.reach = phones->reach;
            inputs.dark = dark;
            window->phones->set_inputs(inputs);
        }
    }
}

}  // namespace vesk::desktop
