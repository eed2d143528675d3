#include "shell/tray_qt.hpp"

#include <QAction>
#include <QActionGroup>
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "logic/images.hpp"

namespace vesk::desktop {

namespace {

QString qs(const char* utf8) { return QString::fromUtf8(utf8); }

class QtTray final : public Tray {
public:
    QtTray(Appearance appearance, MenuClicks& clicks) : menu_(appearance, clicks) {
        const RgbaBitmap bitmap = paint_tray_icon(64);
        const QImage image(bitmap.pixels.data(), static_cast<int>(bitmap.width),
                           static_cast<int>(bitmap.height), static_cast<int>(bitmap.width * 4),
                           QImage::Format_RGBA8888);
        icon_.setIcon(QIcon(QPixmap::fromImage(image.copy())));
        icon_.setToolTip(qs(TRAY_TOOLTIP));
        icon_.setContextMenu(&menu_.menu());
        // The right button opens the context menu by itself; the left one
        // opens the same menu.
        QObject::connect(&icon_, &QSystemTrayIcon::activated,
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger && !menu_.menu().isVisible()) {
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

TrayMenu::TrayMenu(Appearance appearance, MenuClicks& clicks)
    : clicks_(clicks), appearance_group_(nullptr) {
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
    // Phone names come from outside: an '&' in them is text, not the mark of
    // a mnemonic.
    actions_.at(items_.status)->setText(QString::fromStdString(text).replace('&', qs("&&")));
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

Result<std::unique_ptr<Tray>, std::string> create_qt_tray(Appearance appearance,
                                                          MenuClicks& clicks) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        return Result<std::unique_ptr<Tray>, std::string>::failure(
            "aucune zone de notification sur ce bureau");
    }
    return std::unique_ptr<Tray>(std::make_unique<QtTray>(appearance, clicks));
}

}  // namespace vesk::desktop
