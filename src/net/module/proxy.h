#pragma once

#include "net/channel.h"

#include <QString>
#include <QUrl>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

// Which proxy a connection to the service goes through: one rule for HTTP requests, downloads
// and the live channel, so that all three take the same way to the same server.
namespace velmorand::net::proxy {

struct Choice {
    // The proxy, credentials included, with its scheme (http, socks5 or socks5h); empty: direct.
    QUrl url;
    // Set when the environment names a proxy this client cannot use; nothing is sent then.
    QString unusable;

    bool direct() const { return url.isEmpty() && unusable.isEmpty(); }
    bool hasCredentials() const { return !url.userName().isEmpty(); }
};

// The proxy for `target` (http, https, ws or wss):
// - loopback hosts (localhost, *.localhost, 127.0.0.0/8, ::1) are always reached directly;
// - no_proxy, else NO_PROXY: "*" for every host, or a comma-separated list of names, each
//   matching that host and every host below it (a leading dot changes nothing), and of IP
//   addresses, optionally with /bits; the target's port plays no part;
// - https and wss: https_proxy, else HTTPS_PROXY; http and ws: http_proxy (the upper-case form
//   is not read, as CGI programs get HTTP_PROXY from a request's header); then all_proxy, else
//   ALL_PROXY. A proxy without a scheme is an http:// one;
// - when none of these variables is set, or the scheme's own names a PAC file ("pac+http://…",
//   libproxy's form), the desktop's proxy settings (libproxy).
// The desktop's settings are read on a worker of their own: a PAC or WPAD lookup can hang, and
// libproxy cannot be interrupted. The caller waits until `deadline`, or until `stopped` says so
// (asked every few tens of milliseconds); it then gets an unusable choice naming the proxy
// configuration. One lookup runs at a time, shared by every caller that asks for the same URL;
// the lookups of other URLs wait their turn, and their callers wait without holding any lock,
// each up to its own deadline and never past the lookup's own bound (lookupLimit, on the
// process's clock): past it every caller of the lookup and of those queued behind it gets
// lookupTimedOut(), and so does every new caller, at once, until libproxy's call returns.
// A caller past maxWaitingPerLookup on one lookup, or a new URL past maxQueuedLookups, gets it
// at once too.
using Clock = std::chrono::steady_clock;
// A lookup takes at most what the connection that follows it may take (name lookup, TCP, a
// proxy's tunnel and TLS: net::connectLimit), which is also a request's default bound.
inline constexpr std::chrono::milliseconds lookupLimit = net::connectLimit;
inline constexpr std::size_t maxWaitingPerLookup = 32;
inline constexpr std::size_t maxQueuedLookups = 16;
Choice forUrl(const QUrl& target, Clock::time_point deadline,
              const std::function<bool()>& stopped = {});
// The same choice without waiting for it: `done` gets it at once, on the caller's thread, when
// the environment decides or a bound above turns the caller away; or else on another thread,
// the lookup's once libproxy has answered or the watch of its bound once that has passed, which
// may be after the caller gave up (so `done` owns what it touches). It is called once, unless
// the process ends first.
void forUrlThen(const QUrl& target, std::function<void(const Choice&)> done);

// What a person reads when the proxy is why a connection failed.
QString unreachable();
QString lookupTimedOut();
QString lookupStopped();
QString refusedCredentials();
QString wantsCredentials();
// The text for a 407 from `proxy`: its credentials refused, or none given.
QString authenticationFailure(const Choice& proxy);

}  // namespace velmorand::net::proxy
