/*
 * Queues menu clicks under a lock, so that one thread can push while another drains them in order
 * without waiting for a click, and names the appearance choices.
 */
#include "app/tray.hpp"

namespace vesk::desktop {

void MenuClicks::push(MenuItemId item) {
    std::lock_guard guard(lock_);
    items_.push_back(item);
}

std::optional<MenuItemId> MenuClicks::try_pop() {
    std::lock_guard guard(lock_);
    if (items_.empty()) {
        return std::nullopt;
    }
    MenuItemId item = items_.front();
    items_.pop_front();
    return item;
}

const char* appearance_label(Appearance appearance) {
    switch (appearance) {
        case Appearance::Light: return "Clair";
        case Appearance::Dark: return "Sombre";
        // Leaves the switch for the final return, which also answers for values outside the enum.
        case Appearance::System: break;
    }
    return "Système";
}

}  // namespace vesk::desktop
