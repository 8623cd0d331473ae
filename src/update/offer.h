#pragma once

#include "update/meta.h"

#include <QString>

namespace velmorand::update {

// What the server's metadata offers, measured against the installed version by pacman's rule.
enum class Offer {
    Nothing,  // no package ("sha256" empty)
    Current,  // the version installed
    Newer,    // a version after the installed one
    Other,    // an older version, or one pacman cannot order
};

// The one answer to "is there an update": the start-up check tells of Newer only; the update
// button says "up to date" for Nothing and Current and shows any other offer, whose install
// then refuses an older package and says so.
Offer judgeOffer(const Meta& meta, const QString& installed);

}  // namespace velmorand::update
