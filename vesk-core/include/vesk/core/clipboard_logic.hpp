#pragma once

// The memory of the last clipboard text, seen or written.

#include <optional>
#include <string>
#include <string_view>

namespace vesk::core {

// Not locked itself: the desktop keeps one behind "clipboard logic lock".
class ClipboardLogic {
public:
    ClipboardLogic() = default;
    explicit ClipboardLogic(std::optional<std::string> seed) : last_(std::move(seed)) {}

    // Stores a copy of `text` as the last text, unconditionally.
    void remember(std::string_view text);
    // False when a last text is stored and equals `text`; otherwise stores it
    // and answers true.
    bool observe(std::string_view text);
    // The same, keeping `text` itself as the last text rather than a copy.
    bool observe_owned(std::string&& text);

    const std::optional<std::string>& last() const { return last_; }

private:
    std::optional<std::string> last_;
};

}  // namespace vesk::core
