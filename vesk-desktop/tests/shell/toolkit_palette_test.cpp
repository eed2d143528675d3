// The chosen theme reaches Qt's own parts through the application palette.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QScrollBar>

#include "ui/style.hpp"
#include "ui/typeface.hpp"

namespace vesk::desktop::ui {
namespace {

TEST(ToolkitPalette, TheChosenThemeReachesMenusAndScrollBars) {
    const QPalette desktop = QApplication::palette();
    const bool desktop_dark = system_prefers_dark();
    const struct {
        std::optional<bool> dark;
        QColor window;
    } cases[] = {
        {true, dark_palette()[Slot::window_background]},
        {false, light_palette()[Slot::window_background]},
        {std::nullopt, desktop.color(QPalette::Window)},
        {true, dark_palette()[Slot::window_background]},
    };
    for (const auto& c : cases) {
        apply_toolkit_palette(c.dark);
        QMenu menu;
        QScrollBar bar;
        EXPECT_EQ(menu.palette().color(QPalette::Window), c.window);
        EXPECT_EQ(bar.palette().color(QPalette::Window), c.window);
        // Following the system still reads the desktop's own palette, not
        // the one put in its place.
        EXPECT_EQ(system_prefers_dark(), desktop_dark);
    }
    EXPECT_LT(toolkit_palette(true).color(QPalette::Window).lightness(), 128);
    EXPECT_LT(toolkit_palette(true).color(QPalette::Base).lightness(), 128);
    EXPECT_GT(toolkit_palette(true).color(QPalette::Text).lightness(), 128);
    apply_toolkit_palette(std::nullopt);
    EXPECT_EQ(QApplication::palette(), desktop);
}

}  // namespace
}  // namespace vesk::desktop::ui
