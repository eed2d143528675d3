/*
 * Reduces the network list to one verdict: the first network that is not public settles it, and
 * only an all-public list carries a name.
 */
#include "platform/network_profile.hpp"

namespace vesk::desktop::platform {

NetworkProfile profile_of(const std::vector<ConnectedNetwork>& networks) {
    if (networks.empty()) return {NetworkCategory::unknown, {}};
    for (const ConnectedNetwork& n : networks) {
        if (!n.is_public) return {NetworkCategory::private_network, {}};
    }
    return {NetworkCategory::public_network, networks.front().name};
}

}  // namespace vesk::desktop::platform
