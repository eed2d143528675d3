// The service bridge: one thread that owns an io_context, its worker threads
// and the service loop. The loop has two inputs, the command channel (from the
// UI and the clipboard monitor) and the server-event channel (from the
// server's tasks); it awaits both through one wake-up and takes them in turns
// when both wait, so neither side can starve the other.

#include "vesk/server/service.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "await_queue.hpp"
#include "service_detail.hpp"
#include "vesk/core/fatal.hpp"
#include "vesk/core/overloaded.hpp"
#include "vesk/core/threads.hpp"
#include "vesk/server/limits.hpp"
#include "vesk/server/server.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vesk::server {

namespace asio = boost::asio;

namespace {
// Queued by the last CommandSender to go.
struct CommandsClosed {};
using CommandInput = std::variant<ServiceCommand, CommandsClosed>;
}  // namespace

struct CommandChannel {
    Queue<CommandInput> queue;
    std::atomic<long> senders{0};
};

struct EventChannel {
    mutable std::mutex mutex;
    std::deque<ServerEvent> events;
    bool sender_gone = false;
    bool receiver_gone = false;
#ifdef _WIN32
    // The service thread, watched (never joined) so that closed() answers
    // true only once it has ended: a thread that ends while the process ends
    // can leave the heap broken under Wine (a fault in its heap free at exit).
    HANDLE thread = nullptr;
    EventChannel() = default;
    EventChannel(const EventChannel&) = delete;
    EventChannel& operator=(const EventChannel&) = delete;
    ~EventChannel() {
        if (thread != nullptr) CloseHandle(thread);
    }
#endif

    void send(ServerEvent e) {
        std::lock_guard lock(mutex);
        if (!receiver_gone) events.push_back(std::move(e));
    }
};

unsigned worker_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, limits::WORKER_THREADS_MAX);
}

// --- CommandSender -----------------------------------------------------------

CommandSender::CommandSender(std::shared_ptr<CommandChannel> channel)
    : channel_(std::move(channel)) {
    if (channel_) ++channel_->senders;
}
CommandSender::CommandSender(const CommandSender& other) : channel_(other.channel_) {
    if (channel_) ++channel_->senders;
}
CommandSender& CommandSender::operator=(const CommandSender& other) {
    if (this != &other) {
        CommandSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}
CommandSender::CommandSender(CommandSender&& other) noexcept = default;
CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
    if (this != &other) {
        CommandSender old(std::move(*this));
        channel_ = std::move(other.channel_);
    }
    return *this;
}
CommandSender::~CommandSender() {
    if (channel_ && --channel_->senders == 0) channel_->queue.push(CommandsClosed{});
}
bool CommandSender::send(ServiceCommand command) {
    return channel_ && channel_->queue.push(std::move(command));
}

// --- EventReceiver -----------------------------------------------------------

EventReceiver::EventReceiver(std::shared_ptr<EventChannel> channel)
    : channel_(std::move(channel)) {}
EventReceiver::~EventReceiver() {
    if (channel_) {
        std::lock_guard lock(channel_->mutex);
        channel_->receiver_gone = true;
        channel_->events.clear();
    }
}
EventReceiver::EventReceiver(EventReceiver&&) noexcept = default;
EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
    if (this != &other) {
        EventReceiver old(std::move(*this));
        channel_ = std::move(other.channel_);
    }
    return *this;
}
std::optional<ServerEvent> EventReceiver::try_receive() {
    if (!channel_) return std::nullopt;
    std::lock_guard lock(channel_->mutex);
    if (channel_->events.empty()) return std::nullopt;
    ServerEvent e = std::move(channel_->events.front());
    channel_->events.pop_front();
    return e;
}
bool EventReceiver::closed() const {
    if (!channel_) return true;
    std::lock_guard lock(channel_->mutex);
    // The service thread lets go of the channel last of all it holds: while it
    // still has its reference, it may still be running in the channel.
    if (!channel_->sender_gone || !channel_->events.empty() || channel_.use_count() != 1)
        return false;
#ifdef _WIN32
    return channel_->thread == nullptr || WaitForSingleObject(channel_->thread, 0) == WAIT_OBJECT_0;
#else
    return true;
#endif
}

// --- the service thread -------------------------------------------------------

namespace {

struct ServiceParams {
    std::shared_ptr<const core::Identity> identity;
    std::string name;
    std::shared_ptr<core::Session> session;
    std::uint16_t port;
    bool advertise;
    detail::ServerStarter starter;
};

asio::awaitable<void> service_loop(std::shared_ptr<asio::io_context> io, ServiceParams params,
                                   std::shared_ptr<CommandChannel> commands,
                                   std::shared_ptr<EventChannel> events,
                                   std::shared_ptr<Connections>* left_behind) {
    // The server-event channel. The loop's own sink keeps it open while the
    // loop runs; it is closed when the loop ends.
    auto server_events = std::make_shared<Queue<ServerEvent>>();
    EventSink sink = [server_events](ServerEvent e) { server_events->push(std::move(e)); };
    auto config = [&](std::uint16_t port) {
        return ServerConfig{params.name, params.identity,  params.session,
                            port,        params.advertise, sink};
    };
    auto server = params.starter(*io, config(params.port));
    if (!server && params.port != 0) server = params.starter(*io, config(0));
    if (!server) {
        events->send(event::Failed{server.error().message()});
        co_return;
    }
    events->send(event::Listening{(*server)->port()});

    bool event_next = false;
    for (bool running = true; running;) {
        // The UI and monitor threads push commands: the wake-up they run keeps
        // the io_context alive until their post has returned.
        auto input =
            co_await detail::next_of_either(commands->queue, *server_events, event_next, io);
        if (auto* event = std::get_if<1>(&input)) {
            events->send(std::move(*event));
            continue;
        }
        std::visit(
            core::Overloaded{
                [&](ServiceCommand& command) {
                    std::visit(
                        core::Overloaded{
                            [&](command::Broadcast& b) { (*server)->broadcast(b.clip); },
                            [&](command::Disconnect& d) { (*server)->disconnect(d.fingerprint); },
                        },
                        command);
                },
                [&](CommandsClosed&) { running = false; },
            },
            std::get<0>(input));
    }
    server_events->close();
    *left_behind = (*server)->connections();
    server.value().reset();
}

// The service thread's last act. A caller that waits for closed() may end the
// process as soon as it sees it, so by then this thread holds nothing else:
// it frees nothing and touches nothing shared afterwards.
void report_gone(std::shared_ptr<EventChannel> events) {
    {
        std::lock_guard lock(events->mutex);
        events->sender_gone = true;
    }
    events.reset();
}

void run_service(ServiceParams params, std::shared_ptr<CommandChannel> commands,
                 std::shared_ptr<EventChannel> events) {
    const unsigned workers = worker_threads();
    std::shared_ptr<asio::io_context> io;
    try {
        io = std::make_shared<asio::io_context>(static_cast<int>(workers));
    } catch (const std::exception& e) {
        events->send(event::Failed{e.what()});
    }
    if (io) {
        std::promise<void> done;
        std::shared_ptr<Connections> left_behind;
        asio::co_spawn(*io, service_loop(io, std::move(params), commands, events, &left_behind),
                       [&done](std::exception_ptr) { done.set_value(); });
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < workers; ++i)
            threads.push_back(core::spawn_thread([io] { io->run(); }));
        done.get_future().wait();
        // Commands sent from now on fail instead of piling up.
        commands->queue.close();
        // Give the connections a moment to deliver their 4403 close before the
        // runtime goes; a phone that never answers the close cannot hold it up
        // past the close bound, and the wait outlasts that bound.
        constexpr std::chrono::milliseconds step{10};
        for (std::chrono::milliseconds waited{0};
             left_behind && left_behind->size() > 0 && waited < limits::SHUTDOWN_WAIT;
             waited += step)
            std::this_thread::sleep_for(step);
        io->stop();
        for (auto& t : threads) t.join();
        io.reset();
    } else {
        commands->queue.close();
    }
    // The session, the identity and the rest go while the program still runs,
    // and may be their last owners.
    params = ServiceParams{};
    commands.reset();
    report_gone(std::move(events));
}

// What the service thread is given. It frees this as soon as it has taken
// it, so that all it owns goes before its report.
struct ServiceStart {
    ServiceParams params;
    std::shared_ptr<CommandChannel> commands;
    std::shared_ptr<EventChannel> events;
};

void service_thread(std::unique_ptr<ServiceStart> start) {
    ServiceParams params = std::move(start->params);
    auto commands = std::move(start->commands);
    auto events = std::move(start->events);
    start.reset();
    run_service(std::move(params), std::move(commands), std::move(events));
}

#ifdef _WIN32
// After its report the thread must free nothing: the program may be ending,
// and Windows stops the other threads of an ending process wherever they
// are, inside a heap call too, which leaves the heap broken for the exit's
// own frees. std::thread frees its own state after the body returns, so this
// thread is a bare one; what is left after its body (the thread's end) runs
// under the loader lock that the process's end takes first.
DWORD WINAPI service_thread_entry(void* start) {
    service_thread(std::unique_ptr<ServiceStart>(static_cast<ServiceStart*>(start)));
    return 0;
}

void spawn_service_thread(std::unique_ptr<ServiceStart> start) {
    EventChannel& events = *start->events;
    // Suspended until its handle is kept, so that it cannot end unwatched.
    HANDLE thread =
        CreateThread(nullptr, 0, service_thread_entry, start.get(), CREATE_SUSPENDED, nullptr);
    if (thread == nullptr) core::fatal("failed to spawn thread");
    start.release();
    {
        std::lock_guard lock(events.mutex);
        events.thread = thread;
    }
    ResumeThread(thread);
}
#else
void spawn_service_thread(std::unique_ptr<ServiceStart> start) {
    core::spawn_thread([start = start.release()] {
        service_thread(std::unique_ptr<ServiceStart>(start));
    }).detach();
}
#endif

}  // namespace

namespace detail {

ServiceHandle start_service_with(std::shared_ptr<const core::Identity> identity, std::string name,
                                 std::shared_ptr<core::Session> session, std::uint16_t port,
                                 bool advertise, ServerStarter starter) {
    auto commands = std::make_shared<CommandChannel>();
    auto events = std::make_shared<EventChannel>();
    ServiceHandle handle{EventReceiver(events), CommandSender(commands)};
    ServiceParams params{std::move(identity), std::move(name),   std::move(session), port,
                         advertise,           std::move(starter)};
    spawn_service_thread(std::make_unique<ServiceStart>(
        ServiceStart{std::move(params), std::move(commands), std::move(events)}));
    return handle;
}

}  // namespace detail

ServiceHandle start_service(std::shared_ptr<const core::Identity> identity, std::string name,
                            std::shared_ptr<core::Session> session, std::uint16_t port,
                            bool advertise) {
    return detail::start_service_with(std::move(identity), std::move(name), std::move(session),
                                      port, advertise, &Server::start);
}

}  // namespace vesk::server
