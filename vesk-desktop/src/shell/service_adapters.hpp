#pragma once

// The desktop's service channels over the bridge's real channel ends.

#include <memory>

#include "app/service_channels.hpp"
#include "vesk/server/service.hpp"

namespace vesk::desktop {

std::unique_ptr<ServiceEvents> wrap_events(server::EventReceiver receiver);
// The same on a receiver shared with whoever waits for the service's end
// (EventReceiver::closed) after the App has gone.
std::unique_ptr<ServiceEvents> wrap_events(std::shared_ptr<server::EventReceiver> receiver);
std::unique_ptr<ServiceCommands> wrap_commands(server::CommandSender sender);

}  // namespace vesk::desktop
