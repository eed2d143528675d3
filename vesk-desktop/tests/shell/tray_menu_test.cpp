// The tray menu without a notification area, on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <vector>

#include "shell/tray_qt.hpp"

namespace vesk::desktop {
namespace {

TEST(TrayMenu, StatusTextWithAmpersandsShowsThemAsText) {
    MenuClicks clicks;
    TrayMenu tray(Appearance::System, clicks);
    QAction* status = tray.action(tray.items().status);
    ASSERT_NE(status, nullptr);
    for (const char* text : {"Connecté : Tom & Jerry", "A&B, &&, fin &", "Sans esperluette"}) {
        tray.set_status(text);
        // The text the menu shows, mnemonic marks removed.
        EXPECT_EQ(status->iconText().toStdString(), text);
    }
}

// Whatever the sequence, exactly one appearance item is checked after each
// single change of a check mark.
TEST(TrayMenu, ExactlyOneAppearanceItemIsCheckedAtEveryMoment) {
    MenuClicks clicks;
    TrayMenu tray(Appearance::Light, clicks);
    std::vector<QAction*> items;
    for (const auto& [appearance, id] : tray.items().appearance) items.push_back(tray.action(id));
    auto checked = [&] {
        std::vector<int> on;
        for (int i = 0; i < 3; ++i)
            if (items[i]->isChecked()) on.push_back(i);
        return on;
    };
    EXPECT_EQ(checked(), std::vector<int>{1});
    int bad_moments = 0;
    for (QAction* item : items) {
        QObject::connect(item, &QAction::toggled, [&](bool) {
            if (checked().size() != 1) ++bad_moments;
        });
    }

    // A click on the checked item keeps it checked.
    items[1]->trigger();
    EXPECT_EQ(checked(), std::vector<int>{1});
    // A click on another moves the mark.
    items[2]->trigger();
    EXPECT_EQ(checked(), std::vector<int>{2});
    // The App's update after a click on "Système": clears first, then sets.
    items[0]->trigger();
    for (int i = 0; i < 3; ++i) tray.set_checked(tray.items().appearance[i].second, i == 0);
    EXPECT_EQ(checked(), std::vector<int>{0});
    // The App alone, choosing "Sombre" from "Système".
    for (int i = 0; i < 3; ++i) tray.set_checked(tray.items().appearance[i].second, i == 2);
    EXPECT_EQ(checked(), std::vector<int>{2});
    EXPECT_EQ(bad_moments, 0);

    // Every click was reported, the ones on the checked item included.
    int reported = 0;
    while (clicks.try_pop()) ++reported;
    EXPECT_EQ(reported, 3);
}

}  // namespace
}  // namespace vesk::desktop

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
