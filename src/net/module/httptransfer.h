#pragma once

#include "core/error.h"
#include "net/module/curlsupport.h"
#include "net/module/httpexchange.h"
#include "net/module/httphead.h"
#include "net/module/proxy.h"

#include <QByteArray>
#include <QString>

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <optional>

// One exchange's state on the HTTP loop: its curl handle, the heads read as they arrive, the body
// of a `send`, and the failure met on the way. It hands what it reads to its Delivery and, once
// curl has ended it, the verdict.
namespace velmorand::net::http {

class Transfer {
public:
    Transfer(Order order, std::shared_ptr<Delivery> delivery);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    const Order& order() const { return order_; }
    Delivery& delivery() { return *delivery_; }
    // Made once the proxy is known; null until then.
    CURL* easy() const { return easy_; }

    // Makes the curl handle for the way through `proxy`.
    core::Result<void> prepare(proxy::Choice proxy);
    // Bytes came (a head line or a piece of the body), or the stream paused for the caller:
    // whoever keeps the silence limit hears of it.
    void onProgress(std::function<void(bool paused)> heard) { heard_ = std::move(heard); }
    // A paused stream goes on; on the loop's thread, outside curl's calls.
    void resume();
    // curl has ended the transfer with `code`: the outcome is handed over.
    void settle(CURLcode code);

private:
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onBody(char* data, size_t size, size_t count, void* self);

    size_t header(QByteArrayView line);
    void startHead(QByteArrayView statusLine);
    void field(const HeaderField& field);
    void contentLength(const QByteArray& value);
    bool endOfHead();
    size_t bodyPiece(QByteArrayView data);
    core::Result<Answer> outcome(CURLcode code) const;

    Order order_;
    std::shared_ptr<Delivery> delivery_;
    proxy::Choice proxy_;
    CertificateVerdict verdict_;
    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
    QByteArray url_;
    char curlText_[CURL_ERROR_SIZE] = {};
    std::function<void(bool paused)> heard_;
    bool paused_ = false;

    // The head being read.
    qint64 headBytes_ = 0;
    int status_ = 0;
    QByteArray retryAfter_;
    ReplyFields fields_;
    std::optional<qint64> length_;
    bool chunked_ = false;
    QByteArray location_;
    QString broken_;
    bool pendingProxyRefusal_ = false;  // the answer being read is the proxy's 407
    bool proxyRefused_ = false;         // the proxy answered 407 in this transfer

    std::optional<Head> head_;  // the answer that counts
    bool stoppedAtHead_ = false;
    std::optional<core::Error> failure_;
    QByteArray body_;
};

}  // namespace velmorand::net::http
