// Raw bytes from a phone through one whole connection task of the server:
// the HTTP upgrade, WebSocket framing (masking, fragments, control frames,
// close), the Hello and whatever follows, over one end of a socket pair and
// a single-threaded io_context. Besides crashes and hangs it checks that the
// task always ends and leaves the registry empty once the phone's stream ends.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "serve_socket.hpp"
#include "vesk/core/session.hpp"
#include "vesk/server/connections.hpp"
#include "vesk/server/server.hpp"
#include "vesk/test_support/memory_store.hpp"

using namespace vesk;

namespace {

struct World {
    boost::asio::io_context io;
    std::shared_ptr<core::Session> session =
        std::make_shared<core::Session>(std::make_unique<test_support::MemoryStore>());
    std::shared_ptr<server::Connections> connections = std::make_shared<server::Connections>();
    server::ServerConfig config;
    server::ConnectionId next_id = 0;

    World() {
        auto identity = std::make_shared<core::Identity>();
        identity->fill(0x11);
        config.name = "fuzz";
        config.identity = identity;
        config.session = session;
        config.events = [](server::ServerEvent) {};
        // The phone side never answers a close frame; the whole input is
        // already in the socket, so waiting longer only slows the runs.
        config.close_bound = std::chrono::milliseconds(5);
    }
};

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World& world = *new World;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    // A pending token makes a well-formed Hello get a Welcome, not a refusal.
    world.session->begin_pairing();
    server::detail::serve_socket(world.io, world.config, world.connections, fds[0],
                                 world.next_id++);

    // Feed the input and drain the answers until the task has closed its end.
    std::size_t sent = 0;
    bool shut = false;
    std::uint8_t sink[65536];
    for (;;) {
        world.io.restart();
        world.io.poll();
        if (sent < size) {
            ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                sent = size;
        }
        if (sent == size && !shut) {
            ::shutdown(fds[1], SHUT_WR);
            shut = true;
        }
        ssize_t got = ::recv(fds[1], sink, sizeof sink, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
    // The task closed the socket; let it finish unregistering.
    world.io.restart();
    world.io.run();
    check(world.connections->size() == 0);
    ::close(fds[1]);
    return 0;
}
