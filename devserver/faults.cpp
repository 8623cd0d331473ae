/*
 * Layers deliberate misbehaviour over routes and a channel that already work. installFaults
 * creates one FaultState, which the route handlers and the channel slot share through a
 * shared_ptr, so a switch made by POST /dev/fault shows in the next request. HTTP faults wrap the
 * handler found at install time and hand the request on when they are off, so the real routes must
 * be installed first. Channel faults act in two places: the greeting reply, which is built ahead
 * and built again after each switch, and the frames sent once a hello has arrived.
 */
#include "devserver/faults.h"

#include "devserver/channel.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTcpSocket>
#include <QUrlQuery>

#include <memory>

using namespace Qt::StringLiterals;

namespace velmorand::devserver {
namespace {

const QString endlessUpdate = u"endless-update"_s;
const QString endlessAccount = u"endless-account"_s;
const QString oversizeFrame = u"oversize-frame"_s;
const QString markupTexts = u"markup"_s;
const QString brokenSecret = u"broken-secret"_s;
const QString controlBytes = u"control-bytes"_s;
const QString deepSecret = u"deep-secret"_s;
const QString freezeChannel = u"freeze"_s;

// Array brackets on each side of the object in the deep-secret frame; the object itself adds one
// more level.
constexpr int deepLevels = 2000;

// Held once and shared by pointer. Handlers read it when a request comes in, so they must not keep
// copies of its values.
struct FaultState {
    QSet<QString> on;
    int accountStatus = 200;
    // 2 << 20 is 2,097,152 bytes, which still fits the int in which the shift is done.
    qint64 frameSize = 2 << 20;
};

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The quotes round the colour are plain here; compact escapes them when the text goes into a JSON
// object, so the reply stays valid JSON.
QString markup(const QString& text) {
    return uR"(<font color="#00ff00"><b>%1</b></font>)"_s.arg(text);
}

// A status line and the opening of a JSON text whose string never ends, written as fast as
// the client reads it, until the client goes.
void writeEndless(QTcpSocket* socket, int status, const QByteArray& opening) {
    // With no Content-Length and with Connection: close, only the end of the connection can end
    // the body, so the client cannot tell how much is still to come.
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) +
                  "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + opening);
    // Tops up the socket's buffer to at least two blocks and then stops, which bounds the server's
    // own memory when the client reads slowly. From an empty buffer it writes 64 KiB twice,
    // reaches 131,072 bytes and leaves the loop.
    const auto feed = [socket] {
        const QByteArray block(64 * 1024, 'A');
        while (socket->bytesToWrite() < 2 * block.size()) {
            socket->write(block);
        }
    };
    // Each time bytes leave the buffer, feed runs again. The socket is also the context object, so
    // the connection ends with it and the captured pointer is not used afterwards.
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, feed);
    feed();
}

// One text frame of exactly `size` bytes that would decode as a notice.
QByteArray oversizeText(qint64 size) {
    // The opening takes 28 bytes and the end 2, so a size of 100 gets 70 bytes of padding. Below
    // 30 the padding is clamped to none and the frame is 30 bytes long.
    QByteArray text = R"({"type":"notice","message":")";
    const QByteArray end = R"("})";
    text += QByteArray(std::max<qint64>(0, size - text.size() - end.size()), 'x') + end;
    return text;
}

QByteArray markupProfile() {
    const QJsonObject profile{{u"login"_s, markup(u"demo"_s)},
                              {u"role"_s, markup(u"enseignant"_s)},
                              {u"etablissement"_s, markup(u"Lycée Velmorand"_s)}};
    return compact({{u"type"_s, u"profile"_s}, {u"profile"_s, profile}});
}

QByteArray markupMeta() {
    return compact({{u"version"_s, markup(u"9.9.9"_s)},
                    {u"filename"_s, u"velmorand-client-9.9.9.pkg"_s},
                    {u"sha256"_s, QString(64, u'0')},
                    {u"url"_s, u"/updates/package"_s},
                    {u"description"_s, markup(u"mise à jour"_s)},
                    {u"changelog"_s, markup(u"- rien"_s)},
                    {u"pubkey"_s, QString()},
                    {u"signature_url"_s, QString()}});
}

// The frames sent after each greeting reply.
QList<QByteArray> framesAfterGreeting(const FaultState& state) {
    const QByteArray secret = FaultSecret;
    QList<QByteArray> frames;
    if (state.on.contains(markupTexts)) {
        frames.append(
            compact({{u"type"_s, u"auth_error"_s}, {u"reason"_s, markup(u"session refusée"_s)}}));
    }
    if (state.on.contains(brokenSecret)) {
        // Stops after the closing quote of the second value. Without the final brace the text does
        // not parse as JSON, so a client has only the raw bytes to report.
        frames.append(R"({"type":"weird","token":")" + secret + R"(","refresh_token":")" + secret +
                      '"');
    }
    if (state.on.contains(controlBytes)) {
        // Written by hand because compact would turn the ESC and newline bytes into JSON escapes,
        // while here they must arrive raw inside the string.
        frames.append(
            "{\"type\":\"notice\",\"message\":\"\x1b[2J\x1b[31mrouge\x1b[0m\n"
            "2026/01/01 00:00:00 [DEBUG] forged line\r\x7f\"}");
    }
    if (state.on.contains(deepSecret)) {
        // Opening and closing brackets match, so the frame is well-formed JSON and only its depth
        // is unusual.
        frames.append(QByteArray(deepLevels, '[') + R"({"token":")" + secret + R"("})" +
                      QByteArray(deepLevels, ']'));
    }
    return frames;
}

QByteArray greetingReply(const FaultState& state) {
    // Oversize wins over markup when both are on, since there is one greeting reply. The
    // auth_error frame of markup still follows it.
    if (state.on.contains(oversizeFrame)) {
        return oversizeText(state.frameSize);
    }
    return state.on.contains(markupTexts) ? markupProfile() : Channel::defaultGreetingReply();
}

// Switches on NAME or NAME:N; returns an error text.
QString switchOn(FaultState& state, const QString& spec) {
    // "endless-account:503" splits into "endless-account" and "503". The value runs to the end of
    // the text, so "oversize-frame:10:2" yields "10:2", which is then refused as a number.
    const QString name = spec.section(u':', 0, 0);
    const QString value = spec.section(u':', 1);
    if (!faultNames().contains(name)) {
        return u"unknown fault '%1' (one of: %2)"_s.arg(name, faultNames().join(u", "_s));
    }
    // Stays true when there is no number to read. A bare name keeps the number already in the
    // state, and a value given to a fault that takes none is ignored.
    bool ok = true;
    if (name == endlessAccount && !value.isEmpty()) {
        state.accountStatus = value.toInt(&ok);
    } else if (name == oversizeFrame && !value.isEmpty()) {
        state.frameSize = value.toLongLong(&ok);
    }
    if (!ok) {
        return u"fault '%1': '%2' is not a number"_s.arg(name, value);
    }
    // Reached only with a known name and a readable number, so a refused spec does not switch its
    // fault on. Switching on a fault twice changes nothing.
    state.on.insert(name);
    return {};
}

// Puts `fault` in front of the handler routed for this method and path; the fault answers
// (and returns true) or leaves the request to that handler.
void intercept(Server& server, const QByteArray& method, const QString& path,
               std::function<bool(const QHttpServerRequest&, QTcpSocket*)> fault) {
    // Fetched before route replaces the entry; fetched afterwards, it would be the wrapper itself
    // and would call itself without end.
    Server::Handler inner = server.handler(method, path);
    server.route(method, path,
                 [inner, fault](const QHttpServerRequest& request, QTcpSocket* socket) {
                     // A fault that returns true must have answered on the socket, and one that
                     // returns false must have written nothing, or two replies would mix.
                     if (fault(request, socket)) {
                         return;
                     }
                     if (inner) {
                         inner(request, socket);
                     } else {
                         // The wrapper makes the path count as routed, so Server no longer reaches
                         // missingHandler for it and the same 404 has to be given here.
                         writeReply(socket, jsonReply(404, R"({"detail":"not found"})"));
                     }
                 });
}

void installAccountFaults(Server& server, const std::shared_ptr<FaultState>& state) {
    for (const QString& path : {u"/api/login"_s, u"/api/register"_s, u"/api/logout"_s}) {
        intercept(server, "POST", path, [state, path](const QHttpServerRequest&, QTcpSocket* s) {
            if (state->on.contains(endlessAccount)) {
                writeEndless(s, state->accountStatus, R"({"error":")");
                return true;
            }
            // Logout has no markup answer and goes on to its own handler.
            if (!state->on.contains(markupTexts) || path == u"/api/logout"_s) {
                return false;
            }
            const bool login = path == u"/api/login"_s;
            writeReply(s, jsonReply(login ? 401 : 422,
                                    compact({{login ? u"error"_s : u"detail"_s,
                                              markup(login ? u"identifiants refusés"_s
                                                           : u"inscription refusée"_s)}})));
            return true;
        });
    }
}

void installChannelFaults(Server& server, Channel& channel,
                          const std::shared_ptr<FaultState>& state) {
    // Queued: the greeting reply goes out first.
    QObject::connect(
        &channel, &Channel::received, &channel,
        [&channel, state](int id, const QString& text) {
            // Text that is not a JSON object parses to an empty one, whose "type" is undefined, so
            // it is passed over like any other message.
            if (QJsonDocument::fromJson(text.toUtf8()).object().value(u"type"_s) != u"hello"_s) {
                return;
            }
            // The frames go out before the freeze, because a frozen connection writes nothing
            // more.
            for (const QByteArray& frame : framesAfterGreeting(*state)) {
                channel.sendTo(id, frame);
            }
            if (state->on.contains(freezeChannel)) {
                channel.freeze(id);
            }
        },
        Qt::QueuedConnection);
    server.route(
        "POST", u"/dev/frame"_s, [&channel](const QHttpServerRequest& request, QTcpSocket* socket) {
            const int sent = channel.broadcast(request.body());
            channel.log(u"ws: frame of %1 bytes sent to %2 client(s)"_s.arg(request.body().size())
                            .arg(sent));
            writeReply(socket, jsonReply(200, compact({{u"sent"_s, sent}})));
        });
}

}  // namespace

QStringList faultNames() {
    return {endlessUpdate, endlessAccount, oversizeFrame, markupTexts,
            brokenSecret,  controlBytes,   deepSecret,    freezeChannel};
}

QString installFaults(Server& server, Channel& channel, const QStringList& initial) {
    auto state = std::make_shared<FaultState>();
    // Stops at the first bad spec, before any route or the channel is touched.
    for (const QString& spec : initial) {
        if (QString error = switchOn(*state, spec); !error.isEmpty()) {
            return error;
        }
    }
    channel.setGreetingReply(greetingReply(*state));

    // The endless body is tested first, so it wins over markup when both are on.
    intercept(server, "GET", u"/api/update"_s, [state](const QHttpServerRequest&, QTcpSocket* s) {
        if (state->on.contains(endlessUpdate)) {
            writeEndless(s, 200, R"({"version":")");
            return true;
        }
        if (state->on.contains(markupTexts)) {
            writeReply(s, jsonReply(200, markupMeta()));
            return true;
        }
        return false;
    });
    installAccountFaults(server, state);
    installChannelFaults(server, channel, state);

    server.route("POST", u"/dev/fault"_s,
                 [state, &channel](const QHttpServerRequest& request, QTcpSocket* socket) {
                     // The value has the same form as on the command line, for example
                     // name=oversize-frame:1000.
                     const QString spec = QUrlQuery(request.url()).queryItemValue(u"name"_s);
                     // Assigns a fresh state through the shared pointer, so the handlers see it at
                     // once and the status and size go back to their defaults too.
                     if (spec == u"none"_s) {
                         *state = FaultState{};
                     } else if (QString error = switchOn(*state, spec); !error.isEmpty()) {
                         writeReply(socket, jsonReply(400, compact({{u"detail"_s, error}})));
                         return;
                     }
                     channel.setGreetingReply(greetingReply(*state));
                     // The channel slot freezes a connection only when its hello arrives, so those
                     // already open have to be frozen here.
                     if (state->on.contains(freezeChannel)) {
                         channel.freezeAll();
                     }
                     // A QSet has no fixed order, so the names may be listed in a different order
                     // than they were switched on.
                     const QStringList on(state->on.begin(), state->on.end());
                     channel.log(u"faults: %1"_s.arg(on.isEmpty() ? u"none"_s : on.join(u' ')));
                     writeReply(socket, jsonReply(200, compact({{u"faults"_s, on.join(u' ')}})));
                 });
    return {};
}

}  // namespace velmorand::devserver
