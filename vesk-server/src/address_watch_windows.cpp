// Address notices from the IP Helper: NotifyUnicastIpAddressChange calls back
// on a system thread, which hands the check to the server's io_context.
//
// TCP_MAXRT, the Windows counterpart of TCP_USER_TIMEOUT, is not used, for the
// same reason: it would end a phone that only stopped reading.

#include <winsock2.h>
// then ws2tcpip: the IP Helper's notices need both.
#include <ws2tcpip.h>
// The IP Helper last.
#include <iphlpapi.h>

#include <boost/asio/post.hpp>
#include <mutex>

#include "address_watch.hpp"

namespace vesk::server::detail {

namespace asio = boost::asio;

namespace {

// What the system thread reaches: the io_context while the notices live.
struct Door {
    std::mutex mutex;
    asio::io_context* io = nullptr;
    std::function<void()> address_gone;
};

void CALLBACK on_change(PVOID context, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type) {
    if (type != MibDeleteInstance && type != MibParameterNotification) return;
    if (row != nullptr && row->Address.si_family != AF_INET) return;
    auto* door = static_cast<Door*>(context);
    std::lock_guard lock(door->mutex);
    if (door->io) asio::post(*door->io, door->address_gone);
}

class IpHelperNotices final : public AddressWatch::Notices {
public:
    explicit IpHelperNotices(std::unique_ptr<Door> door) : door_(std::move(door)) {}
    bool start() {
        return NotifyUnicastIpAddressChange(AF_INET, &on_change, door_.get(), FALSE, &handle_) ==
               NO_ERROR;
    }
    ~IpHelperNotices() override {
        // Returns once no callback runs any more; the door then closes for
        // anything already posted.
        if (handle_ != nullptr) CancelMibChangeNotify2(handle_);
        std::lock_guard lock(door_->mutex);
        door_->io = nullptr;
    }

private:
    std::unique_ptr<Door> door_;
    HANDLE handle_ = nullptr;
};

}  // namespace

std::unique_ptr<AddressWatch::Notices> AddressWatch::listen(asio::io_context& io,
                                                            std::function<void()> address_gone) {
    auto door = std::make_unique<Door>();
    door->io = &io;
    door->address_gone = std::move(address_gone);
    auto notices = std::make_unique<IpHelperNotices>(std::move(door));
    if (!notices->start()) return nullptr;
    return notices;
}

}  // namespace vesk::server::detail
