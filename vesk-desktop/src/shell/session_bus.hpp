#pragma once

// What a Linux Vesk does on the session bus besides its tray: being the one
// Vesk of the session, watching for a notification area without polling,
// and telling the user once when none comes.

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QStringList>
#include <functional>
#include <string>
#include <vector>

namespace vesk::desktop {

// The session's one Vesk owns this name and serves INSTANCE_INTERFACE at
// INSTANCE_PATH; a second start hands its command line over and exits 0.
inline constexpr const char* INSTANCE_NAME = "app.vesk.desktop";
inline constexpr const char* INSTANCE_PATH = "/app/vesk/desktop";
inline constexpr const char* INSTANCE_INTERFACE = "app.vesk.desktop.Instance";

// The exported object. Requests that come before a handler is set are kept
// and handed over when it is.
class InstanceService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "app.vesk.desktop.Instance")
public:
    using Handler = std::function<void(const std::vector<std::string>& args)>;
    void set_handler(Handler handler);

public Q_SLOTS:
    // The other start's command line, program path included.
    Q_SCRIPTABLE void Open(const QStringList& args);

private:
    Handler handler_;
    std::vector<std::vector<std::string>> waiting_;
};

enum class InstanceClaim {
    First,       // this process owns the name and serves `service`
    HandedOver,  // another Vesk owns it and took the command line: exit 0
    NoBus,       // no session bus (or it refused): run without the hand-over
};

// Exports `service` and asks for the name, without queueing for it. When the
// name is taken, calls Open on its owner with `args` and waits for its
// answer.
InstanceClaim claim_instance(InstanceService& service, const std::vector<std::string>& args);

// Calls `changed` when a notification area may have come. On the session
// bus a StatusNotifier host can announce itself in several ways, and
// watchers differ in which they give: the watcher getting an owner, a host's
// own name (org.kde.StatusNotifierHost-*, org.freedesktop.StatusNotifierHost-*)
// appearing, the watcher's StatusNotifierHostRegistered signal (on whatever
// path it emits it) or its PropertiesChanged. Each makes it ask the watcher
// (a host's name after a ping to the host, so that its registration, which
// follows its name, has reached the watcher first),
// without waiting, whether a host is registered, and `changed` follows a yes.
// The answer is awaited as long as the bus allows: a watcher that is still
// starting answers late, and a late yes is still a yes. On X11, the tray
// selection _NET_SYSTEM_TRAY_S0 changing hands (XFixes events on the
// toolkit's own X connection) calls `changed` at once. Nothing is asked while
// nothing happens, apart from one question at construction.
class TrayWatch : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit TrayWatch(std::function<void()> changed);
    ~TrayWatch() override;
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

    // True while a question to the watcher has had no answer yet.
    bool asking() const { return asking_; }
    // Called after each answer (or failure) to a question, once `changed`
    // has run for a yes.
    void on_answered(std::function<void()> answered) { answered_ = std::move(answered); }

public Q_SLOTS:
    void host_registered();
    void name_appeared(const QString& name);

private:
    void ask();
    void answered(bool host);

    std::function<void()> changed_;
    std::function<void()> answered_;
    bool asking_ = false;
    bool ask_again_ = false;
    std::uint8_t xfixes_event_ = 0;  // 0: no XFixes on an X connection
    std::uint32_t tray_atom_ = 0;
};

// One notification through org.freedesktop.Notifications, not waited for:
// Vesk runs, and how to reach it with no icon.
void notify_no_notification_area();

inline constexpr const char* NOTIFY_SUMMARY = "Vesk est lancé";
inline constexpr const char* NOTIFY_BODY =
    "Ce bureau n'a pas de zone de notification : l'icône de Vesk ne peut pas s'afficher. "
    "Vesk fonctionne quand même. Pour ouvrir ses fenêtres, lancez de nouveau Vesk depuis le "
    "menu des applications, ou « vesk --appairage » dans un terminal. Sous GNOME, l'extension "
    "« AppIndicator and KStatusNotifierItem Support » affiche son icône.";

}  // namespace vesk::desktop
