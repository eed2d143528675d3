// The Network List Manager and the adapters' listing as Vesk reads them.
// What a system answers depends on its networks (Wine lists its own way), so
// the tests check what must hold anywhere and print what was read.

#include <winsock2.h>
#include <ws2tcpip.h>
// windows.h and the IP Helper after winsock2 and ws2tcpip.
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "check.hpp"
#include "platform/network_profile.hpp"
#include "vesk/server/advertise.hpp"

using namespace vesk::desktop::platform;

namespace {

const char* category_name(NetworkCategory c) {
    switch (c) {
        case NetworkCategory::not_applicable: return "not_applicable";
        case NetworkCategory::unknown: return "unknown";
        case NetworkCategory::private_network: return "private_network";
        case NetworkCategory::public_network: return "public_network";
    }
    return "?";
}

}  // namespace

TEST(network_list_manager_answers_a_category) {
    auto profiles = system_network_profiles();
    REQUIRE(profiles != nullptr);
    LARGE_INTEGER frequency, before, after;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&before);
    const NetworkProfile first = profiles->current();
    QueryPerformanceCounter(&after);
    // The cost of one reading, which the tick pays at most every 2 s.
    std::printf("    one reading: %.2f ms\n",
                1000.0 * static_cast<double>(after.QuadPart - before.QuadPart) /
                    static_cast<double>(frequency.QuadPart));
    std::printf("    network profile: %s, name \"%s\"\n", category_name(first.category),
                first.name.c_str());
    // Windows has categories: "not applicable" is the Linux answer only.
    CHECK(first.category != NetworkCategory::not_applicable);
    // Only a public answer carries a name.
    if (first.category != NetworkCategory::public_network) CHECK(first.name.empty());
    // Asked again at once, the last reading is answered.
    CHECK(profiles->current() == first);
    // Past the interval the manager is asked again, through the kept instance.
    Sleep(2100);
    QueryPerformanceCounter(&before);
    CHECK(profiles->current() == first);
    QueryPerformanceCounter(&after);
    std::printf("    a later reading: %.2f ms\n",
                1000.0 * static_cast<double>(after.QuadPart - before.QuadPart) /
                    static_cast<double>(frequency.QuadPart));
}

TEST(network_list_manager_works_from_a_thread_with_com_in_either_model) {
    // The shell's thread already has COM (Qt's OLE initialisation); another
    // model on the thread must not turn the answer into a failure.
    const HRESULT mta = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    auto profiles = system_network_profiles();
    LARGE_INTEGER frequency, before, after;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&before);
    const NetworkProfile answer = profiles->current();
    QueryPerformanceCounter(&after);
    std::printf("    with COM multithreaded first: %s, a later reading %.2f ms\n",
                category_name(answer.category),
                1000.0 * static_cast<double>(after.QuadPart - before.QuadPart) /
                    static_cast<double>(frequency.QuadPart));
    CHECK(answer.category != NetworkCategory::not_applicable);
    if (SUCCEEDED(mta)) CoUninitialize();
}

TEST(local_network_interfaces_follow_the_adapters) {
    // The adapters as listed, to check the answer against.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result =
            GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                 reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    REQUIRE(result == NO_ERROR);
    const auto* list = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
    const auto names = vesk::server::local_network_interfaces();
    for (const auto& name : names) {
        std::printf("    on a local network: %s\n", name.c_str());
        // Each once.
        CHECK(std::count(names.begin(), names.end(), name) == 1);
        // An adapter that is up and holds an IPv4 address outside 127/8 and
        // 100.64/10.
        bool held = false;
        for (auto* a = list; a != nullptr; a = a->Next) {
            if (a->AdapterName == nullptr || name != a->AdapterName) continue;
            CHECK(a->OperStatus == IfOperStatusUp);
            CHECK(a->IfType != IF_TYPE_SOFTWARE_LOOPBACK);
            for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
                const sockaddr* sa = u->Address.lpSockaddr;
                if (sa == nullptr || sa->sa_family != AF_INET) continue;
                const auto* b = reinterpret_cast<const unsigned char*>(
                    &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
                held = held || (b[0] != 127 && !(b[0] == 100 && (b[1] & 0xC0) == 64));
            }
        }
        CHECK(held);
    }
    // A computer on a local network lists that address among its hosts.
    if (!names.empty()) CHECK(!vesk::server::lan_hosts().empty());
}
