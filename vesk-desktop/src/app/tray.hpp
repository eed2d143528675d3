#pragma once

// The notification-area icon as the application state sees it: the items it
// made, the status label, the appearance check marks, and the queue through
// which its menu reports clicks. The Qt icon is in tray_qt.hpp.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "logic/settings.hpp"
#include "logic/state.hpp"
#include "vesk/core/result.hpp"

namespace vesk::desktop {

// Identifier the menu gives each plain or check item when it is made.
using MenuItemId = std::uint32_t;

struct TrayItems {
    MenuItemId status = 0;
    MenuItemId pairing = 0;
    MenuItemId phones = 0;
    MenuItemId quit = 0;
    // In the order System, Light, Dark.
    std::array<std::pair<Appearance, MenuItemId>, 3> appearance{};
};

class Tray {
public:
    virtual ~Tray() = default;
    virtual const TrayItems& items() const = 0;
    // Replaces the label of the status item.
    virtual void set_status(const std::string& text) = 0;
    // Sets or clears an appearance item's check mark.
    virtual void set_checked(MenuItemId item, bool checked) = 0;
};

// Makes the icon and its menu with `appearance` checked, or answers the
// failure's text.
using TrayFactory =
    std::function<Result<std::unique_ptr<Tray>, std::string>(Appearance appearance)>;

// Clicks on enabled menu items, oldest first. The shell owns it and the menu
// fills it; the application state drains it on every tick. Safe from any
// thread.
class MenuClicks {
public:
    void push(MenuItemId item);
    std::optional<MenuItemId> try_pop();

private:
    std::mutex lock_;
    std::deque<MenuItemId> items_;
};

// The menu's texts.
inline constexpr const char* TRAY_TOOLTIP = "Vesk";
inline constexpr const char* ITEM_PAIRING = "Associer un téléphone…";
inline constexpr const char* ITEM_PHONES = "Téléphones associés…";
inline constexpr const char* ITEM_APPEARANCE = "Apparence";
inline constexpr const char* ITEM_QUIT = "Quitter Vesk";
const char* appearance_label(Appearance appearance);  // "Système", "Clair", "Sombre"

}  // namespace vesk::desktop
