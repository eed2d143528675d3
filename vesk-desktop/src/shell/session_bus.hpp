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

// Calls `changed` when a notification area may have come: the StatusNotifier
// watcher got an owner or a host registered with it (bus signals), or the
// X11 tray selection _NET_SYSTEM_TRAY_S0 changed hands (XFixes events on the
// toolkit's own X connection). Nothing is asked while nothing happens.
class TrayWatch : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit TrayWatch(std::function<void()> changed);
    ~TrayWatch() override;
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

public Q_SLOTS:
    void host_registered();

private:
    std::function<void()> changed_;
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
