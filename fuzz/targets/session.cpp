// The session file as Load reads it: exactly one JSON value that reads as a restorable session.
// What Load takes, Save's text of it must give back; and the sign-in reply's reader (first value,
// rest ignored) must read the same session from the same text.
#include "auth/session.h"
#include "core/json.h"
#include "fuzzcheck.h"

#include <cstddef>
#include <cstdint>

using namespace velmorand;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto stored = auth::sessionFromFileContent(input);
    if (!stored) {
        return 0;
    }
    check(auth::restorable(*stored), "Load took a session it cannot restore", input);
    check(core::json::parseOnly(input).has_value(), "Load took a text that is not one value",
          input);

    const auto again = auth::sessionFromFileContent(auth::sessionToJson(*stored));
    check(again.has_value() && *again == *stored, "Save's text does not load back as the session",
          input);

    // The sign-in reply's reading (decodeSession): the first value, whatever follows ignored.
    const auto first = core::json::parseFirst(input);
    const auto signIn = first ? auth::sessionFromJson(*first) : core::Result<auth::Session>();
    check(first && signIn && *signIn == *stored, "the sign-in reply's reader reads another session",
          input);
    return 0;
}
