#pragma once

// The notification-area icon and its menu, with QSystemTrayIcon.

#include <QActionGroup>
#include <QMenu>
#include <map>
#include <memory>
#include <string>

#include "app/tray.hpp"

class QAction;

namespace vesk::desktop {

// Who turns a label into what the user reads, which decides how a text is
// written so that it shows as it is. Over D-Bus (dbusmenu) '_' marks a
// mnemonic and "__" is one '_'; exporters and panels differ in how they
// keep to that.
enum class MenuLabels {
    // Qt's own menu, or an exporter that writes Qt's marks the dbusmenu way
    // itself ('&&' as '&', '_' as "__"): KStatusNotifierItem's, which Qt
    // uses under Plasma's platform theme.
    Qt,
    // Qt's exporter, which only turns the first '&' into '_', to a panel
    // that follows the dbusmenu rules (Plasma's, LXQt's).
    DBusMenu,
    // Qt's exporter to a GTK 3 panel (libdbusmenu-gtk: waybar and most
    // panels of wlroots desktops): once a label holds a mnemonic, GTK 3
    // removes the marks twice while mnemonics are hidden.
    Gtk,
    // Qt's exporter to GNOME Shell's AppIndicator extension, which drops the
    // '_' of the first mnemonic and shows the rest as it stands.
    GnomeShell,
};

// The tray's menu on its own (the icon needs a notification area; the menu
// does not): the seven entries, the status label and the appearance marks.
class TrayMenu {
public:
    TrayMenu(Appearance appearance, MenuClicks& clicks, MenuLabels labels = MenuLabels::Qt);
    TrayMenu(const TrayMenu&) = delete;
    TrayMenu& operator=(const TrayMenu&) = delete;

    QMenu& menu() { return menu_; }
    const TrayItems& items() const { return items_; }
    // The item's action, or null for an unknown identifier.
    QAction* action(MenuItemId item) const;
    // Shown as it is: '&' stays a character.
    void set_status(const std::string& text);
    // The appearance items form one exclusive group: exactly one is checked
    // at every moment, so a clear is carried out by checking another.
    void set_checked(MenuItemId item, bool checked);

private:
    QAction* add_item(const QString& text, MenuItemId& id);

    MenuClicks& clicks_;
    QMenu menu_;
    QActionGroup appearance_group_;
    TrayItems items_;
    std::map<MenuItemId, QAction*> actions_;
    MenuItemId next_id_ = 1;
    MenuLabels labels_ = MenuLabels::Qt;
};

// Which notification area the desktop offers now.
// Native: an X11 (XEmbed) area, or Windows' own.
enum class NotificationArea { None, StatusNotifier, Native };

// Asked without Qt's own tray code, which keeps its first answer about the
// D-Bus tray for the whole run: asked before the panel is up, it would never
// show the icon. Blocks the calling thread for a short bus round trip at most.
NotificationArea notification_area();

// The text a status label carries so that the menu shows `text` as it is:
// '&' is never a mnemonic, and over D-Bus '_' is not one either. `text`
// starts with a letter (it is one of the status lines).
QString status_label(const std::string& text, MenuLabels labels);

// How labels are read on this desktop, for a menu shown in `area`.
MenuLabels menu_labels(NotificationArea area);

// Fails with a text when the desktop has no notification area.
Result<std::unique_ptr<Tray>, std::string> create_qt_tray(Appearance appearance,
                                                          MenuClicks& clicks);

}  // namespace vesk::desktop
