// The local dev server: speaks the client's service API on 127.0.0.1 so that the client can be
// tried without the vendor's server. See the README for what it offers.
#include "devserver/accounts.h"
#include "devserver/channel.h"
#include "devserver/server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

using namespace Qt::StringLiterals;

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"velmorand-devserver"_s);

    QCommandLineParser parser;
    parser.setApplicationDescription(u"Local dev server for velmorand-client"_s);
    parser.addHelpOption();
    const QCommandLineOption portOption(u"port"_s, u"Port to listen on (127.0.0.1)."_s, u"port"_s,
                                        u"8877"_s);
    parser.addOption(portOption);
    parser.process(app);

    velmorand::devserver::Server server;
    velmorand::devserver::installAccounts(server);
    // No update offered: the metadata is the JSON literal null.
    server.routeReply("GET", u"/api/update"_s, velmorand::devserver::jsonReply(200, "null"));
    velmorand::devserver::installChannel(server);

    if (server.listenLocal(parser.value(portOption).toUShort()) == 0) {
        QTextStream(stderr) << "devserver: cannot listen on 127.0.0.1:" << parser.value(portOption)
                            << '\n';
        return 1;
    }
    QTextStream(stdout) << "devserver: listening on " << server.baseUrl() << '\n' << Qt::flush;
    return app.exec();
}
