// The Network List Manager and the adapters' listing as Vesk reads them.
// What a system answers depends on its networks (Wine lists its own way), so
// the tests check what must hold anywhere and print what was read.

#include <windows.h>

#include <cstdio>

#include "check.hpp"
#include "platform/local_network.hpp"
#include "platform/network_profile.hpp"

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
    const auto addresses = interface_addresses();
    for (const auto& a : addresses) {
        std::printf("    %s %u.%u.%u.%u up=%d loopback=%d tunnel=%d local=%d\n", a.name.c_str(),
                    a.address >> 24, (a.address >> 16) & 255, (a.address >> 8) & 255,
                    a.address & 255, a.up, a.loopback, a.tunnel, on_local_network(a));
    }
    const auto names = local_network_interfaces();
    std::size_t local = 0;
    for (const auto& a : addresses) local += on_local_network(a) ? 1 : 0;
    // Each interface once, and only those with a local address.
    CHECK(names.size() <= local);
    CHECK((local == 0) == names.empty());
}
