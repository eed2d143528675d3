// The Wayland clipboard against a compositor of this test's own, made with
// libwayland-server: one that can stop reading its client, to fill the
// client's socket, and that answers nothing it is not asked.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wayland-server.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/clipboard_wayland.hpp"
#include "wlr-data-control-unstable-v1-server-protocol.h"

namespace vesk::desktop::platform {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = 10000ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A compositor with a seat and the data-control manager, on its own thread.
// It counts the selections set and sends no event of its own: a client that
// waits for one to flush its requests waits for ever.
class Compositor {
public:
    Compositor() {
        display_ = wl_display_create();
        wl_global_create(display_, &wl_seat_interface, 1, this, bind_seat);
        wl_global_create(display_, &zwlr_data_control_manager_v1_interface, 1, this, bind_manager);
    }
    ~Compositor() { close(); }

    // Ends the compositor and, with it, every client's connection.
    void close() {
        if (!display_) return;
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        wl_display_destroy_clients(display_);
        wl_display_destroy(display_);
        display_ = nullptr;
    }

    // The client's end of a new connection, for WAYLAND_SOCKET.
    int connect() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
        wl_client_create(display_, fds[0]);
        thread_ = std::thread([this] {
            wl_event_loop* loop = wl_display_get_event_loop(display_);
            while (!stop_) {
                if (paused_) {
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                wl_event_loop_dispatch(loop, 5);
                wl_display_flush_clients(display_);
            }
        });
        return fds[1];
    }

    void pause(bool paused) { paused_ = paused; }
    int selections() const { return selections_; }

private:
    static void bind_seat(wl_client* client, void*, uint32_t version, uint32_t id) {
        wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
    }

    static void offer(wl_client*, wl_resource*, const char*) {}
    static void destroy(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }
    static constexpr struct zwlr_data_control_source_v1_interface source_requests {
        offer, destroy
    };

    static void set_selection(wl_client*, wl_resource* resource, wl_resource*) {
        ++static_cast<Compositor*>(wl_resource_get_user_data(resource))->selections_;
    }
    static void set_primary(wl_client*, wl_resource*, wl_resource*) {}
    static constexpr struct zwlr_data_control_device_v1_interface device_requests {
        set_selection, destroy, set_primary
    };

    static void create_source(wl_client* client, wl_resource* manager, uint32_t id) {
        wl_resource* source = wl_resource_create(client, &zwlr_data_control_source_v1_interface,
                                                 wl_resource_get_version(manager), id);
        wl_resource_set_implementation(source, &source_requests, nullptr, nullptr);
    }
    static void get_device(wl_client* client, wl_resource* manager, uint32_t id, wl_resource*) {
        wl_resource* device = wl_resource_create(client, &zwlr_data_control_device_v1_interface,
                                                 wl_resource_get_version(manager), id);
        wl_resource_set_implementation(device, &device_requests, wl_resource_get_user_data(manager),
                                       nullptr);
    }
    static constexpr struct zwlr_data_control_manager_v1_interface manager_requests {
        create_source, get_device, destroy
    };

    static void bind_manager(wl_client* client, void* data, uint32_t version, uint32_t id) {
        wl_resource* manager = wl_resource_create(client, &zwlr_data_control_manager_v1_interface,
                                                  static_cast<int>(version), id);
        wl_resource_set_implementation(manager, &manager_requests, data, nullptr);
    }

    wl_display* display_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::atomic<int> selections_{0};
};

// A write that finds the socket full leaves its requests in the
// connection's buffer; they go out once the compositor reads again, though
// it sends nothing back that would wake the monitor.
TEST(WaylandClipboard, AWriteTheSocketCouldNotTakeGoesOutOnceItDrains) {
    Compositor compositor;
    const int fd = compositor.connect();
    ASSERT_GE(fd, 0);
    // The smallest send buffer the kernel allows: a few writes fill it.
    const int smallest = 1;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
    setenv("WAYLAND_SOCKET", std::to_string(fd).c_str(), 1);
    std::string why;
    std::shared_ptr<WaylandClipboard> clipboard = WaylandClipboard::open(&why);
    ASSERT_TRUE(clipboard) << why;

    // The monitor, waiting for a change as in the program.
    std::atomic<bool> ended{false};
    std::thread monitor([&] {
        while (clipboard->next()) {
        }
        ended = true;
    });

    compositor.pause(true);
    // Bytes in the socket, not yet read by the compositor.
    const auto queued = [&] {
        int bytes = 0;
        return ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
    };
    int written = 0;
    bool held_back = false;
    while (!held_back && written < 1000) {
        const int before = queued();
        ASSERT_TRUE(clipboard->write("du téléphone " + std::to_string(written), false));
        ++written;
        // The socket took nothing of this write: it waits in the
        // connection's buffer, for a flush once the socket drains.
        held_back = queued() == before;
    }
    ASSERT_TRUE(held_back) << "the socket never filled";
    compositor.pause(false);
    EXPECT_TRUE(wait_until([&] { return compositor.selections() == written; }))
        << compositor.selections() << " of " << written << " selections arrived";

    // The compositor's end closes: the monitor ends.
    compositor.close();
    EXPECT_TRUE(wait_until([&] { return ended.load(); }));
    monitor.join();
}

}  // namespace
}  // namespace vesk::desktop::platform
