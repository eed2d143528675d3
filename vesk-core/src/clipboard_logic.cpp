/*
 * Keeps the last clipboard text and reports an observed one only when it differs, so text passed
 * to remember is not reported again.
 */
#include "vesk/core/clipboard_logic.hpp"

#include <utility>

namespace vesk::core {

void ClipboardLogic::remember(std::string_view text) { last_.emplace(text); }

bool ClipboardLogic::observe(std::string_view text) {
    if (last_ && *last_ == text) return false;
    last_.emplace(text);
    return true;
}

bool ClipboardLogic::observe_owned(std::string&& text) {
    if (last_ && *last_ == text) return false;
    last_ = std::move(text);
    return true;
}

}  // namespace vesk::core
