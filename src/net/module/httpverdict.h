#pragma once

#include "core/error.h"
#include "net/module/curlsupport.h"
#include "net/module/proxy.h"

#include <QString>
#include <QUrl>

#include <curl/curl.h>

#include <chrono>

// Which failure an HTTP exchange reports, in the person's words, and of which kind.
namespace velmorand::net::http {

QString tooLongText(qint64 bound);
QString timeoutText(std::chrono::milliseconds limit);
core::Error ending();
// The request's bound ran out: while the proxy was still being looked for, or later.
core::Error timedOut(std::chrono::milliseconds limit, bool findingProxy);
core::Error silent(std::chrono::milliseconds limit);
core::Error malformedReply(const QString& why);

// What a transfer that curl ended with `code` failed of.
struct CurlEnd {
    CURLcode code = CURLE_OK;
    QString curlText;
    CURL* easy = nullptr;
    const proxy::Choice* proxy = nullptr;
    QUrl target;
    const CertificateVerdict* verdict = nullptr;
    bool streaming = false;
    qint64 maxBodySize = 0;
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds connectTimeout{0};
};
core::Error curlFailure(const CurlEnd& end);

}  // namespace velmorand::net::http
