// The windows as the README shows them: colours that must hold in both
// themes, and a QR code that a real reader decodes off the screen.

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <map>

#include "scenes.hpp"
#include "ui/style.hpp"

namespace vesk::desktop::ui {
namespace {

class Screenshots : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shots_ = new std::vector<scenes::Shot>(scenes::all_shots());
        for (auto& shot : *shots_) (*images_)[shot.name] = shot.view->grab().toImage();
    }
    static void TearDownTestSuite() {
        delete shots_;
        shots_ = nullptr;
        images_->clear();
    }

    static QWidget& view(const std::string& name) {
        for (auto& shot : *shots_)
            if (shot.name == name) return *shot.view;
        ADD_FAILURE() << "no scene " << name;
        return *shots_->front().view;
    }
    static const QImage& image(const std::string& name) { return (*images_)[name]; }
    // The colour at `point` of the named widget, in the named screenshot.
    static QColor at(const std::string& scene, const char* widget, QPoint point) {
        QWidget& root = view(scene);
        QWidget* child = root.findChild<QWidget*>(widget);
        EXPECT_NE(child, nullptr) << widget;
        if (!child) return {};
        return image(scene).pixelColor(child->mapTo(&root, point));
    }

    static std::vector<scenes::Shot>* shots_;
    static std::map<std::string, QImage>* images_;
};
std::vector<scenes::Shot>* Screenshots::shots_ = nullptr;
std::map<std::string, QImage>* Screenshots::images_ = new std::map<std::string, QImage>;

TEST_F(Screenshots, AreTakenAtTheWindowSize) {
    for (const auto& [name, img] : *images_) EXPECT_EQ(img.size(), QSize(440, 640)) << name;
}

TEST_F(Screenshots, WindowBackgroundFollowsTheTheme) {
    const QColor light(0xF4, 0xF7, 0xF7), dark(0x0F, 0x1A, 0x1D);
    for (const auto& [name, img] : *images_) {
        const QColor want = name.ends_with("dark") ? dark : light;
        for (const QPoint p : {QPoint(2, 2), QPoint(437, 320), QPoint(220, 637)})
            EXPECT_EQ(img.pixelColor(p), want) << name << " at " << p.x() << "," << p.y();
    }
}

TEST_F(Screenshots, CodeStaysBlackOnWhiteWithItsPlateInEveryTheme) {
    const QColor black(0, 0, 0), white(255, 255, 255), teal(0x1B, 0x4B, 0x5A);
    const auto qr = scenes::qr_image(scenes::kPairingLink);
    ASSERT_TRUE(qr);
    // Modules per side, quiet zone included, at the program's scale of 8;
    // shown at a whole number of pixels each, centred in the 232 box.
    const int modules = qr->width() / 8;
    const int module = 232 / modules;
    const int offset = (232 - modules * module) / 2;
    auto module_centre = [&](int m) { return offset + m * module + module / 2; };
    for (const char* scene : {"pairing-light", "pairing-dark"}) {
        SCOPED_TRACE(scene);
        // Sharp: every pixel of the code is black or white, none grey.
        const QImage code = view(scene).findChild<QWidget*>("qr")->grab().toImage();
        int grey = 0;
        for (int y = 0; y < code.height(); ++y)
            for (int x = 0; x < code.width(); ++x)
                if (const QColor c = code.pixelColor(x, y); c != black && c != white) ++grey;
        EXPECT_EQ(grey, 0);
        // Quiet zone corners, then the centre of the top-left finder pattern
        // (modules 4..10, quiet zone included) and its white ring.
        EXPECT_EQ(at(scene, "qr", {2, 2}), white);
        EXPECT_EQ(at(scene, "qr", {229, 229}), white);
        EXPECT_EQ(at(scene, "qr", {module_centre(7), module_centre(7)}), black);
        EXPECT_EQ(at(scene, "qr", {module_centre(4), module_centre(7)}), black);
        EXPECT_EQ(at(scene, "qr", {module_centre(5), module_centre(7)}), white);
        // The plate: white at its left edge, the teal badge inside it.
        EXPECT_EQ(at(scene, "plate", {2, 22}), white);
        EXPECT_EQ(at(scene, "plate", {22, 8}), teal);
    }
}

TEST_F(Screenshots, HeroCardIsTealInEveryTheme) {
    const QColor teal(0x1B, 0x4B, 0x5A);
    for (const char* scene : {"phones-light", "phones-dark"}) {
        QWidget* hero = view(scene).findChild<QWidget*>("hero");
        ASSERT_NE(hero, nullptr);
        EXPECT_TRUE(hero->isVisible()) << scene;
        EXPECT_EQ(at(scene, "hero", {hero->width() / 2, 6}), teal) << scene;
        EXPECT_EQ(at(scene, "hero", {hero->width() - 8, hero->height() / 2}), teal) << scene;
    }
}

TEST_F(Screenshots, QrCodeReadOffTheWindowGivesTheLink) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const char* scene : {"pairing-light", "pairing-dark"}) {
        const QString path = dir.filePath(QString::fromLatin1(scene) + ".png");
        ASSERT_TRUE(image(scene).save(path));
        QProcess zbar;
        zbar.start("zbarimg", {"-q", "--raw", path});
        ASSERT_TRUE(zbar.waitForStarted()) << "zbarimg is missing (zbar-tools)";
        ASSERT_TRUE(zbar.waitForFinished(30000));
        EXPECT_EQ(zbar.exitCode(), 0) << scene;
        EXPECT_EQ(zbar.readAllStandardOutput().trimmed().toStdString(), scenes::kPairingLink)
            << scene;
    }
}

}  // namespace
}  // namespace vesk::desktop::ui
