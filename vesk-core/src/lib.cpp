#include "vesk/core/lib.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vesk::core {

void fatal(std::string_view message) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

bool should_sync(std::span<const std::string> formats, const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > MAX_SYNC_BYTES) return false;
    // Only the presence of a marker counts, never its data: a history flag set
    // to "allowed" still blocks the text.
    return std::none_of(formats.begin(), formats.end(), [](const std::string& format) {
        return std::find(MARKER_FORMATS.begin(), MARKER_FORMATS.end(), format) !=
               MARKER_FORMATS.end();
    });
}

void ClipboardLogic::remember(std::string_view text) { last_.emplace(text); }

bool ClipboardLogic::observe(std::string_view text) {
    if (last_ && *last_ == text) return false;
    last_.emplace(text);
    return true;
}

}  // namespace vesk::core
