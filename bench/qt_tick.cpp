// The floor of the desktop program's idle cost: a bare Qt program with the
// same toolkit (QApplication on the same display) and a 200 ms timer that
// does nothing, the tick of `vesk`'s event loop. bench/idle.sh measures both
// over the same window.

#include <QApplication>
#include <QTimer>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [] {});
    tick.start(200);
    return QApplication::exec();
}
