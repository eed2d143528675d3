/*
 * Holds the look of the windows: two colour palettes, the text, box and button styles, the vector
 * icons, and the small widgets that paint them. Styles store colour references, which are resolved
 * while painting, so a theme change needs a repaint and no rebuilt widgets. set_dark stores the
 * theme on a root widget and is_dark finds it by climbing from the widget being painted. Text also
 * climbs the parents to inherit a text colour from an enclosing Box. Qt's own parts are themed
 * separately, through the application palette, which apply_toolkit_palette swaps and can put back.
 */
#include "ui/style.hpp"

#include <QApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>
#include <cmath>
#include <utility>

namespace vesk::desktop::ui {

namespace {

// Dynamic property that carries the theme; set_dark writes it on a root and is_dark looks for it
// on a widget and its ancestors.
constexpr const char* kDarkProperty = "veskDark";

Palette make_palette(std::array<QRgb, kSlotCount> rgb) {
    Palette palette;
    // Values are matched by position. fromRgb ignores the alpha byte, so 0xF4F7F7, whose top byte
    // is 0, still gives an opaque colour.
    for (std::size_t i = 0; i < kSlotCount; ++i) palette.colors[i] = QColor::fromRgb(rgb[i]);
    return palette;
}

qreal clamp_radius(qreal radius, const QRectF& rect) {
    // Half the shorter side is the largest radius that fits: 16 on a 20 by 10 rectangle becomes
    // min(16, 10, 5) = 5. A negative radius becomes 0, which happens when half the border is wider
    // than the corner.
    return std::max<qreal>(0, std::min({radius, rect.width() / 2, rect.height() / 2}));
}

// Fills and outlines a rounded rectangle the way both containers and buttons
// are drawn: the border lies inside the bounds.
void paint_rounded(QPainter& painter, const QRectF& bounds, qreal radius,
                   const std::optional<QColor>& background, const std::optional<QColor>& border,
                   qreal border_width) {
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (background) {
        QPainterPath path;
        const qreal r = clamp_radius(radius, bounds);
        path.addRoundedRect(bounds, r, r);
        painter.fillPath(path, *background);
    }
    if (border && border_width > 0) {
        // A pen is centred on its path, so the path moves in by half the width. With a border of 1
        // on bounds from 0 to 100, the path runs from 0.5 to 99.5 and a radius of 16 becomes 15.5,
        // which keeps the stroke inside and parallel to the fill's edge.
        const qreal half = border_width / 2;
        const QRectF inner = bounds.adjusted(half, half, -half, -half);
        const qreal r = clamp_radius(radius - half, inner);
        QPen pen(*border, border_width);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(inner, r, r);
    }
}

std::optional<QColor> resolve_opt(const std::optional<ColorRef>& color, bool dark) {
    // No colour stays no colour, which paint_rounded takes as "do not draw this part".
    if (!color) return std::nullopt;
    return resolve(*color, dark);
}

}  // namespace

const Palette& light_palette() {
    // Built at the first call and kept, so the returned reference stays valid. A new slot needs
    // its value at the same position in both tables: an entry left out at the end would silently
    // be 0, black.
    static const Palette palette = make_palette({
        0xF4F7F7, 0xFFFFFF, 0xDCE4E6, 0xE6ECEE, 0xC5D2D5, 0x12262C, 0x4F6369,
        0x1B4B5A, 0x1B4B5A, 0x123540, 0x1B4B5A, 0xE8F0F2, 0xDAE7EA, 0xEEF1F2,
        0x1E8A55, 0x1E6B45, 0x7A8C91, 0xA1352B, 0xFBEDEB,
    });
    return palette;
}

const Palette& dark_palette() {
    static const Palette palette = make_palette({
        0x0F1A1D, 0x172429, 0x26363B, 0x223136, 0x34474D, 0xE6EEF0, 0x9AAEB3,
        0x2A6B7E, 0x2A6B7E, 0x33809A, 0x8CC7D6, 0x1E3A42, 0x24464F, 0x213035,
        0x3CB97A, 0x6FD39F, 0x6F858B, 0xF08A7E, 0x3A2220,
    });
    return palette;
}

QPalette toolkit_palette(bool dark) {
    const Palette& p = palette(dark);
    // Starts from a default QPalette; the roles not set below keep what that gives them.
    QPalette out;
    const auto set = [&](QPalette::ColorRole role, Slot slot) {
        out.setColor(QPalette::All, role, p[slot]);
    };
    set(QPalette::Window, Slot::window_background);
    set(QPalette::WindowText, Slot::text_primary);
    set(QPalette::Base, Slot::surface);
    set(QPalette::AlternateBase, Slot::neutral_soft);
    set(QPalette::Text, Slot::text_primary);
    set(QPalette::PlaceholderText, Slot::text_muted);
    set(QPalette::Button, Slot::surface);
    set(QPalette::ButtonText, Slot::text_primary);
    set(QPalette::ToolTipBase, Slot::surface);
    set(QPalette::ToolTipText, Slot::text_primary);
    set(QPalette::Highlight, Slot::primary);
    set(QPalette::HighlightedText, Slot::surface);
    set(QPalette::Link, Slot::brand);
    set(QPalette::Light, Slot::border);
    set(QPalette::Midlight, Slot::border);
    set(QPalette::Mid, Slot::control_border);
    set(QPalette::Dark, Slot::control_border);
    set(QPalette::Shadow, Slot::separator);
    // Must come after the calls above: they write to QPalette::All, the disabled group included,
    // and would overwrite these muted colours.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        out.setColor(QPalette::Disabled, role, p[Slot::text_muted]);
    }
    return out;
}

namespace {
// Empty until one of Vesk's own palettes is first applied; from then on it holds the palette the
// application had before.
std::optional<QPalette>& saved_desktop_palette() {
    static std::optional<QPalette> saved;
    return saved;
}
// 0: the desktop's own, 1: Vesk's light, 2: Vesk's dark.
int applied_palette = 0;
}  // namespace

QPalette desktop_palette() {
    const auto& saved = saved_desktop_palette();
    // Before the first switch the application's palette still is the desktop's; afterwards it may
    // be one of Vesk's, so the saved copy answers.
    return saved ? *saved : QApplication::palette();
}

void apply_toolkit_palette(std::optional<bool> dark) {
    // No value gives 0, false gives 1 and true gives 2. The views' refresh calls this often, and
    // setting the application palette touches the existing widgets, so an unchanged choice stops
    // at the next line.
    const int wanted = !dark ? 0 : (*dark ? 2 : 1);
    if (wanted == applied_palette) return;
    auto& saved = saved_desktop_palette();
    // Saved once: on a switch from Vesk's light to its dark, the current palette is already Vesk's
    // and must not replace the desktop's.
    if (!saved) saved = QApplication::palette();
    QApplication::setPalette(wanted == 0 ? *saved : toolkit_palette(wanted == 2));
    applied_palette = wanted;
}

QColor resolve(const ColorRef& color, bool dark) {
    // A slot takes its value from the current theme; a plain QColor is the same in both.
    if (const auto* slot = std::get_if<Slot>(&color)) return palette(dark)[*slot];
    return std::get<QColor>(color);
}

void set_dark(QWidget* root, bool dark) {
    // An unset property also reads as false, so validity is checked too. Without that, a first
    // set_dark(root, false) would store nothing and is_dark would go on climbing past this root.
    if (root->property(kDarkProperty).toBool() == dark && root->property(kDarkProperty).isValid())
        return;
    root->setProperty(kDarkProperty, dark);
    // Children lying in the root's area are painted again with it, and their paint events look the
    // theme up afresh.
    root->update();
}

bool is_dark(const QWidget* widget) {
    // The nearest widget that carries the property decides, so a subtree can differ from its
    // window. With none on the way up, the answer is light.
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        const QVariant value = w->property(kDarkProperty);
        if (value.isValid()) return value.toBool();
    }
    return false;
}

BoxStyle window_surface() {
    return {.background = Slot::window_background, .text = Slot::text_primary};
}
BoxStyle card() {
    return {.background = Slot::surface, .border = Slot::border, .border_width = 1, .radius = 16};
}
// The text colour is not used by Box itself: Text widgets inside without a colour of their own
// pick it up in effective_color.
BoxStyle hero_card() { return {.background = fixed::teal, .text = fixed::white, .radius = 16}; }
BoxStyle filled(ColorRef color, qreal radius) {
    return {.background = std::move(color), .radius = radius};
}
BoxStyle ring(ColorRef color, qreal radius, qreal width) {
    // No background is given, so whatever lies behind shows through the middle.
    return {.border = std::move(color), .border_width = width, .radius = radius};
}

// The disabled look reuses the resting colour at half opacity. Button applies that factor to the
// background and leaves the label's colour alone.
ButtonStyle primary_button() {
    return {.rest = Slot::primary,
            .hovered = Slot::primary_active,
            .pressed = Slot::primary_active,
            .disabled = Slot::primary,
            .disabled_opacity = 0.5,
            .text = fixed::white,
            .radius = 10};
}
ButtonStyle secondary_button() {
    return {.rest = Slot::surface,
            .hovered = Slot::accent_soft,
            .pressed = Slot::accent_soft_pressed,
            .disabled = Slot::surface,
            .text = Slot::text_primary,
            .border = Slot::control_border,
            .border_width = 1,
            .radius = 10};
}
// No resting colour is given here; the soft background is meant for the hovered and pressed
// states.
ButtonStyle danger_text_button() {
    return {.hovered = Slot::danger_soft,
            .pressed = Slot::danger_soft,
            .text = Slot::danger_text,
            .radius = 8};
}

ButtonState button_state(const QAbstractButton& button) {
    // The order decides where states overlap: a disabled button can have the pointer over it, and
    // a pressed one usually does, so hovered is tested after both.
    if (!button.isEnabled()) return ButtonState::disabled;
    if (button.isDown()) return ButtonState::pressed;
    if (button.underMouse()) return ButtonState::hovered;
    return ButtonState::rest;
}

QFont text_font(int pixel_size, Weight weight) {
    QFont font(QStringLiteral("Inter"));
    // Sized in pixels, not points, so the glyphs agree with Text::line_height, which is computed
    // from the same pixel size.
    font.setPixelSize(pixel_size);
    switch (weight) {
        case Weight::regular: font.setWeight(QFont::Normal); break;
        case Weight::medium: font.setWeight(QFont::Medium); break;
        case Weight::semibold: font.setWeight(QFont::DemiBold); break;
        case Weight::bold: font.setWeight(QFont::Bold); break;
    }
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

IconShape icon_shape(Icon icon) {
    // The strokes of each icon in its own view box, as their vector drawings
    // give them (arcs are quarter or half circles, turning clockwise).
    IconShape shape;
    QPainterPath& p = shape.path;
    auto line = [&p](qreal x1, qreal y1, qreal x2, qreal y2) {
        p.moveTo(x1, y1);
        p.lineTo(x2, y2);
    };
    // Besides the path, logo_mark sets its own view box, stroke width and line ends; the other
    // icons keep the defaults of IconShape.
    switch (icon) {
        case Icon::logo_mark:
            // Two interlocking pills on a 40-unit box, square ends.
            shape.view_box = 40;
            shape.stroke_width = 2.4;
            shape.round = false;
            // Each pill is 8.8 high with a radius of 4.4, so its ends are half circles. They span
            // 7.2 to 20.8 and 19.2 to 32.8, which overlap by 1.6 and are centred on 20, the middle
            // of the box.
            p.addRoundedRect(QRectF(7.2, 15.6, 13.6, 8.8), 4.4, 4.4);
            p.addRoundedRect(QRectF(19.2, 15.6, 13.6, 8.8), 4.4, 4.4);
            break;
        case Icon::phone:
            p.addRoundedRect(QRectF(6, 2, 12, 20), 2.5, 2.5);
            line(11, 18, 13, 18);
            break;
        case Icon::link:
            p.moveTo(9, 17);
            p.lineTo(7, 17);
            // Qt counts angles counterclockwise from three o'clock, so a negative sweep turns
            // clockwise. This circle has its centre at (7, 12) and radius 5: 270 degrees is (7,
            // 17), where the last line ended, and -180 leads round the left side to (7, 7). A
            // start angle that missed the current point would add a stray line, as arcTo connects
            // the two.
            p.arcTo(QRectF(2, 7, 10, 10), 270, -180);
            p.lineTo(9, 7);
            p.moveTo(15, 7);
            p.lineTo(17, 7);
            p.arcTo(QRectF(12, 7, 10, 10), 90, -180);
            p.lineTo(15, 17);
            line(8, 12, 16, 12);
            break;
        case Icon::download:
            p.moveTo(7, 10);
            p.lineTo(12, 15);
            p.lineTo(17, 10);
            line(12, 15, 12, 3);
            p.moveTo(21, 15);
            p.lineTo(21, 19);
            // A rounded corner of radius 2 round (19, 19): from (21, 19) down to (19, 21), where
            // the bottom edge goes on to the left.
            p.arcTo(QRectF(17, 17, 4, 4), 0, -90);
            p.lineTo(5, 21);
            p.arcTo(QRectF(3, 17, 4, 4), 270, -90);
            p.lineTo(3, 15);
            break;
        case Icon::plus:
            line(12, 5, 12, 19);
            line(5, 12, 19, 12);
            break;
        case Icon::copy:
            p.addRoundedRect(QRectF(9, 9, 12, 12), 2, 2);
            p.moveTo(5, 15);
            p.lineTo(4, 15);
            p.arcTo(QRectF(3, 13, 2, 2), 270, -90);
            p.lineTo(3, 4);
            p.arcTo(QRectF(3, 3, 2, 2), 180, -90);
            p.lineTo(14, 3);
            p.arcTo(QRectF(13, 3, 2, 2), 90, -90);
            p.lineTo(15, 5);
            break;
        case Icon::check:
            p.moveTo(5, 12);
            p.lineTo(10, 17);
            p.lineTo(19, 7);
            break;
        case Icon::lock:
            p.addRoundedRect(QRectF(4, 11, 16, 10), 2, 2);
            p.moveTo(8, 11);
            p.lineTo(8, 7);
            // The shackle's top, a half circle of radius 4 round (12, 7), from (8, 7) over the top
            // to (16, 7).
            p.arcTo(QRectF(8, 3, 8, 8), 180, -180);
            p.lineTo(16, 11);
            break;
    }
    return shape;
}

QImage render_icon(Icon icon, int size, const QColor& color, qreal device_pixel_ratio) {
    // Rounded up to whole device pixels: a size of 18 at a ratio of 1.25 is 22.5 and gives an
    // image of 23.
    const int side = static_cast<int>(std::ceil(size * device_pixel_ratio));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const IconShape shape = icon_shape(icon);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The view box is stretched to the whole image, and the stroke width, being in view box units,
    // grows with it.
    painter.scale(side / shape.view_box, side / shape.view_box);
    // Built from red, green and blue alone, so an alpha value in `color` has no effect on the
    // icon.
    QPen pen(QColor(color.red(), color.green(), color.blue()), shape.stroke_width);
    pen.setCapStyle(shape.round ? Qt::RoundCap : Qt::FlatCap);
    pen.setJoinStyle(shape.round ? Qt::RoundJoin : Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shape.path);
    painter.end();
    // Set after painting, since the scale above works in device pixels. With it, the 23 pixel
    // image of the example is drawn about 18 units wide.
    image.setDevicePixelRatio(device_pixel_ratio);
    return image;
}

// ---- Box ----

Box::Box(BoxStyle style, QWidget* parent) : QWidget(parent), style_(std::move(style)) {}

void Box::set_style(BoxStyle style) {
    style_ = std::move(style);
    // A style changes neither the size nor the layout of the box, so a repaint is enough.
    update();
}

void Box::paintEvent(QPaintEvent*) {
    const bool dark = is_dark(this);
    QPainter painter(this);
    paint_rounded(painter, QRectF(rect()), style_.radius, resolve_opt(style_.background, dark),
                  resolve_opt(style_.border, dark), style_.border_width);
}

// ---- Text ----

Text::Text(QString text, int pixel_size, Weight weight, std::optional<ColorRef> color,
           QWidget* parent)
    : QWidget(parent),
      text_(std::move(text)),
      pixel_size_(pixel_size),
      weight_(weight),
      color_(std::move(color)) {
    setFont(text_font(pixel_size_, weight_));
    refresh_geometry();
}

void Text::set_text(const QString& text) {
    // Views may hand over the same text at each refresh; stopping here saves a new layout and a
    // repaint.
    if (text == text_) return;
    text_ = text;
    // The size hint depends on the text, so the parent layout has to ask again. set_color does
    // without this, as a colour changes no measure.
    updateGeometry();
    update();
}

void Text::set_color(std::optional<ColorRef> color) {
    if (color == color_) return;
    color_ = std::move(color);
    update();
}

QColor Text::effective_color() const {
    const bool dark = is_dark(this);
    // The order is the text's own colour, then the nearest enclosing Box that names one, then the
    // theme's primary text colour.
    if (color_) return resolve(*color_, dark);
    for (const QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
        if (const auto* box = dynamic_cast<const Box*>(w); box && box->box_style().text)
            return resolve(*box->box_style().text, dark);
    }
    // Qualified because QWidget::palette() would hide the function of the same name.
    return ui::palette(dark)[Slot::text_primary];
}

void Text::set_wrap(Wrap wrap) {
    wrap_ = wrap;
    refresh_geometry();
}

void Text::set_centered(bool centered) {
    centered_ = centered;
    update();
}

void Text::refresh_geometry() {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Wrapped text has a height that depends on its width, so the layout must ask heightForWidth;
    // the other modes keep one fixed line height.
    if (wrap_ == Wrap::wrap) {
        policy = QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
    }
    setSizePolicy(policy);
    updateGeometry();
    update();
}

void Text::changeEvent(QEvent* event) {
    // The widths come from the font's metrics, so a new font makes the old size hint stale.
    if (event->type() == QEvent::FontChange) updateGeometry();
    QWidget::changeEvent(event);
}

qreal Text::line_height() const { return pixel_size_ * kLineHeight; }

namespace {

QString displayed(const QString& text, bool wrapping) {
    QString out = text;
    out.replace(QChar('\r'), QChar(' '));
    // QTextLayout does not break at '\n' but does at the Unicode line separator. When wrapping,
    // "a\r\nb" becomes "a ", a separator and "b"; otherwise both characters turn into spaces and
    // the text stays on one line.
    out.replace(QChar('\n'), wrapping ? QChar(QChar::LineSeparator) : QChar(' '));
    return out;
}

// Lays `text` out in lines no wider than `width`; returns the number of lines.
int layout_lines(QTextLayout& layout, qreal width, qreal line_height) {
    layout.beginLayout();
    int lines = 0;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // Lines are spaced by `line_height`, whatever the font's own height, and centred in their
        // share: with 20 and a natural height of 17, the first line starts at 1.5 and the second
        // at 21.5.
        line.setPosition(QPointF(0, lines * line_height + (line_height - line.height()) / 2));
        ++lines;
    }
    layout.endLayout();
    // At least 1, so an empty text still takes up one line.
    return std::max(lines, 1);
}

}  // namespace

int Text::line_count(qreal width) const {
    if (wrap_ != Wrap::wrap) return 1;
    QTextLayout layout(displayed(text_, true), font());
    QTextOption option;
    // Breaks between words, or inside one too long for the line. paintEvent must use the same
    // mode, or the height reserved would not fit the lines drawn.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    return layout_lines(layout, width, line_height());
}

QSize Text::sizeHint() const {
    const QFontMetricsF metrics(font());
    // Measured as a single line with newlines as spaces, in every wrap mode. Rounding up keeps a
    // fraction of a pixel from cutting or eliding the text.
    const qreal width = metrics.horizontalAdvance(displayed(text_, false));
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(line_height()))};
}

QSize Text::minimumSizeHint() const {
    // Text that neither wraps nor elides would be clipped if narrower; the other two modes can
    // shrink to any width.
    if (wrap_ == Wrap::none) return sizeHint();
    return {0, static_cast<int>(std::ceil(line_height()))};
}

bool Text::hasHeightForWidth() const { return wrap_ == Wrap::wrap; }

int Text::heightForWidth(int width) const {
    // A width of 0 or less is laid out as 1, so the result stays usable while a layout is still
    // settling. Three lines of 20 give 60.
    return static_cast<int>(std::ceil(line_count(std::max(width, 1)) * line_height()));
}

void Text::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setPen(effective_color());
    painter.setFont(font());
    const qreal lh = line_height();
    QString shown = displayed(text_, wrap_ == Wrap::wrap);
    // Shortened before the layout is made, so the line that is laid out already ends in its
    // ellipsis and fits the width.
    if (wrap_ == Wrap::elide)
        shown = QFontMetricsF(font()).elidedText(shown, Qt::ElideRight, width());
    QTextLayout layout(shown, font());
    QTextOption option;
    option.setWrapMode(wrap_ == Wrap::wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere
                                           : QTextOption::NoWrap);
    option.setAlignment(centered_ ? Qt::AlignHCenter : Qt::AlignLeft);
    layout.setTextOption(option);
    const int lines = layout_lines(layout, width(), lh);
    // A text given more height than its lines need sits in the middle of it.
    const qreal top = std::max<qreal>(0, (height() - lines * lh) / 2);
    layout.draw(&painter, QPointF(0, top));
}

// ---- Rule ----

Rule::Rule(ColorRef color, QWidget* parent) : QWidget(parent), color_(std::move(color)) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Rule::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), resolve(color_, is_dark(this)));
}

// ---- IconView ----

IconView::IconView(Icon icon, int size, ColorRef color, QWidget* parent)
    : QWidget(parent), icon_(icon), size_(size), color_(std::move(color)) {
    setFixedSize(size_, size_);
}

void IconView::set_icon(Icon icon) {
    // Neither the icon nor its colour affects the fixed size, so a real change needs a repaint and
    // no new layout.
    if (icon == icon_) return;
    icon_ = icon;
    update();
}

void IconView::set_color(ColorRef color) {
    if (color == color_) return;
    color_ = std::move(color);
    update();
}

void IconView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Rendered at each paint with the current theme and pixel ratio, so there is no cached image
    // to renew when the window moves to a screen with another scale.
    painter.drawImage(QPointF(0, 0), render_icon(icon_, size_, resolve(color_, is_dark(this)),
                                                 devicePixelRatioF()));
}

// ---- Button ----

Button::Button(ButtonStyle style, std::function<void()> on_press, QWidget* parent)
    : QAbstractButton(parent), style_(std::move(style)) {
    // Makes Qt repaint the button when the pointer enters or leaves; without it the hovered
    // background could appear late or stay behind.
    setAttribute(Qt::WA_Hover, true);
    setCursor(Qt::PointingHandCursor);
    // Reached with the Tab key; a mouse click does not take the focus.
    setFocusPolicy(Qt::TabFocus);
    // An empty callback is not connected, since calling an empty std::function throws.
    if (on_press)
        connect(this, &QAbstractButton::clicked, this, [f = std::move(on_press)] { f(); });
}

// Mouse events pass through the child to the button beneath it; otherwise a press on the icon or
// label would not count as a press on the button.
void Button::adopt(QWidget* child) { child->setAttribute(Qt::WA_TransparentForMouseEvents, true); }

void Button::paintEvent(QPaintEvent*) {
    const bool dark = is_dark(this);
    std::optional<QColor> background;
    switch (button_state(*this)) {
        case ButtonState::rest: background = resolve_opt(style_.rest, dark); break;
        case ButtonState::hovered: background = resolve_opt(style_.hovered, dark); break;
        case ButtonState::pressed: background = resolve_opt(style_.pressed, dark); break;
        case ButtonState::disabled:
            background = resolve_opt(style_.disabled, dark);
            // Multiplies the colour's own alpha: 1.0 at an opacity of 0.5 gives 0.5. A style
            // without a disabled colour has nothing to fade.
            if (background) background->setAlphaF(background->alphaF() * style_.disabled_opacity);
            break;
    }
    QPainter painter(this);
    paint_rounded(painter, QRectF(rect()), style_.radius, background,
                  resolve_opt(style_.border, dark), style_.border_width);
}

// ---- helpers ----

IconView* icon(Icon which, int size, ColorRef color, QWidget* parent) {
    return new IconView(which, size, std::move(color), parent);
}

Box* logo_badge(int size, ColorRef color, QWidget* parent) {
    // A radius of half the size makes a circle. The mark is drawn at the badge's full size, as its
    // own view box already leaves room round the pills.
    auto* badge = new Box(filled(std::move(color), size / 2.0), parent);
    badge->setFixedSize(size, size);
    auto* layout = new QHBoxLayout(badge);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(icon(Icon::logo_mark, size, fixed::white), 0, Qt::AlignCenter);
    return badge;
}

Box* status_dot(int size, ColorRef color, bool hollow, QWidget* parent) {
    auto* dot = new Box(
        hollow ? ring(std::move(color), size / 2.0, 2) : filled(std::move(color), size / 2.0),
        parent);
    dot->setFixedSize(size, size);
    return dot;
}

IconButton::IconButton(Icon which, const QString& label, ColorRef icon_color, ButtonStyle style,
                       std::function<void()> on_press, QWidget* parent)
    : Button(std::move(style), std::move(on_press), parent) {
    setFixedHeight(44);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    icon_ = ui::icon(which, 18, std::move(icon_color));
    // A Button is not a Box, so effective_color would not find the style's text colour by
    // climbing; it is handed over here.
    label_ = new Text(label, 14, Weight::semibold, button_style().text);
    adopt(icon_);
    adopt(label_);
    // Equal stretches on both sides keep the icon and label together in the middle, whatever the
    // button's width.
    row->addStretch(1);
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    row->addWidget(label_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    setText(label);  // for accessibility and tests; never drawn by Qt
}

void IconButton::set_content(Icon which, const QString& label) {
    icon_->set_icon(which);
    // The visible label is a child widget and setText keeps the button's own text in step with it,
    // so both have to change together.
    label_->set_text(label);
    setText(label);
}

// Read from the child widgets, which hold what is on screen, so there is no second copy to keep.
Icon IconButton::current_icon() const { return icon_->icon(); }
QString IconButton::label() const { return label_->text(); }

IconButton* icon_button(Icon which, const QString& label, ColorRef icon_color, ButtonStyle style,
                        std::function<void()> on_press, QWidget* parent) {
    return new IconButton(which, label, std::move(icon_color), std::move(style),
                          std::move(on_press), parent);
}

}  // namespace vesk::desktop::ui
