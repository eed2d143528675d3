#pragma once

// Vesk's look, shared by both windows: the two palettes, the fixed colours,
// the container and button styles, the type scale, the eight icons and the
// small widgets the views are assembled from.
//
// Colours are resolved when a widget paints, from the theme flag of the view
// that holds it (set_dark), so switching the theme is a repaint, not a rebuild.

#include <QAbstractButton>
#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QPalette>
#include <QString>
#include <QWidget>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <variant>

namespace vesk::desktop::ui {

enum class Slot : std::size_t {
    window_background,
    surface,
    border,
    separator,
    control_border,
    text_primary,
    text_muted,
    brand,
    primary,
    primary_active,
    accent_text,
    accent_soft,
    accent_soft_pressed,
    neutral_soft,
    success,
    success_text,
    neutral,
    danger_text,
    danger_soft,
};
inline constexpr std::size_t kSlotCount = 19;

struct Palette {
    std::array<QColor, kSlotCount> colors;
    const QColor& operator[](Slot slot) const { return colors[static_cast<std::size_t>(slot)]; }
};

const Palette& light_palette();
const Palette& dark_palette();
inline const Palette& palette(bool dark) { return dark ? dark_palette() : light_palette(); }

// The colours that stay the same in both themes.
namespace fixed {
inline const QColor white{255, 255, 255};
inline const QColor white_14{255, 255, 255, 36};  // 14 % of 255, rounded
inline const QColor white_16{255, 255, 255, 41};  // 16 %
inline const QColor teal{0x1B, 0x4B, 0x5A};       // tray icon, hero card, QR badge
inline const QColor hero_label{0xCF, 0xE3, 0xE8};
inline const QColor hero_notice{0xE3, 0xEE, 0xF1};
}  // namespace fixed

// A palette slot (follows the theme) or a fixed colour.
using ColorRef = std::variant<Slot, QColor>;
QColor resolve(const ColorRef& color, bool dark);

// The palette for Qt's own parts (scroll bars, context menus, the tray menu)
// in one of Vesk's two themes, made from the style's colours.
QPalette toolkit_palette(bool dark);
// The desktop's own application palette, as it was before Vesk first
// replaced it.
QPalette desktop_palette();
// Sets the application palette for the chosen theme: Vesk's light or dark
// one for an explicit choice, the desktop's own when following the system
// (nothing). Does nothing when that palette is already in place.
void apply_toolkit_palette(std::optional<bool> dark);

// The theme flag lives on the view's root widget; widgets look it up there.
void set_dark(QWidget* root, bool dark);
bool is_dark(const QWidget* widget);

// Container styles. A missing background or border draws nothing.
struct BoxStyle {
    std::optional<ColorRef> background{};
    std::optional<ColorRef> text{};  // for texts inside that give no colour
    std::optional<ColorRef> border{};
    qreal border_width = 0;
    qreal radius = 0;
};
BoxStyle window_surface();
BoxStyle card();
BoxStyle hero_card();
BoxStyle filled(ColorRef color, qreal radius);
BoxStyle ring(ColorRef color, qreal radius, qreal width);

// Button styles by state. A missing background draws nothing; `disabled_opacity`
// applies to the disabled background.
struct ButtonStyle {
    std::optional<ColorRef> rest{};
    std::optional<ColorRef> hovered{};
    std::optional<ColorRef> pressed{};
    std::optional<ColorRef> disabled{};
    qreal disabled_opacity = 1.0;
    ColorRef text = Slot::text_primary;
    std::optional<ColorRef> border{};
    qreal border_width = 0;
    qreal radius = 0;
};
ButtonStyle primary_button();
ButtonStyle secondary_button();
ButtonStyle danger_text_button();

enum class ButtonState { rest, hovered, pressed, disabled };
ButtonState button_state(const QAbstractButton& button);

// Typography: Inter at a pixel size and weight, lines 1.3 times the size.
enum class Weight { regular, medium, semibold, bold };
inline constexpr qreal kLineHeight = 1.3;
QFont text_font(int pixel_size, Weight weight);

// The eight icons, drawn as strokes: the path in a square view box of
// `view_box` units, round caps and joins except on the logo mark.
enum class Icon { logo_mark, phone, link, download, plus, copy, check, lock };
struct IconShape {
    QPainterPath path;
    qreal view_box = 24;
    qreal stroke_width = 2;
    bool round = true;
};
IconShape icon_shape(Icon icon);
// Rendered `size` x `size` logical pixels at `device_pixel_ratio`.
QImage render_icon(Icon icon, int size, const QColor& color, qreal device_pixel_ratio = 1.0);

// A container painted in a BoxStyle; its layout is the caller's.
class Box : public QWidget {
public:
    explicit Box(BoxStyle style, QWidget* parent = nullptr);
    void set_style(BoxStyle style);
    const BoxStyle& box_style() const { return style_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    BoxStyle style_;
};

// Plain text only: nothing it shows is ever read as markup. Lines are
// kLineHeight times the size; wrapping texts report their height for a width.
class Text : public QWidget {
public:
    enum class Wrap { none, elide, wrap };
    Text(QString text, int pixel_size, Weight weight, std::optional<ColorRef> color = std::nullopt,
         QWidget* parent = nullptr);
    void set_text(const QString& text);
    const QString& text() const { return text_; }
    void set_color(std::optional<ColorRef> color);
    // The colour it paints with now: its own, else its container's, else text_primary.
    QColor effective_color() const;
    void set_wrap(Wrap wrap);
    void set_centered(bool centered);
    int pixel_size() const { return pixel_size_; }
    Weight weight() const { return weight_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    qreal line_height() const;
    int line_count(qreal width) const;
    void refresh_geometry();

    QString text_;
    int pixel_size_;
    Weight weight_;
    std::optional<ColorRef> color_;
    Wrap wrap_ = Wrap::none;
    bool centered_ = false;
};

// A horizontal rule 1 thick.
class Rule : public QWidget {
public:
    explicit Rule(ColorRef color, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {0, 1}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ColorRef color_;
};

class IconView : public QWidget {
public:
    IconView(Icon icon, int size, ColorRef color, QWidget* parent = nullptr);
    void set_icon(Icon icon);
    void set_color(ColorRef color);
    Icon icon() const { return icon_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Icon icon_;
    int size_;
    ColorRef color_;
};

// A button that paints its own background per state and lays out whatever
// child widgets it is given (they let the clicks through to it).
class Button : public QAbstractButton {
public:
    Button(ButtonStyle style, std::function<void()> on_press, QWidget* parent = nullptr);
    const ButtonStyle& button_style() const { return style_; }
    // Children added to the layout become part of the face of the button.
    void adopt(QWidget* child);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ButtonStyle style_;
};

// The view helpers shared by both windows.
IconView* icon(Icon which, int size, ColorRef color, QWidget* parent = nullptr);
Box* logo_badge(int size, ColorRef color, QWidget* parent = nullptr);
Box* status_dot(int size, ColorRef color, bool hollow, QWidget* parent = nullptr);

// As wide as its parent, 44 high: icon (18) and label (14, Semi Bold), centred.
class IconButton : public Button {
public:
    IconButton(Icon which, const QString& label, ColorRef icon_color, ButtonStyle style,
               std::function<void()> on_press, QWidget* parent = nullptr);
    void set_content(Icon which, const QString& label);
    Icon current_icon() const;
    QString label() const;

private:
    IconView* icon_;
    Text* label_;
};
IconButton* icon_button(Icon which, const QString& label, ColorRef icon_color, ButtonStyle style,
                        std::function<void()> on_press, QWidget* parent = nullptr);

}  // namespace vesk::desktop::ui
