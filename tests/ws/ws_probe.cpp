// Runs a live-channel client against the URL given as its argument, so that tests can read
// what a fresh process prints on standard error. Before connecting it queues one message that
// carries a password and tokens; it quits when it receives a message of type "bye". Two more
// arguments, in milliseconds, set the quiet time before a ping and the answer limit.
#include "ws/client.h"

#include <QCoreApplication>

#include <cstdlib>

using namespace Qt::StringLiterals;
using namespace velmorand;

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        return 2;
    }
    ws::Timings quick;
    quick.retryAfterDialError = std::chrono::milliseconds(50);
    quick.retryAfterDisconnect = std::chrono::milliseconds(50);
    if (argc == 4) {
        quick.idleBeforePing = std::chrono::milliseconds(std::atoi(argv[2]));
        quick.pingAnswerLimit = std::chrono::milliseconds(std::atoi(argv[3]));
    }
    auto client = ws::Client::New(
        QString::fromUtf8(argv[1]),
        [](const models::WSIn& message) {
            if (message.Type == u"bye"_s) {
                QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
            }
        },
        [](bool, const QString&) {}, quick);
    models::WSOut login;
    login.Type = u"login"_s;
    login.Login = u"alice"_s;
    login.Password = u"hunter2"_s;
    login.Token = u"acc3ss"_s;
    login.RefreshToken = u"r3fresh"_s;
    client->SendMsg(login);
    client->Connect();
    return app.exec();
}
