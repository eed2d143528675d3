#include <windows.h>

#include <cstdio>
#include <string>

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
