#include "Shell/QtMainLoop.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

namespace harrowmet {
namespace {
const QEvent::Type jobEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

class JobEvent final : public QEvent {
public:
    explicit JobEvent(Job job) : QEvent(jobEventType), job(std::move(job)) {}
    Job job;
};
}  // namespace

class QtMainLoop::Receiver final : public QObject {
public:
    explicit Receiver(QtMainLoop& loop) : loop_(loop) {}
    bool event(QEvent* event) override {
        if (event->type() != jobEventType) return QObject::event(event);
        loop_.runPosted(static_cast<JobEvent*>(event)->job);
        return true;
    }

private:
    QtMainLoop& loop_;
};

QtMainLoop::QtMainLoop() : receiver_(new Receiver(*this)) {}

QtMainLoop::~QtMainLoop() {
    {
        std::lock_guard lock(mutex_);
        isClosed_ = true;
    }
    // Discards the jobs still queued; a job destroyed now may post again, which the closed flag drops.
    delete receiver_;
}

void QtMainLoop::post(Job job) {
    std::lock_guard lock(mutex_);
    if (isClosed_) return;
    posted_.fetch_add(1, std::memory_order_relaxed);
    QCoreApplication::postEvent(receiver_, new JobEvent(std::move(job)));
}

void QtMainLoop::discardQueued() {
    // A job destroyed here may end a task that posts again; those go in the next round.
    for (int round = 0; round < 64; ++round) {
        const std::uint64_t before = posted_.load(std::memory_order_relaxed);
        QCoreApplication::removePostedEvents(receiver_, jobEventType);
        if (posted_.load(std::memory_order_relaxed) == before) return;
    }
}

void QtMainLoop::run() { QCoreApplication::exec(); }

void QtMainLoop::stop() {
    post([] { QCoreApplication::exit(0); });
}

bool QtMainLoop::runUntil(const std::function<bool()>& done, std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Wakes the wait below now and then, so the deadline is seen when nothing else arrives.
    QTimer tick;
    tick.start(50);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

}  // namespace harrowmet
