// The live channel's input from a server: the head of its reply to the upgrade, judged, then
// the frames behind it fed through wslay in pieces whose size the input chooses. No crash; an
// opening is accepted only with the status, fields and accept value that the key asks for; no
// message handed over is longer than the bound; the connection always ends with a reason once
// the bytes run out.
#include "fuzzcheck.h"
#include "net/module/wsconnection.h"

#include <cstddef>
#include <cstdint>

using namespace velmorand;
using fuzz::check;

namespace {

constexpr qint64 maxMessage = 4096;
const QByteArray key = "dGhlIHNhbXBsZSBub25jZQ==";

void judgeHead(const QByteArray& input, QByteArrayView head) {
    const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
    const auto judged = net::judgeUpgradeReply(head, key, now);
    if (judged) {
        check(head.startsWith("HTTP/1.1 101") || head.startsWith("HTTP/1.0 101"),
              "an opening without 101 accepted", input);
        check(QByteArrayView(head).contains(net::expectedAccept(key)),
              "an opening without the accept value accepted", input);
    } else {
        check(!judged.error().reason.isEmpty(), "a refusal without a reason", input);
        check(!judged.error().retryAfter || judged.error().retryAfter->count() >= 0,
              "a negative Retry-After", input);
    }
}

void readFrames(const QByteArray& input, QByteArrayView frames, size_t piece) {
    qsizetype at = 0;
    auto conn = net::connectionOverBytes(
        [&] {
            const qsizetype n = std::min<qsizetype>(qsizetype(piece), frames.size() - at);
            const QByteArray bytes = frames.sliced(at, n).toByteArray();
            at += n;
            return bytes;
        },
        maxMessage);
    conn->setHandlers({.message = [&](const QByteArray& message) {
        check(message.size() <= maxMessage, "a message over the bound handed over", input);
    }});
    for (int round = 0; round < 100'000 && !conn->ended(); ++round) {
        conn->receive();
    }
    check(conn->ended().has_value(), "a connection that never ends", input);
    check(!conn->ended()->isEmpty(), "an end without a reason", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    const size_t piece = 1 + data[0] % 64;
    const QByteArrayView rest = QByteArrayView(input).sliced(1);
    const qsizetype end = net::endOfHead(rest);
    if (end >= 0) {
        judgeHead(input, rest.first(end));
    }
    readFrames(input, end >= 0 ? rest.sliced(end) : rest, piece);
    return 0;
}
