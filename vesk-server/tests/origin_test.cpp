// Which Origin of an upgrade request passes: one table, each row a value a
// phone's stack or a web page sends, and whether it is upgraded.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>

#include "upgrade.hpp"

namespace vesk::server::detail {
namespace {

struct Row {
    const char* origin;
    bool upgraded;
};

const Row ROWS[] = {
    // Phone stacks built on a WebView, and names of the local network.
    {"https://localhost", true},
    {"http://localhost", true},
    {"http://localhost:8100", true},
    {"capacitor://localhost", true},
    {"ionic://localhost", true},
    {"http://tauri.localhost", true},
    {"file://", true},
    {"http://bureau.lan", true},
    {"http://bureau.home.arpa:47823", true},
    {"http://bureau", true},
    {"http://Bureau.LAN.", true},
    {"http://nas.internal", true},
    {"http://vesk-ab12.local:47823", true},
    {"chrome-extension://abcdef", true},
    // Loopback, private and link-local literals, and the dialled address.
    {"http://127.0.0.1:47823", true},
    {"http://192.168.1.20", true},
    {"http://10.1.2.3", true},
    {"https://172.20.0.5:443", true},
    {"http://169.254.10.1", true},
    {"http://[::1]:47823", true},
    {"http://[fe80::1]", true},
    {"http://[fd12:3456::20]", true},
    {"http://203.0.113.9:47823", true},  // the address this connection came in on
    // What a page on the internet sends.
    {"null", false},
    {"https://evil.example", false},
    {"HTTPS://EVIL.EXAMPLE", false},
    {"http://8.8.8.8", false},
    {"http://[2001:db8::1]:47823", false},
    {"http://192.168.1.20.evil.example", false},  // a name, not an address
    {"http://vesk.local.evil.example", false},
    {"http://evil.lan.example", false},
    {"http://local", true},  // a single label
    {"http://.local", false},
    {"http://", false},
    {"http://[::1", false},
};

TEST(Origin, OnlyPagesOnTheInternetAreRefused) {
    const auto dialled = boost::asio::ip::make_address("203.0.113.9");
    for (const auto& row : ROWS)
        EXPECT_EQ(origin_is_local(row.origin, dialled), row.upgraded) << row.origin;
}

}  // namespace
}  // namespace vesk::server::detail
