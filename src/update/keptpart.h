#pragma once

#include "core/files.h"

#include <QByteArray>
#include <QString>

#include <mutex>
#include <optional>

namespace velmorand::update {

// Which offer a kept package file belongs to, and what the server said of it: the next attempt
// at the same offer asks only for the rest, and only of the same version of the file.
struct OfferKey {
    QString url;       // the package's whole URL
    QString sha256;    // the offered digest
    QString fileName;  // the local file's name

    bool operator==(const OfferKey&) const = default;
};

struct KeptPart {
    OfferKey offer;
    qint64 size = -1;      // the length the server announced for the whole package
    QByteArray validator;  // its strong ETag, else its Last-Modified, for If-Range
    QString dir;           // the private update directory that holds it
    core::files::Fd lock;  // so that no sweep takes it while this process runs
    QString path() const { return dir + u'/' + offer.fileName; }
};

// Removes the part's directory with everything in it, then lets its lock go.
void discard(KeptPart& part);

// The validator a reply offers for asking the rest later: a strong ETag, else a Last-Modified;
// empty when it offers neither (a weak ETag cannot vouch for single bytes).
QByteArray validatorOf(const QByteArray& etag, const QByteArray& lastModified);

// The one kept part of an update service: at most one package file for one offer, whatever the
// number of attempts. Safe to use from any thread.
class KeptParts {
public:
    KeptParts() = default;
    KeptParts(const KeptParts&) = delete;
    KeptParts& operator=(const KeptParts&) = delete;
    ~KeptParts();

    // The part kept for `offer`, taken out of the store (an attempt that uses it keeps it again
    // if it breaks off once more); a part of any other offer is removed.
    std::optional<KeptPart> take(const OfferKey& offer);
    // Keeps `part`, removing the one kept before.
    void keep(KeptPart part);
    // Removes the kept part unless it belongs to `offer` (the server offers something else).
    void forgetUnless(const OfferKey& offer);

private:
    std::mutex mutex_;
    std::optional<KeptPart> part_;
};

}  // namespace velmorand::update
