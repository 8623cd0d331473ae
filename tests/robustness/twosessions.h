#pragma once

#include "auth/session.h"

// The two sessions that session_saver writes in turn. They differ in every field and in length
// (the first is several pages long), so that any mix or cut of the two is told apart from both.
namespace velmorand::robustness {

inline auth::Session firstSession() {
    QStringList modules;
    for (int i = 0; i < 400; ++i) {
        modules.append(QStringLiteral("module-%1-premier").arg(i));
    }
    return auth::Session{QStringLiteral("access-premier"), QStringLiteral("refresh-premier"),
                         models::Profile{QStringLiteral("alice"), QStringLiteral("eleve"),
                                         QStringLiteral("Lycée A"), modules}};
}

inline auth::Session secondSession() {
    return auth::Session{QStringLiteral("access-second"), QStringLiteral("refresh-second"),
                         models::Profile{QStringLiteral("bob"), QStringLiteral("prof"),
                                         QStringLiteral("Collège B"), std::nullopt}};
}

}  // namespace velmorand::robustness
