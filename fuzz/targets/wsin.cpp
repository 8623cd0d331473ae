// A received live-channel message: decodeWSIn on any bytes. A decoded record, written back as
// a canonical object, decodes to itself; so it does with every member name in upper case, which
// only the case-insensitive lookup can match.
#include "core/json.h"
#include "fuzzcheck.h"
#include "models/wsmessages.h"

#include <QJsonArray>

#include <cstddef>
#include <cstdint>

using namespace Qt::StringLiterals;
using namespace velmorand;
using fuzz::check;

namespace {

QString named(QStringView name, bool upper) {
    return upper ? name.toString().toUpper() : name.toString();
}

// Passes on the same case choice as the enclosing record, so the nested member names are tested as
// well as the outer ones.
QByteArray profileText(const models::Profile& profile, bool upper) {
    core::json::ObjectWriter writer;
    writer.add(named(u"login", upper), profile.Login)
        .add(named(u"role", upper), profile.Role)
        .add(named(u"etablissement", upper), profile.Etablissement);
    // An unset list gets no member at all, while a set but empty one is written as [], which keeps
    // the two cases apart in the text.
    if (profile.Modules) {
        writer.add(named(u"modules", upper), QJsonArray::fromStringList(*profile.Modules));
    }
    return writer.finish();
}

QByteArray canonical(const models::WSIn& in, bool upper) {
    core::json::ObjectWriter writer;
    const std::pair<QStringView, const QString*> texts[] = {
        {u"type", &in.Type},
        {u"status", &in.Status},
        {u"title", &in.Title},
        {u"message", &in.Message},
        {u"client_version", &in.ClientVer},
        {u"token", &in.Token},
        {u"refresh_token", &in.RefreshTok},
        {u"reason", &in.Reason},
    };
    // Each string is handed to the writer even when empty, without the presence test that the
    // profile below needs.
    for (const auto& [name, field] : texts) {
        writer.add(named(name, upper), *field);
    }
    if (in.Profile) {
        // Added raw because profileText already returns a finished JSON object.
        writer.addRaw(named(u"profile", upper), profileText(*in.Profile, upper));
    }
    return writer.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Borrows the fuzzer's buffer without copying, so it must not be used after this call returns.
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto in = models::decodeWSIn(input);
    // Refusing the bytes is a fine outcome; the properties below bind only what was decoded.
    if (!in) {
        return 0;
    }
    check(core::json::parseOnly(input).has_value(), "decoded a text that is not one value", input);
    // Both rounds compare with the first decoding: "client_version" is tried as it stands, then as
    // "CLIENT_VERSION".
    for (const bool upper : {false, true}) {
        const auto again = models::decodeWSIn(canonical(*in, upper));
        check(again.has_value() && *again == *in,
              upper ? "upper-case names decode to another record"
                    : "the canonical text decodes to another record",
              input);
    }
    return 0;
}
