/*
 * Picks the proxy for a target URL and turns the pick into a QNetworkProxy or a French error text.
 * Loopback hosts and no_proxy entries go direct first, then the variable of the target's scheme
 * decides, then all_proxy, and the desktop's settings only when the environment names no proxy.
 * Nothing is cached: forChannel, authenticationFailure and channelFailure each call forUrl again,
 * so an explanation follows the settings of that moment, not those the connection was opened with.
 */
#include "core/proxy.h"

#include <QHostAddress>
#include <QNetworkProxyFactory>

using namespace Qt::StringLiterals;

namespace velmorand::core::proxy {
namespace {

// A variable counts when it is set to something: an empty one is as good as unset.
QString variable(const char* name) {
    return qEnvironmentVariable(name).trimmed();
}

// The order of the names is their precedence, and a blank value falls through to the next: with
// no_proxy set to spaces, NO_PROXY is read.
QString firstSet(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (QString value = variable(name); !value.isEmpty()) {
            return value;
        }
    }
    return {};
}

bool isLoopback(const QString& host) {
    return host == u"localhost"_s || host.endsWith(u".localhost"_s) ||
           QHostAddress(host).isLoopback();
}

// Apart from "*", a host that is an address is compared only as address or subnet, and a name only
// as domain suffix. The dot put before the entry keeps suffixes on label borders: "example.org"
// and ".example.org" both match example.org and api.example.org, but not badexample.org.
bool entryMatches(QString entry, const QString& host, const QHostAddress& address) {
    if (entry == u"*"_s) {
        return true;
    }
    if (!address.isNull()) {
        if (entry.startsWith(u'[') && entry.endsWith(u']')) {
            entry = entry.sliced(1).chopped(1);
        }
        if (entry.contains(u'/')) {
            const auto subnet = QHostAddress::parseSubnet(entry);
            // parseSubnet gives a prefix length of -1 for text it cannot read, and such an entry
            // matches nothing.
            return subnet.second >= 0 && address.isInSubnet(subnet);
        }
        return QHostAddress(entry) == address;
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
    // The root dot goes here from the host and in entryMatches from the entry, so "example.org."
    // and "example.org" are equal.
    if (host.endsWith(u'.')) {
        host.chop(1);
    }
    const QHostAddress address(host);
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
        // The address may carry a password, which must not reach the message.
        const QString shown =
            url.isValid() ? url.toString(QUrl::RemoveUserInfo | QUrl::RemovePath) : u"?"_s;
        return {
            {},
            u"proxy « %1 » non pris en charge : seuls http:// et socks5:// le sont"_s.arg(shown)};
    }
    url.setScheme(scheme);
    // The port has to be set here because forChannel narrows it to quint16, where a missing port
    // (-1) would become 65535.
    if (url.port() < 0) {
        url.setPort(scheme == u"http"_s ? 80 : 1080);
    }
    return {url, {}};
}

// The desktop's settings, as Qt reads them (libproxy where Qt is built with it).
Choice fromDesktop(const QUrl& target) {
    QUrl asHttp = target;
    asHttp.setScheme(secure(target) ? u"https"_s : u"http"_s);
    const QNetworkProxy proxy =
        QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(asHttp)).value(0);
    QUrl url;
    switch (proxy.type()) {
        case QNetworkProxy::HttpProxy:
        case QNetworkProxy::HttpCachingProxy:
            url.setScheme(u"http"_s);
            break;
        case QNetworkProxy::Socks5Proxy:
            url.setScheme(u"socks5h"_s);
            break;
        // Qt's answer for a direct connection lands here, and so does an empty list, from which
        // value(0) makes a default proxy.
        default:
            return {};
    }
    url.setHost(proxy.hostName());
    url.setPort(proxy.port());
    url.setUserName(proxy.user());
    url.setPassword(proxy.password());
    return {url, {}};
}

}  // namespace

Choice forUrl(const QUrl& target) {
    const QString host = target.host().toLower();
    if (isLoopback(host) || listedInNoProxy(host)) {
        return {};
    }
    // HTTP_PROXY in capitals is not used, as in curl: a CGI server can fill it from a request's
    // Proxy header.
    const QString named =
        secure(target) ? firstSet({"https_proxy", "HTTPS_PROXY"}) : firstSet({"http_proxy"});
    if (!named.isEmpty()) {
        return fromText(named);
    }
    if (const QString all = firstSet({"all_proxy", "ALL_PROXY"}); !all.isEmpty()) {
        return fromText(all);
    }
    // HTTP_PROXY does count here: set alone, it picks no proxy but still keeps the desktop's
    // settings out.
    if (!firstSet({"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}).isEmpty()) {
        return {};  // the environment names proxies, none for this scheme
    }
    return fromDesktop(target);
}

QNetworkProxy forChannel(const QUrl& target) {
    const Choice choice = forUrl(target);
    if (!choice.unusable.isEmpty()) {
        // Never straight to the service when the user asked for a proxy: this one fails.
        return QNetworkProxy(QNetworkProxy::HttpProxy, QString(), 0);
    }
    if (choice.direct()) {
        return QNetworkProxy(QNetworkProxy::NoProxy);
    }
    const auto type =
        choice.url.scheme() == u"http"_s ? QNetworkProxy::HttpProxy : QNetworkProxy::Socks5Proxy;
    return QNetworkProxy(type, choice.url.host(), quint16(choice.url.port()),
                         choice.url.userName(QUrl::FullyDecoded),
                         choice.url.password(QUrl::FullyDecoded));
}

QString unreachable() {
    return u"proxy injoignable"_s;
}

QString refusedCredentials() {
    return u"le proxy refuse les identifiants (HTTP 407)"_s;
}

QString wantsCredentials() {
    return u"le proxy demande une authentification (HTTP 407) : son adresse ne porte pas "
           u"d'identifiants"_s;
}

QString authenticationFailure(const QUrl& target) {
    return forUrl(target).hasCredentials() ? refusedCredentials() : wantsCredentials();
}

std::optional<QString> channelFailure(const QUrl& target, QAbstractSocket::SocketError error) {
    const Choice choice = forUrl(target);
    if (!choice.unusable.isEmpty()) {
        return choice.unusable;
    }
    if (choice.direct()) {
        return std::nullopt;
    }
    switch (error) {
        case QAbstractSocket::ProxyAuthenticationRequiredError:
            return authenticationFailure(target);
        case QAbstractSocket::ProxyNotFoundError:
        case QAbstractSocket::ProxyConnectionTimeoutError:
            return unreachable();
        case QAbstractSocket::ProxyConnectionRefusedError:
        case QAbstractSocket::ProxyConnectionClosedError:
        case QAbstractSocket::ProxyProtocolError: {
            // Refused connections and answers the layer does not know (a 401 among them).
            const auto why = tunnelFailure(target);
            return why ? why : unreachable();
        }
        default:
            return std::nullopt;
    }
}

}  // namespace velmorand::core::proxy
