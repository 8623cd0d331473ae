// The reader of small HTTP answers: any bytes, fed whole, split in two and one byte at a time.
// The first input byte says whether the connection then closes. Every way of feeding gives the
// same answer, and a finished body never passes the bound.
#include "core/httpreply.h"
#include "fuzzcheck.h"

#include <cstddef>
#include <cstdint>

using namespace velmorand;
using core::http::ReplyParser;
using fuzz::check;

namespace {

constexpr qint64 bound = 64;

struct Outcome {
    ReplyParser::State state;
    int status;
    QString failure;
    QByteArray body;
    bool operator==(const Outcome&) const = default;
};

template <class Feed>
Outcome read(bool closes, Feed feed) {
    ReplyParser parser(bound, false);
    feed(parser);
    if (closes) {
        parser.closed();
    }
    return {parser.state(), parser.status(), parser.failure(), parser.takeBody()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const bool closes = data[0] & 1;
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char*>(data) + 1,
                                                     static_cast<qsizetype>(size - 1));
    const Outcome whole = read(closes, [&](ReplyParser& p) { p.feed(input); });
    check(whole.body.size() <= bound, "a body passed the bound", input);
    check(whole.state != ReplyParser::State::Failed || !whole.failure.isEmpty(),
          "a failure without a reason", input);
    const qsizetype cut = data[0] % (input.size() + 1);
    const Outcome split = read(closes, [&](ReplyParser& p) {
        p.feed(QByteArrayView(input).first(cut));
        p.feed(QByteArrayView(input).sliced(cut));
    });
    check(split == whole, "split in two, the answer differs", input);
    const Outcome drip = read(closes, [&](ReplyParser& p) {
        for (const char c : input) {
            p.feed(QByteArrayView(&c, 1));
        }
    });
    check(drip == whole, "byte by byte, the answer differs", input);
    return 0;
}
