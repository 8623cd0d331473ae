#include "net/module/proxy.h"

#include "core/workers.h"

#include <arpa/inet.h>
#include <proxy.h>

#include <array>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// One lookup of libproxy's, shared by everyone who asks for its URL before it ends.
struct Lookup {
    QByteArray url;
    std::vector<std::function<void(const Choice&)>> waiting;  // under Lookups::mutex
};

// The lookup in flight and those queued behind it, one URL each. The mutex guards these fields
// only; nobody holds it while libproxy runs.
struct Lookups {
    std::mutex mutex;
    std::shared_ptr<Lookup> inFlight;
    std::deque<std::shared_ptr<Lookup>> queued;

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

void answer(const std::vector<std::function<void(const Choice&)>>& waiting, const Choice& choice) {
    for (const auto& done : waiting) {
        done(choice);
    }
}

void runLookup(const std::shared_ptr<Lookup>& lookup);

// Under the lock: starts the next queued lookups until one runs; those that cannot (the process
// is ending) are returned, to be answered outside the lock.
std::vector<std::shared_ptr<Lookup>> startNext(Lookups& all) {
    std::vector<std::shared_ptr<Lookup>> refused;
    while (!all.inFlight && !all.queued.empty()) {
        auto next = std::move(all.queued.front());
        all.queued.pop_front();
        // libproxy reads its own sockets (never libcurl's or OpenSSL's) and cannot be
        // interrupted: the end of the process leaves it behind.
        if (core::startWorker(
                {"velmorand-proxy", [next] { runLookup(next); }, {}, core::WorkerEnd::Abandoned})) {
            all.inFlight = std::move(next);
        } else {
            refused.push_back(std::move(next));
        }
    }
    return refused;
}

void answerRefused(Lookups& all, const std::vector<std::shared_ptr<Lookup>>& refused) {
    for (const auto& lookup : refused) {
        std::vector<std::function<void(const Choice&)>> waiting;
        {
            const std::lock_guard lock(all.mutex);
            waiting.swap(lookup->waiting);
        }
        answer(waiting, {{}, lookupStopped()});
    }
}

void runLookup(const std::shared_ptr<Lookup>& lookup) {
    const Choice choice = askLibproxy(lookup->url);
    Lookups& all = lookups();
    std::vector<std::function<void(const Choice&)>> waiting;
    std::vector<std::shared_ptr<Lookup>> refused;
    {
        const std::lock_guard lock(all.mutex);
        waiting.swap(lookup->waiting);
        if (all.inFlight == lookup) {
            all.inFlight.reset();
        }
        refused = startNext(all);
    }
    answer(waiting, choice);
    answerRefused(all, refused);
}

void askDesktop(const QUrl& target, std::function<void(const Choice&)> done) {
    QUrl asHttp = target;
    asHttp.setScheme(secure(target) ? u"https"_s : u"http"_s);
    const QByteArray url = asHttp.toEncoded();
    Lookups& all = lookups();
    std::vector<std::shared_ptr<Lookup>> refused;
    {
        const std::lock_guard lock(all.mutex);
        if (auto lookup = all.pending(url)) {
            lookup->waiting.push_back(std::move(done));
            return;
        }
        auto lookup = std::make_shared<Lookup>();
        lookup->url = url;
        lookup->waiting.push_back(std::move(done));
        all.queued.push_back(std::move(lookup));
        refused = startNext(all);
    }
    answerRefused(all, refused);
}

constexpr std::chrono::milliseconds stopCheck{50};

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
