#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/clipboard_sync.hpp"
#include "check.hpp"
#include "platform/system_clipboard.hpp"
#include "vesk/core/sync_rule.hpp"

using vesk::desktop::platform::windows_clipboard;

namespace {

// The order matters: has_mark and marks in Content use the same indexes, so has_mark[2] is
// CanIncludeInClipboardHistory.
const wchar_t* const MARKS[] = {L"ExcludeClipboardContentFromMonitorProcessing",
                                L"CanUploadToCloudClipboard", L"CanIncludeInClipboardHistory"};

// What is on the clipboard, read with the plain Win32 calls.
struct Content {
    // Tells a clipboard that could not be opened from one that is empty.
    bool opened = false;
    std::vector<UINT> formats;
    std::vector<std::uint8_t> unicode;             // the CF_UNICODETEXT block, whole
    std::vector<std::vector<std::uint8_t>> marks;  // each mark's block; empty when absent
    bool has_mark[3] = {false, false, false};
};

// Copies the bytes out while the clipboard is still open, since the handle belongs to the
// clipboard and must not be used after it is closed. A null handle gives an empty vector.
std::vector<std::uint8_t> block_of(HANDLE data) {
    std::vector<std::uint8_t> out;
    if (data == nullptr) return out;
    const auto* p = static_cast<const std::uint8_t*>(GlobalLock(data));
    if (p != nullptr) out.assign(p, p + GlobalSize(data));
    GlobalUnlock(data);
    return out;
}

Content inspect() {
    Content c;
    if (!OpenClipboard(nullptr)) return c;
    c.opened = true;
    for (UINT f = EnumClipboardFormats(0); f != 0; f = EnumClipboardFormats(f))
        c.formats.push_back(f);
    c.unicode = block_of(GetClipboardData(CF_UNICODETEXT));
    for (int i = 0; i < 3; ++i) {
        // Registering a name that already exists returns its existing number, so this finds the
        // format whoever registered it first.
        UINT id = RegisterClipboardFormatW(MARKS[i]);
        c.has_mark[i] = IsClipboardFormatAvailable(id) != FALSE;
        // An absent mark still adds an empty entry, which keeps marks[i] in step with MARKS[i].
        c.marks.push_back(c.has_mark[i] ? block_of(GetClipboardData(id))
                                        : std::vector<std::uint8_t>{});
    }
    CloseClipboard();
    return c;
}

// Builds the block with its terminator: the extra unit stays zero, so u"before" with 6 units gives
// 14 bytes. The length comes from the view, so a NUL inside the text is kept.
std::vector<std::uint8_t> utf16_block(std::u16string_view text) {
    std::vector<std::uint8_t> out((text.size() + 1) * 2, 0);
    std::memcpy(out.data(), text.data(), text.size() * 2);
    return out;
}

// Puts raw data on the clipboard as another program would: the text block as
// given, and each named registered format with a 4-byte value.
bool put_raw(const std::vector<std::uint8_t>& unicode,
             const std::vector<const wchar_t*>& extra = {}) {
    if (!OpenClipboard(nullptr)) return false;
    EmptyClipboard();
    auto set = [](UINT format, const void* bytes, std::size_t size) {
        HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
        if (memory == nullptr) return false;
        std::memcpy(GlobalLock(memory), bytes, size);
        GlobalUnlock(memory);
        // On success the system owns the memory and it must not be freed here; only a refused
        // block is still ours.
        if (SetClipboardData(format, memory) != nullptr) return true;
        GlobalFree(memory);
        return false;
    };
    bool ok = set(CF_UNICODETEXT, unicode.data(), unicode.size());
    const std::uint32_t one = 1;
    // After the first failure no further format is placed, but the clipboard is still closed
    // below.
    for (const wchar_t* name : extra) ok = ok && set(RegisterClipboardFormatW(name), &one, 4);
    CloseClipboard();
    return ok;
}

// Another program's window that keeps the clipboard open until released.
class Holder {
public:
    // The thread creates the window, opens the clipboard and closes it again, because a window and
    // an open clipboard are tied to their thread. The constructor waits for ready_, so holding()
    // has its final answer once it returns.
    Holder() {
        thread_ = std::thread([this] {
            HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                          nullptr, nullptr);
            opened_ = window != nullptr && OpenClipboard(window);
            SetEvent(ready_);
            WaitForSingleObject(release_, INFINITE);
            if (opened_) CloseClipboard();
            if (window != nullptr) DestroyWindow(window);
        });
        WaitForSingleObject(ready_, INFINITE);
    }
    ~Holder() {
        // The thread waits on release_, so it must have ended before the handles are closed.
        release();
        CloseHandle(ready_);
        CloseHandle(release_);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    bool holding() const { return opened_; }
    void release() {
        // Makes a second call harmless, such as the destructor's after an explicit release. The
        // join means the clipboard is closed when this returns.
        if (!thread_.joinable()) return;
        SetEvent(release_);
        thread_.join();
    }

private:
    // Both events are manual-reset and start unset, so a signal given before the other thread
    // begins to wait is not lost. They are initialised before the constructor body starts the
    // thread that uses them.
    HANDLE ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> opened_{false};
    std::thread thread_;
};

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

TEST(clipboard_writes_unicode_text_with_marks_only_when_sensitive) {
    auto clipboard = windows_clipboard();
    // The same text in both encodings. The last character takes a surrogate pair in UTF-16 and
    // four bytes in UTF-8, so the block is 10 units and a NUL, 22 bytes.
    const std::u16string text = u"h\u00e9llo \u2713 \U0001F600";
    const std::string utf8 = "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80";

    CHECK(clipboard->write(utf8, true));
    Content sensitive = inspect();
    // Needed before the loop: if the clipboard did not open, marks is empty and marks[i] would be
    // out of range.
    REQUIRE(sensitive.opened);
    CHECK(sensitive.unicode == utf16_block(text));
    for (int i = 0; i < 3; ++i) {
        CHECK(sensitive.has_mark[i]);
        CHECK(sensitive.marks[i] == std::vector<std::uint8_t>(4, 0));
    }

    // Writing the same text again as not sensitive must also remove the marks left by the first
    // write.
    CHECK(clipboard->write(utf8, false));
    Content plain = inspect();
    CHECK(plain.unicode == utf16_block(text));
    for (int i = 0; i < 3; ++i) CHECK(!plain.has_mark[i]);
}

TEST(clipboard_empty_text_is_one_nul) {
    auto clipboard = windows_clipboard();
    // Starts with both a text and a mark, so the checks show that writing an empty text replaces
    // them rather than doing nothing.
    REQUIRE(put_raw(utf16_block(u"before"), {L"CanIncludeInClipboardHistory"}));
    CHECK(clipboard->write("", false));
    Content c = inspect();
    CHECK(c.unicode == std::vector<std::uint8_t>(2, 0));
    CHECK(!c.has_mark[2]);
    auto snapshot = clipboard->read();
    // An empty text is present but empty, unlike the missing text of a clipboard that holds other
    // formats only.
    CHECK(snapshot.text == std::optional<std::string>(""));
}

TEST(clipboard_read_lists_registered_names_with_the_text) {
    auto clipboard = windows_clipboard();
    // A password manager's text carries its marker: judged with its own formats.
    REQUIRE(put_raw(utf16_block(u"hunter2"),
                    {L"ExcludeClipboardContentFromMonitorProcessing", L"Vesk.Test.Other"}));
    auto marked = clipboard->read();
    CHECK(marked.text == std::optional<std::string>("hunter2"));
    CHECK(contains(marked.formats, "ExcludeClipboardContentFromMonitorProcessing"));
    CHECK(contains(marked.formats, "Vesk.Test.Other"));
    // The marker alone must block the text: the second half keeps Vesk.Test.Other and is allowed
    // to sync.
    CHECK(!vesk::core::should_sync(marked.formats, marked.text));

    // The next text comes without a marker and passes.
    REQUIRE(put_raw(utf16_block(u"plain"), {L"Vesk.Test.Other"}));
    auto plain = clipboard->read();
    CHECK(plain.text == std::optional<std::string>("plain"));
    CHECK(contains(plain.formats, "Vesk.Test.Other"));
    CHECK(!contains(plain.formats, "ExcludeClipboardContentFromMonitorProcessing"));
    CHECK(vesk::core::should_sync(plain.formats, plain.text));
}

TEST(clipboard_read_converts_and_cuts_at_the_first_nul) {
    auto clipboard = windows_clipboard();
    struct Case {
        std::u16string block;  // the data as placed, a NUL is added after it
        std::optional<std::string> text;
    };
    // The explicit length 5 keeps the NUL inside the first block, and the read stops there with
    // "ab". In the second, 0xD800 has no low surrogate after it and becomes U+FFFD, the bytes EF
    // BF BD.
    const Case cases[] = {
        {std::u16string(u"ab\0cd", 5), "ab"},
        {std::u16string{u'x', char16_t(0xD800), u'y'}, "x\xEF\xBF\xBDy"},
    };
    for (const auto& c : cases) {
        REQUIRE(put_raw(utf16_block(c.block)));
        CHECK(clipboard->read().text == c.text);
    }
    // No text at all: only another format.
    REQUIRE(OpenClipboard(nullptr));
    EmptyClipboard();
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 4);
    REQUIRE(SetClipboardData(RegisterClipboardFormatW(L"Vesk.Test.Image"), memory) != nullptr);
    CloseClipboard();
    auto snapshot = clipboard->read();
    CHECK(!snapshot.text.has_value());
    CHECK(contains(snapshot.formats, "Vesk.Test.Image"));
}

TEST(clipboard_held_by_another_window_fails_then_recovers) {
    auto clipboard = windows_clipboard();
    REQUIRE(put_raw(utf16_block(u"kept")));
    {
        // The inner scope ends the hold through the destructor, so the calls after it find the
        // clipboard free. "kept" must survive because the write in between was refused.
        Holder holder;
        REQUIRE(holder.holding());
        // Both calls must give up on their own while the clipboard stays held.
        auto snapshot = clipboard->read();
        CHECK(!snapshot.text.has_value());
        CHECK(snapshot.formats.empty());
        CHECK(!clipboard->write("lost", false));
    }
    auto later = clipboard->read();
    CHECK(later.text == std::optional<std::string>("kept"));
    CHECK(clipboard->write("after", false));
    CHECK(clipboard->read().text == std::optional<std::string>("after"));
}

TEST(clipboard_monitor_sends_copies_but_not_what_the_writer_put) {
    // The portable monitor cycle and writer over the Win32 clipboard: the
    // writer's UTF-8 must come back byte for byte through the UTF-16 read.
    using namespace vesk::desktop;
    std::shared_ptr<platform::ClipboardAccess> clipboard = windows_clipboard();
    REQUIRE(put_raw(utf16_block(u"there at start")));
    // Seeded with the text already present, so the first cycle sends nothing.
    auto shared = std::make_shared<LockedClipboardLogic>(clipboard->read().text);
    CHECK(!monitor_cycle(*shared, clipboard->read()).has_value());

    ClipboardWriter writer(shared, clipboard);
    for (bool sensitive : {true, false}) {
        CHECK(writer.write("from the phone \xE2\x9C\x93 \xF0\x9F\x98\x80", sensitive));
        CHECK(!monitor_cycle(*shared, clipboard->read()).has_value());
    }

    // A received text with a NUL: what Windows keeps of it (up to the NUL) is
    // what the writer records, so the monitor does not send that part back.
    for (bool sensitive : {false, true}) {
        // The length 12 counts "before", the NUL and "after"; without it the string would end at
        // the NUL.
        const std::string with_nul("before\0after", 12);
        writer.write(with_nul, sensitive);
        CHECK(clipboard->read().text == std::optional<std::string>("before"));
        CHECK(!monitor_cycle(*shared, clipboard->read()).has_value());
        CHECK(shared->last() == std::optional<std::string>("before"));
        // Puts a different text in place, so the second pass cannot succeed on the "before" left
        // by the first.
        writer.write("x", false);
    }

    // Another program's copy is sent once.
    REQUIRE(put_raw(utf16_block(u"copied \u00e9")));
    auto clip = monitor_cycle(*shared, clipboard->read());
    REQUIRE(clip.has_value());
    CHECK_EQ(clip->text, std::string("copied \xC3\xA9"));
    CHECK(!clip->sensitive);
    // The content has not changed since the cycle that sent it, so it must not be sent again.
    CHECK(!monitor_cycle(*shared, clipboard->read()).has_value());
}

TEST(clipboard_monitor_stopped_ends_its_thread_holding_nothing) {
    // What vesk.exe's exit waits for: asked to stop, the monitor on the Win32
    // clipboard wakes from its sleep, and once its bare thread has ended
    // (its handle signalled) it holds neither the clipboard nor its sender.
    using namespace vesk::desktop;
    struct Sink final : ServiceCommands {
        bool send(vesk::server::ServiceCommand) override { return true; }
    };
    std::shared_ptr<platform::ClipboardAccess> clipboard = windows_clipboard();
    auto commands = std::make_shared<Sink>();
    std::weak_ptr<platform::ClipboardAccess> held_clipboard = clipboard;
    std::weak_ptr<ServiceCommands> held_commands = commands;
    MonitorOptions options;
    options.interval = std::chrono::hours(1);  // only the stop can wake it
    options.stop = std::make_shared<MonitorStop>();
    auto stop = options.stop;
    vesk::core::WatchedThread monitor =
        start_monitor(std::make_shared<LockedClipboardLogic>(), std::move(clipboard),
                      std::move(commands), std::move(options));
    CHECK(!monitor.ended());
    stop->request();
    while (!monitor.ended()) Sleep(1);
    CHECK(held_clipboard.expired());
    CHECK(held_commands.expired());
}
