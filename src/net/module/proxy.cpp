#include "net/module/proxy.h"

#include "core/clock.h"
#include "core/workers.h"
#include "debug/log.h"
#include "net/channel.h"

#include <arpa/inet.h>
#include <proxy.h>

#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace velmorand::net::proxy {
namespace {

// A variable counts when it is set to something: an empty one is as good as unset.
QString variable(const char* name) {
    return qEnvironmentVariable(name).trimmed();
}

QString firstSet(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (QString value = variable(name); !value.isEmpty()) {
            return value;
        }
    }
    return {};
}

// An IP address as 16 bytes, an IPv4 one mapped into IPv6 (::ffff:a.b.c.d).
struct Address {
    std::array<quint8, 16> bytes{};
    bool v4 = false;
};

std::optional<Address> parseAddress(const QString& text) {
    const QByteArray latin = text.toLatin1();
    Address address;
    if (in_addr v4{}; ::inet_pton(AF_INET, latin.constData(), &v4) == 1) {
        address.v4 = true;
        address.bytes[10] = address.bytes[11] = 0xff;
        std::memcpy(address.bytes.data() + 12, &v4, 4);
        return address;
    }
    if (in6_addr v6{}; ::inet_pton(AF_INET6, latin.constData(), &v6) == 1) {
        std::memcpy(address.bytes.data(), &v6, 16);
        return address;
    }
    return std::nullopt;
}

bool isLoopback(const QString& host) {
    if (host == u"localhost"_s || host.endsWith(u".localhost"_s)) {
        return true;
    }
    const auto address = parseAddress(host);
    if (!address) {
        return false;
    }
    constexpr std::array<quint8, 16> ipv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return address->v4 ? address->bytes[12] == 127 : address->bytes == ipv6Loopback;
}

// Whether `address` lies in the range written "address/bits" (IPv4 also "address/mask").
bool inRange(const Address& address, const QString& range) {
    const qsizetype slash = range.indexOf(u'/');
    const auto base = parseAddress(range.first(slash));
    if (!base || base->v4 != address.v4) {
        return false;
    }
    const QString suffix = range.sliced(slash + 1);
    bool isNumber = false;
    int bits = suffix.toInt(&isNumber);
    if (!isNumber && base->v4) {
        const auto mask = parseAddress(suffix);
        if (!mask || !mask->v4) {
            return false;
        }
        bits = 0;
        for (int i = 12; i < 16; ++i) {
            bits += std::popcount(mask->bytes[i]);
        }
    } else if (!isNumber || bits < 0 || bits > (base->v4 ? 32 : 128)) {
        return false;
    }
    const int total = bits + (base->v4 ? 96 : 0);
    for (int bit = 0; bit < total; ++bit) {
        const quint8 probe = quint8(0x80 >> (bit % 8));
        if ((address.bytes[bit / 8] & probe) != (base->bytes[bit / 8] & probe)) {
            return false;
        }
    }
    return true;
}

bool entryMatches(QString entry, const QString& host, const std::optional<Address>& address) {
    if (entry == u"*"_s) {
        return true;
    }
    if (address) {
        if (entry.startsWith(u'[') && entry.endsWith(u']')) {
            entry = entry.sliced(1).chopped(1);
        }
        if (entry.contains(u'/')) {
            return inRange(*address, entry);
        }
        const auto listed = parseAddress(entry);
        return listed && listed->bytes == address->bytes;
    }
    if (entry.startsWith(u'.')) {
        entry.remove(0, 1);
    }
    if (entry.endsWith(u'.')) {
        entry.chop(1);
    }
    return !entry.isEmpty() && (host.compare(entry, Qt::CaseInsensitive) == 0 ||
                                host.endsWith(u'.' + entry, Qt::CaseInsensitive));
}

bool listedInNoProxy(QString host) {
    const QString list = firstSet({"no_proxy", "NO_PROXY"});
    if (list.isEmpty()) {
        return false;
    }
    if (host.endsWith(u'.')) {
        host.chop(1);
    }
    const auto address = parseAddress(host);
    for (const QString& entry : list.split(u',', Qt::SkipEmptyParts)) {
        if (entryMatches(entry.trimmed(), host, address)) {
            return true;
        }
    }
    return false;
}

bool secure(const QUrl& target) {
    return target.scheme() == u"https"_s || target.scheme() == u"wss"_s;
}

Choice fromText(const QString& text) {
    QUrl url(text.contains(u"://"_s) ? text : u"http://"_s + text);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != u"http"_s && scheme != u"socks5"_s && scheme != u"socks5h"_s)) {
        const QString shown =
            url.isValid() ? url.toString(QUrl::RemoveUserInfo | QUrl::RemovePath) : u"?"_s;
        return {
            {},
            u"proxy « %1 » non pris en charge : seuls http:// et socks5:// le sont"_s.arg(shown)};
    }
    url.setScheme(scheme);
    if (url.port() < 0) {
        url.setPort(scheme == u"http"_s ? 80 : 1080);
    }
    return {url, {}};
}

// libproxy's answer for `url` (an http or https URL): its first usable proxy counts. The
// desktop's settings (GNOME's and KDE's, PAC files) are what Qt's own proxy lookup reads on this
// system too. Blocks for as long as a PAC or WPAD lookup does; on the lookup worker only.
Choice askLibproxy(const QByteArray& url) {
    // Made and used by one lookup worker at a time; never freed, as a lookup may be abandoned.
    static pxProxyFactory* const factory = px_proxy_factory_new();
    if (factory == nullptr) {
        return {};
    }
    char** proxies = px_proxy_factory_get_proxies(factory, url.constData());
    Choice choice;
    for (char** p = proxies; p != nullptr && *p != nullptr; ++p) {
        const QUrl proxy(QString::fromUtf8(*p));
        const QString scheme = proxy.scheme();
        if (scheme == u"direct"_s) {
            break;
        }
        if ((scheme == u"http"_s || scheme.startsWith(u"socks5"_s)) && !proxy.host().isEmpty()) {
            choice = fromText(QString::fromUtf8(*p));
            if (choice.url.scheme() == u"socks5"_s) {
                choice.url.setScheme(u"socks5h"_s);  // names resolved by the proxy, as Qt did
            }
            break;
        }
    }
    px_proxy_factory_free_proxies(proxies);
    return choice;
}

using Callback = std::function<void(const Choice&)>;
using Waiting = std::vector<Callback>;

// How often a waiter looks again at what it waits for besides its own wake-up: the stop asked by
// its caller, or the lookup's bound on the process's clock (which a test moves itself).
constexpr std::chrono::milliseconds stopCheck{50};

// One lookup of libproxy's, shared by everyone who asks for its URL before it ends.
struct Lookup {
    QByteArray url;
    Waiting waiting;                             // under Lookups::mutex
    std::chrono::steady_clock::time_point ends;  // its bound, once it runs
    bool full = false;                           // a caller was turned away: said once
};

// The lookup in flight and those queued behind it, one URL each. The mutex guards these fields
// only; nobody holds it while libproxy runs, nor while anyone is answered.
struct Lookups {
    std::mutex mutex;
    std::condition_variable changed;  // the lookup in flight ended: the watch looks again
    std::shared_ptr<Lookup> inFlight;
    std::deque<std::shared_ptr<Lookup>> queued;
    // The lookup in flight passed its bound and libproxy has not returned yet.
    bool hung = false;
    // A watch of the lookups' bounds runs.
    bool watched = false;
    // A new URL was turned away, the queue being full: said once until it has room again.
    bool queueFull = false;

    // Under the lock: the lookup of `url` that has not ended yet, if any.
    std::shared_ptr<Lookup> pending(const QByteArray& url) const {
        if (inFlight && inFlight->url == url) {
            return inFlight;
        }
        for (const auto& lookup : queued) {
            if (lookup->url == url) {
                return lookup;
            }
        }
        return nullptr;
    }
};

// Never destroyed: an abandoned lookup may end while the process leaves.
Lookups& lookups() {
    static auto* instance = new Lookups;
    return *instance;
}

// What is decided under the lock and done once it is released: the callers to answer (their
// callbacks, and what they hold, are also destroyed outside it) and the debug lines to write.
class Answers {
public:
    Answers() = default;
    Answers(const Answers&) = delete;
    Answers& operator=(const Answers&) = delete;

    void add(Waiting&& waiting, const Choice& choice) {
        if (!waiting.empty()) {
            due_.emplace_back(std::move(waiting), choice);
        }
    }
    void add(Callback&& done, const Choice& choice) {
        Waiting one;
        one.push_back(std::move(done));
        add(std::move(one), choice);
    }
    void note(QString line) { notes_.push_back(std::move(line)); }

    // Outside the lock.
    void give() {
        for (const QString& line : notes_) {
            debug::Log("proxy: %s", line);
        }
        for (auto& [waiting, choice] : due_) {
            for (const auto& done : waiting) {
                done(choice);
            }
        }
        due_.clear();
    }

private:
    std::vector<std::pair<Waiting, Choice>> due_;
    std::vector<QString> notes_;
};

Choice timedOut() {
    return {{}, lookupTimedOut()};
}

void runLookup(const std::shared_ptr<Lookup>& lookup);
void watch(const std::shared_ptr<std::atomic<bool>>& stop);

// Under the lock: a watch of the lookups' bounds, unless one runs. The lookup worker cannot
// keep time (libproxy holds it) and has no event loop, nor need the callers' threads have one.
bool ensureWatched(Lookups& all) {
    if (all.watched) {
        return true;
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    all.watched = core::startWorker({"velmorand-pxdue", [stop] { watch(stop); },
                                     [stop] {
                                         stop->store(true);
                                         lookups().changed.notify_all();
                                     },
                                     core::WorkerEnd::Awaited});
    return all.watched;
}

// Under the lock: starts the next queued lookups until one runs; those that cannot (the process
// is ending) are answered so.
void startNext(Lookups& all, Answers& answers) {
    while (!all.inFlight && !all.queued.empty()) {
        auto next = std::move(all.queued.front());
        all.queued.pop_front();
        next->ends = core::clock().steadyNow() + lookupLimit;
        // libproxy reads its own sockets (never libcurl's or OpenSSL's) and cannot be
        // interrupted: the end of the process leaves it behind.
        if (ensureWatched(all) &&
            core::startWorker(
                {"velmorand-proxy", [next] { runLookup(next); }, {}, core::WorkerEnd::Abandoned})) {
            all.inFlight = std::move(next);
        } else {
            answers.add(std::move(next->waiting), {{}, lookupStopped()});
        }
    }
    if (all.queued.size() < maxQueuedLookups) {
        all.queueFull = false;
    }
}

// Under the lock: the lookup in flight is past its bound. Its callers and those of every lookup
// queued behind it would wait for it, possibly for ever: all are answered now.
void markHung(Lookups& all, Answers& answers) {
    all.hung = true;
    answers.add(std::move(all.inFlight->waiting), timedOut());
    for (const auto& lookup : all.queued) {
        answers.add(std::move(lookup->waiting), timedOut());
    }
    all.queued.clear();
    all.queueFull = false;
    answers.note(
        u"the desktop's proxy configuration has not answered in %1 s (host %2): "
        u"every lookup fails at once until it does"_s.arg(lookupLimit.count() / 1000)
            .arg(QUrl::fromEncoded(all.inFlight->url).host()));
}

// Watches the bound of each lookup in flight, until none is (or it hangs, or the process ends).
void watch(const std::shared_ptr<std::atomic<bool>>& stop) {
    Lookups& all = lookups();
    Answers answers;
    {
        std::unique_lock lock(all.mutex);
        while (all.inFlight && !all.hung && !stop->load()) {
            if (core::clock().steadyNow() >= all.inFlight->ends) {
                markHung(all, answers);
                break;
            }
            all.changed.wait_for(lock, stopCheck);
        }
        all.watched = false;
    }
    answers.give();
}

void runLookup(const std::shared_ptr<Lookup>& lookup) {
    const Choice choice = askLibproxy(lookup->url);
    Lookups& all = lookups();
    Answers answers;
    {
        const std::lock_guard lock(all.mutex);
        if (all.inFlight == lookup) {
            if (all.hung) {
                // Its callers have had their answer; one that comes this late says nothing
                // about the next lookup, which starts afresh.
                answers.note(
                    u"the hung proxy lookup (host %1) has returned: lookups start again"_s.arg(
                        QUrl::fromEncoded(lookup->url).host()));
            }
            all.hung = false;
            all.inFlight.reset();
        }
        answers.add(std::move(lookup->waiting), choice);
        startNext(all, answers);
    }
    all.changed.notify_all();
    answers.give();
}

// Under the lock: `done` joins the lookup of `url`, or a new one, or is answered at once when
// the lookup cannot take it.
void admit(Lookups& all, const QByteArray& url, Callback&& done, Answers& answers) {
    if (all.hung) {
        answers.add(std::move(done), timedOut());
        return;
    }
    if (auto lookup = all.pending(url)) {
        if (lookup->waiting.size() >= maxWaitingPerLookup) {
            if (!std::exchange(lookup->full, true)) {
                answers.note(
                    u"%1 callers already wait for the proxy lookup of host %2: more "
                    u"fail at once"_s.arg(maxWaitingPerLookup)
                        .arg(QUrl::fromEncoded(url).host()));
            }
            answers.add(std::move(done), timedOut());
            return;
        }
        lookup->waiting.push_back(std::move(done));
        return;
    }
    if (all.queued.size() >= maxQueuedLookups) {
        if (!std::exchange(all.queueFull, true)) {
            answers.note(u"%1 proxy lookups already wait their turn: more fail at once"_s.arg(
                maxQueuedLookups));
        }
        answers.add(std::move(done), timedOut());
        return;
    }
    auto lookup = std::make_shared<Lookup>();
    lookup->url = url;
    lookup->waiting.push_back(std::move(done));
    all.queued.push_back(std::move(lookup));
    startNext(all, answers);
}

void askDesktop(const QUrl& target, Callback done) {
    QUrl asHttp = target;
    asHttp.setScheme(secure(target) ? u"https"_s : u"http"_s);
    const QByteArray url = asHttp.toEncoded();
    Lookups& all = lookups();
    Answers answers;
    {
        const std::lock_guard lock(all.mutex);
        admit(all, url, std::move(done), answers);
    }
    answers.give();
}

// What a caller that waits for the desktop's answer shares with the lookup, which may end long
// after the caller has given up.
struct Awaited {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Choice> choice;
};

Choice fromDesktop(const QUrl& target, Clock::time_point deadline,
                   const std::function<bool()>& stopped) {
    auto awaited = std::make_shared<Awaited>();
    askDesktop(target, [awaited](const Choice& choice) {
        const std::lock_guard lock(awaited->mutex);
        awaited->choice = choice;
        awaited->changed.notify_all();
    });
    std::unique_lock lock(awaited->mutex);
    for (;;) {
        if (awaited->choice) {
            return *awaited->choice;
        }
        if (Clock::now() >= deadline) {
            return {{}, lookupTimedOut()};
        }
        if (stopped && stopped()) {
            return {{}, lookupStopped()};
        }
        awaited->changed.wait_until(lock, std::min(deadline, Clock::now() + stopCheck));
    }
}

bool namesPac(const QString& proxy) {
    return proxy.startsWith(u"pac+"_s, Qt::CaseInsensitive);
}

// The choice when the environment or the target decide it; nothing when the desktop's settings
// must be asked.
std::optional<Choice> withoutDesktop(const QUrl& target) {
    const QString host = target.host().toLower();
    if (isLoopback(host) || listedInNoProxy(host)) {
        return Choice{};
    }
    const QString named =
        secure(target) ? firstSet({"https_proxy", "HTTPS_PROXY"}) : firstSet({"http_proxy"});
    if (namesPac(named)) {
        return std::nullopt;  // libproxy reads the same variable
    }
    if (!named.isEmpty()) {
        return fromText(named);
    }
    if (const QString all = firstSet({"all_proxy", "ALL_PROXY"}); !all.isEmpty()) {
        return fromText(all);
    }
    if (!firstSet({"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}).isEmpty()) {
        return Choice{};  // the environment names proxies, none for this scheme
    }
    return std::nullopt;
}

}  // namespace

Choice forUrl(const QUrl& target, Clock::time_point deadline,
              const std::function<bool()>& stopped) {
    if (auto choice = withoutDesktop(target)) {
        return *choice;
    }
    return fromDesktop(target, deadline, stopped);
}

void forUrlThen(const QUrl& target, std::function<void(const Choice&)> done) {
    if (auto choice = withoutDesktop(target)) {
        done(*choice);
        return;
    }
    askDesktop(target, std::move(done));
}

QString unreachable() {
    return u"proxy injoignable"_s;
}

QString lookupTimedOut() {
    return u"la configuration du proxy (PAC ou WPAD) ne répond pas : aucun proxy trouvé à temps"_s;
}

QString lookupStopped() {
    return u"recherche du proxy dans la configuration abandonnée"_s;
}

QString refusedCredentials() {
    return u"le proxy refuse les identifiants (HTTP 407)"_s;
}

QString wantsCredentials() {
    return u"le proxy demande une authentification (HTTP 407) : son adresse ne porte pas "
           u"d'identifiants"_s;
}

QString authenticationFailure(const Choice& proxy) {
    return proxy.hasCredentials() ? refusedCredentials() : wantsCredentials();
}

}  // namespace velmorand::net::proxy
