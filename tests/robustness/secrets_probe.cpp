// One scripted session of the client, run in a fresh process so that tst_secrets can read all
// that it writes: register, sign in, the live channel (a message out carrying the credentials,
// messages in carrying them back), sign out, then an update downloaded and verified.
//
//   secrets_probe BASE_URL WS_URL LOGIN PASSWORD FINGERPRINT UPDATE_ROOT KEY_FILE
//
// Standard output gets one "step: ..." line per step (and the update log's lines); the exit
// status is 0 when every step succeeded.
#include "auth/service.h"
#include "auth/session.h"
#include "update/logger.h"
#include "update/service.h"
#include "ws/client.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

using namespace Qt::StringLiterals;
using namespace velmorand;

namespace {

void step(const char* what) {
    std::printf("step: %s\n", what);
    std::fflush(stdout);
}

int failed(const char* what, const core::Error& error) {
    // The error texts are not secret, but they are checked like everything else.
    std::fprintf(stderr, "probe: %s failed: %s\n", what, qPrintable(error.message()));
    return 1;
}

// Greets the service with the credentials in a message of our own, then waits for "bye".
bool runChannel(const QString& wsUrl, const auth::Session& session, const QString& login,
                const QString& password) {
    QEventLoop loop;
    auto client = ws::Client::New(
        wsUrl,
        [&loop](const models::WSIn& message) {
            if (message.Type == u"bye"_s) {
                QMetaObject::invokeMethod(
                    &loop, [&loop] { loop.exit(0); }, Qt::QueuedConnection);
            }
        },
        [](bool, const QString&) {});
    models::WSOut credentials;
    credentials.Type = u"login"_s;
    credentials.Login = login;
    credentials.Password = password;
    credentials.Token = session.AccessToken;
    credentials.RefreshToken = session.RefreshToken;
    client->SendMsg(credentials);
    client->Connect();
    QTimer::singleShot(30000, &loop, [&loop] { loop.exit(1); });
    return loop.exec() == 0;
}

int run(const QStringList& args) {
    const QString &base = args[1], &wsUrl = args[2], &login = args[3], &password = args[4];

    if (auto ok = auth::Register(base, login, login + u"@velmorand.invalid"_s, password, u"Nom"_s,
                                 u"Prénom"_s, u"FR"_s, u"fr"_s, u"2008-05-06"_s, true, false, true);
        !ok) {
        return failed("register", ok.error());
    }
    step("registered");
    const auto session = auth::Login(base, login, password);
    if (!session) {
        return failed("sign-in", session.error());
    }
    if (auto saved = auth::Save(*session); !saved) {
        return failed("save", saved.error());
    }
    step("signed in");
    if (!runChannel(wsUrl, *session, login, password)) {
        std::fprintf(stderr, "probe: the channel never said bye\n");
        return 1;
    }
    step("channel done");
    auth::Logout(base, *session);
    step("signed out");

    update::ServiceOptions options = update::defaultServiceOptions();
    options.trustedFingerprint = args[5];
    options.updateRoot = args[6];
    options.shippedKeyFile = args[7];
    const auto service = update::NewService(base, update::NewLogger(), options);
    const auto meta = service->FetchMeta();
    if (!meta) {
        return failed("metadata", meta.error());
    }
    const auto path = service->DownloadWithProgress(*meta, [](double) {});
    if (!path) {
        return failed("download", path.error());
    }
    if (auto verified = service->VerifyGPG(*path, *meta); !verified) {
        return failed("verification", verified.error());
    }
    step("updated");
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 8) {
        std::fprintf(stderr, "usage: %s BASE WS LOGIN PASSWORD FINGERPRINT UPDATE_ROOT KEY_FILE\n",
                     argv[0]);
        return 2;
    }
    return run(args);
}
