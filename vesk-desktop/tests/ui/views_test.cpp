/*
 * Drives the phone list and the pairing window from outside: the tests pass inputs to set_inputs,
 * then find widgets by object name and check their text, visibility, size or painted pixels.
 * Clicks come back through the callbacks given to each view's constructor, which the fixtures
 * record in a vector or a counter. Phone list tests go through the fixture's set(), which also
 * processes events so the layout is current before anything is measured. Many tests feed one open
 * window several times, since updating in place is part of what is checked.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <memory>
#include <string>
#include <vector>

#include "scenes.hpp"
#include "ui/style.hpp"
#include "ui/views.hpp"

namespace vesk::desktop::ui {
namespace {

// The UI's own widgets carry no Q_OBJECT, which findChild<T*> needs for its
// cast: find the widget by name, then check its class.
template <typename T = QWidget>
T* find(QWidget& root, const char* name) {
    // Returns the first match only. Names that repeat, such as those inside each phone row, must
    // be looked up with that row as `root`.
    QWidget* named = root.findChild<QWidget*>(QString::fromLatin1(name));
    EXPECT_NE(named, nullptr) << "no widget named " << name;
    T* found = dynamic_cast<T*>(named);
    // A missing widget was already reported above, so only a wrong class adds a second failure. In
    // both cases the caller gets null.
    EXPECT_TRUE(named == nullptr || found != nullptr) << name << " is not of the class asked for";
    return found;
}

QString text_of(QWidget& root, const char* name) {
    Text* t = find<Text>(root, name);
    // A missing widget reads as empty text, but find() has already failed the test by then, so a
    // comparison with an empty string cannot hide it.
    return t ? t->text() : QString();
}

bool shown(QWidget& root, const char* name) {
    QWidget* w = find(root, name);
    // isVisibleTo takes hidden parents below `root` into account but not the state of `root`
    // itself.
    return w && w->isVisibleTo(&root);
}

// The colour of the centre pixel of a widget as it paints in its view.
QColor centre_colour(QWidget& root, QWidget* widget) {
    // The whole view is grabbed, not just the widget, so that whatever lies behind its transparent
    // parts is in the picture. The middle of a hollow dot depends on this.
    const QImage image = root.grab().toImage();
    const QPoint centre = widget->mapTo(&root, widget->rect().center());
    return image.pixelColor(centre);
}

PhoneRow phone(std::string fingerprint, std::string name, bool connected) {
    return {.fingerprint = std::move(fingerprint),
            .name = std::move(name),
            .subtitle = std::string(connected ? "Connecté" : "Hors ligne") + " · associé le 7 mars",
            .connected = connected};
}

class PhonesViewTest : public ::testing::Test {
protected:
    PhonesViewTest()
        : view([this](const std::string& fp) { forgotten.push_back(fp); }, [this] { ++pairs; }) {
        // The window is opened before it gets any inputs, so every later set() changes a window
        // that is already showing.
        scenes::show_at_window_size(view);
    }

    // Takes the inputs by value, so a test can keep its own copy, change one field and pass it
    // again.
    void set(PhonesInputs in) {
        view.set_inputs(in);
        QApplication::processEvents();
    }

    std::vector<std::string> forgotten;
    int pairs = 0;
    // Declared last: the callbacks write to `forgotten` and `pairs`, which therefore exist before
    // the view and are destroyed after it.
    PhonesView view;
};

// One summary and the card expected for it. When `hero` is true the status card must be hidden and
// `dot` is not looked at.
struct SummaryCase {
    const char* label;
    PhonesSummary summary;
    bool hero;
    QString title;              // plain card title, or the hero's names line
    QString detail;             // plain card detail, or the notice (empty: no notice line)
    std::optional<QColor> dot;  // filled dot colour; nothing for a hollow neutral ring
};

TEST_F(PhonesViewTest, StatusCardFollowsTheSummary) {
    const Palette& light = light_palette();
    const std::vector<SummaryCase> cases = {
        {"starting", summary::Starting{}, false, "Démarrage…", "Vesk prépare le serveur local.",
         std::nullopt},
        {"waiting", summary::Waiting{}, false, "En attente du téléphone",
         "Vesk écoute sur le réseau local.", std::nullopt},
        {"failed", summary::Failed{"adresse déjà utilisée (os error 98)"}, false, "Erreur réseau",
         "adresse déjà utilisée (os error 98)", light[Slot::danger_text]},
        {"syncing", summary::Syncing{"Pixel, Pixel", std::nullopt}, true, "Connecté à Pixel, Pixel",
         "", std::nullopt},
        {"syncing with notice",
         summary::Syncing{"Pixel", std::string("Texte reçu de Pixel · il y a 5 s")}, true,
         "Connecté à Pixel", "Texte reçu de Pixel · il y a 5 s", std::nullopt},
    };
    // All cases run on the same view, so each one also checks the change from the card before it.
    // The two syncing cases make the notice line go from hidden to shown.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PhonesInputs in;
        in.summary = c.summary;
        set(in);
        EXPECT_EQ(shown(view, "hero"), c.hero);
        EXPECT_EQ(shown(view, "status"), !c.hero);
        if (c.hero) {
            EXPECT_EQ(text_of(view, "hero_names"), c.title);
            EXPECT_EQ(shown(view, "notice"), !c.detail.isEmpty());
            if (!c.detail.isEmpty()) {
                EXPECT_EQ(text_of(view, "notice_text"), c.detail);
            }
            // The dot belongs to the status card, which is hidden while the hero is up.
            continue;
        }
        EXPECT_EQ(text_of(view, "status_title"), c.title);
        EXPECT_EQ(text_of(view, "status_detail"), c.detail);
        Box* dot = find<Box>(view, "status_dot");
        ASSERT_NE(dot, nullptr);
        const QColor centre = centre_colour(view, dot);
        if (c.dot) {
            EXPECT_EQ(centre, *c.dot);
        } else {
            // A ring: the card shows through the middle, the rim is neutral.
            EXPECT_EQ(centre, light[Slot::surface]);
            const QImage image = view.grab().toImage();
            // One pixel in from the left edge at half height, where the ring itself is painted.
            const QPoint rim = dot->mapTo(&view, QPoint(1, dot->height() / 2));
            EXPECT_EQ(image.pixelColor(rim), light[Slot::neutral]);
        }
    }
}

TEST_F(PhonesViewTest, RowsShowConnectionStateAndUpdateInPlace) {
    PhonesInputs in;
    in.rows = {phone("aaaa", "Pixel", true), phone("bbbb", "Galaxy", false)};
    set(in);
    EXPECT_TRUE(shown(view, "phones"));
    EXPECT_FALSE(shown(view, "empty"));
    auto rows = view.findChildren<QWidget*>("phone_row");
    ASSERT_EQ(rows.size(), 2);
    // Separators stand between rows only, so two rows have one.
    EXPECT_EQ(view.findChildren<QWidget*>("separator").size(), 1);

    const Palette& light = light_palette();
    // Compares one row widget with its data: both texts, then the three colours that depend on
    // `connected`. Lookups start from `row` because the names repeat in every row.
    auto check_row = [&](QWidget* row, const PhoneRow& data) {
        SCOPED_TRACE(data.name);
        EXPECT_EQ(text_of(*row, "name"), QString::fromStdString(data.name));
        EXPECT_EQ(text_of(*row, "subtitle"), QString::fromStdString(data.subtitle));
        EXPECT_EQ(find<Text>(*row, "subtitle")->effective_color(),
                  light[data.connected ? Slot::success_text : Slot::text_muted]);
        Box* tile = find<Box>(*row, "tile");
        const QImage image = view.grab().toImage();
        // Just inside the tile's corner, clear of the phone icon.
        EXPECT_EQ(image.pixelColor(tile->mapTo(&view, QPoint(6, 20))),
                  light[data.connected ? Slot::accent_soft : Slot::neutral_soft]);
        Box* dot = find<Box>(*row, "dot");
        // A connected phone has a filled dot. An offline one has a ring, so its centre shows the
        // card surface.
        EXPECT_EQ(centre_colour(view, dot),
                  data.connected ? light[Slot::success] : light[Slot::surface]);
    };
    check_row(rows[0], in.rows[0]);
    check_row(rows[1], in.rows[1]);

    // The first phone goes offline: the same row widget changes, nothing is rebuilt.
    in.rows[0] = phone("aaaa", "Pixel", false);
    set(in);
    auto after = view.findChildren<QWidget*>("phone_row");
    ASSERT_EQ(after.size(), 2);
    // Comparing pointers shows that the widgets are the same objects, not new ones with equal
    // content.
    EXPECT_EQ(after[0], rows[0]);
    EXPECT_EQ(after[1], rows[1]);
    check_row(after[0], in.rows[0]);
}

TEST_F(PhonesViewTest, NoPhoneShowsTheEmptyState) {
    PhonesInputs in;
    // Starts with one phone so that the empty state is reached by removing a row, not just by
    // never adding one.
    in.rows = {phone("aaaa", "Pixel", false)};
    set(in);
    in.rows.clear();
    in.summary = summary::Failed{"boom"};
    set(in);
    EXPECT_TRUE(shown(view, "empty"));
    EXPECT_FALSE(shown(view, "phones"));
    // findChildren also returns hidden widgets, so an empty result means the row has left the
    // view's tree and was not merely hidden.
    EXPECT_TRUE(view.findChildren<QWidget*>("phone_row").isEmpty());
    EXPECT_TRUE(view.findChildren<QWidget*>("separator").isEmpty());
    // The status card still reflects the server.
    EXPECT_EQ(text_of(view, "status_title"), "Erreur réseau");
}

TEST_F(PhonesViewTest, BottomBlockLines) {
    PhonesInputs in;
    in.network_line = "Visible sur le réseau local comme « pc »";
    set(in);
    EXPECT_EQ(text_of(view, "network_line"), "Visible sur le réseau local comme « pc »");
    EXPECT_FALSE(shown(view, "tray_error"));

    in.tray_error = "Icône de barre des tâches indisponible : pas de zone de notification";
    set(in);
    EXPECT_TRUE(shown(view, "tray_error"));
    EXPECT_EQ(text_of(view, "tray_error"),
              "Icône de barre des tâches indisponible : pas de zone de notification");
    EXPECT_EQ(find<Text>(view, "tray_error")->effective_color(),
              light_palette()[Slot::danger_text]);

    // click() emits its signal directly, so the counter can be read on the next line without
    // processing events.
    find<QAbstractButton>(view, "pair")->click();
    EXPECT_EQ(pairs, 1);
}

TEST_F(PhonesViewTest, ForgetSendsTheFingerprintOfItsRow) {
    PhonesInputs in;
    in.rows = {phone("aaaa", "Pixel", true), phone("bbbb", "Galaxy", false)};
    set(in);
    auto rows = view.findChildren<QWidget*>("phone_row");
    ASSERT_EQ(rows.size(), 2);
    // The second row is used so that a button which reported the first phone regardless of its row
    // would be caught.
    find<QAbstractButton>(*rows[1], "forget")->click();
    EXPECT_EQ(forgotten, std::vector<std::string>{"bbbb"});

    // Rows are reused in place: after the list changes, each button follows
    // the phone now shown in its row.
    in.rows = {phone("cccc", "Nokia", false)};
    set(in);
    rows = view.findChildren<QWidget*>("phone_row");
    ASSERT_EQ(rows.size(), 1);
    find<QAbstractButton>(*rows[0], "forget")->click();
    // The list went from two phones to one, and the remaining row now shows "cccc". A button that
    // kept the fingerprint from when its row was built would send "aaaa" here.
    EXPECT_EQ(forgotten, (std::vector<std::string>{"bbbb", "cccc"}));
}

TEST_F(PhonesViewTest, ListKeepsItsScrollPositionAcrossRefreshes) {
    PhonesInputs in;
    in.summary = summary::Syncing{"P0", std::string("Texte reçu de P0 · à l'instant")};
    // Only the first of the thirty phones is connected, which matches the name in the summary.
    for (int i = 0; i < 30; ++i)
        in.rows.push_back(phone("fp" + std::to_string(i), "P" + std::to_string(i), i == 0));
    set(in);
    QScrollBar* bar = find<QScrollArea>(view, "list")->verticalScrollBar();
    // setValue clamps to the maximum, so without this much overflow the bar could not reach the
    // 200 compared at the end.
    ASSERT_GT(bar->maximum(), 200) << "thirty rows should overflow the window";
    bar->setValue(200);

    // A tick with the same inputs, then one where the notice ages and a row changes.
    set(in);
    // std::get throws if the summary holds another alternative; `in.summary` was set to Syncing
    // above.
    std::get<summary::Syncing>(in.summary).notice_line = "Texte reçu de P0 · il y a 5 s";
    in.rows[3] = phone("fp3", "P3", true);
    set(in);
    // Rebuilding the rows, or resetting the list when the notice changes, could move the bar away
    // from 200.
    EXPECT_EQ(bar->value(), 200);
    EXPECT_EQ(text_of(view, "notice_text"), "Texte reçu de P0 · il y a 5 s");
}

TEST_F(PhonesViewTest, OutsideTextIsShownLiterally) {
    // Read as rich text this would shrink to a bold "x" and an image, so both the text and the
    // measured width would give it away.
    const std::string markup = R"(<b>x</b><img src="http://127.0.0.1:9/x">)";
    PhonesInputs in;
    in.summary = summary::Failed{markup};
    in.rows = {phone("aaaa", markup, false)};
    in.network_line = "Visible sur le réseau local comme « " + markup + " »";
    in.tray_error = "Icône de barre des tâches indisponible : " + markup;
    set(in);

    const QString literal = QString::fromStdString(markup);
    EXPECT_EQ(text_of(view, "name"), literal);
    EXPECT_EQ(text_of(view, "status_detail"), literal);
    EXPECT_TRUE(text_of(view, "network_line").contains(literal));
    EXPECT_TRUE(text_of(view, "tray_error").contains(literal));
    // Laid out character by character: as wide as the literal text, not as a bold "x".
    Text* name = find<Text>(view, "name");
    // The expected width uses the widget's own font. The 1 px margin absorbs rounding of the size
    // hint to whole pixels.
    EXPECT_NEAR(name->sizeHint().width(), QFontMetricsF(name->font()).horizontalAdvance(literal),
                1.0);
    // Nothing in the tree is able to read markup.
    EXPECT_TRUE(view.findChildren<QLabel*>().isEmpty());
    EXPECT_TRUE(view.findChildren<QTextEdit*>().isEmpty());
}

TEST_F(PhonesViewTest, SwitchingThemeRecoloursTheOpenWindow) {
    PhonesInputs in = scenes::phones_two(false);
    set(in);
    // Samples the window background, the card and the hero from a single grab, so the three
    // colours belong to the same moment. The card is read just inside the corner of the second
    // row, and the hero near its top edge.
    auto colours = [&] {
        const QImage image = view.grab().toImage();
        QWidget* row = view.findChildren<QWidget*>("phone_row").value(1);
        QWidget* hero = find(view, "hero");
        return std::tuple{image.pixelColor(2, 2), image.pixelColor(row->mapTo(&view, QPoint(4, 4))),
                          image.pixelColor(hero->mapTo(&view, QPoint(hero->width() / 2, 6)))};
    };
    const auto [light_bg, light_card, light_hero] = colours();
    EXPECT_EQ(light_bg, light_palette()[Slot::window_background]);
    EXPECT_EQ(light_card, light_palette()[Slot::surface]);

    in.dark = true;
    set(in);
    const auto [dark_bg, dark_card, dark_hero] = colours();
    EXPECT_EQ(dark_bg, dark_palette()[Slot::window_background]);
    EXPECT_EQ(dark_card, dark_palette()[Slot::surface]);
    // The hero keeps the same teal in both themes, unlike the background and card checked above.
    EXPECT_EQ(light_hero, dark_hero);
    EXPECT_EQ(dark_hero, fixed::teal);
}

// ------------------------------------------------------------ pairing window

class PairingViewTest : public ::testing::Test {
protected:
    // As in the other fixture, the counter is declared before the view whose callback increments
    // it.
    PairingViewTest() : view([this] { ++copies; }) { scenes::show_at_window_size(view); }
    int copies = 0;
    PairingView view;
};

TEST_F(PairingViewTest, WithoutImageShowsThePlaceholderAndStillCopies) {
    view.set_inputs({.qr = std::nullopt, .code_copied = false, .dark = false});
    EXPECT_TRUE(shown(view, "placeholder"));
    EXPECT_EQ(text_of(view, "placeholder"), "Le serveur démarre…");
    EXPECT_FALSE(shown(view, "qr"));
    EXPECT_FALSE(shown(view, "plate"));
    // The box has its full 232 px side even while it holds only the placeholder.
    EXPECT_EQ(find(view, "code_box")->size(), QSize(232, 232));
    // Copying does not depend on the image: the callback must run even while no code can be drawn.
    find<QAbstractButton>(view, "copy")->click();
    EXPECT_EQ(copies, 1);

    view.set_inputs(
        {.qr = scenes::qr_image(scenes::kPairingLink), .code_copied = false, .dark = false});
    EXPECT_FALSE(shown(view, "placeholder"));
    EXPECT_TRUE(shown(view, "qr"));
    EXPECT_TRUE(shown(view, "plate"));
    EXPECT_EQ(find(view, "plate")->size(), QSize(44, 44));
}

TEST_F(PairingViewTest, CopyButtonShowsWhetherTheCodeWasCopied) {
    const auto qr = scenes::qr_image(scenes::kPairingLink);
    // Looked up once and used through all three updates, so the button has to stay the same
    // widget.
    auto* copy = find<IconButton>(view, "copy");
    ASSERT_NE(copy, nullptr);
    view.set_inputs({.qr = qr, .code_copied = false, .dark = false});
    EXPECT_EQ(copy->label(), "Copier le code d'association");
    EXPECT_EQ(copy->current_icon(), Icon::copy);

    view.set_inputs({.qr = qr, .code_copied = true, .dark = false});
    EXPECT_EQ(copy->label(), "Code copié");
    EXPECT_EQ(copy->current_icon(), Icon::check);
    // After a copy the button changes its label and icon but still works, so the code can be
    // copied again.
    EXPECT_TRUE(copy->isEnabled());
    copy->click();
    EXPECT_EQ(copies, 1);

    // A new offer comes with the flag down again.
    view.set_inputs(
        {.qr = scenes::qr_image(scenes::kPairingLink + "x"), .code_copied = false, .dark = false});
    // The extra "x" makes a different link and so a different image. Label and icon must follow
    // `code_copied` back to their first state and not stick at the check mark.
    EXPECT_EQ(copy->label(), "Copier le code d'association");
    EXPECT_EQ(copy->current_icon(), Icon::copy);
}

}  // namespace
}  // namespace vesk::desktop::ui
