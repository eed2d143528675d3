/*
 * Sends text newly copied on this computer to the phones, and writes text received from them
 * without sending it back. Both directions share one LockedClipboardLogic, which remembers the
 * last text under a lock. run_monitor reads the clipboard at an interval, while run_change_monitor
 * waits for the next change; each passes its snapshot through monitor_cycle and finish_cycle, and
 * ends when a send finds the command channel closed. ClipboardWriter must be given the same logic
 * object as the monitor, or its texts would look like new copies.
 */
#include "app/clipboard_sync.hpp"

#ifdef __linux__
#include <pthread.h>
#endif

#include <thread>
#include <utility>

#include "vesk/core/memory.hpp"
#include "vesk/core/threads.hpp"

namespace vesk::desktop {

namespace {

constexpr const char* LOCK_NAME = "clipboard logic lock";

}  // namespace

// The text given here does not set touched_, so a later call to seed() can still replace it.
LockedClipboardLogic::LockedClipboardLogic(std::optional<std::string> seed)
    : logic_(std::move(seed)) {}

void LockedClipboardLogic::remember(std::string_view text) {
    auto guard = core::lock_named(lock_, LOCK_NAME);
    touched_ = true;
    logic_.remember(text);
}

void LockedClipboardLogic::seed(std::optional<std::string> text) {
    auto guard = core::lock_named(lock_, LOCK_NAME);
    // A starting text may arrive late, when a newer one has already been seen: after
    // remember("b"), seed("a") does nothing. An empty seed leaves touched_ alone, so a later one
    // can still count.
    if (touched_ || !text) return;
    touched_ = true;
    logic_.remember(*text);
}

bool LockedClipboardLogic::observe_and_judge(std::span<const std::string> formats,
                                             const std::string& text) {
    auto guard = core::lock_named(lock_, LOCK_NAME);
    touched_ = true;
    // observe comes first so that it also sees a text that should_sync refuses; with the operands
    // swapped, such a text would go unrecorded.
    return logic_.observe(text) && core::should_sync(formats, text);
}

std::optional<std::string> LockedClipboardLogic::observe_and_take(
    std::span<const std::string> formats, std::string&& text) {
    auto guard = core::lock_named(lock_, LOCK_NAME);
    touched_ = true;
    // The text has been moved into the logic by the time it is judged, so it is read back through
    // last(). The lock is held across both steps, or a remember() from another thread could change
    // last() in between.
    if (!logic_.observe_owned(std::move(text)) || !core::should_sync(formats, logic_.last())) {
        return std::nullopt;
    }
    return logic_.last();
}

std::optional<std::string> LockedClipboardLogic::last() const {
    auto guard = core::lock_named(lock_, LOCK_NAME);
    return logic_.last();
}

std::optional<core::Clip> monitor_cycle(LockedClipboardLogic& shared,
                                        const platform::ClipboardSnapshot& snapshot) {
    // A snapshot without text does not reach the logic, so the last known text stays as it was.
    if (!snapshot.text || !shared.observe_and_judge(snapshot.formats, *snapshot.text)) {
        return std::nullopt;
    }
    return core::new_clip(*snapshot.text);
}

// Uses up the snapshot: its text is moved into the logic instead of being copied, which matters
// for large texts. The caller must not read that text afterwards.
std::optional<core::Clip> monitor_cycle(LockedClipboardLogic& shared,
                                        platform::ClipboardSnapshot&& snapshot) {
    if (!snapshot.text) {
        return std::nullopt;
    }
    std::optional<std::string> text =
        shared.observe_and_take(snapshot.formats, std::move(*snapshot.text));
    if (!text) {
        return std::nullopt;
    }
    return core::new_clip(std::move(*text));
}

namespace {

// A text past this leaves buffers of its size in the heap once handled.
constexpr std::size_t LARGE_TEXT = 256 * 1024;

// Sends the cycle's clip, if any, and reports the cycle. False once the
// command channel has closed: the monitor then ends.
bool finish_cycle(std::optional<core::Clip> clip, ServiceCommands& commands,
                  const MonitorOptions& options) {
    // With no clip nothing is sent and the answer stays true, so a closed channel is noticed only
    // at the next clip.
    bool open = true;
    if (clip) {
        // The snapshot, the clip and the phones' copies of a large text are
        // freed from here on.
        if (clip->text.size() >= LARGE_TEXT) core::note_large_buffers_freed();
        // Moves the clip away, so its size has to be tested before this.
        open = commands.send(server::command::Broadcast{std::move(*clip)});
    }
    // Runs after every cycle, including one without a clip and the one that finds the channel
    // closed.
    if (options.after_cycle) {
        options.after_cycle();
    }
    return open;
}

}  // namespace

void MonitorStop::request() {
    {
        // Set under the mutex, so a sleeper cannot test the flag, find it false and then miss the
        // notification. The flag stays set, and a sleep begun later returns at once.
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    asked_.notify_all();
}

bool MonitorStop::sleep_unless_stopped(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex_);
    // True as soon as a stop is asked for, false once the whole interval has passed. The predicate
    // keeps a spurious wake-up from ending the sleep early.
    return asked_.wait_for(lock, interval, [this] { return stopped_; });
}

void run_monitor(std::shared_ptr<LockedClipboardLogic> shared,
                 std::shared_ptr<platform::ClipboardAccess> clipboard,
                 std::shared_ptr<ServiceCommands> commands, MonitorOptions options) {
    for (;;) {
        // The wait comes before the read, so the first look at the clipboard is one interval after
        // the start. Without a stop object, a closed command channel is what ends the loop.
        if (options.stop) {
            if (options.stop->sleep_unless_stopped(options.interval)) return;
        } else {
            std::this_thread::sleep_for(options.interval);
        }
        std::optional<core::Clip> clip;
        {
            // The snapshot (possibly a 1 MiB text) is dropped before sleeping.
            clip = monitor_cycle(*shared, clipboard->read());
        }
        if (!finish_cycle(std::move(clip), *commands, options)) {
            return;
        }
    }
}

void run_change_monitor(std::shared_ptr<LockedClipboardLogic> shared,
                        std::shared_ptr<platform::ClipboardChanges> changes,
                        std::shared_ptr<ServiceCommands> commands, MonitorOptions options) {
    // Done before the first next(), so a text that was on the clipboard before the start is not
    // taken for a new copy.
    if (options.seed_first) shared->seed(changes->starting_text());
    for (;;) {
        std::optional<core::Clip> clip;
        {
            std::optional<platform::ClipboardSnapshot> snapshot = changes->next();
            // No snapshot means the source has no more changes: the monitor ends without calling
            // after_cycle.
            if (!snapshot) {
                return;
            }
            clip = monitor_cycle(*shared, std::move(*snapshot));
        }
        if (!finish_cycle(std::move(clip), *commands, options)) {
            return;
        }
    }
}

void start_change_monitor(std::shared_ptr<LockedClipboardLogic> shared,
                          std::shared_ptr<platform::ClipboardChanges> changes,
                          std::shared_ptr<ServiceCommands> commands, MonitorOptions options) {
    // The thread is detached, so the closure owns its share of each object and keeps them alive
    // while it runs. options.stop is not looked at in this loop. The name set below has 14
    // characters, within Linux's limit of 15.
    core::spawn_thread([shared = std::move(shared), changes = std::move(changes),
                        commands = std::move(commands), options = std::move(options)]() mutable {
#ifdef __linux__
        // Named, so that a look at the process's threads tells it apart.
        pthread_setname_np(pthread_self(), "vesk-clipboard");
#endif
        run_change_monitor(std::move(shared), std::move(changes), std::move(commands),
                           std::move(options));
    }).detach();
}

core::WatchedThread start_monitor(std::shared_ptr<LockedClipboardLogic> shared,
                                  std::shared_ptr<platform::ClipboardAccess> clipboard,
                                  std::shared_ptr<ServiceCommands> commands,
                                  MonitorOptions options) {
    // Here the caller receives the thread's handle, and options.stop can cut the sleep short to
    // end it.
    return core::spawn_watched_thread([shared = std::move(shared), clipboard = std::move(clipboard),
                                       commands = std::move(commands),
                                       options = std::move(options)]() mutable {
        run_monitor(std::move(shared), std::move(clipboard), std::move(commands),
                    std::move(options));
    });
}

ClipboardWriter::ClipboardWriter(std::shared_ptr<LockedClipboardLogic> shared,
                                 std::shared_ptr<platform::ClipboardAccess> clipboard)
    : shared_(std::move(shared)), clipboard_(std::move(clipboard)) {}

bool ClipboardWriter::write(const std::string& text, bool sensitive) {
    // Recorded first, whatever the write's outcome: a text that failed to land
    // must not be sent back when the user copies it later.
    const std::string_view stored = clipboard_->storable(text);
    // The storable form is recorded, not the text as received, because that is what gets written
    // and what the monitor will read back. Recording the other form could make the two differ and
    // send the text back to the phones.
    shared_->remember(stored);
    return clipboard_->write(stored, sensitive);
}

}  // namespace vesk::desktop
