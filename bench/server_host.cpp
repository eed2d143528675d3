// The desktop side of the server benchmarks: a Server with one trusted phone
// (whose state it writes for `vesk-phone bench`), driven by lines on stdin:
//   broadcast BYTES     -> "sent NS"   (CLOCK_MONOTONIC just before broadcast)
//   aead BYTES COUNT    -> "aead NS"   (COUNT seals of BYTES on one thread)
//   rss                 -> "rss KIB"   (after giving freed heap back)
//   connected           -> "connected N"
//   limit NAME          -> "limit VALUE"  (a bound of limits.hpp, by its listed name)
// It prints "listening PORT WORKERS" once ready; end of input stops it.
// --workers N runs N threads instead of the service's own count.

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "phone_link.hpp"
#include "vesk/core/memory.hpp"
#include "vesk/core/random.hpp"
#include "vesk/core/session.hpp"
#include "vesk/server/limits.hpp"
#include "vesk/server/server.hpp"
#include "vesk/server/service.hpp"
#include "vesk/test_support/memory_store.hpp"

using namespace vesk;

namespace {

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc != 3 && argc != 5) || std::string(argv[1]) != "--phone-state" ||
        (argc == 5 && std::string(argv[3]) != "--workers")) {
        std::fprintf(stderr, "usage: vesk-bench-server-host --phone-state FILE [--workers N]\n");
        return 2;
    }
    // What the programs we ship run with.
    core::use_allocator_policy();
    unsigned n = server::worker_threads();
    if (argc == 5) n = static_cast<unsigned>(std::max(1L, std::strtol(argv[4], nullptr, 10)));
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }

    auto identity = std::make_shared<core::Identity>(core::random_array<32>());
    phone::State state;
    state.me = phone::new_identity("bench phone");
    state.desktop_key = core::public_key_of(*identity);
    state.desktop_name = "bench desktop";
    state.hosts = {"127.0.0.1"};
    auto session = std::make_shared<core::Session>(std::make_unique<test_support::MemoryStore>());
    session->add_device({state.me.public_key, state.me.name, 1});

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::atomic<long> events{0};
    auto started = server::Server::start(
        io, server::ServerConfig{"bench desktop", identity, session, 0, false,
                                 [&events](server::ServerEvent) { ++events; }});
    if (!started) {
        std::fprintf(stderr, "bench host: %s\n", started.error().message().c_str());
        return 1;
    }
    auto& srv = *started;
    state.port = srv->port();
    if (!phone::save_state(argv[2], state)) return 1;

    std::vector<std::thread> workers;
    for (unsigned i = 0; i < n; ++i) workers.emplace_back([&io] { io.run(); });
    std::printf("listening %u %u\n", srv->port(), n);
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "broadcast") {
            std::size_t bytes = 0;
            in >> bytes;
            core::Clip clip = core::new_clip(std::string(bytes, 'a'));
            long long t0 = now_ns();
            srv->broadcast(clip);
            std::printf("sent %lld\n", t0);
        } else if (cmd == "aead") {
            std::size_t bytes = 0, count = 0;
            in >> bytes >> count;
            std::vector<std::uint8_t> plain(bytes, 'a');
            core::CipherState cs(core::random_array<32>());
            long long t0 = now_ns();
            std::size_t sink = 0;
            for (std::size_t i = 0; i < count; ++i) sink += cs.seal(plain).size();
            std::printf("aead %lld %zu\n", now_ns() - t0, sink);
        } else if (cmd == "rss") {
            malloc_trim(0);
            std::printf("rss %ld\n", rss_kib());
        } else if (cmd == "limit") {
            std::string name;
            in >> name;
            long long value = -1;
            for (const auto& limit : server::limits::LIST)
                if (name == limit.name) value = static_cast<long long>(limit.value);
            std::printf("limit %lld\n", value);
        } else if (cmd == "connected") {
            std::printf("connected %zu\n", srv->connections()->connected_devices().size());
        }
        std::fflush(stdout);
    }
    srv.reset();
    work.reset();
    io.stop();
    for (auto& t : workers) t.join();
    return 0;
}
