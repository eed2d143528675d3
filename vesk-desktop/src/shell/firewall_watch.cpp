/*
 * Keeps a snapshot of firewalld's default zone, its active zones with their interfaces and, where
 * polkit allows it, their rules, built by chained asynchronous calls on the system bus. A reading
 * goes from getDefaultZone to getActiveZones, then past an authorisation check to one
 * getZoneSettings2 per zone, and zones_ is filled only at the end of that chain. Each reading
 * takes a new generation number that the reply handlers compare first, so late replies of an
 * overtaken one change nothing. Signals and firewalld's arrival start the chain anew; its
 * departure clears the snapshot.
 */
#include "shell/firewall_watch.hpp"

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <utility>

namespace vesk::desktop {

namespace {

const QString kName = QString::fromLatin1(FIREWALLD_NAME);
const QString kPath = QStringLiteral("/org/fedoraproject/FirewallD1");
const QString kMain = QStringLiteral("org.fedoraproject.FirewallD1");
const QString kZone = QStringLiteral("org.fedoraproject.FirewallD1.zone");

QDBusConnection bus() { return QDBusConnection::systemBus(); }

// Calls `method` without waiting; `done` gets the reply on this thread.
void call_async(QObject* owner, const QString& interface, const QString& method,
                const QVariantList& args, std::function<void(const QDBusMessage&)> done,
                const QString& service = kName, const QString& path = kPath) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(args);
    // A call unanswered after 5000 ms finishes with an error reply, so the chain goes on instead
    // of hanging. As a child of `owner`, the watcher dies with it, and `done` then never runs on a
    // destroyed object.
    auto* watcher = new QDBusPendingCallWatcher(bus().asyncCall(message, 5000), owner);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner,
                     [watcher, done = std::move(done)] {
                         done(watcher->reply());
                         // Deferred because the watcher is still emitting finished here, and
                         // deleting it also destroys this lambda and what `done` captured.
                         watcher->deleteLater();
                     });
}

// Errors and timeouts fail here, and so does a reply without arguments, which lets callers take
// at(0) unchecked. The argument's type is not checked.
bool ok(const QDBusMessage& reply) {
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
}

// a{sa{sas}}: zone -> {"interfaces": [...], "sources": [...]}
std::map<std::string, std::vector<std::string>> active_zones(const QDBusArgument& arg) {
    std::map<std::string, std::vector<std::string>> out;
    arg.beginMap();
    while (!arg.atEnd()) {
        QString zone;
        arg.beginMapEntry();
        arg >> zone;
        // The entry is made before its contents are known: a zone active only through sources
        // keeps an empty list, and read_rules still asks for its settings.
        std::vector<std::string>& interfaces = out[zone.toStdString()];
        arg.beginMap();
        while (!arg.atEnd()) {
            QString key;
            QStringList values;
            arg.beginMapEntry();
            // Both halves are read for the keys not kept too, since the cursor must pass the whole
            // entry before endMapEntry.
            arg >> key >> values;
            arg.endMapEntry();
            if (key == QLatin1String("interfaces")) {
                for (const QString& v : values) interfaces.push_back(v.toStdString());
            }
        }
        arg.endMap();
        arg.endMapEntry();
    }
    arg.endMap();
    return out;
}

// getZoneSettings2's a{sv}: "target" s, "services" as, "ports" a(ss).
ZoneRules zone_rules(const QDBusArgument& arg) {
    ZoneRules rules;
    QVariantMap settings;
    arg >> settings;
    // A missing key yields an invalid QVariant, which converts to an empty string here and to an
    // empty list for the services.
    rules.target = settings.value(QStringLiteral("target")).toString().toStdString();
    for (const QString& s : settings.value(QStringLiteral("services")).toStringList()) {
        rules.services.push_back(s.toStdString());
    }
    const QVariant ports = settings.value(QStringLiteral("ports"));
    // Qt has no ready type for a(ss), so the value stays a QDBusArgument to be unpacked by hand.
    // Without a "ports" key the test fails and the list stays empty.
    if (ports.canConvert<QDBusArgument>()) {
        const QDBusArgument list = ports.value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            QString port, protocol;
            list.beginStructure();
            list >> port >> protocol;
            list.endStructure();
            rules.ports.emplace_back(port.toStdString(), protocol.toStdString());
        }
        list.endArray();
    }
    return rules;
}

}  // namespace

FirewallWatch::FirewallWatch() {
    if (!bus().isConnected()) return;
    watcher_ = new QDBusServiceWatcher(
        kName, bus(),
        QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration,
        this);
    connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] { read(); });
    connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        // Makes replies still on their way stale; otherwise one could fill zones_ again after the
        // reset.
        ++generation_;
        zones_.reset();
    });
    const char* main_signals[] = {"Reloaded", "DefaultZoneChanged"};
    for (const char* name : main_signals) {
        // The slot takes the whole message, so it fits these signals whatever arguments they
        // carry.
        bus().connect(kName, kPath, kMain, QString::fromLatin1(name), this,
                      SLOT(changed(QDBusMessage)));
    }
    const char* zone_signals[] = {"ServiceAdded", "ServiceRemoved",        "PortAdded",
                                  "PortRemoved",  "InterfaceAdded",        "InterfaceRemoved",
                                  "ZoneChanged",  "ZoneOfInterfaceChanged"};
    for (const char* name : zone_signals) {
        bus().connect(kName, kPath, kZone, QString::fromLatin1(name), this,
                      SLOT(changed(QDBusMessage)));
    }
    // Asked after the subscriptions, so that a change made during the first reading starts
    // another.
    read();
}

FirewallWatch::~FirewallWatch() = default;

void FirewallWatch::changed(const QDBusMessage&) { read(); }

void FirewallWatch::read() {
    // zones_ keeps the previous reading meanwhile. If two signals follow at once, generation 5
    // gives way to 6 and then 7, and only the replies for 7 count.
    const std::uint64_t generation = ++generation_;
    call_async(this, kMain, QStringLiteral("getDefaultZone"), {},
               [this, generation](const QDBusMessage& reply) {
                   if (generation != generation_) return;
                   if (!ok(reply)) {
                       zones_.reset();  // no firewalld, or it refused
                       return;
                   }
                   FirewallZones zones;
                   zones.default_zone = reply.arguments().at(0).toString().toStdString();
                   call_async(this, kZone, QStringLiteral("getActiveZones"), {},
                              [this, generation, zones](const QDBusMessage& active) mutable {
                                  if (generation != generation_) return;
                                  if (!ok(active)) {
                                      zones_.reset();
                                      return;
                                  }
                                  zones.interfaces =
                                      active_zones(active.arguments().at(0).value<QDBusArgument>());
                                  read_rules(generation, std::move(zones));
                              });
               });
}

void FirewallWatch::read_rules(std::uint64_t generation, FirewallZones zones) {
    // The default zone comes first and is read even with no interface. With default "public" and
    // active "home" and "public", the names are "public", "home".
    std::vector<std::string> names{zones.default_zone};
    for (const auto& [name, interfaces] : zones.interfaces) {
        if (name != zones.default_zone) names.push_back(name);
    }
    // One zone after another; the reading is whole once the last answers.
    // The pending call holds the chain; the chain only knows itself weakly.
    auto next = std::make_shared<std::function<void(std::size_t, FirewallZones)>>();
    *next = [this, generation, names, weak = std::weak_ptr(next)](std::size_t i,
                                                                  FirewallZones so_far) {
        if (generation != generation_) return;
        // The caller still holds the function at this point: `start` for step 0, the previous
        // reply's callback afterwards.
        auto self = weak.lock();
        // With two zones, steps 0 and 1 ask and step 2 publishes.
        if (i == names.size()) {
            zones_ = std::move(so_far);
            return;
        }
        call_async(this, kZone, QStringLiteral("getZoneSettings2"),
                   {QString::fromStdString(names[i])},
                   [this, generation, names, self, i, so_far](const QDBusMessage& reply) mutable {
                       if (generation != generation_) return;
                       // Refused or unknown: the zone stays unread.
                       if (ok(reply)) {
                           // Written only on success, so a zone absent from `rules` is unread,
                           // which differs from one read and found empty.
                           so_far.rules[names[i]] =
                               zone_rules(reply.arguments().at(0).value<QDBusArgument>());
                       }
                       (*self)(i + 1, std::move(so_far));
                   });
    };
    // Moves `zones` out, so it may run only once; each path below calls it at most once.
    auto start = [this, next, zones = std::move(zones)](bool allowed) mutable {
        if (allowed) {
            (*next)(0, std::move(zones));
        } else {
            zones_ = std::move(zones);  // the zones, their rules unknown
        }
    };
    if (geteuid() == 0) {
        start(true);
        return;
    }
    // subject ("system-bus-name", {"name": our unique name}), the action,
    // no details, flags 0 (no interaction), no cancellation id.
    QDBusArgument subject;
    subject.beginStructure();
    subject << QStringLiteral("system-bus-name");
    subject.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QDBusVariant>());
    subject.beginMapEntry();
    // The unique name of the very connection that will ask for the settings, so polkit judges the
    // same caller as firewalld does.
    subject << QStringLiteral("name") << QDBusVariant(bus().baseService());
    subject.endMapEntry();
    subject.endMap();
    subject.endStructure();
    QDBusArgument details;
    // Even an empty map needs its key and value types declared, as they make up the signature
    // a{ss}.
    details.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
    details.endMap();
    call_async(
        this, QStringLiteral("org.freedesktop.PolicyKit1.Authority"),
        QStringLiteral("CheckAuthorization"),
        {QVariant::fromValue(subject), QStringLiteral("org.fedoraproject.FirewallD1.config.info"),
         QVariant::fromValue(details), 0u, QString()},
        [this, generation, start](const QDBusMessage& reply) mutable {
            if (generation != generation_) return;
            // Stays false if polkit is absent, fails or times out; the zones are then published
            // without rules.
            bool allowed = false;
            if (ok(reply)) {
                const QDBusArgument result = reply.arguments().at(0).value<QDBusArgument>();
                bool challenge = false;
                QMap<QString, QString> details;
                result.beginStructure();
                // Fields come in wire order. `challenge` means that authentication could still
                // grant it, which does not count as allowed.
                result >> allowed >> challenge >> details;
                result.endStructure();
            }
            start(allowed);
        },
        QStringLiteral("org.freedesktop.PolicyKit1"),
        QStringLiteral("/org/freedesktop/PolicyKit1/Authority"));
}

}  // namespace vesk::desktop
