#pragma once

// Presence on the local network: the multicast-DNS / DNS-SD publication and
// the list of local addresses that goes into the pairing link.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vesk/core/crypto.hpp"
#include "vesk/core/encoding.hpp"
#include "vesk/core/result.hpp"

namespace vesk::server {

inline constexpr const char* SERVICE_TYPE = "_vesk._tcp";

// Keeps the service published while it lives; released without goodbye
// guarantees (the responder decides).
class Advertisement {
public:
    virtual ~Advertisement() = default;
    // Whether the responder has the service published now (false while it
    // probes, and after a failure); responders that do not tell say true.
    virtual bool published() const { return true; }
};

// "vesk-{fingerprint}.local" for the desktop's public key.
inline std::string advertised_host(const core::PublicKey& key) {
    return "vesk-" + core::fingerprint(key) + ".local";
}

// Publishes `name` as an instance of SERVICE_TYPE with host
// "vesk-{fp}.local", `port` and the single TXT entry "fp={fp}", plus the
// address records of that host for the interfaces' IPv4 addresses, kept
// current as they change. An error text when the responder cannot be used.
Result<std::unique_ptr<Advertisement>, std::string> advertise(const std::string& name,
                                                              const core::Identity& identity,
                                                              std::uint16_t port);

// Non-loopback IPv4 addresses in dotted-decimal form, duplicates kept; empty
// when the enumeration fails. The one a phone on the LAN reaches comes first:
// the address of the default route's interface, then other LAN interfaces,
// then those that are down or without carrier, bridges of containers,
// tunnels and 100.64/10; each group in system order.
std::vector<std::string> lan_hosts();

// The names of the interfaces holding an address lan_hosts puts among the
// LAN ones (ahead of the down, virtual and tunnel ones and of 100.64/10), in
// system order, each once; on Windows the adapters' names. Empty: this
// computer is on no local network a phone could share.
std::vector<std::string> local_network_interfaces();

}  // namespace vesk::server
