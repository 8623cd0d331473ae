/*
 * Keeps text within fixed bounds. BoundedCapture fills its head once, then slides a tail over the
 * newest bytes and counts what falls out between them, so long output takes limited memory.
 * boundedForWindow cuts a finished text by number of lines and by line length.
 */
#include "core/bounded.h"

#include <QStringList>

using namespace Qt::StringLiterals;

namespace velmorand::core {

void BoundedCapture::append(QByteArrayView data) {
    if (head_.size() < headLimit_) {
        const qsizetype taken = std::min(headLimit_ - head_.size(), data.size());
        head_.append(data.first(taken));
        data = data.sliced(taken);
    }
    if (data.isEmpty()) {
        return;
    }
    // The tail keeps the newest bytes: what falls out of it is counted, never kept.
    if (data.size() >= tailLimit_) {
        // With a tail limit of 4, 3 bytes held and 6 arriving, 3 + 6 - 4 = 5 are dropped. A limit
        // of 0 also ends here: bytes past the head are just counted.
        dropped_ += tail_.size() + data.size() - tailLimit_;
        tail_ = data.last(tailLimit_).toByteArray();
        return;
    }
    const qsizetype overflow = tail_.size() + data.size() - tailLimit_;
    if (overflow > 0) {
        tail_.remove(0, overflow);
        dropped_ += overflow;
    }
    tail_.append(data);
}

QByteArray BoundedCapture::text() const {
    if (dropped_ == 0) {
        return head_ + tail_;
    }
    return head_ + "\n[… " + QByteArray::number(dropped_) + " octets omis …]\n" + tail_;
}

QString boundedForWindow(const QString& text) {
    QStringList lines = text.split(u'\n');
    bool cut = false;
    if (lines.size() > windowTextLines) {
        lines.resize(windowTextLines);
        cut = true;
    }
    for (QString& line : lines) {
        if (line.size() > windowTextLineLength) {
            // Never half of a character that takes two UTF-16 units.
            line.truncate(line.at(windowTextLineLength - 1).isHighSurrogate()
                              ? windowTextLineLength - 1
                              : windowTextLineLength);
            line += u'…';
        }
    }
    QString shown = lines.join(u'\n');
    if (cut) {
        // Joins the last kept line, which may already end in its own mark.
        shown += u'…';
    }
    return shown;
}

}  // namespace velmorand::core
