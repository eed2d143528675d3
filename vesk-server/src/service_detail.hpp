#pragma once

// The service bridge with its server start replaceable, so the port policy
// can be checked against starts that fail.

#include <functional>

#include "vesk/server/server.hpp"
#include "vesk/server/service.hpp"

namespace vesk::server::detail {

using ServerStarter = std::function<Result<std::unique_ptr<Server>, std::error_code>(
    boost::asio::io_context&, ServerConfig)>;

ServiceHandle start_service_with(std::shared_ptr<const core::Identity> identity, std::string name,
                                 std::shared_ptr<core::Session> session, std::uint16_t port,
                                 bool advertise, ServerStarter starter);

}  // namespace vesk::server::detail
