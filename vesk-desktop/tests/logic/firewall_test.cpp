// The reading of firewalld's zones, and the rules behind the other reach
// notices (network categories), on tables.

#include <gtest/gtest.h>

#include "logic/firewall.hpp"
#include "platform/network_profile.hpp"

namespace vesk::desktop {
namespace {

TEST(ZoneAllows, TargetServiceOrPortEntry) {
    const struct {
        ZoneRules rules;
        std::uint16_t port;
        bool allowed;
    } cases[] = {
        {{"default", {"ssh", "dhcpv6-client"}, {}}, 47823, false},
        {{"ACCEPT", {}, {}}, 47823, true},       // the "trusted" zone
        {{"%%REJECT%%", {}, {}}, 47823, false},  // "block"
        {{"default", {"vesk"}, {}}, 47823, true},
        {{"default", {"vesk"}, {}}, 47824, false},  // the service names 47823 only
        {{"default", {}, {{"47823", "tcp"}}}, 47823, true},
        {{"default", {}, {{"47823", "udp"}}}, 47823, false},
        {{"default", {}, {{"1025-65535", "tcp"}}}, 47824, true},  // a desktop zone's range
        {{"default", {}, {{"1025-47822", "tcp"}}}, 47823, false},
        {{"default", {}, {{"47823-47823", "tcp"}}}, 47823, true},
        {{"default", {}, {{"x-47830", "tcp"}, {"47823-", "tcp"}, {"", "tcp"}}}, 47823, false},
        {{"default", {}, {{"70000", "tcp"}}}, 4464, false},  // no wrap past 65535
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zone_allows(c.rules, c.port), c.allowed)
            << c.rules.target << " " << ::testing::PrintToString(c.rules.services) << " "
            << ::testing::PrintToString(c.rules.ports) << " port " << c.port;
    }
}

TEST(FirewallVerdict, TheZonesOfTheLanInterfacesDecide) {
    const ZoneRules closed{"default", {"ssh"}, {}};
    const ZoneRules open{"default", {"vesk"}, {}};
    FirewallZones zones;
    zones.default_zone = "public";
    zones.interfaces = {{"home", {"wlan0"}}, {"docker", {"docker0"}}};
    zones.rules = {{"public", closed}, {"home", open}, {"docker", {"ACCEPT", {}, {}}}};

    // wlan0 sits in "home", which is open; the default zone does not matter.
    EXPECT_EQ(firewall_verdict(zones, {"wlan0"}, 47823), std::nullopt);
    // eth0 is in no active zone: the default zone takes it.
    EXPECT_EQ(firewall_verdict(zones, {"eth0"}, 47823), (FirewallVerdict{"public", true}));
    // A container bridge that lets everything in does not hide the closed LAN.
    EXPECT_EQ(firewall_verdict(zones, {"docker0", "eth0"}, 47823),
              (FirewallVerdict{"public", true}));
    // No LAN interface: the default zone.
    EXPECT_EQ(firewall_verdict(zones, {}, 47823), (FirewallVerdict{"public", true}));
    // A zone that could not be read is answered as unknown, after the closed ones.
    zones.rules.erase("home");
    EXPECT_EQ(firewall_verdict(zones, {"wlan0"}, 47823), (FirewallVerdict{"home", false}));
    EXPECT_EQ(firewall_verdict(zones, {"wlan0", "eth0"}, 47823), (FirewallVerdict{"public", true}));
}

TEST(NetworkProfile, PublicOnlyWhenEveryConnectedNetworkIs) {
    using platform::NetworkCategory;
    using platform::profile_of;
    EXPECT_EQ(profile_of({}).category, NetworkCategory::unknown);
    EXPECT_EQ(profile_of({{"Café", true}}),
              (platform::NetworkProfile{NetworkCategory::public_network, "Café"}));
    EXPECT_EQ(profile_of({{"Gare", true}, {"Réseau 2", true}}).name, "Gare");
    // A VPN left public beside a private home network: phones do get through.
    EXPECT_EQ(profile_of({{"VPN", true}, {"Maison", false}}).category,
              NetworkCategory::private_network);
}

}  // namespace
}  // namespace vesk::desktop
