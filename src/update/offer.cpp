/*
 * Classifies metadata; an empty digest settles the answer before the versions are compared.
 */
#include "update/offer.h"

#include "config/package.h"
#include "config/pkgcommands.h"

namespace velmorand::update {

Offer judgeOffer(const Meta& meta, const QString& installed) {
    if (meta.Sha256.isEmpty()) {
        return Offer::Nothing;
    }
    const auto order = config::compareVersions(meta.Version, installed);
    if (!order) {
        return Offer::Other;
    }
    if (*order == 0) {
        return Offer::Current;
    }
    // The offered version is the left operand: 2.0 against an installed 1.9 gives a positive
    // order.
    return *order > 0 ? Offer::Newer : Offer::Other;
}

}  // namespace velmorand::update
