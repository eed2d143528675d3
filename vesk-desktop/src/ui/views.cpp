/*
 * Builds the widget trees of the pairing view and the phones view once, in their constructors,
 * then updates them through set_inputs. Each view keeps the inputs it last showed, compares the
 * new ones with them and touches the parts that differ. Clicks go the other way: a button calls a
 * std::function held by the view and changes nothing on screen itself, so a visible result has to
 * come back as new inputs. Most widgets are created without a parent and get one when a layout or
 * setParent takes them, so the raw pointers kept in the Impl structs own nothing. Both
 * constructors end with default inputs, which settle what is visible before the caller supplies
 * real data.
 */
#include "ui/views.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <utility>

#include "ui/style.hpp"

namespace vesk::desktop::ui {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Passing the owner to the constructor installs the layout on it, and widgets added later become
// the owner's children, which is what frees them. The margins are set even when they are empty,
// because Qt would otherwise take them from the platform style.
QVBoxLayout* column(QWidget* owner, int spacing, QMargins margins = {}) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(margins);
    layout->setSpacing(spacing);
    return layout;
}

QHBoxLayout* row(QWidget* owner, int spacing, QMargins margins = {}) {
    auto* layout = new QHBoxLayout(owner);
    layout->setContentsMargins(margins);
    layout->setSpacing(spacing);
    return layout;
}

// The returned text has no parent yet: the caller has to put it in a layout or a widget, or it
// leaks.
Text* text(const QString& content, int size, Weight weight,
           std::optional<ColorRef> color = std::nullopt, Text::Wrap wrap = Text::Wrap::none) {
    auto* t = new Text(content, size, weight, std::move(color));
    t->set_wrap(wrap);
    return t;
}

// Returns the same pointer, so it can wrap a creation inside a larger expression. The name goes
// through Latin-1, so keep it to ASCII.
Text* named(Text* t, const char* name) {
    t->setObjectName(QString::fromLatin1(name));
    return t;
}

// A fixed-size box that centres one child.
Box* centring_box(BoxStyle style, int size, QWidget* child) {
    auto* box = new Box(std::move(style));
    box->setFixedSize(size, size);
    auto* layout = row(box, 0);
    layout->addWidget(child, 0, Qt::AlignCenter);
    return box;
}

// The window-filling root: paints window_surface and places its content at
// the padding. When the window is shorter than the content needs, the content
// keeps its size and runs past the bottom edge instead of being squeezed.
class Surface : public Box {
public:
    // The content is made a child but put in no layout, since a layout would squeeze it to the
    // window's height. Its position and size come from place() alone.
    Surface(QWidget* content, int padding)
        : Box(window_surface()), content_(content), padding_(padding) {
        content_->setParent(this);
    }
    QSize sizeHint() const override { return {440, 640}; }
    // A zero minimum lets the window become smaller than its content; with the content's real
    // minimum here, the enclosing layout would stop the window from shrinking.
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        Box::resizeEvent(event);
        place();
    }
    bool event(QEvent* event) override {
        // With no layout on this widget, Qt posts LayoutRequest here when the content's size needs
        // change, for instance when a card is shown or a text grows. Without this call the content
        // would keep its old height until the next resize.
        if (event->type() == QEvent::LayoutRequest) place();
        return Box::event(event);
    }

private:
    // In a 440 x 640 window with padding 28, the content gets 384 of width and 584 of height. If
    // it needs 700 at that width, it is given 700 and ends at y = 728, clipped by the window's
    // bottom edge.
    void place() {
        const int width = std::max(0, this->width() - 2 * padding_);
        int needed = content_->minimumSizeHint().height();
        // Wrapping texts get taller as the width shrinks, so the height needed must be asked for
        // at the width just computed. The plain minimum height knows nothing of that width and
        // serves only for content without such texts.
        if (QLayout* layout = content_->layout(); layout && layout->hasHeightForWidth())
            needed = layout->totalMinimumHeightForWidth(width);
        const int height = std::max(this->height() - 2 * padding_, needed);
        content_->setGeometry(padding_, padding_, width, height);
    }

    QWidget* content_;
    int padding_;
};

// The view's own layout has no margins, so the Surface background reaches the window's edges; the
// padding is applied inside Surface, around the content.
void fill_with(QWidget* view, QWidget* content, int padding) {
    auto* layout = column(view, 0);
    layout->addWidget(new Surface(content, padding));
}

// The QR code in its box: every module the same whole number of screen
// pixels, sharp black and white, centred on the code's own white. A code
// smoothed down to a fractional size (about 3.6 pixels per module) turns
// grey and uneven, and readers miss it at the size the window shows.
class ImageView : public QWidget {
public:
    explicit ImageView(int side) { setFixedSize(side, side); }
    // Dropping the scaled copy makes the next paint build a new one. Scaling waits for the paint
    // because it needs the device pixel ratio of the screen. A null image is accepted and paints
    // nothing.
    void set_image(const QImage& image) {
        image_ = image;
        scaled_ = {};
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (image_.isNull()) return;
        const qreal dpr = devicePixelRatioF();
        // Counted in screen pixels, not logical ones: a side of 232 at a ratio of 1.5 gives 348.
        // Rounding modules to whole logical pixels would still blur them on a scaled screen.
        const int target = static_cast<int>(std::min(width(), height()) * dpr);
        if (scaled_.isNull()) {
            // The bitmap comes at kQrPixelsPerModule; whole modules only.
            const int modules = std::max(image_.width() / kQrPixelsPerModule, 1);
            // The division rounds down, so the code never outgrows the widget. A bitmap 264 wide
            // holds 33 modules; with 348 screen pixels each gets 10, which makes 330, and the 18
            // left over become white margin.
            const int per_module = target / modules;
            // Fast transformation copies pixels without blending, which keeps the edges hard. The
            // smooth branch runs only when there are more modules than screen pixels, so that not
            // even one pixel per module fits.
            scaled_ = per_module >= 1 ? image_.scaled(modules * per_module, modules * per_module,
                                                      Qt::IgnoreAspectRatio, Qt::FastTransformation)
                                      : image_.scaled(target, target, Qt::KeepAspectRatio,
                                                      Qt::SmoothTransformation);
            // Tells the painter that these are already screen pixels. Without it a ratio of 1.5
            // would enlarge the bitmap a second time and undo the whole-pixel scaling.
            scaled_.setDevicePixelRatio(dpr);
        }
        const QSizeF shown = QSizeF(scaled_.size()) / dpr;
        QPainter painter(this);
        // Fills the whole widget, so the margin left by rounding down joins the white around the
        // code rather than showing the card's colour.
        painter.fillRect(rect(), Qt::white);
        // With 330 screen pixels at a ratio of 1.5 the code is 220 logical pixels wide, so it
        // starts at 6. An odd remainder is rounded down, to keep the origin on a whole logical
        // pixel.
        painter.drawImage(QPointF(std::floor((width() - shown.width()) / 2),
                                  std::floor((height() - shown.height()) / 2)),
                          scaled_);
    }

private:
    // Must equal the scale at which the bitmap is produced, since the module count is derived from
    // it. A bitmap drawn at 4 pixels per module would be read as having half its modules, and the
    // enlarged modules would come out uneven.
    static constexpr int kQrPixelsPerModule = 8;
    QImage image_;
    QImage scaled_;
};

// Two absent images are equal. Copies of one QImage share a cache key, so the usual repeat costs
// no pixel comparison; pixels are compared only when the keys differ, which catches an identical
// code that was rendered again.
bool same_image(const std::optional<QImage>& a, const std::optional<QImage>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->cacheKey() == b->cacheKey() || *a == *b;
}

}  // namespace

// ---------------------------------------------------------------- pairing

struct PairingView::Impl {
    std::function<void()> on_copy;
    // Empty until the first set_inputs, which therefore cannot return early and sets up each part.
    std::optional<PairingInputs> shown;
    Text* placeholder = nullptr;
    ImageView* qr = nullptr;
    QWidget* plate_layer = nullptr;
    Text* no_network = nullptr;
    IconButton* copy = nullptr;
};

PairingView::PairingView(std::function<void()> on_copy, QWidget* parent)
    : QWidget(parent), impl_(new Impl) {
    impl_->on_copy = std::move(on_copy);
    set_dark(this, false);

    auto* content = new QWidget;
    auto* main = column(content, 20);

    // Header: badge and the two title lines.
    auto* header = new QWidget;
    auto* header_row = row(header, 12);
    header_row->addWidget(logo_badge(40, Slot::brand), 0, Qt::AlignVCenter);
    auto* titles = new QWidget;
    auto* titles_col = column(titles, 2);
    titles_col->addWidget(named(text("Associer un téléphone", 20, Weight::bold), "title"));
    titles_col->addWidget(text("Ouvre Vesk sur ton téléphone, puis scanne ce code.", 13,
                               Weight::regular, Slot::text_muted, Text::Wrap::wrap));
    header_row->addWidget(titles, 1, Qt::AlignVCenter);
    main->addWidget(header);

    // Code card: the code (or its placeholder) and the scan status pill.
    auto* code_card = new Box(card());
    auto* card_col = column(code_card, 18, {24, 24, 24, 24});

    auto* code_box = new QWidget;
    code_box->setObjectName("code_box");
    code_box->setFixedSize(232, 232);
    auto* stack = column(code_box, 0);
    // The code and the plate layer are placed by hand at the same spot, outside the box's layout,
    // because a column would put them one below the other. Siblings created later are drawn on
    // top, so the plate layer has to come after the code.
    impl_->qr = new ImageView(232);
    impl_->qr->setObjectName("qr");
    impl_->qr->setParent(code_box);
    impl_->qr->move(0, 0);
    impl_->plate_layer = new QWidget(code_box);
    impl_->plate_layer->setGeometry(0, 0, 232, 232);
    auto* plate = new Box(filled(fixed::white, 12));
    plate->setObjectName("plate");
    // A badge of 36 with 4 of white on each side makes a plate of 44 x 44, about 3.6 % of the 232
    // x 232 box. It hides the modules beneath it, which a reader must recover through the code's
    // error correction, so enlarging the plate makes scanning harder.
    auto* plate_row = row(plate, 0, {4, 4, 4, 4});
    plate_row->addWidget(logo_badge(36, fixed::teal));
    auto* plate_center = row(impl_->plate_layer, 0);
    plate_center->addWidget(plate, 0, Qt::AlignCenter);
    impl_->placeholder =
        named(text("Le serveur démarre…", 14, Weight::regular, Slot::text_muted), "placeholder");
    // Only the placeholder is in the box's layout. It shares the place of the code, and set_inputs
    // shows one or the other.
    stack->addWidget(impl_->placeholder, 0, Qt::AlignCenter);
    card_col->addWidget(code_box, 0, Qt::AlignHCenter);

    impl_->no_network = named(text(QString::fromUtf8(NO_LOCAL_NETWORK), 12, Weight::medium,
                                   Slot::danger_text, Text::Wrap::wrap),
                              "no_local_network");
    impl_->no_network->set_centered(true);
    card_col->addWidget(impl_->no_network);

    auto* pill = new Box(filled(Slot::accent_soft, 999));
    pill->setObjectName("scan_pill");
    auto* pill_row = row(pill, 10, {14, 8, 14, 8});
    pill_row->addWidget(status_dot(8, Slot::accent_text, false), 0, Qt::AlignVCenter);
    pill_row->addWidget(text("En attente du scan…", 13, Weight::medium, Slot::accent_text), 0,
                        Qt::AlignVCenter);
    card_col->addWidget(pill, 0, Qt::AlignHCenter);
    main->addWidget(code_card);

    // Divider.
    auto* divider = new QWidget;
    auto* divider_row = row(divider, 12);
    divider_row->addWidget(new Rule(Slot::border), 1, Qt::AlignVCenter);
    divider_row->addWidget(text("Sans caméra", 12, Weight::regular, Slot::text_muted), 0,
                           Qt::AlignVCenter);
    divider_row->addWidget(new Rule(Slot::border), 1, Qt::AlignVCenter);
    main->addWidget(divider);

    // Copy block.
    auto* copy_block = new QWidget;
    auto* copy_col = column(copy_block, 8);
    // The callback is looked up at each click and tested first, because calling an empty
    // std::function throws.
    impl_->copy = icon_button(Icon::copy, "Copier le code d'association", Slot::text_primary,
                              secondary_button(), [this] {
                                  if (impl_->on_copy) impl_->on_copy();
                              });
    impl_->copy->setObjectName("copy");
    copy_col->addWidget(impl_->copy);
    auto* hint = text("Colle-le ensuite dans l'app Vesk du téléphone.", 12, Weight::regular,
                      Slot::text_muted, Text::Wrap::wrap);
    hint->set_centered(true);
    copy_col->addWidget(hint);
    main->addWidget(copy_block);

    // Takes the spare height, so the footnote stays at the bottom of a tall window and the blocks
    // above keep their natural size.
    main->addStretch(1);

    // Footnote.
    auto* footnote = new QWidget;
    auto* foot_row = row(footnote, 8);
    foot_row->addWidget(icon(Icon::lock, 16, Slot::text_muted), 0, Qt::AlignTop);
    foot_row->addWidget(text("Code à usage unique, valable tant que cette fenêtre est ouverte. "
                             "Les échanges sont chiffrés de bout en bout.",
                             12, Weight::regular, Slot::text_muted, Text::Wrap::wrap),
                        1);
    main->addWidget(footnote);

    fill_with(this, content, 28);
    set_inputs(PairingInputs{});
}

// Frees only the struct. The widgets it points to are children of this view and are deleted
// afterwards by QWidget's destructor.
PairingView::~PairingView() { delete impl_; }

// Repeated calls with equal inputs return before touching a widget, so the caller may pass the
// full state as often as it likes. A field added to PairingInputs must also join this comparison,
// or a change in it alone would be ignored.
void PairingView::set_inputs(const PairingInputs& inputs) {
    auto& shown = impl_->shown;
    if (shown && same_image(shown->qr, inputs.qr) && shown->code_copied == inputs.code_copied &&
        shown->no_local_network == inputs.no_local_network && shown->dark == inputs.dark)
        return;
    impl_->no_network->setVisible(inputs.no_local_network);

    // Handled apart from the other inputs so that a theme change or a click on copy does not throw
    // away the scaled bitmap.
    if (!shown || !same_image(shown->qr, inputs.qr)) {
        // A present but null image counts as no image. The code, its plate and the placeholder
        // switch together, so the plate is not left floating over the waiting text.
        const bool has_image = inputs.qr && !inputs.qr->isNull();
        impl_->qr->set_image(has_image ? *inputs.qr : QImage());
        impl_->qr->setVisible(has_image);
        impl_->plate_layer->setVisible(has_image);
        impl_->placeholder->setVisible(!has_image);
    }
    if (inputs.code_copied)
        impl_->copy->set_content(Icon::check, "Code copié");
    else
        impl_->copy->set_content(Icon::copy, "Copier le code d'association");
    set_dark(this, inputs.dark);
    // The copy of the image shares its pixels and cache key with the caller's, so it is cheap and
    // lets same_image take its quick path next time.
    shown = inputs;
}

// ---------------------------------------------------------------- phones

namespace {

// The list sizes itself to its rows and scrolls once they need more room.
class ListScroll : public QScrollArea {
public:
    ListScroll() {
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Maximum makes the size hint the upper limit: the list never grows beyond its rows.
        // Together with the zero minimum it can shrink as far as the window demands, and then it
        // scrolls.
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
        setAutoFillBackground(false);
        viewport()->setAutoFillBackground(false);
    }
    // QScrollArea caps its own hint at a height derived from the font, which would make a long
    // list scroll while there is still room. The height is therefore taken from the content, and
    // only the width from the base class.
    QSize sizeHint() const override {
        const QWidget* content = widget();
        return {QScrollArea::sizeHint().width(), content ? content->sizeHint().height() : 0};
    }
    QSize minimumSizeHint() const override { return {0, 0}; }
};

// One line of the list. It belongs to a position, not to a phone: set() may turn it into the row
// of another phone, so nothing about a particular phone may be kept outside data_.
class PhoneRowWidget : public QWidget {
public:
    PhoneRowWidget(const PhoneRow& data, std::function<void(const std::string&)> on_forget)
        : on_forget_(std::move(on_forget)) {
        setObjectName("phone_row");
        auto* line = row(this, 12, {16, 14, 16, 14});
        tile_icon_ = icon(Icon::phone, 20, Slot::text_muted);
        tile_ = centring_box(filled(Slot::neutral_soft, 10), 40, tile_icon_);
        tile_->setObjectName("tile");
        line->addWidget(tile_, 0, Qt::AlignVCenter);

        auto* middle = new QWidget;
        auto* middle_col = column(middle, 3);
        auto* name_line = new QWidget;
        auto* name_row = row(name_line, 6);
        dot_ = status_dot(7, Slot::neutral, true);
        dot_->setObjectName("dot");
        name_row->addWidget(dot_, 0, Qt::AlignVCenter);
        name_ = named(text({}, 15, Weight::semibold, std::nullopt, Text::Wrap::elide), "name");
        name_row->addWidget(name_, 1, Qt::AlignVCenter);
        middle_col->addWidget(name_line);
        subtitle_ =
            named(text({}, 12, Weight::regular, Slot::text_muted, Text::Wrap::elide), "subtitle");
        middle_col->addWidget(subtitle_);
        line->addWidget(middle, 1, Qt::AlignVCenter);

        forget_ = new Button(danger_text_button(), [this] {
            // Reads the fingerprint at the moment of the click. Capturing the one given to the
            // constructor would forget the wrong phone once the row has been reused.
            if (on_forget_) on_forget_(data_.fingerprint);
        });
        forget_->setObjectName("forget");
        forget_->setText("Oublier");
        forget_->setFixedHeight(36);
        auto* forget_row = row(forget_, 0, {12, 0, 12, 0});
        auto* label = text("Oublier", 13, Weight::medium, Slot::danger_text);
        forget_->adopt(label);
        forget_row->addWidget(label, 0, Qt::AlignVCenter);
        line->addWidget(forget_, 0, Qt::AlignVCenter);
        set(data);
    }

    void set(const PhoneRow& data) {
        // The flag is needed for the first call: data equal to a default PhoneRow would otherwise
        // look unchanged and the row would never be filled in.
        if (initialised_ && data == data_) return;
        initialised_ = true;
        data_ = data;
        name_->set_text(qs(data.name));
        subtitle_->set_text(qs(data.subtitle));
        subtitle_->set_color(data.connected ? Slot::success_text : Slot::text_muted);
        tile_->set_style(filled(data.connected ? Slot::accent_soft : Slot::neutral_soft, 10));
        tile_icon_->set_color(data.connected ? Slot::accent_text : Slot::text_muted);
        // The radius is half the dot's size of 7, which makes it a circle. Connected is a filled
        // dot and disconnected a ring 2 thick, so the state does not depend on colour alone.
        dot_->set_style(data.connected ? filled(Slot::success, 3.5) : ring(Slot::neutral, 3.5, 2));
    }

private:
    std::function<void(const std::string&)> on_forget_;
    PhoneRow data_;
    bool initialised_ = false;
    Box* tile_;
    IconView* tile_icon_;
    Box* dot_;
    Text* name_;
    Text* subtitle_;
    Button* forget_;
};

QWidget* separator() {
    auto* holder = new QWidget;
    holder->setObjectName("separator");
    // The inset of 16 equals the rows' side padding, so the rule lines up with their contents.
    auto* layout = row(holder, 0, {16, 0, 16, 0});
    layout->addWidget(new Rule(Slot::separator));
    return holder;
}

}  // namespace

struct PhonesView::Impl {
    std::function<void(const std::string&)> on_forget;
    std::function<void()> on_pair;
    std::optional<PhonesInputs> shown;

    // Status card: the hero card while syncing, else the plain card.
    Box* hero = nullptr;
    Text* hero_names = nullptr;
    Rule* hero_rule = nullptr;
    QWidget* hero_notice = nullptr;
    Text* hero_notice_text = nullptr;
    Box* plain = nullptr;
    Box* plain_dot = nullptr;
    Text* plain_title = nullptr;
    Text* plain_detail = nullptr;

    // Phones section: the list, or the empty state.
    QWidget* list_section = nullptr;
    QWidget* list_content = nullptr;
    QVBoxLayout* list_layout = nullptr;
    ListScroll* scroll = nullptr;
    // Rows and separators stay in step: no separators for zero or one row, otherwise one fewer
    // than the rows. set_rows relies on this when it removes them in pairs.
    std::vector<PhoneRowWidget*> rows;
    std::vector<QWidget*> separators;  // separators[i] sits before rows[i + 1]
    QWidget* empty_section = nullptr;

    // Why phones may not get through: title, detail, the command, controls.
    Box* reach = nullptr;
    Text* reach_title = nullptr;
    Text* reach_detail = nullptr;
    Box* reach_command_box = nullptr;
    Text* reach_command = nullptr;
    IconButton* reach_copy = nullptr;
    IconButton* reach_settings = nullptr;
    std::function<void()> on_settings;
    std::function<void()> on_copy_command;

    Text* network = nullptr;
    Text* tray_error = nullptr;

    void set_summary(const PhonesSummary& summary);
    void set_rows(const std::vector<PhoneRow>& data);
};

PhonesView::PhonesView(std::function<void(const std::string& fingerprint)> on_forget,
                       std::function<void()> on_pair, QWidget* parent)
    : QWidget(parent), impl_(new Impl) {
    impl_->on_forget = std::move(on_forget);
    impl_->on_pair = std::move(on_pair);
    set_dark(this, false);
    auto& d = *impl_;

    auto* content = new QWidget;
    auto* main = column(content, 20);

    // Hero card.
    d.hero = new Box(hero_card());
    d.hero->setObjectName("hero");
    auto* hero_col = column(d.hero, 12, {20, 20, 20, 20});
    auto* hero_top = new QWidget;
    auto* hero_row = row(hero_top, 12);
    hero_row->addWidget(
        centring_box(filled(fixed::white_14, 20), 40, icon(Icon::link, 22, fixed::white)), 0,
        Qt::AlignVCenter);
    auto* hero_titles = new QWidget;
    auto* hero_titles_col = column(hero_titles, 2);
    hero_titles_col->addWidget(
        text("SYNCHRONISATION ACTIVE", 12, Weight::medium, fixed::hero_label));
    d.hero_names = named(text({}, 19, Weight::bold, fixed::white, Text::Wrap::wrap), "hero_names");
    hero_titles_col->addWidget(d.hero_names);
    hero_row->addWidget(hero_titles, 1, Qt::AlignVCenter);
    hero_col->addWidget(hero_top);
    d.hero_rule = new Rule(fixed::white_16);
    hero_col->addWidget(d.hero_rule);
    d.hero_notice = new QWidget;
    d.hero_notice->setObjectName("notice");
    auto* notice_row = row(d.hero_notice, 8);
    notice_row->addWidget(icon(Icon::download, 16, fixed::hero_notice), 0, Qt::AlignVCenter);
    d.hero_notice_text =
        named(text({}, 13, Weight::regular, fixed::hero_notice, Text::Wrap::wrap), "notice_text");
    notice_row->addWidget(d.hero_notice_text, 1, Qt::AlignVCenter);
    hero_col->addWidget(d.hero_notice);
    main->addWidget(d.hero);

    // Plain status card.
    d.plain = new Box(card());
    d.plain->setObjectName("status");
    auto* plain_row = row(d.plain, 12, {20, 18, 20, 18});
    d.plain_dot = status_dot(10, Slot::neutral, true);
    d.plain_dot->setObjectName("status_dot");
    plain_row->addWidget(d.plain_dot, 0, Qt::AlignVCenter);
    auto* plain_titles = new QWidget;
    auto* plain_col = column(plain_titles, 2);
    d.plain_title =
        named(text({}, 16, Weight::semibold, std::nullopt, Text::Wrap::wrap), "status_title");
    d.plain_detail =
        named(text({}, 12, Weight::regular, Slot::text_muted, Text::Wrap::wrap), "status_detail");
    plain_col->addWidget(d.plain_title);
    plain_col->addWidget(d.plain_detail);
    plain_row->addWidget(plain_titles, 1, Qt::AlignVCenter);
    main->addWidget(d.plain);

    // Reach notice: a card under the status, where the user looks when no
    // phone arrives.
    d.reach = new Box(filled(Slot::danger_soft, 14));
    d.reach->setObjectName("reach");
    auto* reach_row = row(d.reach, 12, {18, 16, 18, 16});
    reach_row->addWidget(status_dot(10, Slot::danger_text, false), 0, Qt::AlignTop);
    auto* reach_texts = new QWidget;
    auto* reach_col = column(reach_texts, 8);
    d.reach_title =
        named(text({}, 14, Weight::semibold, Slot::danger_text, Text::Wrap::wrap), "reach_title");
    reach_col->addWidget(d.reach_title);
    d.reach_detail =
        named(text({}, 12, Weight::regular, std::nullopt, Text::Wrap::wrap), "reach_detail");
    reach_col->addWidget(d.reach_detail);
    d.reach_command_box = new Box(filled(Slot::surface, 8));
    auto* command_row = row(d.reach_command_box, 0, {10, 8, 10, 8});
    d.reach_command =
        named(text({}, 12, Weight::medium, std::nullopt, Text::Wrap::wrap), "reach_command");
    command_row->addWidget(d.reach_command);
    reach_col->addWidget(d.reach_command_box);
    d.reach_copy = icon_button(Icon::copy, "Copier la commande", Slot::text_primary,
                               secondary_button(), [this] {
                                   if (impl_->on_copy_command) impl_->on_copy_command();
                               });
    d.reach_copy->setObjectName("reach_copy");
    reach_col->addWidget(d.reach_copy);
    d.reach_settings = icon_button(Icon::link, QString::fromUtf8(NETWORK_SETTINGS_BUTTON),
                                   Slot::text_primary, secondary_button(), [this] {
                                       if (impl_->on_settings) impl_->on_settings();
                                   });
    d.reach_settings->setObjectName("reach_settings");
    reach_col->addWidget(d.reach_settings);
    reach_row->addWidget(reach_texts, 1);
    main->addWidget(d.reach);

    // Phones section with rows.
    d.list_section = new QWidget;
    d.list_section->setObjectName("phones");
    auto* section_col = column(d.list_section, 10);
    section_col->addWidget(text("TÉLÉPHONES ASSOCIÉS", 13, Weight::semibold, Slot::text_muted));
    auto* list_card = new Box(card());
    // Keeps the card as tall as its rows; the stretch added below it in the section takes the
    // rest. Without both, a short list would sit in a card stretched down the window.
    list_card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* list_card_col = column(list_card, 0);
    d.scroll = new ListScroll;
    d.scroll->setObjectName("list");
    d.list_content = new QWidget;
    d.list_layout = column(d.list_content, 0);
    d.scroll->setWidget(d.list_content);
    // The card paints the list's background; setWidget turned filling on.
    d.list_content->setAutoFillBackground(false);
    list_card_col->addWidget(d.scroll);
    section_col->addWidget(list_card);
    section_col->addStretch(1);
    // The phones section and the empty state have the same stretch and are never shown together
    // once set_rows has run. Whichever is visible takes the spare height and holds the bottom
    // block at the bottom.
    main->addWidget(d.list_section, 1);

    // Empty state.
    d.empty_section = new QWidget;
    d.empty_section->setObjectName("empty");
    auto* empty_outer = column(d.empty_section, 0);
    auto* empty_col_widget = new QWidget;
    empty_col_widget->setMaximumWidth(320);
    auto* empty_col = column(empty_col_widget, 16);
    empty_col->addWidget(
        centring_box(filled(Slot::accent_soft, 44), 88, icon(Icon::phone, 40, Slot::accent_text)),
        0, Qt::AlignHCenter);
    empty_col->addWidget(text("Aucun téléphone associé", 18, Weight::bold), 0, Qt::AlignHCenter);
    auto* explanation =
        text("Associe ton téléphone Android pour copier d'un côté et coller de l'autre.", 14,
             Weight::regular, Slot::text_muted, Text::Wrap::wrap);
    explanation->set_centered(true);
    empty_col->addWidget(explanation);
    empty_outer->addStretch(1);
    empty_outer->addWidget(empty_col_widget, 0, Qt::AlignHCenter);
    empty_outer->addStretch(1);
    main->addWidget(d.empty_section, 1);

    // Bottom block.
    auto* bottom = new QWidget;
    auto* bottom_col = column(bottom, 10);
    auto* pair =
        icon_button(Icon::plus, "Associer un téléphone", fixed::white, primary_button(), [this] {
            if (impl_->on_pair) impl_->on_pair();
        });
    pair->setObjectName("pair");
    bottom_col->addWidget(pair);
    d.network =
        named(text({}, 12, Weight::regular, Slot::text_muted, Text::Wrap::wrap), "network_line");
    d.network->set_centered(true);
    bottom_col->addWidget(d.network);
    d.tray_error =
        named(text({}, 12, Weight::regular, Slot::danger_text, Text::Wrap::wrap), "tray_error");
    d.tray_error->set_centered(true);
    bottom_col->addWidget(d.tray_error);
    main->addWidget(bottom);

    fill_with(this, content, 28);
    // All the cards are built visible by default; this first call hides those that do not apply,
    // such as the hero card or the reach notice.
    set_inputs(PhonesInputs{});
}

PhonesView::~PhonesView() { delete impl_; }

// Both handlers are looked up when a button is clicked, so they can be set or replaced at any time
// after construction. Until then the two buttons do nothing, though set_inputs may already show
// them.
void PhonesView::set_reach_actions(std::function<void()> on_settings,
                                   std::function<void()> on_copy) {
    impl_->on_settings = std::move(on_settings);
    impl_->on_copy_command = std::move(on_copy);
}

// Leaves exactly one of the two status cards visible. The hidden card keeps its old texts, which
// is harmless because each branch rewrites the texts of the card it shows.
void PhonesView::Impl::set_summary(const PhonesSummary& summary) {
    if (const auto* syncing = std::get_if<summary::Syncing>(&summary)) {
        hero_names->set_text(QStringLiteral("Connecté à %1").arg(qs(syncing->names)));
        const bool has_notice = syncing->notice_line.has_value();
        hero_notice_text->set_text(has_notice ? qs(*syncing->notice_line) : QString());
        // The rule only divides the names from the notice, so it disappears along with it rather
        // than closing the card with a stray line.
        hero_rule->setVisible(has_notice);
        hero_notice->setVisible(has_notice);
        plain->hide();
        hero->show();
        return;
    }
    hero->hide();
    plain->show();
    if (std::holds_alternative<summary::Starting>(summary)) {
        plain_dot->set_style(ring(Slot::neutral, 5, 2));
        plain_title->set_text(QString::fromUtf8(STATUS_STARTING));
        plain_detail->set_text("Vesk prépare le serveur local.");
    } else if (std::holds_alternative<summary::Waiting>(summary)) {
        plain_dot->set_style(ring(Slot::neutral, 5, 2));
        plain_title->set_text("En attente du téléphone");
        plain_detail->set_text("Vesk écoute sur le réseau local.");
    } else {
        plain_dot->set_style(filled(Slot::danger_text, 5));
        plain_title->set_text("Erreur réseau");
        // The last branch assumes that whatever remains is Failed. Another kind added to the
        // summary needs its own branch above, or std::get throws std::bad_variant_access here.
        plain_detail->set_text(qs(std::get<summary::Failed>(summary).error));
    }
}

// Rows are updated in place, so an unchanged list costs nothing and the scroll
// position survives every refresh.
void PhonesView::Impl::set_rows(const std::vector<PhoneRow>& data) {
    const std::size_t common = std::min(rows.size(), data.size());
    // Rows are matched by index. Going from A, B, C to A, C leaves the first row alone, rewrites
    // the second from B to C, and deletes the third with its separator.
    for (std::size_t i = 0; i < common; ++i) rows[i]->set(data[i]);
    while (rows.size() > data.size()) {
        // Deleting a widget also takes it out of its layout, so only the vector needs tidying by
        // hand. Going from three rows to none removes two separators; the last row finds none
        // left.
        delete rows.back();
        rows.pop_back();
        if (!separators.empty()) {
            delete separators.back();
            separators.pop_back();
        }
    }
    for (std::size_t i = rows.size(); i < data.size(); ++i) {
        // A separator goes before each row except the very first. Testing the index rather than
        // the loop's first pass also covers a list that grows from one row to two.
        if (i > 0) {
            separators.push_back(separator());
            list_layout->addWidget(separators.back());
        }
        // Each row gets its own copy of the callback, so assigning on_forget later would not reach
        // rows that already exist.
        rows.push_back(new PhoneRowWidget(data[i], on_forget));
        list_layout->addWidget(rows.back());
    }
    list_section->setVisible(!data.empty());
    empty_section->setVisible(data.empty());
    // The enclosing layout remembers the list's size hint, which depends on the rows. This makes
    // it ask again; otherwise the card could keep the height of the previous list.
    scroll->updateGeometry();
}

void PhonesView::set_inputs(const PhonesInputs& inputs) {
    auto& d = *impl_;
    // Null on the first call, which makes each group below apply. Afterwards it points into
    // d.shown itself, so d.shown must not be assigned before the last comparison.
    const PhonesInputs* last = d.shown ? &*d.shown : nullptr;
    if (!last || last->summary != inputs.summary) d.set_summary(inputs.summary);
    if (!last || last->rows != inputs.rows) d.set_rows(inputs.rows);
    if (!last || last->network_line != inputs.network_line)
        d.network->set_text(qs(inputs.network_line));
    if (!last || last->reach != inputs.reach) {
        const bool has = inputs.reach.has_value();
        // The order of the test matters: the command may be read only once reach is known to hold
        // a value. The command box and its copy button both follow this flag, so there is no copy
        // button without a command.
        const bool command = has && inputs.reach->command.has_value();
        d.reach_title->set_text(has ? qs(inputs.reach->title) : QString());
        d.reach_detail->set_text(has ? qs(inputs.reach->detail) : QString());
        d.reach_command->set_text(command ? qs(*inputs.reach->command) : QString());
        d.reach_command_box->setVisible(command);
        d.reach_copy->setVisible(command);
        d.reach_settings->setVisible(has && inputs.reach->opens_network_settings);
        d.reach->setVisible(has);
    }
    if (!last || last->tray_error != inputs.tray_error) {
        d.tray_error->set_text(inputs.tray_error ? qs(*inputs.tray_error) : QString());
        d.tray_error->setVisible(inputs.tray_error.has_value());
    }
    set_dark(this, inputs.dark);
    // Must stay last. Assigned earlier, it would overwrite what `last` points to, the new inputs
    // would be compared with themselves, and the remaining groups would never update.
    d.shown = inputs;
}

}  // namespace vesk::desktop::ui
