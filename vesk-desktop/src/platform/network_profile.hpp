#pragma once

// What the system says about the networks this computer is on, as far as it
// decides whether phones may reach Vesk: on Windows, the category the user
// (or Windows) gave each connected network. The installer's firewall rule
// admits phones on private networks only, so a network left "Public" keeps
// them out without a word.

#include <memory>
#include <string>
#include <vector>

namespace vesk::desktop::platform {

enum class NetworkCategory {
    not_applicable,   // the system has no such notion (Linux)
    unknown,          // the system could not be asked, or lists no network
    private_network,  // some connected network is private (or a domain's)
    public_network,   // every connected network is public
};

struct NetworkProfile {
    NetworkCategory category = NetworkCategory::not_applicable;
    // With public_network: the name the system shows for the first one.
    std::string name;
    friend bool operator==(const NetworkProfile&, const NetworkProfile&) = default;
};

class NetworkProfiles {
public:
    virtual ~NetworkProfiles() = default;
    // Cheap enough to call on every tick: implementations ask the system at
    // most every few seconds and answer the last reading in between.
    virtual NetworkProfile current() = 0;
};

struct ConnectedNetwork {
    std::string name;
    bool is_public = false;
};

// The rule, apart from the system: public_network when every connected
// network is public (a VPN's adapter is often left public beside a private
// home network, where phones do get through), private_network when one is
// not, unknown when none is listed.
NetworkProfile profile_of(const std::vector<ConnectedNetwork>& networks);

// Windows: the Network List Manager, asked from the calling thread. Linux:
// answers not_applicable.
std::unique_ptr<NetworkProfiles> system_network_profiles();

}  // namespace vesk::desktop::platform
