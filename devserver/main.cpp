// The local dev server: speaks the client's service API on 127.0.0.1 so that the client can be
// tried without the vendor's server. See the README for what it offers.
#include "devserver/accounts.h"
#include "devserver/channel.h"
#include "devserver/faults.h"
#include "devserver/server.h"
#include "devserver/updates.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

using namespace Qt::StringLiterals;

// Order matters here: options, TLS, the real routes, the faults over them, and only then
// listening, so no client meets a half-built server. Each setup step that reports an error prints
// it to stderr and ends with exit code 1. The server is declared after app and so is destroyed
// before it.
int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"velmorand-devserver"_s);

    QCommandLineParser parser;
    parser.setApplicationDescription(u"Local dev server for velmorand-client"_s);
    parser.addHelpOption();
    const QCommandLineOption portOption(u"port"_s, u"Port to listen on (127.0.0.1)."_s, u"port"_s,
                                        u"8877"_s);
    parser.addOption(portOption);
    const QCommandLineOption offerOption(u"offer-version"_s,
                                         u"Offer an update to this version (default: no update)."_s,
                                         u"version"_s);
    const QCommandLineOption packageOption(
        u"package"_s, u"File served as the package (default: a small placeholder)."_s, u"file"_s);
    const QCommandLineOption modeOption(
        u"update-mode"_s,
        u"How the update is served: %1. Switch at run time with POST /dev/update?mode=..."_s.arg(
            velmorand::devserver::updateModes().join(u", "_s)),
        u"mode"_s, u"normal"_s);
    const QCommandLineOption certOption(
        u"tls-cert"_s, u"Serve HTTPS and WSS on the port with this PEM certificate (chain) file."_s,
        u"file"_s);
    const QCommandLineOption keyOption(u"tls-key"_s, u"The PEM private key of --tls-cert."_s,
                                       u"file"_s);
    // May be given several times; parser.values hands installFaults the whole list in the order of
    // the command line.
    const QCommandLineOption faultOption(
        u"fault"_s,
        u"Switch on a fault of a hostile service (repeatable): NAME or NAME:N, one of %1. "
        "Switch at run time with POST /dev/fault?name=...; see the README."_s.arg(
            velmorand::devserver::faultNames().join(u", "_s)),
        u"fault"_s);
    parser.addOptions({offerOption, packageOption, modeOption, certOption, keyOption, faultOption});
    // Ends the program itself for --help and for an unknown option, so the code below sees only
    // options declared above.
    parser.process(app);

    velmorand::devserver::Server server;
    // The two differ when exactly one is given. Both together mean TLS and neither means plain
    // HTTP.
    if (parser.isSet(certOption) != parser.isSet(keyOption)) {
        QTextStream(stderr) << "devserver: --tls-cert and --tls-key go together\n";
        return 1;
    }
    if (parser.isSet(certOption)) {
        if (const QString error = server.useTls(parser.value(certOption), parser.value(keyOption));
            !error.isEmpty()) {
            QTextStream(stderr) << "devserver: TLS: " << error << '\n';
            return 1;
        }
    }
    velmorand::devserver::installAccounts(server);
    // No update offered: the metadata is the JSON literal null.
    server.routeReply("GET", u"/api/update"_s, velmorand::devserver::jsonReply(200, "null"));
    velmorand::devserver::Channel* channel = velmorand::devserver::installChannel(server);
    // Without --offer-version no update is offered: the metadata is the JSON literal null.
    velmorand::devserver::UpdateOptions update;
    // Options without a default give an empty text when absent. An empty version means no offer,
    // and with a version set, an empty package path has the placeholder built.
    update.offerVersion = parser.value(offerOption);
    update.packagePath = parser.value(packageOption);
    update.mode = parser.value(modeOption);
    // With a version set, this reads or builds the package and signs it before returning, so
    // startup waits for gpg. An unknown mode also comes back as an error text.
    const QString updateError = velmorand::devserver::installUpdates(server, update);
    if (!updateError.isEmpty()) {
        QTextStream(stderr) << "devserver: update offer: " << updateError << '\n';
        return 1;
    }

    // Over the routes above, so that a fault answers in their place.
    const QString faultError =
        velmorand::devserver::installFaults(server, *channel, parser.values(faultOption));
    // Covers an unknown fault name as well as a value that is not a number, such as
    // oversize-frame:big.
    if (!faultError.isEmpty()) {
        QTextStream(stderr) << "devserver: " << faultError << '\n';
        return 1;
    }

    // The result is the port in use, so 0 can only mean failure here, even when port 0 was asked
    // for to get a free one.
    if (server.listenLocal(parser.value(portOption).toUShort()) == 0) {
        QTextStream(stderr) << "devserver: cannot listen on 127.0.0.1:" << parser.value(portOption)
                            << '\n';
        return 1;
    }
    // baseUrl holds the real port, which is how a caller learns it after asking for port 0. The
    // flush gets the line to a reader on a pipe before the event loop starts.
    QTextStream(stdout) << "devserver: listening on " << server.baseUrl() << '\n' << Qt::flush;
    return app.exec();
}
