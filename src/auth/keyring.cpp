#include "auth/keyring.h"

#include "auth/session.h"
#include "core/sessionbus.h"
#include "core/wait.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QMap>
#include <QObject>

using namespace Qt::StringLiterals;

namespace velmorand::auth::keyring {
namespace {

using StringMap = QMap<QString, QString>;
using PathList = QList<QDBusObjectPath>;

// The (oayays) structure of the Secret Service: session, parameters, value, content type.
struct Secret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

}  // namespace
}  // namespace velmorand::auth::keyring

Q_DECLARE_METATYPE(velmorand::auth::keyring::Secret)

namespace velmorand::auth::keyring {
namespace {

QDBusArgument& operator<<(QDBusArgument& argument, const Secret& secret) {
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Secret& secret) {
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

const QString service = u"org.freedesktop.secrets"_s;
const QString servicePath = u"/org/freedesktop/secrets"_s;
const QString serviceInterface = u"org.freedesktop.Secret.Service"_s;
const QString collectionInterface = u"org.freedesktop.Secret.Collection"_s;
const QString itemInterface = u"org.freedesktop.Secret.Item"_s;
const QString promptInterface = u"org.freedesktop.Secret.Prompt"_s;
const QString sessionInterface = u"org.freedesktop.Secret.Session"_s;
const QString lockedError = u"org.freedesktop.Secret.Error.IsLocked"_s;

// What a refusal by the service means for the caller: a locked collection is unlocked and asked
// again, a service that is not there is not waited on.
core::ErrorKind refusalKind(const QString& errorName) {
    if (errorName == lockedError) {
        return core::ErrorKind::Locked;
    }
    if (errorName == u"org.freedesktop.DBus.Error.ServiceUnknown"_s ||
        errorName == u"org.freedesktop.DBus.Error.NameHasNoOwner"_s ||
        errorName == u"org.freedesktop.Secret.Error.NoSuchObject"_s) {
        return core::ErrorKind::Absent;
    }
    return core::ErrorKind::Refused;
}
const QString noPrompt = u"/"_s;

void registerTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<Secret>();
        qDBusRegisterMetaType<StringMap>();
        return true;
    }();
    (void)registered;
}

// The item of one session file: the schema name that keyring managers show, and the file, so
// that each home (a test's, a second account's) has an item of its own.
StringMap attributesFor(const QString& sessionFile) {
    return {{u"xdg:schema"_s, u"fr.velmorand.client.Session"_s}, {u"session-file"_s, sessionFile}};
}

// Receives a prompt's Completed signal (the slot needs the meta-object system).
class PromptWatch : public QObject {
    Q_OBJECT
public:
    explicit PromptWatch(core::BoundedWait& wait) : wait_(wait) {}
    bool dismissed = true;
    QDBusVariant result;

public Q_SLOTS:
    void completed(bool wasDismissed, const QDBusVariant& value) {
        dismissed = wasDismissed;
        result = value;
        wait_.finish();
    }

private:
    core::BoundedWait& wait_;
};

// One exchange with the service: its own session for the transfer of secrets, closed at the end.
class Exchange {
public:
    explicit Exchange(Prompting prompting) : prompting_(prompting) { registerTypes(); }
    ~Exchange() {
        // A service that fell silent is not waited on once more.
        if (!session_.path().isEmpty() && !silent_) {
            (void)call(session_.path(), sessionInterface, u"Close"_s, {});
        }
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    core::Result<QDBusMessage> call(const QString& path, const QString& interface,
                                    const QString& method, const QVariantList& args) {
        if (!core::sessionBusConfigured()) {
            absent_ = true;
            return core::fail(core::ErrorKind::Absent, u"no session bus"_s);
        }
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            absent_ = true;
            return core::fail(core::ErrorKind::Absent,
                              u"no session bus: "_s + bus.lastError().message());
        }
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(args);
        QDBusPendingCall pending = bus.asyncCall(message, int(callTimeout.count()));
        QDBusPendingCallWatcher watcher(pending);
        // A little past the bus's own time-out, which then answers with NoReply.
        core::BoundedWait wait(callTimeout + std::chrono::milliseconds(200), core::uiWaitFlags);
        QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &watcher,
                         [&wait] { wait.finish(); });
        if (!pending.isFinished()) {
            wait.exec();
        }
        if (!pending.isFinished()) {
            silent_ = true;
            return core::fail(core::ErrorKind::TimedOut, silence(method));
        }
        const QDBusMessage reply = pending.reply();
        if (reply.type() != QDBusMessage::ReplyMessage) {
            if (reply.errorName() == u"org.freedesktop.DBus.Error.NoReply"_s) {
                silent_ = true;
                return core::fail(core::ErrorKind::TimedOut, silence(method));
            }
            if (reply.errorName() == u"org.freedesktop.DBus.Error.ServiceUnknown"_s ||
                reply.errorName() == u"org.freedesktop.DBus.Error.NameHasNoOwner"_s) {
                absent_ = true;
            }
            return core::fail(
                refusalKind(reply.errorName()),
                u"%1 refused: %2 (%3)"_s.arg(method, reply.errorName(), reply.errorMessage()));
        }
        return reply;
    }

    core::Result<QDBusObjectPath> openSession() {
        if (!session_.path().isEmpty()) {
            return session_;
        }
        auto reply = call(servicePath, serviceInterface, u"OpenSession"_s,
                          {u"plain"_s, QVariant::fromValue(QDBusVariant(QString()))});
        if (!reply) {
            return std::unexpected(reply.error());
        }
        auto path = objectPath(*reply, 1);
        if (!path) {
            return path;
        }
        session_ = *path;
        return session_;
    }

    // Runs the prompt the service handed back, unless it is "/" (none needed).
    core::Result<QDBusVariant> runPrompt(const QDBusObjectPath& prompt, QStringView what) {
        if (prompt.path() == noPrompt || prompt.path().isEmpty()) {
            return QDBusVariant();
        }
        if (prompting_ == Prompting::Refused) {
            (void)call(prompt.path(), promptInterface, u"Dismiss"_s, {});
            return core::fail(core::ErrorKind::Locked,
                              u"%1 would ask to unlock the keyring"_s.arg(what));
        }
        core::BoundedWait wait(promptTimeout, core::uiWaitFlags);
        PromptWatch watch(wait);
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.connect(service, prompt.path(), promptInterface, u"Completed"_s, &watch,
                    SLOT(completed(bool, QDBusVariant)));
        auto shown = call(prompt.path(), promptInterface, u"Prompt"_s, {QString()});
        const bool answered = shown && wait.exec();
        bus.disconnect(service, prompt.path(), promptInterface, u"Completed"_s, &watch,
                       SLOT(completed(bool, QDBusVariant)));
        if (!shown) {
            return std::unexpected(shown.error());
        }
        if (!answered) {
            (void)call(prompt.path(), promptInterface, u"Dismiss"_s, {});
            return core::fail(
                core::ErrorKind::TimedOut,
                u"the keyring's prompt got no answer within %1 s"_s.arg(
                    std::chrono::duration_cast<std::chrono::seconds>(promptTimeout).count()));
        }
        if (watch.dismissed) {
            return core::fail(core::ErrorKind::Cancelled, u"the keyring's prompt was dismissed"_s);
        }
        return watch.result;
    }

    // Unlocks `objects` (asking the person when the service wants to).
    core::Result<void> unlock(const PathList& objects) {
        auto reply =
            call(servicePath, serviceInterface, u"Unlock"_s, {QVariant::fromValue(objects)});
        if (!reply) {
            return std::unexpected(reply.error());
        }
        auto prompt = objectPath(*reply, 1);
        if (!prompt) {
            return std::unexpected(prompt.error());
        }
        auto done = runPrompt(*prompt, u"unlocking");
        if (!done) {
            return std::unexpected(done.error());
        }
        return {};
    }

    // The path at `index` of a reply.
    static core::Result<QDBusObjectPath> objectPath(const QDBusMessage& reply, int index) {
        const QVariantList args = reply.arguments();
        if (args.size() <= index ||
            args[index].metaType() != QMetaType::fromType<QDBusObjectPath>()) {
            return core::fail(core::ErrorKind::Invalid,
                              u"%1: unexpected reply"_s.arg(reply.member()));
        }
        return args[index].value<QDBusObjectPath>();
    }

    static core::Result<PathList> pathList(const QDBusMessage& reply, int index) {
        const QVariantList args = reply.arguments();
        if (args.size() <= index || !args[index].canConvert<QDBusArgument>()) {
            return core::fail(core::ErrorKind::Invalid,
                              u"%1: unexpected reply"_s.arg(reply.member()));
        }
        return qdbus_cast<PathList>(args[index]);
    }

    // No Secret Service on the bus, or no bus: nothing is stored anywhere there.
    bool absent() const { return absent_; }

private:
    static QString silence(const QString& method) {
        return u"no answer to %1 within %2 ms"_s.arg(method).arg(callTimeout.count());
    }

    Prompting prompting_;
    QDBusObjectPath session_;
    bool absent_ = false;
    bool silent_ = false;
};

core::Result<QDBusObjectPath> defaultCollection(Exchange& exchange) {
    auto reply = exchange.call(servicePath, serviceInterface, u"ReadAlias"_s, {u"default"_s});
    if (!reply) {
        return std::unexpected(reply.error());
    }
    auto path = Exchange::objectPath(*reply, 0);
    if (path && path->path() == noPrompt) {
        return core::fail(core::ErrorKind::Absent, u"no default collection"_s);
    }
    return path;
}

core::Result<QDBusMessage> createItem(Exchange& exchange, const QDBusObjectPath& collection,
                                      const QString& sessionFile, const Secret& secret) {
    const QVariantMap properties{
        {u"org.freedesktop.Secret.Item.Label"_s, u"Velmorand - Client : session"_s},
        {u"org.freedesktop.Secret.Item.Attributes"_s,
         QVariant::fromValue(attributesFor(sessionFile))},
    };
    return exchange.call(collection.path(), collectionInterface, u"CreateItem"_s,
                         {properties, QVariant::fromValue(secret), true});
}

// The items for the file, locked ones first unlocked (when prompting is allowed).
core::Result<PathList> findItems(Exchange& exchange, const QString& sessionFile) {
    auto reply = exchange.call(servicePath, serviceInterface, u"SearchItems"_s,
                               {QVariant::fromValue(attributesFor(sessionFile))});
    if (!reply) {
        return std::unexpected(reply.error());
    }
    auto unlocked = Exchange::pathList(*reply, 0);
    auto locked = Exchange::pathList(*reply, 1);
    if (!unlocked || !locked) {
        return core::fail(core::ErrorKind::Invalid, u"SearchItems: unexpected reply"_s);
    }
    if (!locked->isEmpty()) {
        if (auto done = exchange.unlock(*locked); !done) {
            return std::unexpected(done.error());
        }
        *unlocked += *locked;
    }
    return *unlocked;
}

}  // namespace

core::Result<void> Store(const QString& sessionFile, const Tokens& tokens, Prompting prompting) {
    Exchange exchange(prompting);
    auto session = exchange.openSession();
    if (!session) {
        return std::unexpected(session.error());
    }
    auto collection = defaultCollection(exchange);
    if (!collection) {
        return std::unexpected(collection.error());
    }
    const Secret secret{*session,
                        {},
                        sessionToJson(Session{tokens.access, tokens.refresh, std::nullopt}),
                        u"application/json"_s};
    auto created = createItem(exchange, *collection, sessionFile, secret);
    if (!created && created.error().is(core::ErrorKind::Locked)) {
        // A locked collection is unlocked first; then the item is created.
        if (auto done = exchange.unlock({*collection}); !done) {
            return std::unexpected(done.error());
        }
        created = createItem(exchange, *collection, sessionFile, secret);
    }
    if (!created) {
        return std::unexpected(created.error());
    }
    auto prompt = Exchange::objectPath(*created, 1);
    if (!prompt) {
        return std::unexpected(prompt.error());
    }
    auto done = exchange.runPrompt(*prompt, u"storing");
    if (!done) {
        return std::unexpected(done.error());
    }
    return {};
}

core::Result<std::optional<Tokens>> Read(const QString& sessionFile, Prompting prompting) {
    Exchange exchange(prompting);
    auto items = findItems(exchange, sessionFile);
    if (!items) {
        return std::unexpected(items.error());
    }
    if (items->isEmpty()) {
        return std::optional<Tokens>();
    }
    auto session = exchange.openSession();
    if (!session) {
        return std::unexpected(session.error());
    }
    auto reply = exchange.call(items->first().path(), itemInterface, u"GetSecret"_s,
                               {QVariant::fromValue(*session)});
    if (!reply) {
        return std::unexpected(reply.error());
    }
    const QVariantList args = reply->arguments();
    if (args.isEmpty() || !args[0].canConvert<QDBusArgument>()) {
        return core::fail(core::ErrorKind::Invalid, u"GetSecret: unexpected reply"_s);
    }
    const Secret secret = qdbus_cast<Secret>(args[0]);
    const auto stored = sessionFromFileContent(secret.value);
    if (!stored) {
        return core::fail(core::ErrorKind::Invalid, u"the stored item holds no session"_s);
    }
    return Tokens{stored->AccessToken, stored->RefreshToken};
}

core::Result<void> Remove(const QString& sessionFile, Prompting prompting) {
    Exchange exchange(prompting);
    auto items = findItems(exchange, sessionFile);
    if (!items && exchange.absent()) {
        return {};
    }
    if (!items) {
        return std::unexpected(items.error());
    }
    for (const QDBusObjectPath& item : *items) {
        auto reply = exchange.call(item.path(), itemInterface, u"Delete"_s, {});
        if (!reply) {
            return std::unexpected(reply.error());
        }
        auto prompt = Exchange::objectPath(*reply, 0);
        if (!prompt) {
            return std::unexpected(prompt.error());
        }
        if (auto done = exchange.runPrompt(*prompt, u"removing"); !done) {
            return std::unexpected(done.error());
        }
    }
    return {};
}

}  // namespace velmorand::auth::keyring

#include "keyring.moc"
