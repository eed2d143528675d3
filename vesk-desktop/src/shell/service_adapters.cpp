/*
 * Lets code that knows only the ServiceEvents and ServiceCommands interfaces use the server's
 * channel ends, through small objects that forward each call unchanged.
 */
#include "shell/service_adapters.hpp"

#include <utility>

namespace vesk::desktop {

namespace {

class BridgeEvents final : public ServiceEvents {
public:
    explicit BridgeEvents(std::shared_ptr<server::EventReceiver> receiver)
        : receiver_(std::move(receiver)) {}
    std::optional<server::ServerEvent> try_receive() override { return receiver_->try_receive(); }

private:
    // Shared, so the channel end can outlive this object when another holder keeps it.
    std::shared_ptr<server::EventReceiver> receiver_;
};

class BridgeCommands final : public ServiceCommands {
public:
    explicit BridgeCommands(server::CommandSender sender) : sender_(std::move(sender)) {}
    bool send(server::ServiceCommand command) override { return sender_.send(std::move(command)); }

private:
    // Owned by this bridge alone and released with it.
    server::CommandSender sender_;
};

}  // namespace

// Puts the receiver under shared ownership, so one bridge class serves both overloads.
std::unique_ptr<ServiceEvents> wrap_events(server::EventReceiver receiver) {
    return wrap_events(std::make_shared<server::EventReceiver>(std::move(receiver)));
}

std::unique_ptr<ServiceEvents> wrap_events(std::shared_ptr<server::EventReceiver> receiver) {
    return std::make_unique<BridgeEvents>(std::move(receiver));
}

std::unique_ptr<ServiceCommands> wrap_commands(server::CommandSender sender) {
    return std::make_unique<BridgeCommands>(std::move(sender));
}

}  // namespace vesk::desktop
