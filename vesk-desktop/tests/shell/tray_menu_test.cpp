// The tray menu without a notification area, on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <vector>

#include "shell/tray_qt.hpp"

namespace vesk::desktop {
namespace {

QString qs(const char* utf8) { return QString::fromUtf8(utf8); }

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

// What each exporter puts on the bus and what each panel then shows, as
// their sources do it (Qt 6's QDBusPlatformMenu, KStatusNotifierItem's
// dbusmenu exporter, libdbusmenu-qt's importer, libdbusmenu-gtk with GTK 3,
// GNOME Shell's AppIndicator extension).

// Qt's exporter: the first '&' that is not the last character becomes '_'.
QString qt_exporter(QString label) {
    const qsizetype at = label.indexOf('&');
    if (at >= 0 && at < label.size() - 1) label[at] = '_';
    return label;
}

// KStatusNotifierItem's exporter and libdbusmenu-qt's importer: "ss" is one
// s, the first lone s a mnemonic (written d), later ones and a last one
// dropped, and a d written dd.
QString swap_mnemonic(const QString& in, QChar s, QChar d) {
    QString out;
    bool found = false;
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] == s) {
            if (i + 1 == in.size()) continue;
            if (in[i + 1] == s) {
                out += s;
                ++i;
            } else if (!found) {
                found = true;
                out += d;
            }
        } else if (in[i] == d) {
            out += d;
            out += d;
        } else {
            out += in[i];
        }
    }
    return out;
}

// A Qt panel (Plasma's): dbusmenu marks back to Qt's, shown without them.
QString plasma_panel(const QString& dbus) {
    QAction shown(swap_mnemonic(dbus, '_', '&'));
    return shown.iconText();
}

// GTK 3: marks removed once ("__" is '_', "_x" is x)...
QString strip_marks(const QString& in) {
    QString out;
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] != '_') {
            out += in[i];
        } else if (i + 1 < in.size()) {
            out += in[++i];
        }
    }
    return out;
}

// ...and twice when the label holds a mnemonic, while mnemonics are hidden.
QString gtk_panel(const QString& dbus) {
    bool mnemonic = false;
    for (qsizetype i = 0; i + 1 < dbus.size(); ++i) {
        if (dbus[i] == '_' && dbus[i + 1] != '_') mnemonic = true;
        if (dbus[i] == '_') ++i;
    }
    return mnemonic ? strip_marks(strip_marks(dbus)) : QString(dbus).replace(qs("__"), qs("_"));
}

// GNOME Shell's extension: the first '_' followed by another character goes.
QString gnome_panel(const QString& dbus) {
    QString out = dbus;
    for (qsizetype i = 0; i + 1 < out.size(); ++i) {
        if (out[i] == '_' && out[i + 1] != '_') return out.remove(i, 1);
    }
    return out;
}

TEST(TrayMenu, StatusTextShowsAsItIsWhicheverExporterAndPanel) {
    const char* texts[] = {"Connecté à Tom & Jerry_s Pixel",
                           "Connecté à A & B & C",
                           "Connecté à a_b__c_",
                           "Connecté à R&D_&_",
                           "Connecté à fin &",
                           "Connecté à _",
                           "Démarrage…"};
    struct Case {
        MenuLabels labels;
        QString (*exporter)(QString);
        QString (*panel)(const QString&);
        const char* where;
    };
    const Case cases[] = {
        {MenuLabels::Qt, [](QString l) { return swap_mnemonic(l, '&', '_'); }, plasma_panel,
         "Plasma's theme, Plasma's panel"},
        {MenuLabels::DBusMenu, qt_exporter, plasma_panel, "Qt's exporter, Plasma's panel"},
        {MenuLabels::Gtk, qt_exporter, gtk_panel, "Qt's exporter, waybar"},
        {MenuLabels::GnomeShell, qt_exporter, gnome_panel, "Qt's exporter, GNOME Shell"},
    };
    for (const Case& c : cases) {
        for (const char* text : texts) {
            const QString label = status_label(text, c.labels);
            EXPECT_EQ(c.panel(c.exporter(label)).toStdString(), text)
                << c.where << ", label " << label.toStdString();
        }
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
