// The Qt shell over a real App, offscreen: what its windows show comes from
// the App, clock included.

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <deque>
#include <string>

#include "shell/shell.hpp"
#include "ui/style.hpp"
#include "vesk/core/random.hpp"
#include "vesk/test_support/memory_store.hpp"

namespace vesk::desktop {
namespace {

struct QueuedEvents final : ServiceEvents {
    std::deque<server::ServerEvent> queue;
    std::optional<server::ServerEvent> try_receive() override {
        if (queue.empty()) return std::nullopt;
        server::ServerEvent e = std::move(queue.front());
        queue.pop_front();
        return e;
    }
};

std::string shown_notice() {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        // ui::Text has no Q_OBJECT: found by name, then cast.
        if (auto* text = dynamic_cast<ui::Text*>(top->findChild<QWidget*>("notice_text"))) {
            return text->text().toStdString();
        }
    }
    return {};
}

// A notice is aged with the App's clock, not the system's: a clip received
// "now" on the App's clock is shown as just received, whatever the date.
TEST(Shell, PhonesWindowAgesNoticesWithTheAppsClock) {
    core::TrustedDevice phone;
    phone.public_key.fill(7);
    phone.name = "Pixel";
    phone.paired_at = 1741390200;

    auto events = std::make_unique<QueuedEvents>();
    QueuedEvents* queued = events.get();
    queued->queue.push_back(server::event::Listening{47823});
    queued->queue.push_back(server::event::Connected{{phone}});
    queued->queue.push_back(server::event::Clip{core::Clip{"c1", "bonjour", false}, phone});

    AppParts parts;
    parts.events = std::move(events);
    parts.session = std::make_shared<core::Session>(
        std::make_unique<test_support::MemoryStore>(std::vector{phone}));
    parts.identity = std::make_shared<const core::Identity>(core::random_array<32>());
    parts.host_name = "bureau";
    parts.devices = {phone};
    parts.save_appearance = [](Appearance) {};
    parts.now = [] { return std::int64_t{1000000000}; };  // September 2001

    Shell shell(std::move(parts));
    shell.dispatch(msg::Tick{});
    shell.dispatch(msg::OpenWindow{WindowKind::PhonesWindow});
    EXPECT_EQ(shown_notice(), "Texte reçu de Pixel · à l'instant");
}

}  // namespace
}  // namespace vesk::desktop

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
