#pragma once

// The HTTP upgrade request that opens a connection: read up to the end of its
// header and not a byte further, bounded, and refused with an answer when it
// is too large (431) or comes from a page on the internet (403).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <optional>
#include <string_view>

namespace vesk::server::detail {

using Request = boost::beast::http::request<boost::beast::http::empty_body>;

// The request's header. Nothing on a failed or malformed read; `too_large`
// is set past limits::REQUEST_HEADER_MAX.
boost::asio::awaitable<std::optional<Request>> read_request(boost::asio::ip::tcp::socket& socket,
                                                            bool& too_large);

// Answers a refused request with `status` and ends the connection.
boost::asio::awaitable<void> refuse_request(boost::asio::ip::tcp::socket& socket,
                                            boost::beast::http::status status);

// Whether an `Origin` value may be a phone's rather than a page's on the
// internet: refused are `null` and http(s) origins whose host is a public
// address or a dotted name outside `.local`, `.localhost`, `.home.arpa`,
// `.internal` and `.lan`. Single labels, loopback, private and link-local
// literals, `dialled` (the address the connection came in on) and other
// schemes pass.
bool origin_is_local(std::string_view origin, const boost::asio::ip::address& dialled);

// The request passes: no Origin (most phones), or a local one.
bool origin_allowed(const Request& request, const boost::asio::ip::tcp::socket& socket);

}  // namespace vesk::server::detail
