#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace velmorand::core {

// A child's output stream kept within a bound, whatever it writes: the first `head` bytes and
// the last `tail` bytes, and a count of those left out between them.
class BoundedCapture {
public:
    explicit BoundedCapture(qsizetype head = 8 * 1024, qsizetype tail = 8 * 1024)
        : headLimit_(head), tailLimit_(tail) {}

    void append(QByteArrayView data);

    // How many bytes were left out; 0 when the whole stream is kept.
    qsizetype dropped() const { return dropped_; }
    bool whole() const { return dropped_ == 0; }
    // The whole stream when nothing was left out; otherwise its head, a line naming what was left
    // out, and its tail.
    QByteArray text() const;

private:
    qsizetype headLimit_;
    qsizetype tailLimit_;
    QByteArray head_;
    QByteArray tail_;
    qsizetype dropped_ = 0;
};

// How much of a text from outside (an error, a child's words) a window shows.
inline constexpr int windowTextLines = 4;
inline constexpr int windowTextLineLength = 300;

// `text` as a window shows it: at most windowTextLines lines of at most windowTextLineLength
// characters; whatever is cut ends in "…".
QString boundedForWindow(const QString& text);

}  // namespace velmorand::core
