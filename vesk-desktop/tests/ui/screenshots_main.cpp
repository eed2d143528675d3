// Writes the README's screenshots of both windows: vesk-ui-screenshots <folder>

#include <QApplication>
#include <QDir>
#include <cstdio>

#include "scenes.hpp"
#include "ui/typeface.hpp"

// Renders the scenes from all_shots to PNG files in the folder given as the single argument,
// printing each path once it is saved. Wrong usage exits with 2, a folder or image that cannot be
// written with 1; images saved before the failure stay on disk.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vesk-ui-screenshots <folder>\n");
        return 2;
    }
    // The platform is chosen when QApplication is constructed, so this has to come first. A value
    // already in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    vesk::desktop::ui::install_typeface();
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.mkpath(".")) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    for (auto& shot : vesk::desktop::ui::scenes::all_shots()) {
        const QString path = folder.filePath(QString::fromStdString(shot.name) + ".png");
        if (!shot.view->grab().save(path)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        std::printf("%s\n", qPrintable(path));
    }
    return 0;
}
