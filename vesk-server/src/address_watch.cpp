#include "address_watch.hpp"

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <cstring>
#include <utility>

namespace vesk::server::detail {

namespace asio = boost::asio;

std::shared_ptr<AddressWatch> AddressWatch::start(asio::io_context& io) {
    std::shared_ptr<AddressWatch> watch(new AddressWatch(io));
    auto notices = listen(io, [weak = std::weak_ptr<AddressWatch>(watch)] {
        if (auto live = weak.lock()) live->check();
    });
    std::lock_guard lock(watch->mutex_);
    watch->notices_ = std::move(notices);
    return watch;
}

bool AddressWatch::is_local(asio::io_context& io, std::uint32_t address) {
    asio::ip::udp::socket probe(io);
    boost::system::error_code ec;
    probe.open(asio::ip::udp::v4(), ec);
    if (ec) return true;  // cannot tell: keep the connection
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &address, 4);
    probe.bind(asio::ip::udp::endpoint(asio::ip::address_v4(bytes), 0), ec);
    return ec != boost::system::errc::address_not_available;
}

void AddressWatch::watch(const std::shared_ptr<Ws>& ws) {
    boost::system::error_code ec;
    const auto local = boost::beast::get_lowest_layer(*ws).local_endpoint(ec);
    if (ec || !local.address().is_v4()) return;
    const auto bytes = local.address().to_v4().to_bytes();
    std::uint32_t address = 0;
    std::memcpy(&address, bytes.data(), 4);
    {
        std::lock_guard lock(mutex_);
        // Entries of ended connections are pruned once they are as many as
        // the live ones, so the list stays within twice the connections.
        if (entries_.size() >= 2 * live_after_prune_ + 16) {
            std::erase_if(entries_, [](const Entry& e) { return e.ws.expired(); });
            live_after_prune_ = entries_.size();
        }
        entries_.push_back(Entry{address, ws});
    }
    // Entered before this test: an address that goes after it is the
    // notice's, one that went before it is caught here.
    if (!is_local(io_, address)) drop({ws});
}

void AddressWatch::check() {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [](const Entry& e) { return e.ws.expired(); });
        live_after_prune_ = entries_.size();
        entries = entries_;
    }
    std::vector<std::uint32_t> local, gone;
    std::vector<std::weak_ptr<Ws>> to_drop;
    for (const Entry& e : entries) {
        const bool known_gone = std::find(gone.begin(), gone.end(), e.local) != gone.end();
        if (!known_gone && std::find(local.begin(), local.end(), e.local) != local.end()) continue;
        if (!known_gone) {
            if (is_local(io_, e.local)) {
                local.push_back(e.local);
                continue;
            }
            gone.push_back(e.local);
        }
        to_drop.push_back(e.ws);
    }
    drop(to_drop);
}

void AddressWatch::drop(const std::vector<std::weak_ptr<Ws>>& gone) {
    for (const auto& weak : gone) {
        auto ws = weak.lock();
        if (!ws) continue;
        // On the connection's strand, where its socket is used. An abortive
        // close: nothing can leave from that address, so the kernel need
        // not keep the unsent clips for it while it tries.
        asio::post(ws->get_executor(), [weak] {
            if (auto live = weak.lock()) {
                boost::system::error_code ignored;
                boost::beast::get_lowest_layer(*live).set_option(asio::socket_base::linger(true, 0),
                                                                 ignored);
            }
            drop_socket(weak);
        });
    }
}

void AddressWatch::stop() {
    std::unique_ptr<Notices> notices;
    {
        std::lock_guard lock(mutex_);
        notices = std::move(notices_);
    }
    // Outside the lock: ending the notices may wait for a callback that
    // is checking, and so taking the lock.
    notices.reset();
}

}  // namespace vesk::server::detail
