// The flood benchmark's client: the program's main window (buildUI against the given service),
// shown, with a timer on the UI thread that measures how late it runs while the dev server pushes
// COUNT "profile" messages (POST /dev/flood). The status line shows each message's number, so the
// timer also sees how far the window has got.
//
//   velmorand-bench-flood BASE_URL WS_URL COUNT
//
// Prints one line of key=value pairs once the status line shows message COUNT:
//   ms            from the flood's request to the last message shown
//   late_p50_ms, late_p99_ms, late_max_ms   how late the 10 ms timer ran, over the flood
//   rss_100k_kb   resident memory when the status line first showed message 100,000 or later
//   rss_peak_kb   the largest resident memory from then to the end (sampled every 5 ms)
//   rss_end_kb    resident memory at the end
#include "app/mainwindow.h"
#include "ui/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTextStream>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using namespace velmorand;

namespace {

constexpr qint64 baselineMessage = 100'000;
constexpr auto tick = 10ms;

long residentKb() {
    long pages = 0;
    long resident = 0;
    if (FILE* file = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(file, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(file);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The largest resident memory since start() or the last reset, sampled off the UI thread so
// that a busy UI thread does not hide a peak.
class PeakSampler {
public:
    ~PeakSampler() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    void start() {
        thread_ = std::thread([this] {
            while (!stop_) {
                const long kb = residentKb();
                long seen = peak_.load();
                while (kb > seen && !peak_.compare_exchange_weak(seen, kb)) {
                }
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    void reset(long kb) { peak_ = kb; }
    long peak() const { return peak_; }

private:
    std::atomic<long> peak_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The number of the flood message the status line shows, or -1.
qint64 shownMessage(const QLabel* status) {
    const QString text = status->text();
    const qsizetype at = text.lastIndexOf(u"flood "_s);
    return at < 0 ? -1 : text.mid(at + 6).toLongLong();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
}

class Watch : public QObject {
public:
    Watch(QLabel* status, QString baseURL, qint64 count)
        : status_(status), baseURL_(std::move(baseURL)), count_(count) {
        sampler_.start();
        clock_.start();
        schedule();
    }

private:
    void schedule() {
        due_ = clock_.elapsed() + tick.count();
        QTimer::singleShot(tick, Qt::PreciseTimer, this, [this] { onTick(); });
    }

    void onTick() {
        const double late = double(clock_.nsecsElapsed()) / 1e6 - double(due_);
        if (!flooding_ &&
            (status_->text().startsWith(u"Profil: "_s) || status_->text() == u"Connecté"_s)) {
            startFlood();
        }
        if (flooding_) {
            lateness_.push_back(std::max(0.0, late));
            const qint64 shown = shownMessage(status_);
            if (shown >= baselineMessage && baseline_ == 0) {
                baseline_ = residentKb();
                sampler_.reset(baseline_);
            }
            if (shown == count_) {
                finish();
                return;
            }
        }
        schedule();
    }

    void startFlood() {
        flooding_ = true;
        floodClock_.start();
        QNetworkRequest request(QUrl(baseURL_ + u"/dev/flood?count="_s + QString::number(count_)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, u"application/json"_s);
        QNetworkReply* reply = network_.post(request, QByteArray());
        connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    }

    void finish() {
        const long end = residentKb();
        QTextStream(stdout) << "ms=" << floodClock_.elapsed()
                            << " late_p50_ms=" << percentile(lateness_, 0.50)
                            << " late_p99_ms=" << percentile(lateness_, 0.99)
                            << " late_max_ms=" << percentile(lateness_, 1.0)
                            << " ticks=" << lateness_.size() << " rss_100k_kb=" << baseline_
                            << " rss_peak_kb=" << std::max(sampler_.peak(), end)
                            << " rss_end_kb=" << end << Qt::endl;
        QCoreApplication::exit(0);
    }

    QLabel* status_;
    const QString baseURL_;
    const qint64 count_;
    QNetworkAccessManager network_;
    PeakSampler sampler_;
    QElapsedTimer clock_;
    QElapsedTimer floodClock_;
    qint64 due_ = 0;
    bool flooding_ = false;
    long baseline_ = 0;
    std::vector<double> lateness_;
};

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 4 || args[3].toLongLong() < baselineMessage) {
        std::fprintf(stderr, "usage: %s BASE_URL WS_URL COUNT (COUNT >= 100000)\n", argv[0]);
        return 2;
    }
    ui::installTheme(app, ui::LightTheme());
    QMainWindow window;
    window.setWindowTitle(u"Velmorand - Client"_s);
    app::buildUI(app, window, {args[1], args[2]});
    window.show();
    auto* status = window.findChild<QLabel*>(u"statusLbl"_s);
    Watch watch(status, args[1], args[3].toLongLong());
    // A flood that never ends is a result too.
    QTimer::singleShot(10min, &app, [] {
        std::fprintf(stderr, "flood: the last message was not shown within 10 minutes\n");
        QCoreApplication::exit(1);
    });
    return app.exec();
}
