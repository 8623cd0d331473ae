// Saves the two sessions of twosessions.h in turn, for ever, writing one byte on standard output
// after each save; tst_sessioncrash kills it at some point of a save.
#include "twosessions.h"

#include <unistd.h>

using namespace velmorand;

int main() {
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
