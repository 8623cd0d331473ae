// Saves the two sessions of twosessions.h in turn, for ever, writing one byte on standard output
// after each save; tst_sessioncrash kills it at some point of a save. With "once", saves the
// second session once, as the account panel does after a sign-in, and says why on standard error
// when that fails.
#include "twosessions.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

using namespace velmorand;

int main(int argc, char* argv[]) {
    if (argc > 1 && std::strcmp(argv[1], "once") == 0) {
        const auto saved = auth::Save(robustness::secondSession());
        if (!saved) {
            std::fprintf(stderr, "%s\n", saved.error().message().toUtf8().constData());
        }
        return saved ? 0 : 1;
    }
    const auth::Session sessions[] = {robustness::firstSession(), robustness::secondSession()};
    for (unsigned i = 0;; ++i) {
        if (!auth::Save(sessions[i % 2])) {
            return 1;
        }
        if (::write(STDOUT_FILENO, ".", 1) != 1) {
            return 1;
        }
    }
}
