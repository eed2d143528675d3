#include "shell/clipboard_qt.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QThread>
#include <mutex>

#include "platform/clipboard_x11.hpp"

namespace vesk::desktop::platform {

namespace {

// What Qt itself put on the clipboard, taken from its own copy: asking the X
// server would make the user-interface thread wait for its own answer.
ClipboardSnapshot own_snapshot(const QMimeData& data) {
    ClipboardSnapshot snapshot;
    const QStringList formats = data.formats();
    snapshot.formats.reserve(static_cast<std::size_t>(formats.size()));
    for (const QString& format : formats) snapshot.formats.push_back(format.toStdString());
    if (data.hasFormat(QStringLiteral("text/plain"))) snapshot.text = data.text().toStdString();
    return snapshot;
}

class QtClipboard final : public ClipboardAccess {
public:
    QtClipboard() : ui_thread_(QThread::currentThread()) {}

    ClipboardSnapshot read() override {
        if (QThread::currentThread() == ui_thread_ && written_ &&
            QGuiApplication::clipboard()->ownsClipboard() &&
            QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard) == written_) {
            return own_snapshot(*written_);
        }
        // Any other owner is read over a connection of our own, so no read
        // ever runs the user-interface thread's event loop.
        std::lock_guard guard(reader_lock_);
        if (!reader_) reader_ = X11Clipboard::open(false);
        return reader_ ? reader_->read() : ClipboardSnapshot{};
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
        written_ = data;
        // ownsClipboard() only reports Qt's own belief; mimeData() asks the X
        // server who owns the selection now.
        return clipboard->mimeData(QClipboard::Clipboard) == data;
    }

    std::string_view storable(std::string_view text) const override {
        // Qt's UTF-8 decoder drops a leading byte-order mark when the text is
        // put on the clipboard, and the X reader drops a trailing NUL: the
        // text without them is what comes back, and it comes back unchanged.
        constexpr std::string_view bom = "\xEF\xBB\xBF";
        while (text.starts_with(bom)) text.remove_prefix(bom.size());
        while (text.ends_with('\0')) text.remove_suffix(1);
        return text;
    }

private:
    QThread* ui_thread_;
    // Qt deletes it once another content replaces it.
    QPointer<QMimeData> written_;
    std::mutex reader_lock_;
    std::unique_ptr<X11Clipboard> reader_;
};

}  // namespace

std::shared_ptr<ClipboardAccess> qt_clipboard() { return std::make_shared<QtClipboard>(); }

}  // namespace vesk::desktop::platform
