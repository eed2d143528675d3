#include "platform/clipboard_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clipboard_text.hpp"

namespace vesk::desktop::platform {

// x11_resource_mask.cpp: the bits of a resource ID that a client picks; the
// others name the client.
unsigned long x11_resource_mask(Display* display);

namespace {

using Clock = std::chrono::steady_clock;

// Content past this size is left unread: far beyond what may be sent, and a
// bound on what an owner can make this process hold.
constexpr std::size_t MAX_READ_BYTES = std::size_t{32} << 20;
// However steady the progress, one read of the content ends after this.
constexpr std::chrono::milliseconds READ_LIMIT{5000};
// A read that stalled is tried again after 1 s, then 3 s, unless the
// clipboard changes hands first.
constexpr int STALL_RETRIES = 2;
constexpr std::chrono::milliseconds FIRST_RETRY{1000};
// Atom names are fixed for the server's life; the cache only needs a bound.
constexpr std::size_t MAX_CACHED_NAMES = 4096;

// Xlib's default handler ends the process on any protocol error, and an
// owner can provoke one (a bogus atom in its target list). Here errors are
// outcomes: the call that met one reports failure.
int ignore_error(Display*, XErrorEvent*) { return 0; }

struct XFreeDeleter {
    void operator()(unsigned char* p) const {
        if (p) XFree(p);
    }
};
using XData = std::unique_ptr<unsigned char, XFreeDeleter>;

enum class Outcome { Data, Refused, Skip };

struct Reply {
    Outcome outcome = Outcome::Skip;
    int format = 0;
    std::string bytes;
};

}  // namespace

struct X11Clipboard::Impl {
    Display* display = nullptr;
    Window window = 0;
    bool xfixes = false;
    int xfixes_event = 0;
    Atom clipboard = None;
    Atom targets = None;
    Atom incr = None;
    Atom utf8_string = None;
    Atom text_utf8 = None;
    Atom wm_check = None;
    unsigned long resource_mask = 0;
    // Answers go to a new property each time, so that a late chunk from an
    // abandoned transfer never lands in the next one.
    std::array<Atom, 4> properties{};
    std::size_t next_property = 0;
    Atom property = None;
    // An owner change arrived while waiting for something else.
    bool changed = false;
    bool lost = false;
    // The last read gave up on an owner that did not answer in time.
    bool stalled = false;
    // Later reads of a content whose read stalled: a busy owner is not a
    // mute one.
    int retries = 0;
    std::chrono::milliseconds retry_delay{0};
    std::unordered_map<Atom, std::string> names;

    ~Impl() {
        if (!display) return;
        if (window) XDestroyWindow(display, window);
        XCloseDisplay(display);
    }

    bool owner_change(const XEvent& e) const {
        return xfixes && e.type == xfixes_event + XFixesSelectionNotify;
    }

    // Takes events until `want` accepts one (left in `out`) or `deadline`
    // passes. Owner changes met on the way are noted; the rest is dropped.
    template <class Want>
    bool wait_for(Want want, Clock::time_point deadline, XEvent& out) {
        for (;;) {
            while (XPending(display) > 0) {
                XNextEvent(display, &out);
                if (want(out)) return true;
                if (owner_change(out)) changed = true;
            }
            int timeout = -1;
            if (deadline != Clock::time_point::max()) {
                const auto left = deadline - Clock::now();
                if (left <= Clock::duration::zero()) return false;
                timeout =
                    static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            }
            pollfd p{ConnectionNumber(display), POLLIN, 0};
            const int r = poll(&p, 1, timeout);
            if ((r < 0 && errno != EINTR) ||
                (r > 0 && !(p.revents & POLLIN) && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))) {
                lost = true;
                return false;
            }
        }
    }

    // Reads and deletes our property, appended to `bytes`; false when it
    // cannot be had whole or would take `bytes` past MAX_READ_BYTES.
    bool take_property(Atom& type, int& format, std::string& bytes) {
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* raw = nullptr;
        const long units = static_cast<long>(MAX_READ_BYTES / 4 + 1);
        if (XGetWindowProperty(display, window, property, 0, units, True, AnyPropertyType, &type,
                               &format, &items, &after, &raw) != Success) {
            return false;
        }
        const XData data(raw);
        if (after != 0 || type == None) return false;
        // Xlib hands 16- and 32-bit items as shorts and longs.
        const std::size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
        const std::size_t size = items * unit;
        if (size > MAX_READ_BYTES - bytes.size()) return false;
        bytes.append(reinterpret_cast<const char*>(raw), size);
        return true;
    }

    // One conversion of CLIPBOARD to `target`, INCR transfers included. Each
    // answer is awaited for at most X11_STALL_LIMIT.
    Reply convert(Atom target, Clock::time_point read_end) {
        Reply reply;
        if (lost) return reply;
        const auto stall_end = [&] { return std::min(Clock::now() + X11_STALL_LIMIT, read_end); };
        property = properties[next_property++ % properties.size()];
        XDeleteProperty(display, window, property);
        XConvertSelection(display, clipboard, target, property, window, CurrentTime);
        XEvent e;
        const bool answered = wait_for(
            [&](const XEvent& ev) {
                return ev.type == SelectionNotify && ev.xselection.requestor == window &&
                       ev.xselection.selection == clipboard && ev.xselection.target == target;
            },
            stall_end(), e);
        if (!answered) {
            stalled = true;
            return reply;
        }
        if (e.xselection.property == None) {
            reply.outcome = Outcome::Refused;
            return reply;
        }
        Atom type = None;
        if (!take_property(type, reply.format, reply.bytes)) return reply;
        if (type != incr) {
            reply.outcome = Outcome::Data;
            return reply;
        }
        // INCR: deleting the property (done above) asks for the first chunk;
        // each chunk read and deleted asks for the next; an empty one ends it.
        std::size_t announced = 0;
        if (reply.bytes.size() >= sizeof(long)) {
            long value = 0;
            std::memcpy(&value, reply.bytes.data(), sizeof(long));
            if (value > 0) announced = static_cast<std::size_t>(value);
        }
        reply.bytes.clear();
        reply.bytes.shrink_to_fit();
        // The announced size is only a lower bound; chunks go straight in.
        reply.bytes.reserve(std::min(announced, MAX_READ_BYTES));
        for (;;) {
            const bool chunk_ready = wait_for(
                [&](const XEvent& ev) {
                    return ev.type == PropertyNotify && ev.xproperty.window == window &&
                           ev.xproperty.atom == property && ev.xproperty.state == PropertyNewValue;
                },
                stall_end(), e);
            stalled = stalled || !chunk_ready;
            const std::size_t before = reply.bytes.size();
            if (!chunk_ready || !take_property(type, reply.format, reply.bytes)) {
                reply.bytes = std::string();
                return reply;
            }
            if (reply.bytes.size() == before) break;
        }
        // The announced size is a lower bound: a transfer that an owner ends
        // short of it gave a piece of the text, which must never go out as
        // the text; it is read again, as after a stall.
        if (reply.bytes.size() < std::min(announced, MAX_READ_BYTES)) {
            stalled = true;
            reply.bytes = std::string();
            return reply;
        }
        reply.outcome = Outcome::Data;
        return reply;
    }

    static std::vector<Atom> atoms_of(const Reply& list) {
        std::vector<Atom> atoms(list.bytes.size() / sizeof(long));
        for (std::size_t i = 0; i < atoms.size(); ++i) {
            long value = 0;
            std::memcpy(&value, list.bytes.data() + i * sizeof(long), sizeof(long));
            atoms[i] = static_cast<Atom>(value);
        }
        return atoms;
    }

    // The window manager's check window, when one is in force: the root's
    // _NET_SUPPORTING_WM_CHECK, naming a window that names itself.
    Window window_manager() {
        const auto named_on = [&](Window on) -> Window {
            Atom type = None;
            int format = 0;
            unsigned long items = 0;
            unsigned long after = 0;
            unsigned char* raw = nullptr;
            if (XGetWindowProperty(display, on, wm_check, 0, 1, False, XA_WINDOW, &type, &format,
                                   &items, &after, &raw) != Success) {
                return None;
            }
            const XData data(raw);
            if (type != XA_WINDOW || format != 32 || items != 1 || !raw) return None;
            unsigned long value = 0;
            std::memcpy(&value, raw, sizeof value);
            return static_cast<Window>(value);
        };
        const Window wm = named_on(DefaultRootWindow(display));
        return wm != None && named_on(wm) == wm ? wm : None;
    }

    X11Holder holder() {
        X11Holder found;
        if (lost) return found;
        const Window owner = XGetSelectionOwner(display, clipboard);
        found.window = owner;
        if (owner == None) {
            found.kind = X11Holder::Kind::Nobody;
            return found;
        }
        // On Xwayland the window manager is the compositor, and its bridge
        // owns the selection through the same X connection.
        const Window wm = window_manager();
        if (wm != None && (owner & ~resource_mask) == (wm & ~resource_mask)) {
            found.kind = X11Holder::Kind::Compositor;
            return found;
        }
        stalled = false;
        const Reply list = convert(targets, Clock::now() + READ_LIMIT);
        // A list that another owner may have given is no answer either.
        if (list.outcome != Outcome::Data || list.format != 32 ||
            XGetSelectionOwner(display, clipboard) != owner) {
            return found;
        }
        found.targets = names_of(atoms_of(list));
        found.kind = X11Holder::Kind::Client;
        return found;
    }

    std::vector<std::string> names_of(const std::vector<Atom>& atoms) {
        std::vector<Atom> unknown;
        for (const Atom a : atoms) {
            if (a != None && !names.contains(a)) unknown.push_back(a);
        }
        if (!unknown.empty()) {
            if (names.size() + unknown.size() > MAX_CACHED_NAMES) names.clear();
            std::vector<char*> got(unknown.size(), nullptr);
            // One round trip for all; with a bogus atom among them it fails
            // as a whole, and the names are asked one by one.
            if (!XGetAtomNames(display, unknown.data(), static_cast<int>(unknown.size()),
                               got.data())) {
                for (std::size_t i = 0; i < unknown.size(); ++i) {
                    got[i] = XGetAtomName(display, unknown[i]);
                }
            }
            for (std::size_t i = 0; i < unknown.size(); ++i) {
                if (got[i]) {
                    names.emplace(unknown[i], got[i]);
                    XFree(got[i]);
                }
            }
        }
        std::vector<std::string> out;
        out.reserve(atoms.size());
        for (const Atom a : atoms) {
            const auto it = names.find(a);
            if (it != names.end()) out.push_back(it->second);
        }
        return out;
    }

    // One read with the owner checked before and after: the targets and the
    // text are two requests, and a new owner may answer the second.
    ClipboardSnapshot read() {
        stalled = false;
        for (int attempt = 0; attempt < 3 && !lost; ++attempt) {
            const Window owner = XGetSelectionOwner(display, clipboard);
            if (owner == None) return {};
            changed = false;
            ClipboardSnapshot snapshot = read_once();
            bool moved = changed || XGetSelectionOwner(display, clipboard) != owner;
            XEvent e;
            while (xfixes && XCheckTypedEvent(display, xfixes_event + XFixesSelectionNotify, &e)) {
                moved = true;
            }
            changed = false;
            if (!moved) return snapshot;
        }
        // Still changing hands: the change that comes next is read then.
        changed = true;
        return {};
    }

    ClipboardSnapshot read_once() {
        ClipboardSnapshot snapshot;
        const auto read_end = Clock::now() + READ_LIMIT;
        const Reply list = convert(targets, read_end);
        if (list.outcome == Outcome::Skip) return snapshot;
        std::vector<Atom> offered;
        if (list.outcome == Outcome::Data && list.format == 32) offered = atoms_of(list);
        // An owner that lists no targets is still asked for the text forms.
        const std::array<Atom, 3> text_forms{utf8_string, text_utf8, XA_STRING};
        for (const Atom form : text_forms) {
            if (!offered.empty() &&
                std::find(offered.begin(), offered.end(), form) == offered.end()) {
                continue;
            }
            Reply text = convert(form, read_end);
            if (text.outcome == Outcome::Skip) return snapshot;
            if (text.outcome == Outcome::Refused || text.format != 8) continue;
            if (!text.bytes.empty() && text.bytes.back() == '\0') text.bytes.pop_back();
            if (form == XA_STRING) {
                text.bytes = latin1_to_utf8(text.bytes);
            } else {
                repair_utf8(text.bytes);
            }
            snapshot.text = std::move(text.bytes);
            break;
        }
        snapshot.formats = names_of(offered);
        return snapshot;
    }
};

std::unique_ptr<X11Clipboard> X11Clipboard::open(bool watch_changes) {
    static std::once_flag handler;
    std::call_once(handler, [] { XSetErrorHandler(ignore_error); });
    auto impl = std::make_unique<Impl>();
    impl->display = XOpenDisplay(nullptr);
    if (!impl->display) return nullptr;
    Display* d = impl->display;
    impl->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, impl->window, PropertyChangeMask);
    std::array<char*, 6> names{const_cast<char*>("CLIPBOARD"),
                               const_cast<char*>("TARGETS"),
                               const_cast<char*>("INCR"),
                               const_cast<char*>("UTF8_STRING"),
                               const_cast<char*>("text/plain;charset=utf-8"),
                               const_cast<char*>("_NET_SUPPORTING_WM_CHECK")};
    std::array<Atom, 6> atoms{};
    XInternAtoms(d, names.data(), static_cast<int>(names.size()), False, atoms.data());
    impl->clipboard = atoms[0];
    impl->targets = atoms[1];
    impl->incr = atoms[2];
    impl->utf8_string = atoms[3];
    impl->text_utf8 = atoms[4];
    impl->wm_check = atoms[5];
    impl->resource_mask = x11_resource_mask(d);
    std::array<char*, 4> property_names{
        const_cast<char*>("VESK_SELECTION_0"), const_cast<char*>("VESK_SELECTION_1"),
        const_cast<char*>("VESK_SELECTION_2"), const_cast<char*>("VESK_SELECTION_3")};
    XInternAtoms(d, property_names.data(), static_cast<int>(property_names.size()), False,
                 impl->properties.data());
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (watch_changes && XFixesQueryExtension(d, &impl->xfixes_event, &error_base) &&
        XFixesQueryVersion(d, &major, &minor) && major >= 1) {
        impl->xfixes = true;
        XFixesSelectSelectionInput(d, impl->window, impl->clipboard,
                                   XFixesSetSelectionOwnerNotifyMask |
                                       XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
    }
    // The selection is in force before the caller's first read.
    XSync(d, False);
    return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Clipboard::~X11Clipboard() = default;

bool X11Clipboard::reports_changes() const { return impl_->xfixes; }

std::optional<std::string> X11Clipboard::starting_text() { return impl_->read().text; }

X11Holder X11Clipboard::holder() { return impl_->holder(); }

bool X11Clipboard::holds(const X11Holder& holder) {
    return !impl_->lost && XGetSelectionOwner(impl_->display, impl_->clipboard) == holder.window;
}

bool X11Clipboard::connected() const { return !impl_->lost; }

ClipboardSnapshot X11Clipboard::read() { return impl_->read(); }

std::optional<ClipboardSnapshot> X11Clipboard::next() {
    Impl& x = *impl_;
    if (x.lost) return std::nullopt;
    if (!x.xfixes) {
        std::this_thread::sleep_for(X11_POLL_INTERVAL);
        return x.read();
    }
    bool fresh = true;
    if (!x.changed) {
        XEvent e;
        const auto deadline =
            x.retries > 0 ? Clock::now() + x.retry_delay : Clock::time_point::max();
        if (!x.wait_for([&](const XEvent& ev) { return x.owner_change(ev); }, deadline, e)) {
            if (x.lost) return std::nullopt;
            // No new owner since a read that stalled: try that content again.
            fresh = false;
            --x.retries;
            x.retry_delay *= 3;
        }
    }
    if (fresh) {
        x.retries = STALL_RETRIES;
        x.retry_delay = FIRST_RETRY;
    }
    // Changes already queued are covered by this one read.
    while (XPending(x.display) > 0) {
        XEvent e;
        XNextEvent(x.display, &e);
    }
    x.changed = false;
    ClipboardSnapshot snapshot = x.read();
    if (!x.stalled) x.retries = 0;
    return snapshot;
}

}  // namespace vesk::desktop::platform
