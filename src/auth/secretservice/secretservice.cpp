// The exchanges with the desktop's Secret Service, on libsecret: the keyring module (or a test's
// own process) hands them to the program.
#include "auth/secretservice/secretservice.h"

#include "core/sessionbus.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTimer>

#include <memory>
#include <utility>
#include <vector>

// GLib's headers name a structure member "signals", which Qt may define as a keyword.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

using namespace Qt::StringLiterals;

namespace velmorand::auth::keyring {
namespace {

using core::ErrorKind;

// The client's items: the schema name that keyring managers show (libsecret adds it as the
// "xdg:schema" attribute), and the session file, so that each home (a test's, a second
// account's) has an item of its own.
const SecretSchema* sessionSchema() {
    static const SecretSchema schema = [] {
        SecretSchema made{};
        made.name = "fr.velmorand.client.Session";
        made.flags = SECRET_SCHEMA_NONE;
        made.attributes[0] = {"session-file", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return &schema;
}

constexpr auto itemLabel = "Velmorand - Client : session";

// --- A service that never shows a prompt ---------------------------------------------------
//
// libsecret runs every prompt a service hands back through its SecretService's prompt methods.
// This one answers each of them at once with a refusal, without showing it (an unshown prompt
// needs no Dismiss) and without letting the exchange go on as if it had been answered.

GQuark refusalQuark() {
    return g_quark_from_static_string("velmorand-keyring-prompt-refused");
}

struct RefusingService {
    SecretService parent;
};
struct RefusingServiceClass {
    SecretServiceClass parent_class;
};

GType refusing_service_get_type();
G_DEFINE_TYPE(RefusingService, refusing_service, SECRET_TYPE_SERVICE)

void refusing_service_init(RefusingService*) {}

GVariant* refusePromptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                           GError** error) {
    g_set_error_literal(error, refusalQuark(), 1, "a prompt would be needed");
    return nullptr;
}

void refusePromptAsync(SecretService* self, SecretPrompt*, const GVariantType*,
                       GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(self, cancellable, callback, data);
    g_task_return_new_error(task, refusalQuark(), 1, "a prompt would be needed");
    g_object_unref(task);
}

GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void refusing_service_class_init(RefusingServiceClass* klass) {
    klass->parent_class.prompt_sync = refusePromptSync;
    klass->parent_class.prompt_async = refusePromptAsync;
    klass->parent_class.prompt_finish = refusePromptFinish;
}

// --- Plumbing -------------------------------------------------------------------------------

using Continuation = std::function<void(GObject* source, GAsyncResult* result)>;

void resume(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Continuation> next(static_cast<Continuation*>(data));
    (*next)(source, result);
}

gpointer hold(Continuation next) {
    return new Continuation(std::move(next));
}

// libsecret's answers come from the GLib main context. Qt's own event loop drives it where Qt
// runs on GLib (the usual build); elsewhere it is iterated here while exchanges are under way.
class ContextPump {
public:
    static void started() { instance().change(+1); }
    static void ended() { instance().change(-1); }

private:
    static ContextPump& instance() {
        static ContextPump pump;
        return pump;
    }
    void change(int by) {
        outstanding_ += by;
        const QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
        // Without an application, the waits below iterate GLib themselves.
        if (!QCoreApplication::instance() ||
            (dispatcher && dispatcher->inherits("QEventDispatcherGlib"))) {
            return;
        }
        if (!timer_) {
            timer_ = std::make_unique<QTimer>();
            timer_->setInterval(10);
            QObject::connect(timer_.get(), &QTimer::timeout, [] {
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
            });
        }
        if (outstanding_ > 0) {
            timer_->start();
        } else {
            timer_->stop();
        }
    }
    int outstanding_ = 0;
    std::unique_ptr<QTimer> timer_;
};

// What a GLib error means here, for decisions; the text is for the debug log.
core::Error errorOf(GError* error, QStringView what) {
    ErrorKind kind = ErrorKind::Failed;
    if (error->domain == refusalQuark() ||
        g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
        kind = ErrorKind::Locked;
    } else if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_FILE_NOT_FOUND) ||
               g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
               g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED)) {
        kind = ErrorKind::Absent;
    } else if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
               g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        kind = ErrorKind::TimedOut;
    } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        // This program cancels nothing that shows a prompt: the person closed it.
        kind = ErrorKind::Refused;
    }
    core::Error result(kind, u"%1: %2"_s.arg(what, QString::fromUtf8(error->message)));
    g_error_free(error);
    return result;
}

// One exchange: its attributes, its cancellable, and the service it opened. Ends when the last
// continuation holding it is done.
struct Exchange {
    Exchange(const QString& sessionFile, Prompting how)
        : prompting(how), file(sessionFile.toUtf8()) {
        attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("session-file"), file.data());
        cancellable = g_cancellable_new();
        ContextPump::started();
    }
    ~Exchange() {
        g_hash_table_unref(attributes);
        g_object_unref(cancellable);
        if (service) {
            g_object_unref(service);
        }
        ContextPump::ended();
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // The failure for an item that stayed locked: the person's answer when they were asked.
    core::Error stayedLocked() const {
        return prompting == Prompting::Refused
                   ? core::Error(ErrorKind::Locked, u"the item is locked"_s)
                   : core::Error(ErrorKind::Refused, u"the item was not unlocked"_s);
    }

    Prompting prompting;
    QByteArray file;
    GHashTable* attributes = nullptr;
    GCancellable* cancellable = nullptr;
    SecretService* service = nullptr;
};
using ExchangePtr = std::shared_ptr<Exchange>;

// The session bus, kept for the process. GLib would end the whole program when a bus it hands
// out closes; this one does not (a desktop whose bus restarts keeps its client).
void withBus(const ExchangePtr& exchange, std::function<void(core::Result<void>)> done) {
    static GDBusConnection* bus = nullptr;
    if (bus && !g_dbus_connection_is_closed(bus)) {
        done({});
        return;
    }
    // A closed bus is let go, so that GLib connects afresh (to a bus that has come back).
    if (bus) {
        g_object_unref(std::exchange(bus, nullptr));
    }
    if (!core::sessionBusConfigured()) {
        done(core::fail(ErrorKind::Absent, u"no session bus"_s));
        return;
    }
    g_bus_get(G_BUS_TYPE_SESSION, exchange->cancellable, resume,
              hold([done](GObject*, GAsyncResult* result) {
                  GError* error = nullptr;
                  GDBusConnection* got = g_bus_get_finish(result, &error);
                  if (!got) {
                      core::Error failure = errorOf(error, u"session bus");
                      done(core::fail(core::Error(ErrorKind::Absent, failure.message())));
                      return;
                  }
                  g_dbus_connection_set_exit_on_close(got, FALSE);
                  if (bus) {
                      g_object_unref(got);
                  } else {
                      bus = got;
                  }
                  done({});
              }));
}

bool anyUnlockedCollection(SecretService* service) {
    GList* collections = secret_service_get_collections(service);
    bool unlocked = false;
    for (GList* it = collections; it; it = it->next) {
        unlocked = unlocked || !secret_collection_get_locked(SECRET_COLLECTION(it->data));
    }
    g_list_free_full(collections, g_object_unref);
    return unlocked;
}

// Loads the service's collections (their properties only). An exchange that may not prompt stops
// here when none is open or all are locked: anything more may make a service show a dialog of its
// own (KeePassXC's "Unlock Database"), which is a prompt too.
void loadCollections(const ExchangePtr& exchange, std::function<void(core::Result<void>)> done) {
    GVariant* listed =
        g_dbus_proxy_get_cached_property(G_DBUS_PROXY(exchange->service), "Collections");
    if (!listed) {
        // Nobody owns the name: the calls that follow say so, or nothing is made to say it.
        if (exchange->prompting == Prompting::Refused) {
            done(core::fail(ErrorKind::Absent, u"no Secret Service"_s));
        } else {
            done({});
        }
        return;
    }
    g_variant_unref(listed);
    secret_service_load_collections(
        exchange->service, exchange->cancellable, resume,
        hold([exchange, done](GObject*, GAsyncResult* result) {
            GError* error = nullptr;
            if (!secret_service_load_collections_finish(exchange->service, result, &error)) {
                done(core::fail(errorOf(error, u"collections")));
                return;
            }
            if (exchange->prompting == Prompting::Refused &&
                !anyUnlockedCollection(exchange->service)) {
                done(core::fail(ErrorKind::Locked, u"no unlocked collection"_s));
                return;
            }
            done({});
        }));
}

void withService(const ExchangePtr& exchange, std::function<void(core::Result<void>)> done) {
    withBus(exchange, [exchange, done](core::Result<void> bus) {
        if (!bus) {
            done(bus);
            return;
        }
        const GType type = exchange->prompting == Prompting::Refused ? refusing_service_get_type()
                                                                     : SECRET_TYPE_SERVICE;
        // Not the shared default service: each exchange's prompts follow its own rule.
        secret_service_open(type, nullptr, SECRET_SERVICE_NONE, exchange->cancellable, resume,
                            hold([exchange, done](GObject*, GAsyncResult* result) {
                                GError* error = nullptr;
                                exchange->service = secret_service_open_finish(result, &error);
                                if (!exchange->service) {
                                    done(core::fail(errorOf(error, u"opening the service")));
                                    return;
                                }
                                loadCollections(exchange, done);
                            }));
    });
}

// How often the encrypted session is offered before the exchange gives up. kwalletd5 refuses a
// client's public key whose leading byte happens to be zero (libsecret sends it unpadded, so
// about one session in 256 is refused); a fresh key pair, made by the next offer, is almost
// always accepted.
constexpr int sessionOffers = 3;

void offerSession(const ExchangePtr& exchange, int offersLeft,
                  std::function<void(core::Result<void>)> done) {
    secret_service_ensure_session(
        exchange->service, exchange->cancellable, resume,
        hold([exchange, offersLeft, done](GObject*, GAsyncResult* result) {
            GError* error = nullptr;
            if (secret_service_ensure_session_finish(exchange->service, result, &error)) {
                done({});
                return;
            }
            core::Error failure = errorOf(error, u"opening a session");
            if (offersLeft > 1 && !failure.is(ErrorKind::Refused) &&
                !failure.is(ErrorKind::Absent)) {
                offerSession(exchange, offersLeft - 1, done);
                return;
            }
            done(core::fail(std::move(failure)));
        }));
}

// The service, opened, with the encrypted session that carries secrets both ways.
void withSecretSession(const ExchangePtr& exchange, std::function<void(core::Result<void>)> done) {
    withService(exchange, [exchange, done](core::Result<void> opened) {
        if (!opened) {
            done(opened);
            return;
        }
        offerSession(exchange, sessionOffers, done);
    });
}

// An encrypted session can go wrong without either side saying so. About one kwalletd5 session in
// a few hundred ends with another key than libsecret's: a secret stored over it reaches the
// wallet as garbage (or as nothing), and one read over it cannot be decoded. kwalletd5 may also
// drop a session it has just opened and answer the next call naming it with an error of its own
// ("Can't find session"), which GLib knows only as a D-Bus error without a name. Storing and
// reading are safe to repeat, so the exchange then starts again, a moment later, on a service
// and a session opened afresh.
constexpr int sessionAttempts = 3;

bool serviceOwnError(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_DBUS_ERROR);
}

void startAfresh(const ExchangePtr& exchange, std::function<void()> again) {
    if (exchange->service) {
        g_object_unref(std::exchange(exchange->service, nullptr));
    }
    const auto delay = guint(g_random_int_range(20, 100));
    g_timeout_add(
        delay,
        [](gpointer data) {
            std::unique_ptr<std::function<void()>> next(static_cast<std::function<void()>*>(data));
            (*next)();
            return gboolean(G_SOURCE_REMOVE);
        },
        new std::function<void()>(std::move(again)));
}

using Items = core::Result<std::vector<SecretItem*>>;

// The client's items for the file, searched on the service the exchange has open.
void searchOpened(const ExchangePtr& exchange, SecretSearchFlags flags,
                  std::function<void(Items)> done) {
    secret_service_search(
        exchange->service, sessionSchema(), exchange->attributes, flags, exchange->cancellable,
        resume, hold([exchange, done](GObject*, GAsyncResult* result) {
            GError* error = nullptr;
            GList* found = secret_service_search_finish(exchange->service, result, &error);
            if (error) {
                done(core::fail(errorOf(error, u"search")));
                return;
            }
            std::vector<SecretItem*> items;
            for (GList* it = found; it; it = it->next) {
                items.push_back(SECRET_ITEM(it->data));
            }
            g_list_free(found);
            done(std::move(items));
        }));
}

// The client's items for the file, locked ones unlocked first (through the service's prompt,
// when that is allowed).
void searchItems(const ExchangePtr& exchange, bool loadSecrets, std::function<void(Items)> done) {
    const auto open = loadSecrets ? withSecretSession : withService;
    open(exchange, [exchange, loadSecrets, done](core::Result<void> opened) {
        if (!opened) {
            done(core::fail(opened.error()));
            return;
        }
        const int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                          (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
        searchOpened(exchange, SecretSearchFlags(flags), [exchange, done](Items items) {
            // KeePassXC answers a search with nothing while its database stays locked (its
            // unlock dialog closed): that is no answer about the item.
            if (items && items->empty() && !anyUnlockedCollection(exchange->service)) {
                done(core::fail(exchange->stayedLocked()));
                return;
            }
            done(std::move(items));
        });
    });
}

void release(const std::vector<SecretItem*>& items) {
    for (SecretItem* item : items) {
        g_object_unref(item);
    }
}

std::optional<QByteArray> firstSecret(const std::vector<SecretItem*>& items) {
    for (SecretItem* item : items) {
        if (SecretValue* value = secret_item_get_secret(item)) {
            gsize size = 0;
            const gchar* data = secret_value_get(value, &size);
            QByteArray secret(data, qsizetype(size));
            secret_value_unref(value);
            return secret;
        }
    }
    return std::nullopt;
}

// An unlocked item whose secret did not arrive: the session's key is not the service's.
bool undecodable(const std::vector<SecretItem*>& items) {
    for (SecretItem* item : items) {
        SecretValue* value = secret_item_get_secret(item);
        if (value) {
            secret_value_unref(value);
        } else if (!secret_item_get_locked(item)) {
            return true;
        }
    }
    return false;
}

// Deletes items[index...] one after the other, each through the prompt its service asks for.
void deleteFrom(const ExchangePtr& exchange, std::shared_ptr<std::vector<SecretItem*>> items,
                size_t index, Reply<void> done) {
    if (index == items->size()) {
        release(*items);
        done({});
        return;
    }
    SecretItem* item = (*items)[index];
    if (secret_item_get_locked(item)) {
        release(*items);
        done(core::fail(exchange->stayedLocked()));
        return;
    }
    secret_item_delete(item, exchange->cancellable, resume,
                       hold([exchange, items, index, done](GObject*, GAsyncResult* result) {
                           GError* error = nullptr;
                           const bool deleted =
                               secret_item_delete_finish((*items)[index], result, &error);
                           if (error) {
                               release(*items);
                               done(core::fail(errorOf(error, u"delete")));
                               return;
                           }
                           if (!deleted) {
                               release(*items);
                               done(core::fail(ErrorKind::Refused, u"the deletion was declined"_s));
                               return;
                           }
                           deleteFrom(exchange, items, index + 1, done);
                       }));
}

// Reads the item back over the session that stored it: a session whose key is not the service's
// gives back something else, or nothing.
void verifyStored(const ExchangePtr& exchange, const QByteArray& secret,
                  std::function<void(core::Result<bool>)> done) {
    const auto flags = SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
    searchOpened(exchange, flags, [secret, done](Items items) {
        if (!items) {
            done(core::fail(items.error()));
            return;
        }
        const bool same = firstSecret(*items) == secret;
        release(*items);
        done(same);
    });
}

void storeWith(const ExchangePtr& exchange, const QByteArray& secret, int attemptsLeft,
               Reply<void> done) {
    const auto again = [exchange, secret, attemptsLeft, done] {
        startAfresh(exchange, [exchange, secret, attemptsLeft, done] {
            storeWith(exchange, secret, attemptsLeft - 1, done);
        });
    };
    withSecretSession(exchange, [exchange, secret, attemptsLeft, again,
                                 done](core::Result<void> opened) {
        if (!opened) {
            done(opened);
            return;
        }
        SecretValue* value = secret_value_new(secret.constData(), secret.size(), "text/plain");
        // A locked collection is unlocked first (through its prompt, when allowed); an item with
        // the same attributes is replaced.
        secret_service_store(
            exchange->service, sessionSchema(), exchange->attributes, SECRET_COLLECTION_DEFAULT,
            itemLabel, value, exchange->cancellable, resume,
            hold([exchange, secret, attemptsLeft, again, done](GObject*, GAsyncResult* result) {
                GError* error = nullptr;
                if (!secret_service_store_finish(exchange->service, result, &error)) {
                    if (error && serviceOwnError(error) && attemptsLeft > 1) {
                        g_error_free(error);
                        again();
                        return;
                    }
                    done(error ? core::fail(errorOf(error, u"store"))
                               : core::fail(ErrorKind::Refused, u"storing was declined"_s));
                    return;
                }
                verifyStored(
                    exchange, secret, [attemptsLeft, again, done](core::Result<bool> same) {
                        // A read-back that failed for a reason of its own (the service gone
                        // silent, locked or away) is not asked again.
                        const bool broken = same ? !*same : same.error().is(ErrorKind::Failed);
                        if (same && *same) {
                            done({});
                        } else if (broken && attemptsLeft > 1) {
                            again();
                        } else {
                            done(same ? core::fail(u"the service keeps another secret than the one "
                                                   u"sent"_s)
                                      : core::fail(same.error()));
                        }
                    });
            }));
        secret_value_unref(value);
    });
}

void readWith(const ExchangePtr& exchange, int attemptsLeft,
              Reply<std::optional<QByteArray>> done) {
    searchItems(exchange, true, [exchange, attemptsLeft, done](Items items) {
        if (items && undecodable(*items) && attemptsLeft > 1) {
            release(*items);
            startAfresh(exchange, [exchange, attemptsLeft, done] {
                readWith(exchange, attemptsLeft - 1, done);
            });
            return;
        }
        if (!items) {
            done(core::fail(items.error()));
            return;
        }
        const auto secret = firstSecret(*items);
        const bool anyItem = !items->empty();
        release(*items);
        if (!secret && anyItem) {
            done(core::fail(exchange->stayedLocked()));
            return;
        }
        done(secret);
    });
}

void storeAsync(const QString& sessionFile, const QByteArray& secret, Prompting prompting,
                Reply<void> done) {
    storeWith(std::make_shared<Exchange>(sessionFile, prompting), secret, sessionAttempts,
              std::move(done));
}

void readAsync(const QString& sessionFile, Prompting prompting,
               Reply<std::optional<QByteArray>> done) {
    readWith(std::make_shared<Exchange>(sessionFile, prompting), sessionAttempts, std::move(done));
}

void removeAsync(const QString& sessionFile, Prompting prompting, Reply<void> done) {
    auto exchange = std::make_shared<Exchange>(sessionFile, prompting);
    searchItems(exchange, false, [exchange, done](Items items) {
        if (!items) {
            done(core::fail(items.error()));
            return;
        }
        deleteFrom(exchange, std::make_shared<std::vector<SecretItem*>>(std::move(*items)), 0,
                   done);
    });
}

}  // namespace
}  // namespace velmorand::auth::keyring

namespace velmorand::secretservice {

const keyringmodule::Backend& backend() {
    static constexpr keyringmodule::Backend exchanges{
        auth::keyring::storeAsync, auth::keyring::readAsync, auth::keyring::removeAsync};
    return exchanges;
}

}  // namespace velmorand::secretservice
