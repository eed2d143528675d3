#include <winsock2.h>
// winsock2 before windows.h and ws2tcpip,
#include <windows.h>
#include <windns.h>
#include <ws2tcpip.h>
// and ws2tcpip before the IP Helper.
#include <iphlpapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "advertise_windows.hpp"
#include "check.hpp"
#include "vesk/server/advertise.hpp"

namespace {

// Dotted-decimal IPv4 text, each part 0..255 without leading zeros; the first
// part is stored in `first`.
bool dotted_decimal(const std::string& text, int& first) {
    int parts[4];
    char end = 0;
    if (std::sscanf(text.c_str(), "%d.%d.%d.%d%c", &parts[0], &parts[1], &parts[2], &parts[3],
                    &end) != 4) {
        return false;
    }
    for (int p : parts) {
        if (p < 0 || p > 255) return false;
    }
    char rebuilt[16];
    std::snprintf(rebuilt, sizeof rebuilt, "%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
    first = parts[0];
    return text == rebuilt;
}

}  // namespace

TEST(lan_hosts_are_non_loopback_ipv4_text) {
    // Whatever this system lists (Wine may list nothing): only the form and the
    // loopback exclusion can be checked.
    const auto hosts = vesk::server::lan_hosts();
    std::printf("    lan_hosts: %zu address(es)\n", hosts.size());
    for (const auto& host : hosts) {
        int first = -1;
        CHECK(dotted_decimal(host, first));
        CHECK(first != 127);
    }
}

TEST(lan_hosts_reorders_the_adapters_addresses_and_drops_none) {
    // The adapters as this system describes them, and their addresses in
    // its own order: lan_hosts may only move them.
    ULONG size = 32 * 1024;
    std::vector<unsigned char> buffer(size);
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    CHECK(GetAdaptersAddresses(
              AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
              nullptr, list, &size) == NO_ERROR);
    std::vector<std::string> listed;
    for (auto* a = list; a != nullptr; a = a->Next) {
        std::printf("    adapter type %lu, oper status %d, metric %lu:",
                    static_cast<unsigned long>(a->IfType), static_cast<int>(a->OperStatus),
                    static_cast<unsigned long>(a->Ipv4Metric));
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const auto* b = reinterpret_cast<const unsigned char*>(
                &reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr);
            char text[16];
            std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
            std::printf(" %s", text);
            if (b[0] != 127) listed.emplace_back(text);
        }
        std::printf("\n");
    }
    auto hosts = vesk::server::lan_hosts();
    std::sort(hosts.begin(), hosts.end());
    std::sort(listed.begin(), listed.end());
    CHECK(hosts == listed);
}

TEST(advertise_without_dns_service_register_is_an_error_not_a_crash) {
    // DnsServiceRegister exists from Windows 10 1809; Wine 8 has none. Without
    // it advertising must fail as a value, which the server ignores.
    HMODULE dnsapi = LoadLibraryW(L"dnsapi.dll");
    const bool available =
        dnsapi != nullptr && GetProcAddress(dnsapi, "DnsServiceRegister") != nullptr;
    if (available) {
        // A real responder would announce on this machine's network.
        vesk::wintest::skip("this system has DnsServiceRegister");
    }
    vesk::core::Identity identity{};
    identity.fill(7);
    auto advertised = vesk::server::advertise("vesk-test", identity, 47823);
    REQUIRE(!advertised.has_value());
    CHECK(!advertised.error().empty());
}

namespace {

// A stand-in responder: each call completes on a thread of its own after a
// delay, as DnsServiceRegister and DnsServiceDeRegister do, and every step
// is logged in order.
struct FakeResponder {
    std::mutex lock;
    std::vector<std::string> log;
    std::vector<std::thread> threads;
    DNS_SERVICE_INSTANCE instance{};
    DWORD deregister_delay_ms = 300;

    void note(const std::string& what) {
        std::lock_guard held(lock);
        log.push_back(what);
    }
    void complete_later(PDNS_SERVICE_REGISTER_REQUEST request, DWORD delay_ms, const char* what) {
        auto callback = request->pRegisterCompletionCallback;
        void* context = request->pQueryContext;
        threads.emplace_back([=, this] {
            Sleep(delay_ms);
            note(std::string(what) + " completing");
            callback(ERROR_SUCCESS, context, nullptr);
            note(std::string(what) + " completed");
        });
    }
};
FakeResponder* responder = nullptr;

DWORD WINAPI fake_register(PDNS_SERVICE_REGISTER_REQUEST request, PDNS_SERVICE_CANCEL) {
    responder->complete_later(request, 20, "register");
    return DNS_REQUEST_PENDING;
}
DWORD WINAPI fake_deregister(PDNS_SERVICE_REGISTER_REQUEST request, PDNS_SERVICE_CANCEL) {
    responder->note("deregister called");
    responder->complete_later(request, responder->deregister_delay_ms, "deregister");
    return DNS_REQUEST_PENDING;
}
VOID WINAPI fake_free(PDNS_SERVICE_INSTANCE instance) {
    responder->note(instance == &responder->instance ? "instance freed" : "other freed");
}

}  // namespace

TEST(advertisement_teardown_waits_for_the_asynchronous_deregistration) {
    using vesk::server::dnssd::DnsApi;
    const DnsApi api{nullptr, &fake_register, &fake_deregister, &fake_free};
    struct Case {
        DWORD deregister_delay_ms;
        std::chrono::milliseconds wait;
        std::vector<std::string> log_at_teardown_end;
    };
    const Case cases[] = {
        // The completion comes in time: it has run before the instance is
        // freed and the destructor returns.
        {300,
         std::chrono::milliseconds(5000),
         {"register completing", "register completed", "deregister called", "deregister completing",
          "instance freed"}},
        // It does not: nothing is freed, so the late completion finds its
        // request and state alive.
        {600,
         std::chrono::milliseconds(100),
         {"register completing", "register completed", "deregister called"}},
    };
    for (const auto& c : cases) {
        FakeResponder fake;
        fake.deregister_delay_ms = c.deregister_delay_ms;
        responder = &fake;
        {
            auto ad = vesk::server::dnssd::register_instance(api, &fake.instance, c.wait);
            REQUIRE(ad.has_value());
            Sleep(100);  // the registration has completed
            ad->reset();
            std::lock_guard held(fake.lock);
            std::vector<std::string> at_end = fake.log;
            // "deregister completed" may or may not be logged yet.
            std::erase(at_end, std::string("deregister completed"));
            CHECK(at_end == c.log_at_teardown_end);
        }
        for (auto& t : fake.threads) t.join();
        CHECK(fake.log.back() == "deregister completed" || fake.log.back() == "instance freed");
        responder = nullptr;
    }
}
