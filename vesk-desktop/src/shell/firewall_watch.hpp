#pragma once

// firewalld's zones as the shell keeps them for the App: read over the
// system bus without waiting (every call is asynchronous), and read again
// whenever firewalld says something changed (a reload, a service or port
// added or removed, an interface moved to another zone, firewalld itself
// started or stopped). Nothing is asked while nothing happens.

#include <QDBusMessage>
#include <QObject>
#include <cstdint>
#include <optional>

#include "logic/firewall.hpp"

class QDBusServiceWatcher;

namespace vesk::desktop {

inline constexpr const char* FIREWALLD_NAME = "org.fedoraproject.FirewallD1";

class FirewallWatch : public QObject {
    Q_OBJECT
public:
    // Without a system bus there is never a reading.
    FirewallWatch();
    ~FirewallWatch() override;
    // The last whole reading; nothing while no firewalld answers.
    const std::optional<FirewallZones>& zones() const { return zones_; }

public Q_SLOTS:
    void changed(const QDBusMessage& signal);

private:
    void read();
    // The zones' settings are given only to whom firewalld authorises for
    // them: root, or whom polkit allows (Fedora's desktop policy does;
    // Debian's default asks an administrator's password). Polkit is asked
    // first, without interaction, so that Vesk never makes it prompt.
    void read_rules(std::uint64_t generation, FirewallZones zones);

    QDBusServiceWatcher* watcher_ = nullptr;
    std::optional<FirewallZones> zones_;
    // Readings overtaken by a newer one are dropped.
    std::uint64_t generation_ = 0;
};

}  // namespace vesk::desktop
