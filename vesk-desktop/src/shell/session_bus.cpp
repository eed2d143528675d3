#include "shell/session_bus.hpp"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QVariantMap>
#include <cstdlib>
#include <utility>

namespace vesk::desktop {

namespace {

QString qs(const char* utf8) { return QString::fromUtf8(utf8); }

std::vector<std::string> to_args(const QStringList& list) {
    std::vector<std::string> args;
    for (const QString& a : list) args.push_back(a.toStdString());
    return args;
}

}  // namespace

// Replays the stored command lines in arrival order. handler_ is set and the list emptied before
// the first call, so an Open that arrives from inside the handler goes straight through and does
// not alter the list being walked.
void InstanceService::set_handler(Handler handler) {
    handler_ = std::move(handler);
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (const auto& args : waiting) handler_(args);
}

void InstanceService::Open(const QStringList& args) {
    if (handler_) {
        handler_(to_args(args));
    } else {
        waiting_.push_back(to_args(args));
    }
}

InstanceClaim claim_instance(InstanceService& service, const std::vector<std::string>& args) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return InstanceClaim::NoBus;
    // Exported before the name is taken, so a call that follows the name
    // finds the object.
    if (!bus.registerObject(qs(INSTANCE_PATH), &service, QDBusConnection::ExportScriptableSlots)) {
        return InstanceClaim::NoBus;
    }
    // DontQueueService turns a taken name into an immediate answer instead of a place in line;
    // DontAllowReplacement keeps a later start from taking the name over.
    const auto reply = bus.interface()->registerService(
        qs(INSTANCE_NAME), QDBusConnectionInterface::DontQueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        return InstanceClaim::First;
    }
    bus.unregisterObject(qs(INSTANCE_PATH));
    if (!reply.isValid()) return InstanceClaim::NoBus;
    QStringList list;
    for (const std::string& a : args) list << QString::fromStdString(a);
    QDBusMessage open = QDBusMessage::createMethodCall(qs(INSTANCE_NAME), qs(INSTANCE_PATH),
                                                       qs(INSTANCE_INTERFACE), qs("Open"));
    // Streamed as one list argument to match the single parameter of Open; streaming the strings
    // one by one would make several arguments.
    open << list;
    // Blocks for up to 10 seconds. An error or a timeout is not a ReplyMessage and ends as NoBus.
    const QDBusMessage answer = bus.call(open, QDBus::Block, 10000);
    // A Vesk that left in between: this one runs, without the hand-over.
    return answer.type() == QDBusMessage::ReplyMessage ? InstanceClaim::HandedOver
                                                       : InstanceClaim::NoBus;
}

namespace {

const char* const WATCHER = "org.kde.StatusNotifierWatcher";
const char* const WATCHER_PATH = "/StatusNotifierWatcher";
const char* const HOST_PREFIXES[] = {"org.kde.StatusNotifierHost-",
                                     "org.freedesktop.StatusNotifierHost-"};

}  // namespace

TrayWatch::TrayWatch(std::function<void()> changed) : changed_(std::move(changed)) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // The host names are not a namespace of their own ('-' is no
        // separator): the two namespaces that hold them are watched, and the
        // names are sorted out here. Names come and go rarely there.
        auto* names = new QDBusServiceWatcher(this);
        names->setConnection(bus);
        names->setWatchMode(QDBusServiceWatcher::WatchForRegistration);
        names->setWatchedServices({qs("org.kde*"), qs("org.freedesktop*")});
        QObject::connect(names, &QDBusServiceWatcher::serviceRegistered, this,
                         &TrayWatch::name_appeared);
        // From any sender and on any path: the watcher's owner may change,
        // and kded emits its signals on its module paths as well.
        bus.connect(QString(), QString(), qs(WATCHER), qs("StatusNotifierHostRegistered"), this,
                    SLOT(host_registered()));
        bus.connect(QString(), qs(WATCHER_PATH), qs("org.freedesktop.DBus.Properties"),
                    qs("PropertiesChanged"), {qs(WATCHER)}, QString(), this,
                    SLOT(host_registered()));
        // A watcher that was busy when the tray was first tried may have a
        // host by now, and will announce nothing more.
        ask();
    }
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return;
    xcb_connection_t* c = x11->connection();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!ext || !ext->present) return;
    auto* version = xcb_xfixes_query_version_reply(
        c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
        nullptr);
    std::free(version);
    // The tray of the first screen: the one an X server of today has.
    const char name[] = "_NET_SYSTEM_TRAY_S0";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof(name) - 1, name), nullptr);
    if (!atom) return;
    tray_atom_ = atom->atom;
    std::free(atom);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_xfixes_select_selection_input(c, root, tray_atom_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_flush(c);
    xfixes_event_ = ext->first_event;
    QCoreApplication::instance()->installNativeEventFilter(this);
}

TrayWatch::~TrayWatch() {
    if (xfixes_event_ != 0 && QCoreApplication::instance()) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
}

bool TrayWatch::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (xfixes_event_ == 0 || type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit marks an event sent by another client and is masked off. With a first event of
    // 87, response types 87 and 215 (87 + 128) both match, since the selection event has offset 0.
    if ((event->response_type & 0x7f) != xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) return false;
    auto* notify = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
    // Only a new owner can be a tray to show the icon in.
    if (notify->selection == tray_atom_ && notify->owner != XCB_NONE) {
        // After the filter returns: the tray may be made from here.
        QMetaObject::invokeMethod(
            this, [this] { changed_(); }, Qt::QueuedConnection);
    }
    return false;
}

void TrayWatch::host_registered() { ask(); }

void TrayWatch::name_appeared(const QString& name) {
    if (name == qs(WATCHER)) {
        ask();
        return;
    }
    bool host = false;
    for (const char* prefix : HOST_PREFIXES) host = host || name.startsWith(qs(prefix));
    if (!host) return;
    // A host registers with the watcher once it has its name, in a call we
    // do not see. Its answer to a ping comes after that call on its
    // connection, so the watcher, asked then, has had it.
    QDBusMessage ping =
        QDBusMessage::createMethodCall(name, qs("/"), qs("org.freedesktop.DBus.Peer"), qs("Ping"));
    ping.setAutoStartService(false);
    auto* call = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(ping), this);
    QObject::connect(call, &QDBusPendingCallWatcher::finished, this,
                     [this](QDBusPendingCallWatcher* done) {
                         done->deleteLater();
                         ask();
                     });
}

void TrayWatch::ask() {
    // One question at a time; news that comes meanwhile asks once more.
    if (asking_) {
        ask_again_ = true;
        return;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(
        qs(WATCHER), qs(WATCHER_PATH), qs("org.freedesktop.DBus.Properties"), qs("Get"));
    get << qs(WATCHER) << qs("IsStatusNotifierHostRegistered");
    // A watcher is never started for this question: one that is not there
    // announces itself when it comes.
    get.setAutoStartService(false);
    asking_ = true;
    auto* call = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(get), this);
    QObject::connect(
        call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
            done->deleteLater();
            const QDBusMessage reply = done->reply();
            answered(reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                     qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toBool());
        });
}

void TrayWatch::answered(bool host) {
    asking_ = false;
    if (host) {
        ask_again_ = false;
        changed_();
    } else if (ask_again_) {
        ask_again_ = false;
        ask();
    }
    if (answered_ && !asking_) answered_();
}

void notify_no_notification_area() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage notify = QDBusMessage::createMethodCall(
        qs("org.freedesktop.Notifications"), qs("/org/freedesktop/Notifications"),
        qs("org.freedesktop.Notifications"), qs("Notify"));
    QVariantMap hints;
    hints.insert(qs("desktop-entry"), qs("app.vesk.desktop"));
    // The C++ types fix the D-Bus signature, so 0u must stay unsigned and -1 signed. 0 replaces no
    // earlier notification, the empty list offers no actions, and -1 leaves the display time to
    // the notification server.
    notify << qs("Vesk") << 0u << qs("app.vesk.desktop") << qs(NOTIFY_SUMMARY) << qs(NOTIFY_BODY)
           << QStringList() << hints << -1;
    // Not waited for: the answer (or its absence) changes nothing.
    bus.asyncCall(notify);
}

}  // namespace vesk::desktop
