/*
 * Turns the raw bytes of one HTTP/1 answer, in whatever pieces they arrive, into a status, headers
 * and a bounded body. Bytes gather in pending_ and leave it as they are understood: heads first,
 * then the body, by the framing the final head chose. state_ drives it all: once it is Done or
 * Failed, further bytes are ignored. The bytes read last must be fed before closed() is called,
 * since closing decides whether the answer was whole.
 */
#include "core/httpreply.h"

#include <QList>

using namespace Qt::StringLiterals;

namespace velmorand::core::http {
namespace {

constexpr qsizetype maxHead = 64 * 1024;
constexpr qsizetype maxChunkLine = 1024;

}  // namespace

ReplyParser::ReplyParser(qint64 maxBody, bool bodyless) : maxBody_(maxBody), bodyless_(bodyless) {}

// Clears pending_, so a caller holding a view of it must return without using that view again.
void ReplyParser::fail(const QString& why) {
    state_ = State::Failed;
    failure_ = why;
    pending_.clear();
    body_.clear();  // a failed answer hands nothing over
}

// False means either that more bytes are needed or that the answer failed; state_ tells which.
bool ReplyParser::takeLine(QByteArray& line, qsizetype cap) {
    // The same limit whether the line came whole or in pieces: a CR may wait for its LF.
    const qsizetype end = pending_.indexOf("\r\n");
    // With a cap of 1024, 1025 bytes without CRLF may still be a full line and its CR; 1026
    // cannot.
    if (end > cap || (end < 0 && pending_.size() > cap + 1)) {
        fail(u"réponse HTTP illisible"_s);
        return false;
    }
    if (end < 0) {
        return false;
    }
    line = pending_.first(end);
    pending_.remove(0, end + 2);
    return true;
}

QByteArray ReplyParser::header(QByteArrayView name) const {
    // Splitting at LF leaves a CR on the lines, which trimming removes. The first matching header
    // wins, and an absent one gives an empty value.
    for (const QByteArray& line : headText_.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 &&
            QByteArrayView(line).first(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
            return line.mid(colon + 1).trimmed();
        }
    }
    return {};
}

void ReplyParser::feed(QByteArrayView data) {
    if (state_ == State::Done || state_ == State::Failed) {
        return;
    }
    pending_.append(data);
    // An interim head leaves the state at Head, so the next head is tried in the same bytes.
    while (state_ == State::Head) {
        if (!parseHead()) {
            return;
        }
    }
    if (state_ == State::Body) {
        readBody();
    }
}

// One whole head, or false while it is not all here.
bool ReplyParser::parseHead() {
    // Searched only where the end could not have been before: a head dripped in byte by byte
    // is not scanned over and over.
    const qsizetype end = pending_.indexOf("\r\n\r\n", std::max<qsizetype>(0, headScanned_ - 3));
    if (end < 0) {
        headScanned_ = pending_.size();
        if (pending_.size() > maxHead + 3) {  // room for a part of the blank line
            fail(u"en-têtes de réponse trop longs"_s);
        }
        return false;
    }
    if (end > maxHead) {
        fail(u"en-têtes de réponse trop longs"_s);
        return false;
    }
    const QByteArray head = pending_.first(end);
    pending_.remove(0, end + 4);
    // What is left starts a new head or the body; a stale offset could skip the end of the next
    // head.
    headScanned_ = 0;
    const qsizetype lineEnd = head.indexOf("\r\n");
    const QByteArray statusLine = lineEnd < 0 ? head : head.first(lineEnd);
    const QList<QByteArray> parts = statusLine.split(' ');
    bool ok = false;
    status_ = parts.size() >= 2 && parts[0].startsWith("HTTP/1.") ? parts[1].toInt(&ok) : 0;
    if (!ok || status_ < 100 || status_ > 999) {
        fail(u"réponse HTTP illisible"_s);
        return false;
    }
    if (status_ < 200) {
        return true;  // interim: the real answer follows
    }
    headText_ = lineEnd < 0 ? QByteArray() : head.mid(lineEnd + 2);
    startBody();
    return true;
}

void ReplyParser::startBody() {
    const QByteArray length = header("content-length");
    bool ok = false;
    const qint64 announced = length.toLongLong(&ok);
    // An absent, unreadable or negative length becomes -1. It is set before the bodyless return,
    // so such an answer still reports its announced length.
    contentLength_ = ok && announced >= 0 ? announced : -1;
    if (bodyless_ || status_ == 204 || status_ == 304) {
        state_ = State::Done;
        return;
    }
    state_ = State::Body;
    // Chunked framing wins over an announced length; remaining_ then comes from the size lines.
    if (header("transfer-encoding").toLower().contains("chunked")) {
        framing_ = Framing::Chunked;
    } else if (contentLength_ >= 0) {
        framing_ = Framing::Length;
        remaining_ = contentLength_;
        // Refused on the announcement alone, before any of the body is kept.
        if (remaining_ > maxBody_) {
            tooLong_ = true;
            fail(u"réponse trop volumineuse"_s);
        } else if (remaining_ == 0) {
            state_ = State::Done;
        }
    }
}

bool ReplyParser::append(QByteArrayView data) {
    // Checked before copying, so body_ never exceeds maxBody_; a body of exactly that size passes.
    if (body_.size() + data.size() > maxBody_) {
        tooLong_ = true;
        fail(u"réponse trop volumineuse"_s);
        return false;
    }
    body_.append(data);
    return true;
}

void ReplyParser::readBody() {
    switch (framing_) {
        case Framing::ToClose:
            if (append(pending_)) {
                pending_.clear();
            }
            return;
        case Framing::Length: {
            // With 10 bytes remaining and 14 pending, 10 are taken and 4 stay out of the body.
            const qint64 n = std::min<qint64>(remaining_, pending_.size());
            if (!append(QByteArrayView(pending_).first(n))) {
                return;
            }
            pending_.remove(0, n);
            remaining_ -= n;
            if (remaining_ == 0) {
                state_ = State::Done;
            }
            return;
        }
        case Framing::Chunked:
            while (state_ == State::Body && readChunks()) {
            }
            return;
    }
}

// One step through a chunked body; false when more bytes are needed.
bool ReplyParser::readChunks() {
    QByteArray line;
    switch (chunk_) {
        case Chunk::Size: {
            if (!takeLine(line, maxChunkLine)) {
                return false;
            }
            bool ok = false;
            // The size is hexadecimal and anything after a semicolon is dropped: "1a;x=y" gives
            // 26.
            remaining_ = line.split(';').first().trimmed().toLongLong(&ok, 16);
            if (!ok || remaining_ < 0) {
                fail(u"réponse HTTP illisible"_s);
                return false;
            }
            chunk_ = remaining_ == 0 ? Chunk::Trailer : Chunk::Data;
            return true;
        }
        case Chunk::Data: {
            const qint64 n = std::min<qint64>(remaining_, pending_.size());
            // Nothing pending must return false here, or the loop in readBody would spin without
            // progress.
            if (n == 0 || !append(QByteArrayView(pending_).first(n))) {
                return false;
            }
            pending_.remove(0, n);
            remaining_ -= n;
            if (remaining_ == 0) {
                chunk_ = Chunk::DataEnd;
            }
            return true;
        }
        case Chunk::DataEnd:
            // Exactly CRLF after the data, however it arrives.
            if (!QByteArrayView("\r\n").startsWith(
                    QByteArrayView(pending_).first(std::min<qsizetype>(2, pending_.size())))) {
                fail(u"réponse HTTP illisible"_s);
                return false;
            }
            // A lone CR passes the check above and waits here for its LF.
            if (pending_.size() < 2) {
                return false;
            }
            pending_.remove(0, 2);
            chunk_ = Chunk::Size;
            return true;
        case Chunk::Trailer:
            // Trailer lines are read and dropped; the empty line ends the body, so "0\r\n\r\n"
            // finishes it.
            if (!takeLine(line, maxHead)) {
                return false;
            }
            if (line.isEmpty()) {
                state_ = State::Done;
            }
            return true;
    }
    return false;
}

void ReplyParser::closed() {
    // Only a body without length or chunks may end by closing; in the other framings a close
    // before Done means it was cut short. After Done or Failed this changes nothing.
    if (state_ == State::Body && framing_ == Framing::ToClose) {
        state_ = State::Done;
    } else if (state_ == State::Head || state_ == State::Body) {
        fail(u"connexion fermée par le serveur"_s);
    }
}

}  // namespace velmorand::core::http
