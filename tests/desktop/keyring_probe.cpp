// A second program of the same user reading the session's tokens from the Secret Service, through
// the prompts the service shows (KeePassXC asks a person to allow each new program): prints
// "read REFRESH_TOKEN", or "failed KIND" with the error's kind as a number.
#include "auth/session.h"

#include <QCoreApplication>

#include <cstdio>

using namespace velmorand;

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    auth::ReadKeptTokens(auth::keyring::Prompting::Allowed, [](core::Result<auth::Session> read) {
        if (read) {
            std::printf("read %s\n", qPrintable(read->RefreshToken));
        } else {
            std::printf("failed %d\n", int(read.error().kind()));
        }
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
    return app.exec();
}
