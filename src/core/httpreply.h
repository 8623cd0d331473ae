#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace velmorand::core::http {

// Reads one HTTP/1.1 answer as its bytes arrive and keeps at most `maxBody` bytes of its body:
// one byte more fails it. The head is bounded too. Interim (1xx) answers are skipped.
class ReplyParser {
public:
    enum class State { Head, Body, Done, Failed };

    ReplyParser(qint64 maxBody, bool bodyless);

    void feed(QByteArrayView data);
    // The connection closed: a body without a length ends here; any other is cut short.
    void closed();
    // Stops after the head: the body is not wanted.
    void skipBody() { state_ = State::Done; }

    State state() const { return state_; }
    bool tooLong() const { return tooLong_; }
    // Why the answer failed (French), empty otherwise.
    const QString& failure() const { return failure_; }
    int status() const { return status_; }
    qint64 contentLength() const { return contentLength_; }  // -1 when none was announced
    // The first value of a header, named in any letter case; empty when missing.
    QByteArray header(QByteArrayView name) const;
    QByteArray takeBody() { return std::move(body_); }

private:
    enum class Framing { Length, Chunked, ToClose };
    enum class Chunk { Size, Data, DataEnd, Trailer };

    bool parseHead();
    void startBody();
    void readBody();
    bool readChunks();
    bool append(QByteArrayView data);
    void fail(const QString& why);
    // One CRLF-ended line taken from the pending bytes; false when none is whole yet.
    bool takeLine(QByteArray& line, qsizetype cap);

    qint64 maxBody_;
    bool bodyless_;
    State state_ = State::Head;
    QByteArray pending_;
    qsizetype headScanned_ = 0;  // bytes of pending_ already searched for the head's end
    QByteArray headText_;
    QByteArray body_;
    int status_ = 0;
    qint64 contentLength_ = -1;
    Framing framing_ = Framing::ToClose;
    Chunk chunk_ = Chunk::Size;
    qint64 remaining_ = 0;
    bool tooLong_ = false;
    QString failure_;
};

}  // namespace velmorand::core::http
