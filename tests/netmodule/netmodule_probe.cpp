// The client program's network half with its module at a given path: prints what an HTTP request
// returned, what the channel reported (and whether on the main thread) and whether it took a
// message, one line each, and which of Qt's network libraries the process has loaded by then,
// then exits.
//
//   netmodule_probe MODULE_PATH URL WS_URL

#include "net/loader.h"
#include "net/net.h"
#include "ws/client.h"

#include <QCoreApplication>
#include <QFile>
#include <QSemaphore>
#include <QTextStream>
#include <QThread>

using namespace Qt::StringLiterals;
using namespace velmorand;

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        return 2;
    }
    QTextStream out(stdout);
    netmodule::useModuleFile(args[1]);

    net::Request request;
    request.url = args[2];
    const auto reply = net::send(request);
    out << "http: " << (reply ? u"HTTP %1"_s.arg(reply->status) : reply.error().message())
        << Qt::endl;

    QSemaphore reported;
    const auto client = ws::Client::New(
        args[3], [](const models::WSIn&) {},
        [&out, &reported, main = QThread::currentThread()](bool connected, const QString& text) {
            out << "channel" << (QThread::currentThread() == main ? " (main thread)" : "") << ": "
                << (connected ? "yes " : "no ") << text << Qt::endl;
            reported.release();
        });
    client->HoldFirstDial();
    client->Connect();
    client->ReleaseFirstDial();
    if (!reported.tryAcquire(1, 10000)) {
        out << "channel: nothing reported" << Qt::endl;
    }
    out << "send: " << (client->SendMsg({}) ? "queued" : "refused") << Qt::endl;
    QFile maps(u"/proc/self/maps"_s);
    const QByteArray mapped = maps.open(QIODevice::ReadOnly) ? maps.readAll() : QByteArray();
    QStringList loaded;
    for (const char* library : {"libQt6Network", "libQt6WebSockets"}) {
        if (mapped.contains(library)) {
            loaded.append(QString::fromLatin1(library));
        }
    }
    out << "loaded: " << (loaded.isEmpty() ? u"none"_s : loaded.join(u' ')) << Qt::endl;
    return 0;
}
