#include "vesk/core/clipboard_logic.hpp"

namespace vesk::core {

void ClipboardLogic::remember(std::string_view text) { last_.emplace(text); }

bool ClipboardLogic::observe(std::string_view text) {
    if (last_ && *last_ == text) return false;
    last_.emplace(text);
    return true;
}

}  // namespace vesk::core
