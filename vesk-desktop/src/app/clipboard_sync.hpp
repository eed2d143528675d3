#pragma once

// Clipboard sync on the computer's side: the shared memory of the last text,
// the monitor that sends new texts to the phones, and the writer that puts
// received texts on the clipboard without echoing them back.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/service_channels.hpp"
#include "platform/system_clipboard.hpp"
#include "vesk/core/clipboard_logic.hpp"
#include "vesk/core/messages.hpp"
#include "vesk/core/sync_rule.hpp"
#include "vesk/core/threads.hpp"

namespace vesk::desktop {

// The one ClipboardLogic of the program behind "clipboard logic lock". Each
// call holds the lock for its own short work only.
class LockedClipboardLogic {
public:
    explicit LockedClipboardLogic(std::optional<std::string> seed = std::nullopt);

    void remember(std::string_view text);
    // Takes `text` as the last text unless one was recorded or observed
    // since construction: a text received meanwhile is the newer one.
    void seed(std::optional<std::string> text);
    // observe(text), then should_sync only when the text was new.
    bool observe_and_judge(std::span<const std::string> formats, const std::string& text);
    // The same, keeping `text` itself when it is new; answers the copy to
    // send when it may leave.
    std::optional<std::string> observe_and_take(std::span<const std::string> formats,
                                                std::string&& text);
    std::optional<std::string> last() const;

private:
    mutable std::mutex lock_;
    core::ClipboardLogic logic_;
    bool touched_ = false;
};

// One monitor cycle after the clipboard was read: the clip to broadcast, if
// any. A snapshot without text leaves `last` alone.
std::optional<core::Clip> monitor_cycle(LockedClipboardLogic& shared,
                                        const platform::ClipboardSnapshot& snapshot);
// The same on a snapshot it may take the text from: a large text is copied
// once, for the clip, and only when it is sent.
std::optional<core::Clip> monitor_cycle(LockedClipboardLogic& shared,
                                        platform::ClipboardSnapshot&& snapshot);

// Asks a polling monitor to end: it wakes from its sleep at once, and ends
// without reading the clipboard again. Shared between threads.
class MonitorStop {
public:
    void request();
    // Sleeps for `interval` or until a stop is asked; true when it was.
    bool sleep_unless_stopped(std::chrono::milliseconds interval);

private:
    std::mutex mutex_;
    std::condition_variable asked_;
    bool stopped_ = false;
};

struct MonitorOptions {
    std::chrono::milliseconds interval{500};
    // Called after every cycle (tests count cycles with it).
    std::function<void()> after_cycle;
    // The change monitor first seeds the last text from the clipboard's
    // starting text, on its own thread: an owner slow to answer must not
    // hold up the caller, and the text there at start is never sent.
    bool seed_first = false;
    // The polling monitor ends when this is asked (run_monitor only).
    std::shared_ptr<MonitorStop> stop{};
};

// The monitor loop: sleep, read, judge, send. Returns when a send finds the
// command channel closed, or when options.stop is asked.
void run_monitor(std::shared_ptr<LockedClipboardLogic> shared,
                 std::shared_ptr<platform::ClipboardAccess> clipboard,
                 std::shared_ptr<ServiceCommands> commands, MonitorOptions options = {});

// The monitor on a clipboard that says when it changed: wait, read once,
// judge, send. Returns when the clipboard can no longer be watched or a send
// finds the command channel closed. `options.interval` is not used.
void run_change_monitor(std::shared_ptr<LockedClipboardLogic> shared,
                        std::shared_ptr<platform::ClipboardChanges> changes,
                        std::shared_ptr<ServiceCommands> commands, MonitorOptions options = {});

// Runs run_change_monitor on a detached thread. Failing to start it is fatal.
void start_change_monitor(std::shared_ptr<LockedClipboardLogic> shared,
                          std::shared_ptr<platform::ClipboardChanges> changes,
                          std::shared_ptr<ServiceCommands> commands, MonitorOptions options = {});

// Runs the monitor on a thread of its own, never joined; its end can be
// seen (all it held freed, its command sender among them). Failing to start
// it is fatal.
core::WatchedThread start_monitor(std::shared_ptr<LockedClipboardLogic> shared,
                                  std::shared_ptr<platform::ClipboardAccess> clipboard,
                                  std::shared_ptr<ServiceCommands> commands,
                                  MonitorOptions options = {});

// Puts a received text on the clipboard after recording it as the last text,
// so the monitor does not send it back.
class ClipboardWriter {
public:
    ClipboardWriter(std::shared_ptr<LockedClipboardLogic> shared,
                    std::shared_ptr<platform::ClipboardAccess> clipboard);
    // True when the clipboard now holds the text.
    bool write(const std::string& text, bool sensitive);

private:
    std::shared_ptr<LockedClipboardLogic> shared_;
    std::shared_ptr<platform::ClipboardAccess> clipboard_;
};

}  // namespace vesk::desktop
