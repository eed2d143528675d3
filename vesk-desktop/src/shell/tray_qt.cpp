#include "shell/tray_qt.hpp"

#include <QAction>
#include <QActionGroup>
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#ifndef _WIN32
#include <dlfcn.h>
#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <cstdlib>
#endif

#include "logic/images.hpp"

namespace vesk::desktop {

namespace {

QString qs(const char* utf8) { return QString::fromUtf8(utf8); }

class QtTray final : public Tray {
public:
    QtTray(Appearance appearance, MenuClicks& clicks, bool dbus)
        : menu_(appearance, clicks,
                menu_labels(dbus ? NotificationArea::StatusNotifier : NotificationArea::Native)) {
        const RgbaBitmap bitmap = paint_tray_icon(64);
        const QImage image(bitmap.pixels.data(), static_cast<int>(bitmap.width),
                           static_cast<int>(bitmap.height), static_cast<int>(bitmap.width * 4),
                           QImage::Format_RGBA8888);
        icon_.setIcon(QIcon(QPixmap::fromImage(image.copy())));
        icon_.setToolTip(qs(TRAY_TOOLTIP));
        icon_.setContextMenu(&menu_.menu());
        // The right button opens the context menu by itself. The left one
        // opens the same menu at the pointer in an X11 notification area.
        // A StatusNotifier panel shows the context menu itself, where it
        // puts menus; for its left click Qt is told no place, so a menu of
        // ours would open at an arbitrary point: there the left click opens
        // the phones window instead, as the menu's own item would.
        QObject::connect(&icon_, &QSystemTrayIcon::activated,
                         [this, dbus, &clicks](QSystemTrayIcon::ActivationReason reason) {
                             if (reason != QSystemTrayIcon::Trigger) return;
                             if (dbus) {
                                 clicks.push(menu_.items().phones);
                             } else if (!menu_.menu().isVisible()) {
                                 menu_.menu().popup(QCursor::pos());
                             }
                         });
        icon_.show();
    }

    const TrayItems& items() const override { return menu_.items(); }
    void set_status(const std::string& text) override { menu_.set_status(text); }
    void set_checked(MenuItemId item, bool checked) override { menu_.set_checked(item, checked); }

private:
    TrayMenu menu_;
    QSystemTrayIcon icon_;
};

}  // namespace

TrayMenu::TrayMenu(Appearance appearance, MenuClicks& clicks, MenuLabels labels)
    : clicks_(clicks), appearance_group_(nullptr), labels_(labels) {
    QAction* status = add_item(qs(STATUS_STARTING), items_.status);
    status->setEnabled(false);
    QAction* pairing = add_item(qs(ITEM_PAIRING), items_.pairing);
    QAction* phones = add_item(qs(ITEM_PHONES), items_.phones);
    QAction* quit = add_item(qs(ITEM_QUIT), items_.quit);

    // One group: a click on the checked item keeps it checked, and a click
    // on another moves the mark in one step, before the App's own update.
    appearance_group_.setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
    QMenu* submenu = new QMenu(qs(ITEM_APPEARANCE), &menu_);
    const Appearance order[] = {Appearance::System, Appearance::Light, Appearance::Dark};
    for (std::size_t i = 0; i < 3; ++i) {
        MenuItemId id = 0;
        QAction* item = add_item(qs(appearance_label(order[i])), id);
        item->setCheckable(true);
        item->setChecked(order[i] == appearance);
        appearance_group_.addAction(item);
        items_.appearance[i] = {order[i], id};
        submenu->addAction(item);
    }

    menu_.addAction(status);
    menu_.addSeparator();
    menu_.addAction(pairing);
    menu_.addAction(phones);
    menu_.addMenu(submenu);
    menu_.addSeparator();
    menu_.addAction(quit);
}

QAction* TrayMenu::action(MenuItemId item) const {
    auto it = actions_.find(item);
    return it != actions_.end() ? it->second : nullptr;
}

void TrayMenu::set_status(const std::string& text) {
    actions_.at(items_.status)->setText(status_label(text, labels_));
}

QString status_label(const std::string& text, MenuLabels labels) {
    // Phone names come from outside: an '&' or a '_' in them is text, not
    // the mark of a mnemonic.
    QString label = QString::fromStdString(text);
    switch (labels) {
        case MenuLabels::Qt: return label.replace('&', qs("&&"));
        case MenuLabels::GnomeShell:
            // A mark of our own comes first, becomes the '_' that the
            // extension drops, and leaves every later '&' and '_' as it is.
            return qs("&") + label;
        case MenuLabels::DBusMenu:
        case MenuLabels::Gtk: break;
    }
    // Qt's exporter turns the first '&' into '_' and leaves the rest: that
    // one doubled becomes "_&", a mnemonic on '&' itself, which the panel
    // shows as '&' (the item is disabled: the mnemonic does nothing).
    const bool mnemonic = label.contains('&');
    // A GTK panel reads "____" as "__", then as '_', once the label holds a
    // mnemonic; "__" once otherwise.
    label.replace('_', labels == MenuLabels::Gtk && mnemonic ? qs("____") : qs("__"));
    if (mnemonic) label.insert(label.indexOf('&'), '&');
    return label;
}

void TrayMenu::set_checked(MenuItemId item, bool checked) {
    // Clearing a mark is left to the group, which does it when another item
    // is checked: clearing it first would leave none checked in between.
    if (!checked) return;
    if (QAction* a = action(item)) a->setChecked(true);
}

QAction* TrayMenu::add_item(const QString& text, MenuItemId& id) {
    id = next_id_++;
    auto* action = new QAction(text, &menu_);
    // Labels are plain: no '&' accelerators in them.
    action->setShortcutVisibleInContextMenu(false);
    const MenuItemId clicked = id;
    QObject::connect(action, &QAction::triggered, [this, clicked] { clicks_.push(clicked); });
    actions_.emplace(id, action);
    return action;
}

#ifdef _WIN32
MenuLabels menu_labels(NotificationArea) { return MenuLabels::Qt; }
#else
MenuLabels menu_labels(NotificationArea area) {
    if (area != NotificationArea::StatusNotifier) return MenuLabels::Qt;
    // Plasma's platform theme exports the menu through KStatusNotifierItem,
    // which Qt loads with the theme and nothing else of ours does.
    if (void* ksni = dlopen("libKF6StatusNotifierItem.so.6", RTLD_LAZY | RTLD_NOLOAD)) {
        dlclose(ksni);
        return MenuLabels::Qt;
    }
    // Otherwise Qt's exporter, and the panel is the desktop's.
    const QStringList desktops =
        QString::fromLocal8Bit(qgetenv("XDG_CURRENT_DESKTOP")).toUpper().split(':');
    if (desktops.contains(qs("GNOME"))) return MenuLabels::GnomeShell;
    if (desktops.contains(qs("KDE")) || desktops.contains(qs("LXQT"))) return MenuLabels::DBusMenu;
    return MenuLabels::Gtk;
}
#endif

Result<std::unique_ptr<Tray>, std::string> create_qt_tray(Appearance appearance,
                                                          MenuClicks& clicks) {
    using Made = Result<std::unique_ptr<Tray>, std::string>;
    const NotificationArea area = notification_area();
    if (area == NotificationArea::None || !QSystemTrayIcon::isSystemTrayAvailable()) {
        return Made::failure("aucune zone de notification sur ce bureau");
    }
    return std::unique_ptr<Tray>(
        std::make_unique<QtTray>(appearance, clicks, area == NotificationArea::StatusNotifier));
}

#ifdef _WIN32
// The notification area exists whenever explorer runs.
NotificationArea notification_area() { return NotificationArea::Native; }
#else
namespace {

bool status_notifier_host() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString watcher = qs("org.kde.StatusNotifierWatcher");
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(watcher)) return false;
    QDBusMessage get = QDBusMessage::createMethodCall(
        watcher, qs("/StatusNotifierWatcher"), qs("org.freedesktop.DBus.Properties"), qs("Get"));
    get << watcher << qs("IsStatusNotifierHostRegistered");
    const QDBusMessage reply = bus.call(get, QDBus::Block, 500);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toBool();
}

bool xembed_manager() {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return false;
    xcb_connection_t* c = x11->connection();
    // The tray of the first screen: the one an X server of today has.
    const char name[] = "_NET_SYSTEM_TRAY_S0";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof(name) - 1, name), nullptr);
    if (!atom) return false;
    auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    const bool owned = owner && owner->owner != XCB_NONE;
    std::free(owner);
    std::free(atom);
    return owned;
}

}  // namespace

NotificationArea notification_area() {
    if (status_notifier_host()) return NotificationArea::StatusNotifier;
    if (xembed_manager()) return NotificationArea::Native;
    return NotificationArea::None;
}
#endif

}  // namespace vesk::desktop
