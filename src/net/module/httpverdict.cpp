/*
 * Turns the end of a failed exchange into a core::Error, a kind paired with a French text.
 * curlFailure tries its explanations from the most specific to the least: a connection failure, a
 * connect time-out, a framing refusal, then the bare curl code. The first that applies is
 * returned, so the order of the steps is part of the result. The small builders also serve callers
 * that end an exchange themselves, which keeps the wording the same.
 */
#include "net/module/httpverdict.h"

#include "net/module/httphead.h"

#include <optional>

using namespace Qt::StringLiterals;

namespace velmorand::net::http {
namespace {

using core::ErrorKind;

// curl's own refusals of a reply's framing. curl 7.88 gives a bad chunk the code of a reset
// connection (CURLE_RECV_ERROR) or of a misused call, and a bad length the code of any odd reply;
// within those codes only its text tells them apart.
std::optional<QString> framingRefusal(CURLcode code, const QString& curlText) {
    // The code is checked before the text because curl's messages can quote a host name: a failed
    // lookup of a host containing "chunk" must not pass for bad framing.
    if (code != CURLE_RECV_ERROR && code != CURLE_BAD_FUNCTION_ARGUMENT &&
        code != CURLE_WEIRD_SERVER_REPLY) {
        return std::nullopt;
    }
    if (curlText.contains(u"chunk"_s, Qt::CaseInsensitive)) {
        return u"découpage en morceaux invalide"_s;
    }
    if (curlText.contains(u"Content-Length"_s, Qt::CaseInsensitive)) {
        return u"longueur annoncée invalide"_s;
    }
    return std::nullopt;
}

ErrorKind connectionKind(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
            return ErrorKind::Refused;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ErrorKind::Absent;
        default:
            return ErrorKind::Failed;
    }
}

}  // namespace

QString tooLongText(qint64 bound) {
    constexpr qint64 mebibyte = 1 << 20;
    // A bound of 8388608 reads "8 Mio"; 1500000 is no whole number of mebibytes and reads "1500000
    // octets", so the division never rounds.
    const QString size =
        bound % mebibyte == 0 ? u"%1 Mio"_s.arg(bound / mebibyte) : u"%1 octets"_s.arg(bound);
    return u"réponse trop volumineuse (plus de %1)"_s.arg(size);
}

QString timeoutText(std::chrono::milliseconds limit) {
    // Dividing by 1000.0 keeps the fraction: 1500 ms shows as 1.5 s.
    return u"délai d'attente dépassé (%1 s)"_s.arg(limit.count() / 1000.0);
}

core::Error ending() {
    return core::Error(ErrorKind::Cancelled, u"abandonné : le programme se termine"_s);
}

core::Error timedOut(std::chrono::milliseconds limit, bool findingProxy) {
    return core::Error(ErrorKind::TimedOut,
                       findingProxy ? proxy::lookupTimedOut() : timeoutText(limit));
}

core::Error silent(std::chrono::milliseconds limit) {
    return core::Error(ErrorKind::TimedOut,
                       u"plus rien reçu depuis %1 s"_s.arg(limit.count() / 1000.0));
}

core::Error malformedReply(const QString& why) {
    return core::Error(ErrorKind::Invalid, malformed(why));
}

core::Error curlFailure(const CurlEnd& end) {
    // `proxy` and `verdict` are dereferenced unchecked, so the caller must set both, although they
    // default to null.
    if (auto failure =
            connectionFailure(end.code, end.easy, *end.proxy, end.target, *end.verdict)) {
        return core::Error(connectionKind(end.code), *failure);
    }
    // curl ends both time limits with CURLE_OPERATION_TIMEDOUT; tested after the switch, a slow
    // connection would be reported with the whole request's limit.
    if (connectTimedOut(end.code, end.easy)) {
        return core::Error(ErrorKind::TimedOut, connectTooLong(end.connectTimeout));
    }
    // Must precede the switch, where CURLE_RECV_ERROR from a bad chunk would read as a connection
    // closed by the server.
    if (const auto framing = framingRefusal(end.code, end.curlText)) {
        return malformedReply(*framing);
    }
    switch (end.code) {
        case CURLE_OPERATION_TIMEDOUT:
            return timedOut(end.timeout, false);
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return core::Error(u"connexion fermée par le serveur"_s);
        case CURLE_PARTIAL_FILE:
            return core::Error(u"réponse coupée avant sa fin"_s);
        case CURLE_FILESIZE_EXCEEDED:
            // A stream's bound only catches lengths past 64 bits.
            return end.streaming ? malformedReply(u"longueur annoncée invalide"_s)
                                 : core::Error(ErrorKind::Invalid, tooLongText(end.maxBodySize));
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
            return malformedReply(u"le serveur ne répond pas en HTTP valable"_s);
        default:
            return core::Error(u"échec du transfert (%1)"_s.arg(end.curlText));
    }
}

}  // namespace velmorand::net::http
