/*
 * Checks the parts the windows are made of: embedded fonts, text metrics, icon tinting, status
 * dots, button backgrounds and the detection of a dark system theme. The font tests compare tables
 * read from the embedded files with those of the font Qt resolves. The dot and button tests put a
 * widget on a Stage, grab the window and compare single pixels with the palette. All of this
 * relies on a QApplication and an installed typeface, which main sets up before running the tests.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QRawFont>
#include <cmath>

#include "ui/style.hpp"
#include "ui/typeface.hpp"
#include "ui/views.hpp"

namespace vesk::desktop::ui {
namespace {

// The four faces the program embeds, by the weight each one carries. Their
// sizes and style names change with the release of fonts-inter that built the
// program (Inter 4.0 beta on Debian 12, Inter 4.1 on Debian 13); what the
// program needs of them does not.
struct Face {
    Weight weight;
    const char* path;
    int css_weight;
};
constexpr Face FACES[] = {
    {Weight::regular, ":/vesk/fonts/Inter-Regular.otf", QFont::Normal},
    {Weight::medium, ":/vesk/fonts/Inter-Medium.otf", QFont::Medium},
    {Weight::semibold, ":/vesk/fonts/Inter-SemiBold.otf", QFont::DemiBold},
    {Weight::bold, ":/vesk/fonts/Inter-Bold.otf", QFont::Bold},
};

// The weight class a face declares in its OS/2 table (400 regular ... 700 bold).
int weight_class(const QRawFont& font) {
    const QByteArray os2 = font.fontTable("OS/2");
    // The weight sits in bytes 4 and 5, after two 16-bit fields. A missing or short table gives
    // -1, which equals no real weight, so the comparison in the test fails instead of reading out
    // of bounds.
    if (os2.size() < 6) return -1;
    // Big-endian: bytes 0x02 0xBC give 2 * 256 + 188 = 700. Without the unsigned casts, 0xBC could
    // be sign-extended where char is signed and spoil the result.
    return (static_cast<unsigned char>(os2[4]) << 8) | static_cast<unsigned char>(os2[5]);
}

QRawFont embedded_face(const char* path) {
    QFile file(path);
    // A path that cannot be opened gives an invalid QRawFont, which both callers catch with
    // isValid().
    if (!file.open(QIODevice::ReadOnly)) return {};
    // The tables read from the face do not depend on the pixel size; 13 matches the size requested
    // in EachWeightResolvesToItsFace.
    return QRawFont(file.readAll(), 13);
}

TEST(Typeface, FacesAreEmbeddedAndTheDefaultFontIsInter16) {
    // Each embedded face is an upright Inter of its own weight.
    for (const Face& face : FACES) {
        const QRawFont raw = embedded_face(face.path);
        ASSERT_TRUE(raw.isValid()) << face.path;
        EXPECT_EQ(raw.familyName(), "Inter") << face.path;
        EXPECT_EQ(weight_class(raw), face.css_weight) << face.path;
        EXPECT_EQ(raw.style(), QFont::StyleNormal) << face.path;
        EXPECT_TRUE(raw.supportsCharacter(QChar(0x00E9))) << face.path;  // é, the UI is French
    }

    // From here on the application-wide font is checked, which main has set through
    // install_typeface before any test runs.
    const QFont font = QApplication::font();
    EXPECT_EQ(font.family(), "Inter");
    EXPECT_EQ(font.pixelSize(), 16);
    EXPECT_EQ(font.weight(), QFont::Normal);
    EXPECT_TRUE(font.styleStrategy() & QFont::PreferAntialias);
}

TEST(Typeface, EachWeightResolvesToItsFace) {
    // Each weight the UI asks for is drawn with its own embedded face, never
    // a neighbour's or one synthesised from another weight.
    for (const Face& face : FACES) {
        const QFont font = text_font(13, face.weight);
        const QFontInfo info(font);
        EXPECT_EQ(info.family(), "Inter") << face.path;
        EXPECT_EQ(info.pixelSize(), 13) << face.path;
        // fromFont gives the physical face Qt selected, whereas QFont only describes what was
        // asked for.
        const QRawFont used = QRawFont::fromFont(font);
        const QRawFont own = embedded_face(face.path);
        ASSERT_TRUE(used.isValid() && own.isValid()) << face.path;
        EXPECT_EQ(weight_class(used), face.css_weight) << face.path;
        EXPECT_EQ(info.styleName(), own.styleName()) << face.path;
        // The head table includes a checksum adjustment computed over the whole font file, so
        // equal tables tie the resolved font to the embedded file more tightly than family and
        // weight do.
        EXPECT_EQ(used.fontTable("head"), own.fontTable("head")) << face.path;
    }
}

TEST(TextWidget, LinesAreOnePointThreeTimesTheSize) {
    Text single("Oublier", 13, Weight::medium);
    EXPECT_EQ(single.sizeHint().height(), 17);  // 16.9 rounded up

    Text wrapped("Code à usage unique, valable tant que cette fenêtre est ouverte.", 12,
                 Weight::regular, std::nullopt);
    wrapped.set_wrap(Text::Wrap::wrap);
    ASSERT_TRUE(wrapped.hasHeightForWidth());
    // At 2000 px the whole sentence fits on one line, so the height is 15.6 rounded up to 16.
    const int one_line = wrapped.heightForWidth(2000);
    EXPECT_EQ(one_line, static_cast<int>(std::ceil(12 * 1.3)));
    // Narrow enough for several lines: a whole number of 15.6 px lines.
    const int narrow = wrapped.heightForWidth(120);
    const int lines = static_cast<int>(std::lround(narrow / 15.6));
    EXPECT_GE(lines, 3);
    // Rounding up happens once for the block, not per line. Three lines take 46.8 px and give 47;
    // rounding each line on its own would give 48 and fail here.
    EXPECT_EQ(narrow, static_cast<int>(std::ceil(lines * 15.6)));
}

TEST(Icons, EveryStrokeTakesTheRequestedColour) {
    const QColor colour(0xA1, 0x35, 0x2B);
    for (Icon which : {Icon::logo_mark, Icon::phone, Icon::link, Icon::download, Icon::plus,
                       Icon::copy, Icon::check, Icon::lock}) {
        const QImage image = render_icon(which, 24, colour).convertToFormat(QImage::Format_ARGB32);
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor px = image.pixelColor(x, y);
                // A fully transparent pixel has no meaningful colour, and its alpha of 0 would be
                // a divisor just below.
                if (px.alpha() == 0) continue;
                // Edges are antialiased, but never another hue (faint pixels
                // lose precision to premultiplied storage).
                const int tolerance = 1 + 255 / px.alpha();
                // The tolerance grows as pixels get fainter: 2 at alpha 255, 6 at alpha 51, 26 at
                // alpha 10.
                EXPECT_NEAR(px.red(), colour.red(), tolerance);
                EXPECT_NEAR(px.green(), colour.green(), tolerance);
                EXPECT_NEAR(px.blue(), colour.blue(), tolerance);
                if (px.alpha() == 255) ++opaque;
            }
        // Without this count a blank image would pass, since every pixel would have been skipped
        // above.
        EXPECT_GT(opaque, 10) << "icon " << static_cast<int>(which) << " drew almost nothing";
    }
}

// A view root on the window background, shown off screen.
struct Stage {
    explicit Stage(bool dark)
        : root(window_surface()), background(palette(dark)[Slot::window_background]) {
        root.setFixedSize(120, 60);
        set_dark(&root, dark);
        auto* layout = new QHBoxLayout(&root);
        layout->setContentsMargins(10, 10, 10, 10);
        root.setAttribute(Qt::WA_DontShowOnScreen, true);
    }
    // Showing and processing events before the grab lets the layout place `widget`, so that mapTo
    // gives its final position. Add the widget to the layout before calling this; repeated calls
    // are fine.
    QColor at(QWidget* widget, QPoint point) {
        root.show();
        QApplication::processEvents();
        return root.grab().toImage().pixelColor(widget->mapTo(&root, point));
    }
    Box root;
    QColor background;
};

// Source-over mixing on an opaque background, per channel. Adding 127 rounds to nearest: black at
// alpha 128 over 255 gives (0 + 255 * 127 + 127) / 255 = 127. At alpha 255 the result is exactly
// `top`.
QColor blend(const QColor& top, int alpha, const QColor& below) {
    auto mix = [&](int a, int b) { return (a * alpha + b * (255 - alpha) + 127) / 255; };
    return QColor(mix(top.red(), below.red()), mix(top.green(), below.green()),
                  mix(top.blue(), below.blue()));
}

TEST(StatusDot, HollowIsARingFilledIsADisc) {
    for (const bool dark : {false, true}) {
        const Palette& p = palette(dark);
        Stage stage(dark);
        Box* hollow = status_dot(10, Slot::neutral, true);
        Box* solid = status_dot(10, Slot::danger_text, false);
        // Adding a widget to the layout makes `root` its parent, so the Stage deletes it at the
        // end of the pass.
        stage.root.layout()->addWidget(hollow);
        stage.root.layout()->addWidget(solid);
        // The window background shows through the middle of the ring.
        EXPECT_EQ(stage.at(hollow, {5, 5}), stage.background);
        // At half height of a 10 px dot, x = 1 lies on the left rim. The filled dot below is
        // sampled at the same two points.
        EXPECT_EQ(stage.at(hollow, {1, 5}).rgb(), p[Slot::neutral].rgb());
        EXPECT_EQ(stage.at(solid, {5, 5}), p[Slot::danger_text]);
        EXPECT_EQ(stage.at(solid, {1, 5}), p[Slot::danger_text]);
    }
}

struct ButtonCase {
    const char* label;
    ButtonStyle (*style)();
    ButtonState state;
    std::optional<Slot> background;  // nothing: no background at all
    int alpha = 255;
};

TEST(Buttons, BackgroundFollowsTheState) {
    const ButtonCase cases[] = {
        {"danger at rest", danger_text_button, ButtonState::rest, std::nullopt},
        {"danger hovered", danger_text_button, ButtonState::hovered, Slot::danger_soft},
        {"danger pressed", danger_text_button, ButtonState::pressed, Slot::danger_soft},
        {"secondary at rest", secondary_button, ButtonState::rest, Slot::surface},
        {"secondary hovered", secondary_button, ButtonState::hovered, Slot::accent_soft},
        {"secondary pressed", secondary_button, ButtonState::pressed, Slot::accent_soft_pressed},
        {"secondary disabled", secondary_button, ButtonState::disabled, Slot::surface},
        {"primary at rest", primary_button, ButtonState::rest, Slot::primary},
        {"primary hovered", primary_button, ButtonState::hovered, Slot::primary_active},
        {"primary pressed", primary_button, ButtonState::pressed, Slot::primary_active},
        {"primary disabled", primary_button, ButtonState::disabled, Slot::primary, 128},
    };
    for (const bool dark : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (dark ? " dark" : " light"));
            Stage stage(dark);
            auto* button = new Button(c.style(), nullptr);
            button->setFixedSize(80, 36);
            stage.root.layout()->addWidget(button);
            // There is no mouse pointer to move in the test, so the attribute that Qt sets on
            // hover is set by hand.
            if (c.state == ButtonState::hovered) button->setAttribute(Qt::WA_UnderMouse, true);
            if (c.state == ButtonState::pressed) button->setDown(true);
            if (c.state == ButtonState::disabled) button->setEnabled(false);
            // Makes sure the simulated state is recognised as such; otherwise a wrong colour below
            // could come from the setup and not from the style.
            ASSERT_EQ(button_state(*button), c.state);
            const QColor px = stage.at(button, button->rect().center());
            if (!c.background) {
                // With no background the window colour must come through unchanged, so this
                // comparison is exact.
                EXPECT_EQ(px, stage.background);
                continue;
            }
            const QColor want = blend(palette(dark)[*c.background], c.alpha, stage.background);
            // One step per channel is allowed because the painter may round the blend differently
            // from blend().
            EXPECT_NEAR(px.red(), want.red(), 1);
            EXPECT_NEAR(px.green(), want.green(), 1);
            EXPECT_NEAR(px.blue(), want.blue(), 1);
        }
    }
}

TEST(Theme, SystemPreferenceComesFromThePlatformPalette) {
    // The palette belongs to the whole application, so it is saved here and restored on the last
    // line. The checks between are EXPECT, not ASSERT, so a failed one does not return before the
    // restore.
    const QPalette saved = QApplication::palette();
    QPalette dark = saved;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::WindowText, QColor(0xF0, 0xF0, 0xF0));
    QApplication::setPalette(dark);
    EXPECT_TRUE(system_prefers_dark());
    QPalette light = saved;
    light.setColor(QPalette::Window, QColor(0xF0, 0xF0, 0xF0));
    light.setColor(QPalette::WindowText, QColor(0x10, 0x10, 0x10));
    QApplication::setPalette(light);
    EXPECT_FALSE(system_prefers_dark());
    QApplication::setPalette(saved);
}

}  // namespace
}  // namespace vesk::desktop::ui
