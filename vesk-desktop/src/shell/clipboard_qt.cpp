#include "shell/clipboard_qt.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QObject>
#include <QThread>
#include <QUtf8StringView>

namespace vesk::desktop::platform {

namespace {

const QString TEXT_PLAIN = QStringLiteral("text/plain");
const QString TEXT_UTF8 = QStringLiteral("text/plain;charset=utf-8");

// Runs on the user-interface thread. Formats and text come from the same
// QMimeData, so a text is never judged against the previous content's
// formats.
ClipboardSnapshot take_snapshot() {
    ClipboardSnapshot snapshot;
    QClipboard* clipboard = QGuiApplication::clipboard();
    // On X11 Qt caches the list of formats until it has handled the event
    // that announces a new owner. Asking for the owner (a round trip) makes
    // the server deliver any such event first; handling pending events then
    // drops the stale list, so the text is judged with its own formats.
    (void)clipboard->mimeData(QClipboard::Clipboard);
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    if (!data) {
        return snapshot;
    }
    const QStringList formats = data->formats();
    snapshot.formats.reserve(static_cast<std::size_t>(formats.size()));
    bool has_text = false;
    bool has_utf8 = false;
    for (const QString& format : formats) {
        snapshot.formats.push_back(format.toStdString());
        has_text = has_text || format == TEXT_PLAIN;
        has_utf8 = has_utf8 || format == TEXT_UTF8;
    }
    // Only a real text counts: QMimeData::text() would also turn a list of
    // copied files into text.
    if (has_utf8) {
        // Most programs offer their UTF-8 bytes as such: take them as they
        // are rather than through a QString (a 1 MiB text would be converted
        // to UTF-16 and back on every poll).
        QByteArray bytes = data->data(TEXT_UTF8);
        if (bytes.endsWith('\0')) {
            bytes.chop(1);
        }
        if (!bytes.isEmpty() && QUtf8StringView(bytes).isValidUtf8()) {
            snapshot.text.emplace(bytes.constData(), static_cast<std::size_t>(bytes.size()));
            return snapshot;
        }
    }
    if (has_text || has_utf8) {
        snapshot.text = data->text().toStdString();
    }
    return snapshot;
}

class QtClipboard final : public ClipboardAccess {
public:
    QtClipboard() : context_(new QObject) {}

    ClipboardSnapshot read() override {
        if (QThread::currentThread() == context_->thread()) {
            return take_snapshot();
        }
        ClipboardSnapshot snapshot;
        // Blocks this (monitor) thread until the user-interface thread has
        // run the read; if that thread's loop has ended, the process is
        // ending too.
        QMetaObject::invokeMethod(
            context_, [] { return take_snapshot(); }, Qt::BlockingQueuedConnection, &snapshot);
        return snapshot;
    }

    bool write(std::string_view text, bool sensitive) override {
        auto* data = new QMimeData;
        data->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
        if (sensitive) {
            data->setData(QString::fromLatin1(PASSWORD_HINT_FORMAT),
                          QByteArray(PASSWORD_HINT_VALUE));
        }
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->setMimeData(data, QClipboard::Clipboard);
        // ownsClipboard() only reports Qt's own belief; mimeData() asks the X
        // server who owns the selection now.
        return clipboard->mimeData(QClipboard::Clipboard) == data;
    }

private:
    // Never deleted: the monitor thread may hold a pointer to it until the
    // process ends.
    QObject* context_;
};

}  // namespace

std::shared_ptr<ClipboardAccess> qt_clipboard() { return std::make_shared<QtClipboard>(); }

}  // namespace vesk::desktop::platform
