#include "app/clipboard_sync.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "vesk/core/fatal.hpp"

namespace vesk::desktop {

namespace {

constexpr const char* LOCK_NAME = "clipboard logic lock";

std::unique_lock<std::mutex> take(std::mutex& m) {
    try {
        return std::unique_lock<std::mutex>(m);
    } catch (const std::system_error&) {
        core::fatal(LOCK_NAME);
    }
}

}  // namespace

SharedClipboard::SharedClipboard(std::optional<std::string> seed) : logic_(std::move(seed)) {}

void SharedClipboard::remember(std::string_view text) {
    auto guard = take(lock_);
    logic_.remember(text);
}

bool SharedClipboard::observe_and_judge(std::span<const std::string> formats,
                                        const std::string& text) {
    auto guard = take(lock_);
    return logic_.observe(text) && core::should_sync(formats, text);
}

std::optional<std::string> SharedClipboard::last() const {
    auto guard = take(lock_);
    return logic_.last();
}

std::optional<core::Clip> monitor_cycle(SharedClipboard& shared,
                                        const platform::ClipboardSnapshot& snapshot) {
    if (!snapshot.text || !shared.observe_and_judge(snapshot.formats, *snapshot.text)) {
        return std::nullopt;
    }
    return core::new_clip(*snapshot.text);
}

void run_monitor(std::shared_ptr<SharedClipboard> shared,
                 std::shared_ptr<platform::ClipboardAccess> clipboard,
                 std::shared_ptr<ServiceCommands> commands, MonitorOptions options) {
    for (;;) {
        std::this_thread::sleep_for(options.interval);
        std::optional<core::Clip> clip;
        {
            // The snapshot (possibly a 1 MiB text) is dropped before sleeping.
            const platform::ClipboardSnapshot snapshot = clipboard->read();
            clip = monitor_cycle(*shared, snapshot);
        }
        bool open = true;
        if (clip) {
            open = commands->send(server::command::Broadcast{std::move(*clip)});
        }
        if (options.after_cycle) {
            options.after_cycle();
        }
        if (!open) {
            return;
        }
    }
}

void start_monitor(std::shared_ptr<SharedClipboard> shared,
                   std::shared_ptr<platform::ClipboardAccess> clipboard,
                   std::shared_ptr<ServiceCommands> commands, MonitorOptions options) {
    try {
        std::thread(run_monitor, std::move(shared), std::move(clipboard), std::move(commands),
                    std::move(options))
            .detach();
    } catch (const std::system_error&) {
        core::fatal("failed to spawn thread");
    }
}

ClipboardWriter::ClipboardWriter(std::shared_ptr<SharedClipboard> shared,
                                 std::shared_ptr<platform::ClipboardAccess> clipboard)
    : shared_(std::move(shared)), clipboard_(std::move(clipboard)) {}

bool ClipboardWriter::write(const std::string& text, bool sensitive) {
    // Recorded first, whatever the write's outcome: a text that failed to land
    // must not be sent back when the user copies it later.
    const std::string_view stored = clipboard_->storable(text);
    shared_->remember(stored);
    return clipboard_->write(stored, sensitive);
}

}  // namespace vesk::desktop
