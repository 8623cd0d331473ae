// The update metadata: decodeMeta on any body. Decoded metadata, written back as a canonical
// object, decodes to itself, also with its member names in upper case; and a body with text
// after the first value decodes as that value alone.
#include "update/meta.h"
#include "core/json.h"
#include "fuzzcheck.h"

#include <cstddef>
#include <cstdint>

using namespace velmorand;
using fuzz::check;

namespace {

QByteArray canonical(const update::Meta& meta, bool upper) {
    core::json::ObjectWriter writer;
    const std::pair<QStringView, const QString*> fields[] = {
        {u"version", &meta.Version},         {u"filename", &meta.Filename},
        {u"sha256", &meta.Sha256},           {u"url", &meta.Url},
        {u"description", &meta.Description}, {u"changelog", &meta.Changelog},
        {u"pubkey", &meta.Pubkey},           {u"signature_url", &meta.SignatureURL},
    };
    for (const auto& [name, field] : fields) {
        writer.add(upper ? name.toString().toUpper() : name.toString(), *field);
    }
    return writer.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto meta = update::decodeMeta(input);
    if (!meta) {
        return 0;
    }
    check(core::json::parseFirst(input).has_value(), "decoded a body without a first value", input);
    for (const bool upper : {false, true}) {
        const auto again = update::decodeMeta(canonical(*meta, upper));
        check(again.has_value() && *again == *meta,
              upper ? "upper-case names decode to other metadata"
                    : "the canonical text decodes to other metadata",
              input);
    }
    const QByteArray withTrail = input + " trailing";
    const auto trailed = update::decodeMeta(withTrail);
    check(trailed.has_value() && *trailed == *meta, "text after the value changed the metadata",
          input);
    return 0;
}
