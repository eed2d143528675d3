#include "platform/clipboard_wayland.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clipboard_text.hpp"
#include "platform/clipboard_x11.hpp"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace vesk::desktop::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Content past this size is left unread: far beyond what may be sent, and a
// bound on what an owner can make this process hold.
constexpr std::size_t MAX_READ_BYTES = std::size_t{32} << 20;
// However steady the progress, one read of the content ends after this.
constexpr std::chrono::milliseconds READ_LIMIT{5000};
// A paste target that takes nothing for this long loses its pipe.
constexpr std::chrono::milliseconds SEND_STALL_LIMIT{5000};
// A read that stalled is tried again after 1 s, then 3 s, unless the
// selection changes first.
constexpr int STALL_RETRIES = 2;
constexpr std::chrono::milliseconds FIRST_RETRY{1000};
// Paste requests served at once; past that a request gets a closed pipe.
constexpr int MAX_SENDERS = 16;
// Asked for in this order: the first one offered is read.
constexpr std::array<std::string_view, 4> TEXT_TYPES = {"text/plain;charset=utf-8", "UTF8_STRING",
                                                        "TEXT", "STRING"};
// What Vesk's own source offers: the names text readers ask for.
constexpr std::array<const char*, 5> OFFERED_TYPES = {"text/plain;charset=utf-8", "text/plain",
                                                      "UTF8_STRING", "TEXT", "STRING"};

struct Offer {
    zwlr_data_control_offer_v1* proxy = nullptr;
    std::vector<std::string> types;
};

void drop_offer(Offer* offer) {
    if (!offer) return;
    zwlr_data_control_offer_v1_destroy(offer->proxy);
    delete offer;
}

// Vesk's content as the selection: kept until the compositor cancels it.
struct Source {
    std::shared_ptr<const std::string> text;
    bool sensitive = false;
};

// Writes `data` to a paste target's pipe and closes it, giving up on a
// target that takes nothing for SEND_STALL_LIMIT. Runs on its own thread.
void serve_paste(int fd, std::shared_ptr<const std::string> data,
                 std::shared_ptr<std::atomic<int>> senders) {
    // A target that closes its end early must not end the process: the
    // write then fails with EPIPE, and the signal stays blocked here and is
    // taken back below.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::size_t done = 0;
    while (done < data->size()) {
        const ssize_t n = write(fd, data->data() + done, data->size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) break;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(SEND_STALL_LIMIT.count())) <= 0) break;
    }
    close(fd);
    const timespec now{};
    while (sigtimedwait(&pipe_signal, nullptr, &now) > 0) {
    }
    senders->fetch_sub(1);
}

}  // namespace

struct WaylandClipboard::Impl {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_device_v1* device = nullptr;
    // The selection as last announced; null when it is empty.
    Offer* current = nullptr;
    // A selection event came since the last read.
    bool changed = false;
    // The last read gave up on an owner that did not answer in time, and
    // how many more reads of that content come before it is left alone: a
    // busy owner is not a mute one.
    bool stalled = false;
    int retries = 0;
    std::chrono::milliseconds retry_delay{0};
    std::atomic<bool> lost{false};
    // Set in an Xwayland session (DISPLAY): there a text may come from an
    // X11 client through the compositor's bridge, and is then judged by
    // that client's own targets. The connection is the monitor's, made on
    // its first read that needs it.
    bool x11_session = false;
    std::unique_ptr<X11Clipboard> x11;
    // Wakes the monitor's wait: a write left requests unsent in the
    // connection's buffer, which only a later flush sends.
    int wake = -1;
    // Writes come from the user-interface thread; send and cancel events
    // are dispatched on the monitor's.
    std::mutex sources_lock;
    std::unordered_map<zwlr_data_control_source_v1*, Source> sources;
    std::shared_ptr<std::atomic<int>> senders = std::make_shared<std::atomic<int>>(0);

    ~Impl() {
        if (!display) return;
        drop_offer(current);
        for (auto& [proxy, source] : sources) zwlr_data_control_source_v1_destroy(proxy);
        if (device) zwlr_data_control_device_v1_destroy(device);
        if (manager) zwlr_data_control_manager_v1_destroy(manager);
        if (seat) wl_seat_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        wl_display_disconnect(display);
        if (wake >= 0) close(wake);
    }

    // --- events -----------------------------------------------------------

    static void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                          uint32_t) {
        auto* self = static_cast<Impl*>(data);
        const std::string_view what(interface);
        if (what == wl_seat_interface.name && !self->seat) {
            self->seat =
                static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        } else if (what == zwlr_data_control_manager_v1_interface.name && !self->manager) {
            // Version 1: the clipboard only, no primary selection events.
            self->manager = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
        }
    }
    static void on_global_remove(void*, wl_registry*, uint32_t) {}
    static constexpr wl_registry_listener registry_listener{on_global, on_global_remove};

    static void on_offer_type(void* data, zwlr_data_control_offer_v1*, const char* type) {
        auto* offer = static_cast<Offer*>(data);
        // A bound on what one owner can make this process keep.
        if (offer->types.size() < 256) offer->types.emplace_back(type);
    }
    static constexpr zwlr_data_control_offer_v1_listener offer_listener{on_offer_type};

    static void on_data_offer(void*, zwlr_data_control_device_v1*,
                              zwlr_data_control_offer_v1* proxy) {
        auto* offer = new Offer{proxy, {}};
        zwlr_data_control_offer_v1_add_listener(proxy, &offer_listener, offer);
    }
    static void on_selection(void* data, zwlr_data_control_device_v1*,
                             zwlr_data_control_offer_v1* proxy) {
        auto* self = static_cast<Impl*>(data);
        auto* offer =
            proxy ? static_cast<Offer*>(zwlr_data_control_offer_v1_get_user_data(proxy)) : nullptr;
        if (self->current != offer) drop_offer(self->current);
        self->current = offer;
        self->changed = true;
    }
    static void on_finished(void* data, zwlr_data_control_device_v1*) {
        static_cast<Impl*>(data)->lost = true;
    }
    static void on_primary_selection(void*, zwlr_data_control_device_v1*,
                                     zwlr_data_control_offer_v1* proxy) {
        if (proxy) drop_offer(static_cast<Offer*>(zwlr_data_control_offer_v1_get_user_data(proxy)));
    }
    static constexpr zwlr_data_control_device_v1_listener device_listener{
        on_data_offer, on_selection, on_finished, on_primary_selection};

    static void on_send(void* data, zwlr_data_control_source_v1* proxy, const char* type,
                        int32_t fd) {
        auto* self = static_cast<Impl*>(data);
        std::shared_ptr<const std::string> content;
        {
            std::lock_guard guard(self->sources_lock);
            const auto it = self->sources.find(proxy);
            if (it != self->sources.end()) {
                const std::string_view asked(type);
                if (asked == PASSWORD_HINT_FORMAT) {
                    if (it->second.sensitive) {
                        content = std::make_shared<const std::string>(PASSWORD_HINT_VALUE);
                    }
                } else if (std::find(OFFERED_TYPES.begin(), OFFERED_TYPES.end(), asked) !=
                           OFFERED_TYPES.end()) {
                    content = it->second.text;
                }
            }
        }
        if (!content || self->senders->fetch_add(1) >= MAX_SENDERS) {
            if (content) self->senders->fetch_sub(1);
            close(fd);
            return;
        }
        // Served off this thread: the monitor may be reading this very
        // content back through the compositor while the target waits.
        try {
            std::thread(serve_paste, fd, std::move(content), self->senders).detach();
        } catch (const std::system_error&) {
            self->senders->fetch_sub(1);
            close(fd);
        }
    }
    static void on_cancelled(void* data, zwlr_data_control_source_v1* proxy) {
        auto* self = static_cast<Impl*>(data);
        {
            std::lock_guard guard(self->sources_lock);
            self->sources.erase(proxy);
        }
        zwlr_data_control_source_v1_destroy(proxy);
    }
    static constexpr zwlr_data_control_source_v1_listener source_listener{on_send, on_cancelled};

    // --- the monitor's side ----------------------------------------------

    // Dispatches events until `fd` (when not -1) is readable, an event came
    // or `deadline` passed. 1 when `fd` is readable, 0 otherwise, -1 once
    // the connection is lost.
    int pump(int fd, Clock::time_point deadline) {
        if (lost) return -1;
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) {
                lost = true;
                return -1;
            }
        }
        // Requests the socket could not take yet: wait until it can, or
        // they stay unsent for as long as the compositor has nothing to say.
        bool backlog = false;
        if (wl_display_flush(display) < 0) {
            if (errno != EAGAIN) {
                wl_display_cancel_read(display);
                lost = true;
                return -1;
            }
            backlog = true;
        }
        int timeout = -1;
        if (deadline != Clock::time_point::max()) {
            const auto left = deadline - Clock::now();
            timeout =
                left <= Clock::duration::zero()
                    ? 0
                    : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        const short display_events = static_cast<short>(POLLIN | (backlog ? POLLOUT : 0));
        std::array<pollfd, 3> p{pollfd{wl_display_get_fd(display), display_events, 0},
                                pollfd{wake, POLLIN, 0}, pollfd{fd, POLLIN, 0}};
        const int r = poll(p.data(), fd >= 0 ? 3 : 2, timeout);
        if (r > 0 && (p[1].revents & POLLIN)) {
            std::uint64_t count = 0;
            while (::read(wake, &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
        if (r > 0 && (p[0].revents & POLLIN)) {
            if (wl_display_read_events(display) < 0) lost = true;
        } else {
            wl_display_cancel_read(display);
            if ((r < 0 && errno != EINTR) || (r > 0 && (p[0].revents & (POLLERR | POLLHUP)))) {
                lost = true;
            }
        }
        if (!lost && wl_display_dispatch_pending(display) < 0) lost = true;
        if (lost) return -1;
        return fd >= 0 && r > 0 && (p[2].revents & (POLLIN | POLLHUP)) ? 1 : 0;
    }

    static void on_sync_done(void* data, wl_callback*, uint32_t) {
        *static_cast<bool*>(data) = true;
    }
    static constexpr wl_callback_listener sync_listener{on_sync_done};

    // Every event the compositor sent before it answers a sync: a selection
    // withdrawn or replaced by then sets `changed`. False when no answer
    // came by `deadline`.
    bool settle(Clock::time_point deadline) {
        bool done = false;
        wl_callback* callback = wl_display_sync(display);
        wl_callback_add_listener(callback, &sync_listener, &done);
        while (!done && pump(-1, deadline) >= 0 && Clock::now() < deadline) {
        }
        wl_callback_destroy(callback);
        return done;
    }

    // The X11 side's holder, looked at before the text is read: an X11
    // client's content reaches Wayland only after it took the X11
    // selection, so an offer read after this is either that client's or one
    // older than it. Null outside an Xwayland session or without its X
    // server (then no X11 client can own anything either).
    std::optional<X11Holder> x11_holder() {
        if (!x11_session) return std::nullopt;
        if (!x11 || !x11->connected()) x11 = X11Clipboard::open(false);
        if (!x11) return std::nullopt;
        return x11->holder();
    }

    // Whether a text read with `holder` found before may be judged, after
    // adding to `formats` the targets of an X11 client that owns it. False
    // for an X11 client whose targets could not be had, or one that gave up
    // the selection during the read: its text went through the bridge, but
    // its targets are no longer its own.
    bool judge_x11(std::optional<X11Holder>& holder, std::vector<std::string>& formats) {
        if (!holder) return true;
        switch (holder->kind) {
            case X11Holder::Kind::Nobody:
            case X11Holder::Kind::Compositor: return true;
            case X11Holder::Kind::Client:
                if (!x11->holds(*holder)) return false;
                for (std::string& name : holder->targets) formats.push_back(std::move(name));
                return true;
            case X11Holder::Kind::Unknown: break;
        }
        return false;
    }

    // The content of the current offer under `type`, through a pipe, with
    // the usual bounds. Nullopt when it did not come whole.
    std::optional<std::string> receive(std::string_view type) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
        // Only our end is non-blocking: the owner writes as it likes.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        zwlr_data_control_offer_v1_receive(current->proxy, std::string(type).c_str(), fds[1]);
        wl_display_flush(display);
        close(fds[1]);
        std::string bytes;
        bool whole = false;
        const auto read_end = Clock::now() + READ_LIMIT;
        auto stall_end = std::min(Clock::now() + WAYLAND_STALL_LIMIT, read_end);
        for (;;) {
            constexpr std::size_t CHUNK = 64 << 10;
            const std::size_t had = bytes.size();
            bytes.resize(had + CHUNK);
            const ssize_t n = ::read(fds[0], bytes.data() + had, CHUNK);
            bytes.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            if (n == 0) {
                whole = true;
                break;
            }
            if (n > 0) {
                if (bytes.size() > MAX_READ_BYTES) break;
                stall_end = std::min(Clock::now() + WAYLAND_STALL_LIMIT, read_end);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN) break;
            if (Clock::now() >= stall_end) {
                stalled = true;
                break;
            }
            if (pump(fds[0], stall_end) < 0) break;
        }
        close(fds[0]);
        if (!whole) return std::nullopt;
        return bytes;
    }

    // With `judge`, the text is checked as a text to send needs: its owner
    // on the X11 side too, where there is one, and that it came whole.
    ClipboardSnapshot read_current(bool judge) {
        ClipboardSnapshot snapshot;
        if (!current) return snapshot;
        snapshot.formats = current->types;
        const auto type = std::find_first_of(TEXT_TYPES.begin(), TEXT_TYPES.end(),
                                             current->types.begin(), current->types.end());
        if (type == TEXT_TYPES.end()) return snapshot;
        std::optional<X11Holder> holder = judge ? x11_holder() : std::nullopt;
        std::optional<std::string> bytes = receive(*type);
        if (!bytes) return snapshot;
        // The offer read is gone once another was announced.
        if (changed) return {};
        if (judge) {
            // An owner killed while it writes ends its pipe as if it had
            // finished. Its death withdraws its selection, but the compositor
            // may learn of it only later; asked again, a dead owner gives
            // nothing, a live one the same text.
            const std::optional<std::string> again = receive(*type);
            if (changed) return {};
            if (again != bytes) {
                stalled = true;
                return {};
            }
        }
        // What happened while the text was read is known once the compositor
        // answers a round trip: a selection withdrawn or replaced by then
        // drops what was read. Two, one after the other: the compositor may
        // answer the first in the same pass in which it learns of a change.
        const bool x11_judged = judge_x11(holder, snapshot.formats);
        const auto settle_end = Clock::now() + WAYLAND_STALL_LIMIT;
        if (!settle(settle_end) || !settle(settle_end)) {
            stalled = true;
            return {};
        }
        if (changed) return {};
        if (!x11_judged) {
            // Read again later, as after a stall: never sent unjudged.
            stalled = true;
            return {};
        }
        if (*type == "STRING" && !valid_utf8(*bytes)) {
            *bytes = latin1_to_utf8(*bytes);
        } else {
            repair_utf8(*bytes);
        }
        snapshot.text = std::move(bytes);
        return snapshot;
    }

    // The selection read with the change flag checked after: a new owner
    // announced during the read is read in its turn.
    ClipboardSnapshot read_settled(bool judge) {
        stalled = false;
        for (int attempt = 0; attempt < 3 && !lost; ++attempt) {
            changed = false;
            ClipboardSnapshot snapshot = read_current(judge);
            if (!changed) return snapshot;
        }
        // Still changing hands: the next call reads what it settled on.
        changed = true;
        return {};
    }
};

std::unique_ptr<WaylandClipboard> WaylandClipboard::open(std::string* why) {
    const auto fail = [&](const char* reason) {
        if (why) *why = reason;
        return nullptr;
    };
    auto impl = std::make_unique<Impl>();
    impl->display = wl_display_connect(nullptr);
    if (!impl->display) return fail("pas de compositeur Wayland");
    impl->registry = wl_display_get_registry(impl->display);
    wl_registry_add_listener(impl->registry, &Impl::registry_listener, impl.get());
    if (wl_display_roundtrip(impl->display) < 0) return fail("compositeur Wayland injoignable");
    if (!impl->manager) return fail("le compositeur Wayland n'offre pas le protocole data-control");
    if (!impl->seat) return fail("le compositeur Wayland n'a aucun siège");
    impl->device = zwlr_data_control_manager_v1_get_data_device(impl->manager, impl->seat);
    zwlr_data_control_device_v1_add_listener(impl->device, &Impl::device_listener, impl.get());
    // The current selection is announced at once: it is there for `read`.
    if (wl_display_roundtrip(impl->display) < 0) return fail("compositeur Wayland injoignable");
    impl->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake < 0) return fail("compositeur Wayland injoignable");
    const char* x11_display = std::getenv("DISPLAY");
    impl->x11_session = x11_display && *x11_display;
    return std::unique_ptr<WaylandClipboard>(new WaylandClipboard(std::move(impl)));
}

WaylandClipboard::WaylandClipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WaylandClipboard::~WaylandClipboard() = default;

ClipboardSnapshot WaylandClipboard::read() {
    // Events already queued (a change since the last read) are taken first.
    if (!impl_->lost) impl_->pump(-1, Clock::now());
    return impl_->read_settled(true);
}

std::optional<std::string> WaylandClipboard::starting_text() {
    if (!impl_->lost) impl_->pump(-1, Clock::now());
    return impl_->read_settled(false).text;
}

std::optional<ClipboardSnapshot> WaylandClipboard::next() {
    Impl& w = *impl_;
    bool fresh = true;
    const auto deadline = w.retries > 0 ? Clock::now() + w.retry_delay : Clock::time_point::max();
    while (!w.changed) {
        if (w.pump(-1, deadline) < 0) return std::nullopt;
        if (!w.changed && Clock::now() >= deadline) {
            // No new owner since a read that stalled: try that content again.
            fresh = false;
            --w.retries;
            w.retry_delay *= 3;
            break;
        }
    }
    if (fresh) {
        w.retries = STALL_RETRIES;
        w.retry_delay = FIRST_RETRY;
    }
    ClipboardSnapshot snapshot = w.read_settled(true);
    if (w.lost) return std::nullopt;
    if (!w.stalled) w.retries = 0;
    return snapshot;
}

bool WaylandClipboard::write(std::string_view text, bool sensitive) {
    Impl& w = *impl_;
    if (w.lost) return false;
    auto content = std::make_shared<const std::string>(text);
    std::lock_guard guard(w.sources_lock);
    zwlr_data_control_source_v1* source =
        zwlr_data_control_manager_v1_create_data_source(w.manager);
    // No event reaches the source before set_selection below is sent, so
    // the monitor's thread cannot see it without its listener.
    zwlr_data_control_source_v1_add_listener(source, &Impl::source_listener, &w);
    for (const char* type : OFFERED_TYPES) zwlr_data_control_source_v1_offer(source, type);
    if (sensitive) zwlr_data_control_source_v1_offer(source, PASSWORD_HINT_FORMAT);
    w.sources.emplace(source, Source{std::move(content), sensitive});
    zwlr_data_control_device_v1_set_selection(w.device, source);
    if (wl_display_flush(w.display) < 0) {
        if (errno != EAGAIN) {
            w.lost = true;
            return false;
        }
        // The rest goes out from the monitor's wait, as the socket drains.
        const std::uint64_t one = 1;
        while (::write(w.wake, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    return true;
}

}  // namespace vesk::desktop::platform
