#include "upgrade.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <string>

#include "vesk/server/limits.hpp"

namespace vesk::server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A phone may send its Hello right behind the request, and those bytes belong
// to the WebSocket: peek, then take exactly up to the blank line.
asio::awaitable<std::optional<Request>> read_request(tcp::socket& socket, bool& too_large) {
    std::string head;
    std::array<char, 4096> chunk;
    for (;;) {
        beast::error_code ec;
        co_await socket.async_wait(tcp::socket::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::nullopt;
        const std::size_t n = socket.receive(asio::buffer(chunk), tcp::socket::message_peek, ec);
        if (ec || n == 0) co_return std::nullopt;
        const std::size_t old = head.size();
        head.append(chunk.data(), n);
        const std::size_t end = head.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
        const std::size_t take = end == std::string::npos ? n : end + 4 - old;
        head.resize(old + take);
        if (socket.receive(asio::buffer(chunk.data(), take), 0, ec) != take || ec)
            co_return std::nullopt;
        if (head.size() > limits::REQUEST_HEADER_MAX) {
            too_large = true;
            co_return std::nullopt;
        }
        if (end != std::string::npos) break;
    }
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits::REQUEST_HEADER_MAX));
    parser.eager(false);
    beast::error_code ec;
    parser.put(asio::buffer(head), ec);
    if (ec || !parser.is_header_done()) co_return std::nullopt;
    co_return parser.release();
}

// Our side is shut first and what the client still sends is read away (within
// the connection's deadline), so that it gets the answer rather than a reset.
asio::awaitable<void> refuse_request(tcp::socket& socket, http::status status) {
    http::response<http::empty_body> response{status, 11};
    response.set(http::field::connection, "close");
    response.content_length(0);
    beast::error_code ec;
    co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 4096> sink;
    for (std::size_t drained = 0; !ec && drained < limits::REFUSED_DRAIN_MAX;)
        drained += co_await socket.async_read_some(asio::buffer(sink),
                                                   asio::redirect_error(asio::use_awaitable, ec));
}

namespace {

bool local_v4(const asio::ip::address_v4& a) {
    const auto b = a.to_bytes();
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
}

bool local_v6(const asio::ip::address_v6& a) {
    if (a.is_v4_mapped()) return local_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, a));
    const auto b = a.to_bytes();
    return a.is_loopback() || a.is_link_local() || (b[0] & 0xFE) == 0xFC;  // fc00::/7
}

}  // namespace

// A browser page may open a WebSocket to any address and names its own
// origin; phone stacks built on a WebView name theirs (`https://localhost`,
// `capacitor://localhost`, `file://`), and some name the address they
// dialled. What is refused is what a page on the internet sends: an http(s)
// origin whose host is a public address or a dotted name outside the
// special-use and local ones. The host is checked, never the Host header,
// which a page whose name was rebound to this address would control.
bool origin_is_local(std::string_view origin, const asio::ip::address& dialled) {
    // A sandboxed frame of any page says `null`.
    if (origin == "null") return false;
    const auto scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos) return true;  // no web page sends it
    std::string scheme(origin.substr(0, scheme_end));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "http" && scheme != "https") return true;
    std::string_view rest = origin.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find('/'));
    std::string_view host;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = rest.substr(1, close - 1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!lower.empty() && lower.back() == '.') lower.pop_back();
    if (lower.empty()) return false;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(lower, ec);
    if (!ec) {
        if (address == dialled) return true;
        return address.is_v4() ? local_v4(address.to_v4()) : local_v6(address.to_v6());
    }
    // A single label (`localhost`, `bureau`) resolves only on the local network.
    if (lower.find('.') == std::string::npos) return true;
    // Special-use and local-network names (RFC 6761, RFC 8375, and the
    // private-use `.internal` and `.lan`).
    for (std::string_view suffix : {".local", ".localhost", ".home.arpa", ".internal", ".lan"})
        if (lower.size() > suffix.size() && lower.ends_with(suffix)) return true;
    return false;
}

bool origin_allowed(const Request& request, const tcp::socket& socket) {
    auto origin = request.find(http::field::origin);
    if (origin == request.end()) return true;
    beast::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) return false;
    return origin_is_local(std::string_view(origin->value().data(), origin->value().size()),
                           local.address());
}

}  // namespace vesk::server::detail
