#pragma once

// The thin Qt side of the application: the 200 ms timer, the windows, and
// the tasks the App answers. All of it runs on the user-interface thread.

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#ifndef _WIN32
#include "shell/session_bus.hpp"
#endif

namespace vesk::desktop {

class Shell : public QObject {
public:
    // Makes the App from `parts`, with the Qt tray reporting its clicks
    // through the shell's own queue.
    explicit Shell(AppParts parts);
    ~Shell() override;

    // Starts the timer; the first tick comes 200 ms later.
    void start();
    // Runs one message through the App and carries out its tasks.
    void dispatch(const AppMessage& message);

    App& app() { return *app_; }

private:
    struct Window;
    void run(Tasks tasks);
    void open(WindowId id, WindowKind kind);
    void refresh_views();
    void post(AppMessage message);

    // Declared before the App, which drains it, so it outlives it.
    MenuClicks menu_clicks_;
    std::unique_ptr<App> app_;
    QTimer timer_;
    std::map<WindowId, std::unique_ptr<Window>> windows_;
    // What the views were last built from: an idle tick rebuilds nothing.
    bool views_dirty_ = true;
    std::uint64_t shown_revision_ = 0;
    std::int64_t shown_second_ = 0;
    bool shown_dark_ = false;
#ifndef _WIN32
public:
    // What another start of Vesk asked for (its command line): the windows
    // its flags name, or the phones window; one already open comes to the
    // front.
    void open_requested(const std::vector<std::string>& args);

private:
    // While there is no tray: has the App try again when a notification
    // area may have come up after Vesk, and tells the user once, a few
    // seconds after start, when none has.
    void watch_for_tray();
    std::unique_ptr<TrayWatch> tray_watch_;
    QTimer notify_timer_;
    bool notify_when_answered_ = false;
#endif
};

// The toolkit's window settings for both kinds.
inline constexpr int WINDOW_WIDTH = 440;
inline constexpr int WINDOW_HEIGHT = 640;
inline constexpr int WINDOW_MIN_WIDTH = 400;
inline constexpr int WINDOW_MIN_HEIGHT = 600;

}  // namespace vesk::desktop
