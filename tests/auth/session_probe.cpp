// Tries the session store in a fresh process, so that tests can run it as a user the user
// database does not know, with HOME empty.
#include "auth/session.h"

#include <QTextStream>

using namespace Qt::StringLiterals;
using namespace velmorand;

int main() {
    QTextStream out(stdout);
    const auto saved = auth::Save(auth::Session{u"acc"_s, u"ref"_s, std::nullopt});
    out << "save: " << (saved ? u"ok"_s : saved.error().message()) << '\n';
    out << "load: " << (auth::Load() ? "session" : "none") << '\n';
    auth::Clear();
    out << "clear: done\n";
    return 0;
}
