// The interfaces on a local network as the desktop asks the server for them,
// read off real interfaces in a network namespace of the test's own (ctest
// runs this binary under unshare --net):
// loopback alone, a tunnel, a bridge with no port (as docker0 before any
// container), an address in the shared range, and a LAN veth that comes up
// last.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vesk/server/advertise.hpp"

namespace vesk::server {
namespace {

void ip(const std::string& args) {
    const std::string command = "ip " + args + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(LocalNetworkInNamespace, OnlyAnUpLanInterfaceCounts) {
    if (std::getenv("VESK_PRIVATE_NETNS") == nullptr) {
        GTEST_SKIP() << "needs a network namespace of its own (ctest gives it one)";
    }
    ip("link set lo up");
    EXPECT_TRUE(local_network_interfaces().empty());

    ip("tuntap add dev i35tun0 mode tun");
    ip("addr add 10.8.0.2/24 dev i35tun0");
    ip("link set i35tun0 up");
    ip("link add i35br0 type bridge");
    ip("addr add 172.17.0.1/16 dev i35br0");
    ip("link set i35br0 up");
    EXPECT_TRUE(local_network_interfaces().empty()) << "a VPN and an empty bridge only";

    ip("link add i35lan type veth peer name i35cgn");
    ip("addr add 100.64.0.1/10 dev i35cgn");
    ip("addr add 192.168.50.2/24 dev i35lan");
    ip("link set i35cgn up");
    EXPECT_TRUE(local_network_interfaces().empty()) << "the shared range, and a veth still down";
    ip("link set i35lan up");
    EXPECT_EQ(local_network_interfaces(), std::vector<std::string>{"i35lan"});
}

}  // namespace
}  // namespace vesk::server
