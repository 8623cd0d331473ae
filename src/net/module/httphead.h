#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <expected>
#include <optional>

// The head of an HTTP reply as the client reads it, for requests and the channel's opening
// alike: one bound, one reading of a field line, one reading of Retry-After, the same texts.
namespace velmorand::net {

// The longest head taken from a server or a proxy, interim answers and CONNECT replies counted in.
inline constexpr qsizetype maxHeadSize = 64 * 1024;

// "réponse HTTP mal formée : <why>".
QString malformed(const QString& why);
// "en-tête de réponse trop long (plus de 64 Kio)".
QString headTooLong();

struct HeaderField {
    QByteArray name;   // in lower case
    QByteArray value;  // without the white space around it
};

// One line of a head after its status line, read strictly; a folded line or one without a colon
// gives the reason why it is malformed (without malformed()'s words around it).
std::expected<HeaderField, QString> parseFieldLine(QByteArrayView line);

// A Retry-After value, in seconds or as an HTTP date; nothing when it is neither. A date in the
// past asks for no wait; any wait is at most a day.
std::optional<std::chrono::seconds> parseRetryAfter(QByteArrayView value,
                                                    std::chrono::system_clock::time_point now);

}  // namespace velmorand::net
