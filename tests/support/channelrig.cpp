/*
 * Records what a channel client reports and runs the service it talks to. The client's callbacks
 * queue each report to the recorder's own thread, so it reaches the lists only once that thread
 * processes its events. The rig makes the service, then the recorder, then the client, and
 * destroys them in reverse, so the recorder that the callbacks point to outlives the client.
 */
#include "channelrig.h"

#include <QDeadlineTimer>
#include <QTcpServer>
#include <QThread>
#include <QtTest>

#include <thread>

using namespace Qt::StringLiterals;

namespace velmorand::testsupport {

ws::MsgCallback ChannelEvents::onMsg() {
    return [this](const models::WSIn& message) {
        noteThread();
        // Taken on the reporting thread, since the queued call below may run much later.
        const qint64 at = clock.elapsed();
        QMetaObject::invokeMethod(
            this,
            [this, message, at] {
                messages.append(message);
                messageTimes.append(at);
            },
            Qt::QueuedConnection);
    };
}

ws::StateCallback ChannelEvents::onState() {
    return [this](bool isConnected, const QString& text) {
        noteThread();
        const QString state = (isConnected ? u"yes "_s : u"no "_s) + text;
        const qint64 at = clock.elapsed();
        QMetaObject::invokeMethod(
            this,
            [this, state, at] {
                states.append(state);
                stateTimes.append(at);
            },
            Qt::QueuedConnection);
    };
}

QStringList ChannelEvents::types() const {
    QStringList list;
    for (const models::WSIn& message : messages) {
        list.append(message.Type);
    }
    return list;
}

void ChannelEvents::noteThread() {
    if (QThread::currentThread() == thread()) {
        calledOnTestThread = true;
    }
}

ChannelService::ChannelService() : channel_(devserver::installChannel(server_)) {
    channel_->setLogging(false);
    channel_->setGreetingReply({});
    QObject::connect(channel_, &devserver::Channel::received, channel_,
                     [this](int id, const QString& text) { received_[id].append(text); });
}

void ChannelService::stopListening() {
    for (QTcpServer* listener : server_.servers()) {
        listener->close();
    }
}

bool dialledSince(const net::ChannelActivity& before) {
    // With no channel made since `before`, nothing can take the Connect in, and the wait below
    // would only run out its deadline.
    if (net::channelActivity().channelsMade == before.channelsMade) {
        return false;
    }
    const QDeadlineTimer deadline(std::chrono::seconds(10));
    // The count moves once the loop has taken the Connect in, so the dial count read afterwards is
    // settled.
    while (net::channelActivity().connectsTakenIn == before.connectsTakenIn &&
           !deadline.hasExpired()) {
        std::this_thread::yield();
    }
    return net::channelActivity().dialsStarted != before.dialsStarted;
}

ChannelRig::ChannelRig(const ws::Timings& timings) : listening_(service.listen()) {
    client = ws::Client::New(service.url(), events.onMsg(), events.onState(), timings);
}

bool ChannelRig::connectGreeted() {
    client->Connect();
    // The list must equal the one greeting exactly, so a second message on connection 1 would not
    // match.
    return QTest::qWaitFor([this] { return service.receivedOn(1) == QStringList{channelHello}; });
}

}  // namespace velmorand::testsupport
