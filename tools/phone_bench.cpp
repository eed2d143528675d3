// Load generator, on one thread so that the machine's other cores are left to
// the desktop side being measured. `hold --threads T` spreads its phones over
// T threads, each with an io_context of its own: opening a fan-out's frame at
// a thousand phones is then not held to one core, and the figure is the
// desktop's.

#include "phone_bench.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "phone_link.hpp"
#include "vesk/core/messages.hpp"

namespace vesk::phone {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;

constexpr const char* USAGE =
    "usage: vesk-phone bench handshakes --state FILE [--count N] [--concurrency C]\n"
    "         connect, Hello, Welcome, close, as fast as the desktop answers; prints the rate\n"
    "       vesk-phone bench receive --state FILE [--count N]\n"
    "         one trusted phone; prints \"ready\", then \"recv NS BYTES\" per clip opened\n"
    "       vesk-phone bench hold --state FILE [--count N] [--ping 0|1] [--addresses A]\n"
    "                             [--threads T]\n"
    "         N trusted phones; prints \"ready N\", then \"all NS\" each time every phone\n"
    "         has opened one more clip; ends at end of input. --threads T: the phones\n"
    "         share T threads, each with an io_context of its own (1 by default).\n"
    "         --ping 1: each sends a Ping once welcomed and waits for the Pong (its\n"
    "         connection is then proven);\n"
    "         --addresses A:\n"
    "         the phones come from A loopback addresses (127.10.0.1 and on) in turn\n"
    "       (NS: CLOCK_MONOTONIC nanoseconds)\n";

// Reads steady_clock, which on Linux is CLOCK_MONOTONIC. That clock is shared by the processes of
// one machine, so a stamp taken here can be subtracted from one the desktop side printed.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Each held phone costs a descriptor, so the soft limit is lifted to the hard one, a step that
// needs no privilege. A failure is ignored; the run then keeps the limit it had.
void raise_fd_limit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

// One phone's connection. A default-built Channel is empty: `ws` is null and neither direction has
// a key. hold() sizes a vector of such blanks and takes a null `ws` to mean that the phone never
// connected.
struct Channel {
    std::unique_ptr<Ws> ws;
    // Each direction has its own key and its own frame counter, so frames must be sealed in the
    // order they are written and opened in the order they arrive, none skipped.
    std::optional<core::CipherState> send, recv;
};

// Connect and authenticate as the trusted phone of `state`, from `from` when
// it is given; throws on failure.
asio::awaitable<Channel> connect_trusted(const State& state, const tcp::endpoint& at,
                                         std::optional<asio::ip::address_v4> from = {}) {
    // The stream is bound to the executor the coroutine was spawned on, so the io_context chosen
    // at co_spawn decides which thread serves this phone from then on.
    auto ex = co_await asio::this_coro::executor;
    Channel c;
    c.ws = std::make_unique<Ws>(ex);
    // bind() needs an open socket, so it is opened by hand here; without `from`, async_connect
    // opens it. Port 0 lets the system pick a free port on that address.
    if (from) {
        auto& socket = c.ws->next_layer();
        socket.open(tcp::v4());
        socket.bind(tcp::endpoint(*from, 0));
    }
    co_await c.ws->next_layer().async_connect(at, asio::use_awaitable);
    c.ws->next_layer().set_option(tcp::no_delay(true));
    // Each write goes out as one WebSocket frame rather than being split by Beast.
    c.ws->auto_fragment(false);
    // Zero removes Beast's limit on the size of a message, so a large clip is not refused on this
    // side.
    c.ws->read_message_max(0);
    co_await c.ws->async_handshake(at.address().to_string(), "/", asio::use_awaitable);
    HelloSecrets hello = make_hello(state.me);
    // The Hello goes out as a text message, before there are any keys; sealed frames are binary,
    // which is why hold() switches the stream over before its Ping.
    c.ws->text(true);
    co_await c.ws->async_write(asio::buffer(hello.text), asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await c.ws->async_read(buffer, asio::use_awaitable);
    auto welcome = parse_welcome(beast::buffers_to_string(buffer.data()));
    // The Welcome must carry the very key stored in the state file, and the status must be
    // "trusted". Any other status counts as a failure, since the benchmarks have no pairing step.
    if (!welcome || welcome->public_key != state.desktop_key || welcome->status != "trusted")
        throw std::runtime_error("not welcomed as a trusted phone");
    // The phone's nonce comes first and the desktop's second. The phone is the client, so it seals
    // with c2s and opens with s2c; swapped, no frame would open at either end.
    auto keys = core::derive_keys(state.me.secret, state.desktop_key, hello.nonce, welcome->nonce);
    if (!keys) throw std::runtime_error("unusable desktop key");
    c.send.emplace(keys->c2s);
    c.recv.emplace(keys->s2c);
    co_return c;
}

// Reads clips until the connection ends; `on_clip` gets each opened clip.
template <class F>
asio::awaitable<void> read_clips(Channel& c, F on_clip) {
    // One buffer serves the whole connection. async_read appends to it, so it has to be emptied
    // after each message, or the next frame would be opened with the old bytes in front of it.
    beast::flat_buffer buffer;
    for (;;) {
        beast::error_code ec;
        co_await c.ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        // A read error, a close included, is the normal end of the loop; only a frame that does
        // not open or does not parse is thrown.
        if (ec) co_return;
        auto data = buffer.data();
        auto plain =
            c.recv->open(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
        if (!plain) throw std::runtime_error("a frame from the desktop does not open");
        auto m = core::from_envelope(*plain);
        buffer.consume(buffer.size());
        if (!m) throw std::runtime_error("invalid envelope");
        // Other kinds of message are dropped here, but only after they have been opened, which
        // keeps the receive counter in step with the desktop.
        if (auto* clip = std::get_if<core::Clip>(&*m)) on_clip(*clip);
    }
}

// Opens and discards frames until a Pong turns up, so a clip that arrives in the meantime is not
// counted. Here a read error throws, which makes the caller count the phone as failed.
asio::awaitable<void> await_pong(Channel& c) {
    beast::flat_buffer buffer;
    for (;;) {
        co_await c.ws->async_read(buffer, asio::use_awaitable);
        auto data = buffer.data();
        auto plain =
            c.recv->open(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
        if (!plain) throw std::runtime_error("a frame from the desktop does not open");
        auto m = core::from_envelope(*plain);
        buffer.consume(buffer.size());
        if (m && std::holds_alternative<core::Pong>(*m)) co_return;
    }
}

struct Options {
    std::string mode;
    std::optional<State> state;
    // Attempts in all for handshakes, clips to open before leaving for receive, phones for hold.
    long count = 1;
    long concurrency = 32;
    bool ping = false;
    long addresses = 0;  // 0: the state's host address alone
    long threads = 1;    // hold's
};

// The k-th of the loopback addresses phones come from: 127.10.0.1 and on,
// never a network or broadcast-looking last byte.
asio::ip::address_v4 loopback_address(long k) {
    const auto n = static_cast<std::uint32_t>(k);
    return asio::ip::address_v4((127u << 24) | (10u << 16) | ((n / 254) << 8) | (n % 254 + 1));
}

// Only the first host is used, and it must be a literal IP address: make_address throws on a host
// name.
tcp::endpoint endpoint_of(const State& s) {
    if (s.hosts.empty()) throw std::runtime_error("the state has no host");
    return tcp::endpoint(asio::ip::make_address(s.hosts.front()), s.port);
}

// Runs `concurrency` workers that draw from one shared count of attempts. With a count of 100 and
// 32 workers, each takes the next attempt as soon as its last one ends, until 100 have started.
// The rate counts successes alone, over the whole time.
int handshakes(const Options& o) {
    asio::io_context io(1);
    const tcp::endpoint at = endpoint_of(*o.state);
    long started = 0, done = 0, failed = 0;
    auto worker = [&]() -> asio::awaitable<void> {
        // The test and the increment have no co_await between them and a single thread runs every
        // worker, so the plain counters need no lock and exactly `count` attempts are made.
        while (started < o.count) {
            ++started;
            try {
                Channel c = co_await connect_trusted(*o.state, at);
                co_await c.ws->async_close(websocket::close_code::normal, asio::use_awaitable);
                ++done;
            } catch (const std::exception&) {
                ++failed;
            }
        }
    };
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < o.concurrency; ++i) asio::co_spawn(io, worker(), asio::detached);
    // Returns once the last worker has finished. `worker` has to outlive this call, because its
    // coroutines reach their captures through it.
    io.run();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf(
        "{\"mode\":\"handshakes\",\"count\":%ld,\"failed\":%ld,\"seconds\":%.3f,"
        "\"per_second\":%.0f}\n",
        done, failed, s, done / s);
    return failed == 0 ? 0 : 1;
}

int receive(const Options& o) {
    // Like the desktop program: 1 MiB buffers reused from the heap rather than
    // mapped afresh per clip, so the figure is not this stand-in phone's page
    // faults.
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    // Freed memory at the top of the heap stays with the process up to 8 MiB, ready for the next
    // clip.
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    asio::io_context io(1);
    const tcp::endpoint at = endpoint_of(*o.state);
    int rc = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            Channel c = co_await connect_trusted(*o.state, at);
            std::printf("ready\n");
            // The script at the other end of a pipe waits for this line, and a piped stdout is not
            // flushed at each newline.
            std::fflush(stdout);
            long seen = 0;
            try {
                co_await read_clips(c, [&](const core::Clip& clip) {
                    std::printf("recv %lld %zu\n", static_cast<long long>(now_ns()),
                                clip.text.size());
                    std::fflush(stdout);
                    if (++seen == o.count) {
                        // Closing the socket makes the next read in read_clips fail, which ends
                        // that coroutine; io.run() then has no work left and returns.
                        beast::get_lowest_layer(*c.ws).close();
                    }
                });
            } catch (const std::exception& e) {
                std::fprintf(stderr, "vesk-phone bench: %s\n", e.what());
                rc = 1;
            }
        },
        [&](std::exception_ptr e) {
            // connect_trusted runs outside the try above, so its failure arrives here and sets the
            // exit status.
            if (e) rc = 1;
        });
    io.run();
    return rc;
}

// Connects all phones in lanes, then starts the readers, then reports each round of clips until
// stdin ends. No reader starts before the last phone has settled, so `ready` is final by the time
// opened() compares against it.
int hold(const Options& o) {
    raise_fd_limit();
    const tcp::endpoint at = endpoint_of(*o.state);
    // Connect in waves so the listen backlog is never the bottleneck; each
    // lane, and the phones it connects, belongs to one thread.
    const std::size_t lanes = 64;
    // No more threads than lanes or phones, so none is left without a phone: 100 threads asked for
    // with 10 phones gives 10.
    const std::size_t threads = std::min<std::size_t>(
        {static_cast<std::size_t>(o.threads), lanes, static_cast<std::size_t>(o.count)});
    // Taking the lane first keeps a whole lane on one thread. With 4 threads, phones 6 and 70 are
    // both in lane 6, and so on thread 2.
    auto thread_of = [&](std::size_t k) { return k % lanes % threads; };
    std::vector<std::unique_ptr<asio::io_context>> ios;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (std::size_t t = 0; t < threads; ++t) {
        ios.push_back(std::make_unique<asio::io_context>(1));
        // Without a guard, a thread whose lanes finish early would run out of work and leave
        // run(), and the readers posted to it later would never start.
        guards.push_back(asio::make_work_guard(*ios.back()));
    }
    // Sized once and not resized while the threads run, since the coroutines hold references to
    // its elements.
    std::vector<Channel> channels(static_cast<std::size_t>(o.count));
    // received[k] is only touched on phone k's thread.
    std::vector<long> received(channels.size(), 0);
    std::atomic<long> ready{0}, failed{0}, settled{0};
    // reached[n]: how many phones have opened n + 1 clips. A phone opens its
    // clips in order, so round n completes after round n - 1.
    std::mutex mutex;
    std::vector<long> reached;
    auto opened = [&](std::size_t k) {
        const auto n = static_cast<std::size_t>(++received[k]);
        std::lock_guard lock(mutex);
        if (reached.size() < n) reached.resize(n, 0);
        // With 3 phones ready, the third one to open its second clip brings reached[1] to 3 and
        // prints the line. `ready` is not lowered when a connection ends, so no later round
        // completes after that.
        if (++reached[n - 1] == ready.load()) {
            std::printf("all %lld\n", static_cast<long long>(now_ns()));
            std::fflush(stdout);
        }
    };
    auto start_readers = [&](std::size_t t) {
        for (std::size_t k = 0; k < channels.size(); ++k) {
            // The thread is tested first, so that a thread looks only at channels that belong to
            // it.
            if (thread_of(k) != t || !channels[k].ws) continue;
            asio::co_spawn(*ios[t],
                           read_clips(channels[k], [&opened, k](const core::Clip&) { opened(k); }),
                           asio::detached);
        }
    };
    auto settle = [&] {
        // The increment is atomic, so exactly one caller sees the full count, whichever thread it
        // is on. That caller posts the readers to their own threads instead of spawning them from
        // here.
        if (++settled != o.count) return;
        std::printf("ready %ld\n", ready.load());
        std::fflush(stdout);
        for (std::size_t t = 0; t < threads; ++t)
            asio::post(*ios[t], [&start_readers, t] { start_readers(t); });
    };
    auto connector = [&](std::size_t first) -> asio::awaitable<void> {
        // A lane connects one phone at a time: with 1000 phones, lane 5 takes 5, 69, 133 and so
        // on, and at most 64 connections are being opened at once.
        for (std::size_t i = first; i < channels.size(); i += lanes) {
            try {
                std::optional<asio::ip::address_v4> from;
                if (o.addresses > 0) from = loopback_address(static_cast<long>(i) % o.addresses);
                channels[i] = co_await connect_trusted(*o.state, at, from);
                if (o.ping) {
                    Channel& c = channels[i];
                    const std::string body = core::to_envelope_json(core::Ping{});
                    const auto sealed = c.send->seal(
                        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
                    c.ws->binary(true);
                    co_await c.ws->async_write(asio::buffer(sealed), asio::use_awaitable);
                    // Its Pong says the Ping has opened: the connection is
                    // proven before the next one of this lane comes.
                    co_await await_pong(c);
                }
                ++ready;
            } catch (const std::exception& e) {
                // Only the first failure is printed, so a desktop that is down does not yield one
                // line per phone.
                if (failed++ == 0) std::fprintf(stderr, "vesk-phone bench: %s\n", e.what());
            }
            // Called for successes and failures alike; if a failed phone were left out, the count
            // would never be reached and "ready" would never be printed.
            settle();
        }
    };
    for (std::size_t i = 0; i < lanes && i < channels.size(); ++i)
        asio::co_spawn(*ios[thread_of(i)], connector(i), asio::detached);
    // End of input ends the run.
    std::vector<std::thread> running;
    // Lines on stdin are read and thrown away. At end of input, stop() makes each run() return in
    // spite of its guard; it may be called from another thread.
    running.emplace_back([&ios] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        for (auto& io : ios) io->stop();
    });
    // Thread 0's io_context runs on the calling thread, so the loop starts at 1.
    for (std::size_t t = 1; t < threads; ++t) running.emplace_back([&ios, t] { ios[t]->run(); });
    ios[0]->run();
    for (auto& t : running) t.join();
    // The sockets close while their io_contexts still stand.
    channels.clear();
    return failed == 0 ? 0 : 1;
}

}  // namespace

// `argv[0]` is the mode, not the program's name, and what follows is read as pairs of option and
// value. Returns 2 for bad usage or an unusable state, 1 for a run that failed, and 0 otherwise.
int run_bench(int argc, char** argv) {
    Options o;
    if (argc < 1 || std::string(argv[0]) == "--help") {
        std::fputs(USAGE, argc < 1 ? stderr : stdout);
        return argc < 1 ? 2 : 0;
    }
    o.mode = argv[0];
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "vesk-phone bench: %s needs a value\n%s", a.c_str(), USAGE);
            return 2;
        }
        std::string v = argv[++i];
        if (a == "--state") {
            o.state = load_state(v);
            if (!o.state) {
                std::fprintf(stderr, "vesk-phone bench: no usable state in %s\n", v.c_str());
                return 2;
            }
        } else if (a == "--count") {
            // strtol gives 0 for text that is not a number, which the range check below turns into
            // the usage message.
            o.count = std::strtol(v.c_str(), nullptr, 10);
        } else if (a == "--concurrency") {
            o.concurrency = std::strtol(v.c_str(), nullptr, 10);
        } else if (a == "--ping") {
            o.ping = v == "1";
        } else if (a == "--addresses") {
            o.addresses = std::strtol(v.c_str(), nullptr, 10);
        } else if (a == "--threads") {
            o.threads = std::strtol(v.c_str(), nullptr, 10);
        } else {
            std::fprintf(stderr, "vesk-phone bench: unknown option %s\n%s", a.c_str(), USAGE);
            return 2;
        }
    }
    // 254 * 256 is as many addresses as loopback_address can give before its third byte overflows:
    // the last, k = 65023, is 127.10.255.254.
    if (!o.state || o.count < 1 || o.concurrency < 1 || o.addresses < 0 ||
        o.addresses > 254 * 256 || o.threads < 1) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    try {
        if (o.mode == "handshakes") return handshakes(o);
        if (o.mode == "receive") return receive(o);
        if (o.mode == "hold") return hold(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesk-phone bench: %s\n", e.what());
        return 1;
    }
    // The mode is checked last, so an unknown one gets here only with a loaded state and valid
    // options.
    std::fputs(USAGE, stderr);
    return 2;
}

}  // namespace vesk::phone
