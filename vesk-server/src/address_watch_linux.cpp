// Address notices from rtnetlink: the IPv4 address group, read on a strand of
// the server's io_context.

#include "address_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>

namespace vesk::server::detail {

namespace asio = boost::asio;

namespace {

// Turns the kernel's address messages into calls of one callback. listen() opens and joins the
// socket, then hands it to a state object shared by the notices object and the handler in flight.
// Each wait drains the socket, calls back if an address may have gone, and arms the next wait.
// Destroying the notices posts a stop to the same strand, which ends that cycle.
struct Netlink {
    Netlink(asio::io_context& io, int fd, std::function<void()> gone)
        : descriptor(asio::make_strand(io), fd), address_gone(std::move(gone)) {}
    asio::posix::stream_descriptor descriptor;
    std::function<void()> address_gone;
    bool stopped = false;  // on the strand
};

// Reads every notice waiting; true when one says an address went, or when
// notices were lost (the socket's buffer overflowed), which may hide one.
bool drain(int fd) {
    bool gone = false;
    std::array<char, 16 * 1024> buffer;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            // A signal only interrupted the read, so it is retried; an empty queue (EAGAIN) ends
            // the loop below with what was found so far.
            if (errno == EINTR) continue;
            return gone || errno == ENOBUFS;
        }
        if (n == 0) return gone;
        auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
        // One read can carry several messages; NLMSG_NEXT takes each one's aligned length off
        // `left` until no whole message remains.
        for (int left = static_cast<int>(n); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left))
            if (header->nlmsg_type == RTM_DELADDR) gone = true;
    }
}

void wait(const std::shared_ptr<Netlink>& netlink) {
    netlink->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                   [netlink](const boost::system::error_code& ec) {
                                       // Closing cancels a pending wait, but one that had already
                                       // completed arrives without an error; the flag keeps it
                                       // from using the closed descriptor.
                                       if (ec || netlink->stopped) return;
                                       if (drain(netlink->descriptor.native_handle()))
                                           netlink->address_gone();
                                       wait(netlink);
                                   });
}

class NetlinkNotices final : public AddressWatch::Notices {
public:
    explicit NetlinkNotices(std::shared_ptr<Netlink> netlink) : netlink_(std::move(netlink)) {
        // Posted before any stop can be, so on the strand the first wait is armed before the close
        // that cancels it.
        asio::post(netlink_->descriptor.get_executor(), [n = netlink_] { wait(n); });
    }
    ~NetlinkNotices() override {
        // The captured reference keeps the descriptor alive until the close has run, after this
        // object is gone.
        asio::post(netlink_->descriptor.get_executor(), [n = netlink_] {
            n->stopped = true;
            boost::system::error_code ignored;
            n->descriptor.close(ignored);
        });
    }

private:
    std::shared_ptr<Netlink> netlink_;
};

}  // namespace

std::unique_ptr<AddressWatch::Notices> AddressWatch::listen(asio::io_context& io,
                                                            std::function<void()> address_gone) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return nullptr;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR;
    // The bind joins the group; until the descriptor takes ownership below, a failure must close
    // `fd` by hand.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<NetlinkNotices>(
        std::make_shared<Netlink>(io, fd, std::move(address_gone)));
}

}  // namespace vesk::server::detail
