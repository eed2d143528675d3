// Avahi client publication. Avahi only publishes addresses for the machine's
// own host name, so the address records of "vesk-{fp}.local" are published
// here too, and republished when a netlink notice says addresses changed.

#include "vesk/server/advertise.hpp"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "lan_addresses.hpp"
#include "vesk/core/encoding.hpp"

namespace vesk::server {
namespace {

// One address record to publish. The equality serves both the duplicate check and the comparison
// of whole lists in on_netlink().
struct HostAddress {
    int interface = 0;
    std::uint32_t address = 0;  // network order
    friend bool operator==(const HostAddress&, const HostAddress&) = default;
};

// The LAN addresses of lan_hosts(), each (interface, address) record once.
std::vector<HostAddress> interface_addresses() {
    std::vector<HostAddress> out;
    for (const detail::LanAddress& lan : detail::lan_addresses()) {
        const int index = static_cast<int>(if_nametoindex(lan.interface.c_str()));
        // if_nametoindex answers 0 when the interface has gone since it was listed.
        if (index <= 0) continue;
        HostAddress a{index, lan.address};
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
}

// One published service and its address records. Avahi's callbacks hold a raw pointer to this
// object, so it must stay at one address until the poll thread has stopped. Until start() runs
// that thread, callbacks come on the caller's thread; afterwards they come on the poll thread, so
// the fields they share need no lock.
class AvahiAdvertisement final : public Advertisement {
public:
    bool published() const override { return established_; }

    AvahiAdvertisement(std::string name, std::string host, std::string txt, std::uint16_t port)
        : name_(std::move(name)), host_(std::move(host)), txt_(std::move(txt)), port_(port) {}

    // The thread stops first, so no callback runs during the teardown. The watch and the client
    // both use the poll loop and must go before it. Each step has its own check because start()
    // can fail at any stage and leave the later fields unset.
    ~AvahiAdvertisement() override {
        if (poll_ != nullptr) avahi_threaded_poll_stop(poll_);
        if (watch_ != nullptr) avahi_threaded_poll_get(poll_)->watch_free(watch_);
        if (netlink_ >= 0) ::close(netlink_);
        if (client_ != nullptr) avahi_client_free(client_);  // frees the group too
        if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
    }

    // Empty text on success.
    std::string start() {
        poll_ = avahi_threaded_poll_new();
        if (poll_ == nullptr) return "avahi: cannot create the poll loop";
        int error = 0;
        // The callback may run inside avahi_client_new, and publishes then.
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0),
                                   &AvahiAdvertisement::on_client, this, &error);
        if (client_ == nullptr) return avahi_strerror(error);
        // Catches a failure met by a callback inside avahi_client_new. Errors that come later, on
        // the poll thread, are not returned to the caller.
        if (!first_error_.empty()) return first_error_;
        // Added before the thread starts, while nothing else uses the poll loop.
        watch_addresses();
        if (avahi_threaded_poll_start(poll_) < 0) return "avahi: cannot start the poll thread";
        return {};
    }

private:
    static void on_client(AvahiClient* client, AvahiClientState state, void* self_ptr) {
        auto* self = static_cast<AvahiAdvertisement*>(self_ptr);
        // This can run before avahi_client_new has returned and set the member, and publish()
        // needs it.
        self->client_ = client;
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING: self->publish(); break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The daemon is settling its own host name, so the records are withdrawn; the
                // RUNNING state that follows publishes them again. There is no group yet if
                // nothing was published.
                if (self->group_ != nullptr) avahi_entry_group_reset(self->group_);
                break;
            case AVAHI_CLIENT_FAILURE:
                if (self->first_error_.empty() && !self->published_once_)
                    self->first_error_ = avahi_strerror(avahi_client_errno(client));
                break;
            case AVAHI_CLIENT_CONNECTING: break;
        }
    }

    static void on_group(AvahiEntryGroup*, AvahiEntryGroupState state, void* self_ptr) {
        auto* self = static_cast<AvahiAdvertisement*>(self_ptr);
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED: self->established_ = true; break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Another desktop has this instance name: take the next
                // free one ("Name #2"), as a second machine of a name would.
                self->established_ = false;
                self->rename();
                self->publish();
                break;
            case AVAHI_ENTRY_GROUP_FAILURE: self->established_ = false; break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING: break;
        }
    }

    // Moves to the next free-looking name, "Desk" to "Desk #2" and then "Desk #3". The name is
    // kept when Avahi cannot allocate a new one.
    void rename() {
        char* next = avahi_alternative_service_name(name_.c_str());
        if (next == nullptr) return;
        name_ = next;
        avahi_free(next);
    }

    // Keeps only the first error, and only until a commit has succeeded, as it is meant for
    // start().
    void fail_once(int code) {
        if (!published_once_ && first_error_.empty()) first_error_ = avahi_strerror(code);
    }

    // Builds the whole record set afresh: empties or creates the group, adds the service and its
    // addresses, then commits. It runs for a running client, a name collision and an address
    // change, so it must bear being repeated.
    void publish() {
        // An address notice can come while the client is not running. Nothing is lost by
        // returning, since the RUNNING state calls publish() again and the addresses are read
        // anew.
        if (client_ == nullptr || avahi_client_get_state(client_) != AVAHI_CLIENT_S_RUNNING) return;
        if (group_ == nullptr) {
            group_ = avahi_entry_group_new(client_, &AvahiAdvertisement::on_group, this);
            if (group_ == nullptr) return fail_once(avahi_client_errno(client_));
        } else {
            avahi_entry_group_reset(group_);
        }
        // Remembered so that on_netlink() can tell a real change from a notice that leaves the
        // addresses as they were.
        addresses_ = interface_addresses();
        int r = 0;
        // A local collision (another client of the same responder) is told
        // at once rather than through the group's state.
        for (int tries = 0; tries < 100; ++tries) {
            // Offered on all interfaces under host_, whose address records are added below for
            // each interface, so a network is told only the address that belongs to it.
            r = avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                              AvahiPublishFlags(0), name_.c_str(), SERVICE_TYPE,
                                              nullptr, host_.c_str(), port_, txt_.c_str(), nullptr);
            if (r != AVAHI_ERR_COLLISION) break;
            rename();
        }
        // Also reached with the collision code when all 100 names were taken.
        if (r < 0) return fail_once(r);
        for (const auto& a : addresses_) {
            AvahiAddress address{};
            address.proto = AVAHI_PROTO_INET;
            address.data.ipv4.address = a.address;
            // No reverse entry: the address's PTR belongs to the machine's own name.
            avahi_entry_group_add_address(group_, a.interface, AVAHI_PROTO_INET,
                                          AVAHI_PUBLISH_NO_REVERSE, host_.c_str(), &address);
        }
        // Nothing added to the group is announced before the commit. Success here only means the
        // request was accepted; on_group() hears later whether the name held.
        r = avahi_entry_group_commit(group_);
        if (r < 0) return fail_once(r);
        published_once_ = true;
    }

    void watch_addresses() {
        netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        // Without the socket the service stays published but does not follow address changes.
        if (netlink_ < 0) return;
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        // Asks for notices of IPv4 addresses added or removed and of links changing state.
        local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
        if (::bind(netlink_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(netlink_);
            // Marks it closed, so the destructor does not close the descriptor again.
            netlink_ = -1;
            return;
        }
        watch_ = avahi_threaded_poll_get(poll_)->watch_new(avahi_threaded_poll_get(poll_), netlink_,
                                                           AVAHI_WATCH_IN,
                                                           &AvahiAdvertisement::on_netlink, this);
    }

    static void on_netlink(AvahiWatch*, int fd, AvahiWatchEvent, void* self_ptr) {
        auto* self = static_cast<AvahiAdvertisement*>(self_ptr);
        char buffer[8192];
        // The notices' content is not used, only that they came. Reading until recv fails empties
        // the socket, so a burst leads to one comparison; this relies on SOCK_NONBLOCK, as a
        // blocking recv would hold up the poll thread.
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        if (interface_addresses() != self->addresses_) self->publish();
    }

    // Only name_ changes after construction, through rename(); the host and the TXT text stay, so
    // a renamed service still carries the same fingerprint.
    std::string name_, host_, txt_;
    std::uint16_t port_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    AvahiWatch* watch_ = nullptr;
    int netlink_ = -1;
    std::vector<HostAddress> addresses_;
    std::string first_error_;
    bool published_once_ = false;
    // Atomic because the poll thread writes it while published() may be called from another.
    std::atomic<bool> established_{false};
};

}  // namespace

Result<std::unique_ptr<Advertisement>, std::string> advertise(const std::string& name,
                                                              const core::Identity& identity,
                                                              std::uint16_t port) {
    // The host name and the "fp=" text both come from this one key, so they agree.
    core::PublicKey key = core::public_key_of(identity);
    auto ad = std::make_unique<AvahiAdvertisement>(name, advertised_host(key),
                                                   "fp=" + core::fingerprint(key), port);
    // On failure the advertisement is destroyed on return, which releases whatever start() had set
    // up.
    if (std::string error = ad->start(); !error.empty())
        return Result<std::unique_ptr<Advertisement>, std::string>::failure(std::move(error));
    return std::unique_ptr<Advertisement>(std::move(ad));
}

}  // namespace vesk::server
