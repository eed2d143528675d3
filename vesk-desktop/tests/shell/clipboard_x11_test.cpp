// Clipboard sync against the real X11 clipboard: this binary starts its own
// Xvfb, other programs (xclip, or this binary in --serve mode) own the
// clipboard, and the real monitor, reader and writer run on it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/clipboard_sync.hpp"
#include "platform/clipboard_x11.hpp"
#include "shell/clipboard_qt.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vesk::desktop {
namespace {

using namespace std::chrono_literals;

std::string temp_dir;
std::string self_path;

// Keeps the Qt event loop running while waiting, so the monitor's snapshot
// requests and other programs' reads of our clipboard are served.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

struct ProcessResult {
    int status = -1;
    QByteArray out;
};

// Runs a command to completion while serving the event loop.
ProcessResult run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    p.waitForStarted();
    wait_until([&] { return p.state() == QProcess::NotRunning; }, 20000ms);
    ProcessResult r;
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    return r;
}

bool has(const std::vector<std::string>& formats, const std::string& name) {
    return std::find(formats.begin(), formats.end(), name) != formats.end();
}

// xclip takes the selection in a background child and serves it until
// another owner takes over; its parent may exit before the child owns it, so
// wait until the clipboard shows the new content.
void xclip_set(const std::string& bytes, const char* target = nullptr) {
    const std::string file = temp_dir + "/clip";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    QStringList args{"-selection", "clipboard", "-i", QString::fromStdString(file)};
    if (target) args << "-t" << target;
    ASSERT_EQ(run("xclip", args).status, 0);
    auto reader = platform::qt_clipboard();
    ASSERT_TRUE(wait_until([&] {
        const auto now = reader->read();
        if (target) return has(now.formats, target);
        return now.text == bytes && !has(now.formats, platform::PASSWORD_HINT_FORMAT);
    })) << "xclip did not take the clipboard";
}

ProcessResult xclip_get(const char* target = nullptr) {
    QStringList args{"-selection", "clipboard", "-o"};
    if (target) args << "-t" << target;
    return run("xclip", args);
}

// A text offered together with the password-manager hint, as a password
// manager would: served by this binary in --serve mode.
void serve_with_hint(const std::string& text) {
    auto* p = new QProcess;  // lives until it has lost the selection
    p->start(QString::fromStdString(self_path), {"--serve", QString::fromStdString(text)});
    ASSERT_TRUE(p->waitForReadyRead(10000));
    ASSERT_EQ(p->readLine().trimmed(), "ready");
    QObject::connect(p, &QProcess::finished, p, &QObject::deleteLater);
}

class Collector final : public ServiceCommands {
public:
    bool send(server::ServiceCommand command) override {
        std::lock_guard guard(lock_);
        if (closed_) return false;
        texts_.push_back(std::get<server::command::Broadcast>(command).clip.text);
        return true;
    }
    std::vector<std::string> texts() {
        std::lock_guard guard(lock_);
        return texts_;
    }
    void close() {
        std::lock_guard guard(lock_);
        closed_ = true;
    }

private:
    std::mutex lock_;
    std::vector<std::string> texts_;
    bool closed_ = false;
};

class X11Clipboard : public ::testing::Test {
protected:
    std::shared_ptr<platform::ClipboardAccess> clipboard = platform::qt_clipboard();
    std::shared_ptr<Collector> sent = std::make_shared<Collector>();
    std::shared_ptr<LockedClipboardLogic> shared;
    std::shared_ptr<std::atomic<int>> cycles = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    std::thread monitor;

    // Seeds from the clipboard as start-up does, then starts the monitor.
    void start() {
        shared = std::make_shared<LockedClipboardLogic>(clipboard->read().text);
        monitor = std::thread([shared = shared, clipboard = clipboard, sent = sent, cycles = cycles,
                               finished = finished] {
            run_monitor(shared, clipboard, sent, MonitorOptions{100ms, [cycles] { ++*cycles; }});
            *finished = true;
        });
    }

    // Lets the monitor look at the current clipboard at least twice.
    void settle() {
        const int target = *cycles + 2;
        ASSERT_TRUE(wait_until([&] { return *cycles >= target; }));
    }

    void expect_sent(const std::vector<std::string>& texts) {
        wait_until([&] { return sent->texts().size() >= texts.size(); });
        settle();
        const auto got = sent->texts();
        ASSERT_EQ(got.size(), texts.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Compared by size first so a 1 MiB mismatch does not flood the log.
            ASSERT_EQ(got[i].size(), texts[i].size()) << "clip " << i;
            EXPECT_TRUE(got[i] == texts[i]) << "clip " << i;
        }
    }

    void TearDown() override {
        if (!monitor.joinable()) return;
        // The monitor has no stop signal: it ends at its first send on a
        // closed channel, so show it one more new text.
        sent->close();
        xclip_set("end " +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        if (wait_until([&] { return finished->load(); })) {
            monitor.join();
        } else {
            ADD_FAILURE() << "monitor did not end on a closed channel";
            monitor.detach();
        }
    }
};

TEST_F(X11Clipboard, SendsEachNewTextOnceAndNeverTheStartupText) {
    xclip_set("déjà là au démarrage");
    start();
    settle();
    xclip_set("déjà là au démarrage");  // copied again: still not new
    settle();
    EXPECT_TRUE(sent->texts().empty()) << ::testing::PrintToString(sent->texts());

    xclip_set("A");
    expect_sent({"A"});
    xclip_set("B");
    expect_sent({"A", "B"});
    xclip_set("A");
    expect_sent({"A", "B", "A"});
    xclip_set("A");
    expect_sent({"A", "B", "A"});
}

TEST_F(X11Clipboard, HintedTextStaysUntilAnotherTextWasSeen) {
    xclip_set("start");
    start();
    serve_with_hint("hunter2");
    settle();
    EXPECT_EQ(shared->last(), "hunter2");  // observed, and refused
    xclip_set("hunter2");                  // the same text without the hint
    settle();
    EXPECT_TRUE(sent->texts().empty()) << ::testing::PrintToString(sent->texts());
    xclip_set("autre chose");
    expect_sent({"autre chose"});
    xclip_set("hunter2");
    expect_sent({"autre chose", "hunter2"});
}

TEST_F(X11Clipboard, AnImageLeavesTheLastTextAlone) {
    xclip_set("start");
    start();
    xclip_set("avant l'image");
    expect_sent({"avant l'image"});
    xclip_set(std::string("\x89PNG\r\n\x1a\n not really", 19), "image/png");
    settle();
    EXPECT_EQ(shared->last(), "avant l'image");
    xclip_set("avant l'image");  // the text again after the image: not new
    expect_sent({"avant l'image"});
}

TEST_F(X11Clipboard, SizeLimitsEmptyAndOneByteOver) {
    xclip_set("start");
    start();
    const std::string limit(core::MAX_SYNC_BYTES, 'x');
    const std::string over(core::MAX_SYNC_BYTES + 1, 'y');
    xclip_set("");
    settle();
    EXPECT_EQ(shared->last(), "");  // read, and refused
    xclip_set(over);
    ASSERT_TRUE(
        wait_until([&] { return shared->last() && shared->last()->size() == over.size(); }));
    settle();
    EXPECT_TRUE(sent->texts().empty()) << ::testing::PrintToString(sent->texts());
    xclip_set(limit);
    expect_sent({limit});
}

TEST_F(X11Clipboard, ReceivedTextLandsIsNotEchoedAndCarriesTheHintWhenSensitive) {
    xclip_set("start");
    start();
    ClipboardWriter writer(shared, clipboard);
    // In the program writes happen on a tick, with the event loop running in
    // between; here too, so Qt has seen the last owner change (X11 ignores an
    // owner change stamped earlier than the previous one).
    settle();

    EXPECT_TRUE(writer.write("reçu du téléphone", false));
    ProcessResult text = xclip_get();
    EXPECT_EQ(text.out.toStdString(), "reçu du téléphone");
    EXPECT_FALSE(xclip_get("TARGETS").out.contains("x-kde-passwordManagerHint"));

    EXPECT_TRUE(writer.write("mot de passe", true));
    EXPECT_EQ(xclip_get().out.toStdString(), "mot de passe");
    EXPECT_TRUE(xclip_get("TARGETS").out.contains("x-kde-passwordManagerHint"));
    EXPECT_EQ(xclip_get("x-kde-passwordManagerHint").out, "secret");

    settle();
    EXPECT_TRUE(sent->texts().empty()) << ::testing::PrintToString(sent->texts());
    // The user copying the received text again on the computer is not new.
    xclip_set("mot de passe");
    settle();
    EXPECT_TRUE(sent->texts().empty()) << ::testing::PrintToString(sent->texts());
}

// Programs that offer "text/plain;charset=utf-8" are read from their bytes;
// bytes that are not UTF-8 still arrive as text, repaired.
TEST_F(X11Clipboard, TextOfferedAsUtf8IsReadExactly) {
    xclip_set("start");
    start();
    xclip_set("déjà 😀 ok", "text/plain;charset=utf-8");
    expect_sent({"déjà 😀 ok"});
    xclip_set(
        "a\xff"
        "b",
        "text/plain;charset=utf-8");
    expect_sent({"déjà 😀 ok",
                 "a\uFFFD"
                 "b"});
}

// Another program takes the clipboard while this one is not running its event
// loop: the next snapshot must still pair the new text with the new formats.
TEST_F(X11Clipboard, SnapshotNeverPairsANewTextWithThePreviousFormats) {
    xclip_set("plain");
    const auto before = clipboard->read();
    ASSERT_EQ(before.text, "plain");
    serve_with_hint("hunter2");  // waits on a pipe, not on the event loop
    const auto after = clipboard->read();
    EXPECT_EQ(after.text, "hunter2");
    EXPECT_TRUE(has(after.formats, platform::PASSWORD_HINT_FORMAT))
        << ::testing::PrintToString(after.formats);
}

// The monitor as the program runs it on Linux: woken by owner changes on its
// own X connection, one read per change.
class X11ChangeMonitor : public X11Clipboard {
protected:
    void start_on_changes() {
        std::shared_ptr<platform::X11Clipboard> changes = platform::X11Clipboard::open();
        ASSERT_TRUE(changes);
        ASSERT_TRUE(changes->reports_changes());
        shared = std::make_shared<LockedClipboardLogic>(changes->read().text);
        monitor = std::thread([shared = shared, changes, sent = sent, cycles = cycles,
                               finished = finished] {
            run_change_monitor(shared, changes, sent, MonitorOptions{{}, [cycles] { ++*cycles; }});
            *finished = true;
        });
    }

    // Copies with xclip and waits until the monitor has read the change.
    void copy(const std::string& text, const char* target = nullptr) {
        const int before = *cycles;
        xclip_set(text, target);
        ASSERT_TRUE(wait_until([&] { return *cycles > before; })) << "no cycle after a copy";
    }

    void expect_texts(const std::vector<std::string>& texts) {
        const auto got = sent->texts();
        ASSERT_EQ(got.size(), texts.size()) << ::testing::PrintToString(got.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].size(), texts[i].size()) << "clip " << i;
            EXPECT_TRUE(got[i] == texts[i]) << "clip " << i;
        }
    }
};

TEST_F(X11ChangeMonitor, SendsNewTextsOncePerChange) {
    xclip_set("au démarrage");
    start_on_changes();
    copy("au démarrage");
    expect_texts({});
    copy("A");
    copy("B");
    copy("A");
    copy("A");
    expect_texts({"A", "B", "A"});

    serve_with_hint("hunter2");
    ASSERT_TRUE(wait_until([&] { return shared->last() == "hunter2"; }));
    copy("hunter2");  // without the hint: not new
    copy(std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
    EXPECT_EQ(shared->last(), "hunter2");
    copy("après");
    expect_texts({"A", "B", "A", "après"});
}

// xclip hands a text of 1 MiB or more over in INCR chunks. It serves one
// transfer at a time, so a read racing the test's own may stall and is
// tried again: each text is awaited before the next copy.
TEST_F(X11ChangeMonitor, LargeTextsArriveWhole) {
    xclip_set("start");
    start_on_changes();
    std::string limit(core::MAX_SYNC_BYTES, 'x');
    limit[0] = 'L';
    limit.back() = 'Z';
    const std::string over(core::MAX_SYNC_BYTES + 1, 'y');
    std::string utf8_limit(core::MAX_SYNC_BYTES - 2, 'u');
    utf8_limit += "é";
    const auto seen = [&](const std::string& text) {
        return wait_until([&] {
            const auto last = shared->last();
            return last && last->size() == text.size() && *last == text;
        });
    };
    xclip_set(over);
    ASSERT_TRUE(seen(over));
    xclip_set(limit);
    ASSERT_TRUE(seen(limit));
    xclip_set(utf8_limit, "text/plain;charset=utf-8");
    ASSERT_TRUE(seen(utf8_limit));
    ASSERT_TRUE(wait_until([&] { return sent->texts().size() >= 2; }));
    expect_texts({limit, utf8_limit});
}

TEST_F(X11ChangeMonitor, OwnWritesAreNotEchoed) {
    xclip_set("start");
    start_on_changes();
    ClipboardWriter writer(shared, clipboard);
    for (const bool sensitive : {false, true}) {
        // As between two ticks: Qt handles the last owner change first, or
        // its claim would carry an older time than the current owner's.
        wait_until([] { return false; }, 200ms);
        const int before = *cycles;
        const std::string text = sensitive ? "secret reçu" : "reçu du téléphone";
        ASSERT_TRUE(writer.write(text, sensitive));
        // The monitor reads our own content, served by this thread's loop.
        ASSERT_TRUE(wait_until([&] { return *cycles > before; }));
        EXPECT_EQ(shared->last(), text);
    }
    copy("secret reçu");
    expect_texts({});
}

// Texts that the trip through Qt and the X server would change (Qt drops a
// leading byte-order mark, the reader a trailing NUL) are recorded as they
// come back, so the monitor never takes them for a new copy.
TEST_F(X11ChangeMonitor, ReceivedTextsTheRoundTripAltersAreNotEchoed) {
    xclip_set("start");
    start_on_changes();
    ClipboardWriter writer(shared, clipboard);
    // The whole literal but its terminator: some of these hold NULs.
    const auto bytes = []<std::size_t N>(const char(&s)[N]) { return std::string(s, N - 1); };
    const struct {
        std::string received;
        std::string lands;
    } cases[] = {
        {bytes("\xEF\xBB\xBF"
               "bom first"),
         "bom first"},
        {bytes("ends with nul\0"), "ends with nul"},
        {bytes("\xEF\xBB\xBF\xEF\xBB\xBF"
               "both\0\0"),
         "both"},
        {bytes("nul\0inside"), bytes("nul\0inside")},
    };
    for (const auto& c : cases) {
        wait_until([] { return false; }, 200ms);
        const int before = *cycles;
        ASSERT_TRUE(writer.write(c.received, false));
        ASSERT_TRUE(wait_until([&] { return *cycles > before; }));
        EXPECT_EQ(shared->last(), c.lands);
        // Another program reads what was recorded.
        EXPECT_EQ(xclip_get().out.toStdString(), c.lands);
    }
    copy("suivant");
    expect_texts({"suivant"});
}

// An owner that takes the clipboard and never answers costs one bounded
// read: the next copy is sent as usual.
TEST_F(X11ChangeMonitor, AnOwnerThatNeverAnswersIsSkipped) {
    xclip_set("start");
    start_on_changes();
    QProcess mute;
    mute.start(QString::fromStdString(self_path), {"--mute"});
    ASSERT_TRUE(mute.waitForReadyRead(10000));
    ASSERT_EQ(mute.readLine().trimmed(), "ready");
    for (int claim = 0; claim < 3; ++claim) {
        const int before = *cycles;
        if (claim > 0) mute.write("again\n");  // each new claim is one more change
        ASSERT_TRUE(wait_until([&] { return *cycles > before; }, 2000ms))
            << "the monitor is stuck on the silent owner";
        EXPECT_EQ(shared->last(), "start");
    }
    xclip_set("après le muet");
    EXPECT_TRUE(wait_until([&] { return !sent->texts().empty(); }));
    expect_texts({"après le muet"});
    mute.kill();
    mute.waitForFinished();
}

// An owner that dies in the middle of an INCR transfer gave a piece of its
// text: the piece is never sent, and the next copy is.
TEST_F(X11ChangeMonitor, AnOwnerKilledInTheMiddleOfItsAnswerSendsNothing) {
    xclip_set("start");
    start_on_changes();
    QProcess dying;
    dying.start(QString::fromStdString(self_path), {"--dying", "un texte coupé net"});
    ASSERT_TRUE(dying.waitForReadyRead(10000));
    ASSERT_EQ(dying.readLine().trimmed(), "ready");
    // It kills itself once the monitor, the only reader, has its first chunk.
    ASSERT_TRUE(wait_until([&] { return dying.state() == QProcess::NotRunning; }, 10000ms));
    copy("après la mort");
    ASSERT_TRUE(wait_until([&] { return !sent->texts().empty(); }));
    expect_texts({"après la mort"});
}

// Where the server cannot report owner changes the same monitor polls.
TEST_F(X11ChangeMonitor, WithoutOwnerChangesItPolls) {
    xclip_set("au démarrage");
    std::shared_ptr<platform::X11Clipboard> polled = platform::X11Clipboard::open(false);
    ASSERT_TRUE(polled);
    EXPECT_FALSE(polled->reports_changes());
    shared = std::make_shared<LockedClipboardLogic>(polled->read().text);
    monitor =
        std::thread([shared = shared, polled, sent = sent, cycles = cycles, finished = finished] {
            run_change_monitor(shared, polled, sent, MonitorOptions{{}, [cycles] { ++*cycles; }});
            *finished = true;
        });
    for (const char* text : {"A", "B", "A"}) {
        const std::size_t before = sent->texts().size();
        xclip_set(text);
        ASSERT_TRUE(wait_until([&] { return sent->texts().size() > before; }));
    }
    const int before = *cycles;
    ASSERT_TRUE(wait_until([&] { return *cycles > before + 1; }));
    expect_texts({"A", "B", "A"});
}

// --mute: take the clipboard and never answer a request; take it again on
// each line read from stdin.
int mute() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 2;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    XSync(d, False);
    std::printf("ready\n");
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        XSetSelectionOwner(d, clipboard, None, CurrentTime);
        XSetSelectionOwner(d, clipboard, w, CurrentTime);
        XSync(d, False);
    }
    pause();
    return 0;
}

// --dying TEXT: own the clipboard with TEXT as UTF8_STRING, hand it over in
// INCR chunks, and die (SIGKILL) right after the first 6 bytes.
int dying(const char* text) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 2;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom targets = XInternAtom(d, "TARGETS", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom incr = XInternAtom(d, "INCR", False);
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    XSync(d, False);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type != SelectionRequest) continue;
        const XSelectionRequestEvent r = e.xselectionrequest;
        XSelectionEvent answer{};
        answer.type = SelectionNotify;
        answer.requestor = r.requestor;
        answer.selection = r.selection;
        answer.target = r.target;
        answer.time = r.time;
        answer.property = r.property;
        const bool is_text = r.target == utf8;
        if (r.target == targets) {
            const long offered[] = {static_cast<long>(targets), static_cast<long>(utf8)};
            XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), 2);
        } else if (is_text) {
            // Told of the requestor's property changes from here on, so that
            // its deletion (the request for the first chunk) is seen.
            XSelectInput(d, r.requestor, PropertyChangeMask);
            const long size = static_cast<long>(std::strlen(text));
            XChangeProperty(d, r.requestor, r.property, incr, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
        } else {
            answer.property = None;
        }
        XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&answer));
        XFlush(d);
        if (!is_text) continue;
        for (;;) {
            XNextEvent(d, &e);
            if (e.type == PropertyNotify && e.xproperty.window == r.requestor &&
                e.xproperty.atom == r.property && e.xproperty.state == PropertyDelete) {
                break;
            }
        }
        XChangeProperty(d, r.requestor, r.property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text), 6);
        XSync(d, False);
        raise(SIGKILL);
    }
}

// --serve TEXT: own the clipboard with TEXT and the password-manager hint
// until another program takes it.
int serve(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    auto access = platform::qt_clipboard();
    access->write(argv[2], true);
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, [] {
        if (!QGuiApplication::clipboard()->ownsClipboard()) QCoreApplication::quit();
    });
    QTimer::singleShot(60000, [] { QCoreApplication::quit(); });
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

// Starts Xvfb on a display it picks itself; answers its pid.
pid_t start_xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
               "640x480x24", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string display;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') display += c;
    close(fds[0]);
    if (display.empty()) return -1;
    setenv("DISPLAY", (":" + display).c_str(), 1);
    return pid;
}

}  // namespace
}  // namespace vesk::desktop

int main(int argc, char** argv) {
    using namespace vesk::desktop;
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    if (argc == 3 && std::string(argv[1]) == "--serve") return serve(argc, argv);
    if (argc == 2 && std::string(argv[1]) == "--mute") return mute();
    if (argc == 3 && std::string(argv[1]) == "--dying") return dying(argv[2]);

    self_path = std::filesystem::canonical("/proc/self/exe").string();
    char dir[] = "/tmp/vesk-clip-XXXXXX";
    if (!mkdtemp(dir)) return 2;
    temp_dir = dir;
    const pid_t xvfb = start_xvfb();
    if (xvfb <= 0) {
        std::fprintf(stderr, "could not start Xvfb\n");
        return 2;
    }
    int status = 1;
    {
        QGuiApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    std::filesystem::remove_all(temp_dir);
    return status;
}
