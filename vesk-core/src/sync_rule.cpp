#include "vesk/core/sync_rule.hpp"

#include <algorithm>

namespace vesk::core {

bool should_sync(std::span<const std::string> formats, const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > MAX_SYNC_BYTES) return false;
    // Only the presence of a marker counts, never its data: a history flag set
    // to "allowed" still blocks the text.
    return std::none_of(formats.begin(), formats.end(), [](const std::string& format) {
        return std::find(MARKER_FORMATS.begin(), MARKER_FORMATS.end(), format) !=
               MARKER_FORMATS.end();
    });
}

}  // namespace vesk::core
