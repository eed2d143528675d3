// lan_hosts inside a fresh network namespace, so the machine's own interfaces
// do not matter: loopback only gives nothing, of a LAN interface with IPv4
// and IPv6 addresses only the IPv4 one is listed, and only 127/8 is loopback.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "vesk/server/advertise.hpp"

namespace vesk::server {
namespace {

// Exit statuses of the child. Only a refused unshare means "not here"; once
// the namespace exists, a failing `ip` is a fault of the test machine's tools.
constexpr int SKIP = 77;
constexpr int IP_FAILED = 4;

int in_new_namespace() {
    if (unshare(CLONE_NEWNET) != 0) return SKIP;
    if (std::system("ip link set lo up") != 0) return IP_FAILED;
    if (!lan_hosts().empty()) return 1;
    const char* make_link =
        "ip link add vk0 type dummy 2>/dev/null || ip link add vk0 type veth peer name vk1";
    if (std::system(make_link) != 0) return IP_FAILED;
    if (std::system("ip addr add 10.9.8.7/24 dev vk0 && ip -6 addr add fd00::7/64 dev vk0 && "
                    "ip link set vk0 up") != 0)
        return IP_FAILED;
    auto hosts = lan_hosts();
    if (hosts != std::vector<std::string>{"10.9.8.7"}) return 2;
    if (std::system("ip addr add 10.9.8.8/24 dev vk0") != 0) return IP_FAILED;
    hosts = lan_hosts();
    if (hosts != std::vector<std::string>{"10.9.8.7", "10.9.8.8"}) return 3;
    // Only 127/8 is left out: an address outside it counts on any interface,
    // the loopback one included.
    if (std::system("ip addr add 10.7.7.7/32 dev lo") != 0) return IP_FAILED;
    hosts = lan_hosts();
    return std::find(hosts.begin(), hosts.end(), "10.7.7.7") != hosts.end() ? 0 : 5;
}

TEST(LanHosts, ListsOnlyNonLoopbackIPv4InSystemOrder) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(in_new_namespace());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == SKIP) {
        // CI runs as root: there the namespace must be made.
        const char* ci = std::getenv("CI");
        ASSERT_FALSE(ci != nullptr && std::string_view(ci) == "true")
            << "unshare(CLONE_NEWNET) was refused under CI";
        GTEST_SKIP() << "unshare(CLONE_NEWNET) was refused (needs root or user namespaces)";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: loopback listed, 2: IPv6 or wrong address, 3: order, 4: an ip command failed, "
           "5: an address on lo left out";
}

}  // namespace
}  // namespace vesk::server
