#pragma once

// Ends the connections whose local address has left the machine. Once the
// desktop's address changes (a new lease, a resume on another network), a
// connection made to the old one can never send again: its segments have no
// source, so what is queued for it sits in the kernel, whose window probes
// then keep TCP keep-alive from ever firing (about 17 minutes to give up),
// and the phone that reconnected to the new address is listed twice. The
// system says when an address goes; the watch then drops the connections of
// every address that is no longer the machine's own.
//
// Not TCP_USER_TIMEOUT: Linux (5.11 and later) applies it to a window that
// stays closed too, so a phone that is there but has stopped reading would
// lose its connection and its queue.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "websocket.hpp"

namespace vesk::server::detail {

class AddressWatch : public std::enable_shared_from_this<AddressWatch> {
public:
    // The system's notice of address changes; it calls back (on any thread)
    // when an IPv4 address may have gone, and stops calling once destroyed.
    class Notices {
    public:
        virtual ~Notices() = default;
    };
    static std::unique_ptr<Notices> listen(boost::asio::io_context& io,
                                           std::function<void()> address_gone);

    // A watch on `io`; it also works without notices (then only the check at
    // watch() runs), so a system that refuses them costs nothing else.
    static std::shared_ptr<AddressWatch> start(boost::asio::io_context& io);

    // Watches an accepted connection, before its task starts (nothing else
    // uses the socket yet). A connection whose address has already gone is
    // dropped at once.
    void watch(const std::shared_ptr<Ws>& ws);
    // Drops the connections of every address that is no longer local.
    void check();
    // No more notices; the connections go on as they are.
    void stop();

    // Whether the machine still owns `address` (IPv4, network order): the
    // system's own test, a bind, so that loopback's whole 127/8 and any
    // address routed to this host as local count.
    static bool is_local(boost::asio::io_context& io, std::uint32_t address);

private:
    explicit AddressWatch(boost::asio::io_context& io) : io_(io) {}
    struct Entry {
        std::uint32_t local = 0;
        std::weak_ptr<Ws> ws;
    };
    void drop(const std::vector<std::weak_ptr<Ws>>& gone);

    boost::asio::io_context& io_;
    std::mutex mutex_;  // "address watch lock": the entries and the notices
    std::vector<Entry> entries_;
    std::size_t live_after_prune_ = 0;
    std::unique_ptr<Notices> notices_;
};

}  // namespace vesk::server::detail
