// The client program's network half with its module at a given path: prints what an HTTP request
// returned and what the channel reported, one line each, then exits.
//
//   netmodule_probe MODULE_PATH URL WS_URL

#include "core/http.h"
#include "netmodule/loader.h"
#include "ws/client.h"

#include <QCoreApplication>
#include <QTextStream>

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

    core::http::Request request;
    request.url = args[2];
    const auto reply = core::http::send(request);
    out << "http: " << (reply ? u"HTTP %1"_s.arg(reply->status) : reply.error().message())
        << Qt::endl;

    const auto client = ws::Client::New(
        args[3], [](const models::WSIn&) {},
        [&out](bool connected, const QString& text) {
            out << "channel: " << (connected ? "yes " : "no ") << text << Qt::endl;
        });
    client->HoldFirstDial();
    client->Connect();
    client->ReleaseFirstDial();
    out << "send: " << (client->SendMsg({}) ? "queued" : "refused") << Qt::endl;
    return 0;
}
