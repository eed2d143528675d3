#include "ui/typeface.hpp"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>
#include <QString>
#include <QStyleHints>

#include "ui/style.hpp"

// The resource lives in a static library: it has to be pulled in by name, and
// Q_INIT_RESOURCE only works outside any namespace.
static void init_font_resource() { Q_INIT_RESOURCE(vesk_fonts); }

namespace vesk::desktop::ui {

void install_typeface() {
    static bool done = false;
    if (done) return;
    done = true;
    init_font_resource();
    // Registered in weight order so that the family resolves the same way
    // whatever the system has installed.
    for (const char* face : {"Regular", "Medium", "SemiBold", "Bold"})
        QFontDatabase::addApplicationFont(QStringLiteral(":/vesk/fonts/Inter-%1.otf").arg(face));
    QFont font(QStringLiteral("Inter"));
    font.setWeight(QFont::Normal);
    font.setStretch(QFont::Unstretched);
    font.setStyle(QFont::StyleNormal);
    font.setPixelSize(16);
    font.setStyleStrategy(QFont::PreferAntialias);
    QApplication::setFont(font);
}

bool system_prefers_dark() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    switch (QGuiApplication::styleHints()->colorScheme()) {
        case Qt::ColorScheme::Dark: return true;
        case Qt::ColorScheme::Light: return false;
        case Qt::ColorScheme::Unknown: break;
    }
#endif
    // Qt 6.4 has no colour-scheme query: a platform palette whose window is
    // darker than its text is a dark theme. The desktop's own palette, not
    // the one Vesk may have put in its place.
    const QPalette palette = desktop_palette();
    return palette.color(QPalette::Window).lightness() <
           palette.color(QPalette::WindowText).lightness();
}

}  // namespace vesk::desktop::ui
