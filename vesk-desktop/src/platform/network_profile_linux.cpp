#include "platform/network_profile.hpp"

namespace vesk::desktop::platform {

namespace {

// Linux desktops have no network categories; firewalld's zones are looked at
// elsewhere.
class NoProfiles final : public NetworkProfiles {
public:
    NetworkProfile current() override { return {}; }
};

}  // namespace

std::unique_ptr<NetworkProfiles> system_network_profiles() {
    return std::make_unique<NoProfiles>();
}

}  // namespace vesk::desktop::platform
