#include "Platform/Concurrency/SystemClock.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>

namespace harrowmet {

namespace {

void drain(int fd) {
    std::uint64_t count = 0;
    while (read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
    }
}

}  // namespace

SystemClock::SystemClock() {
    timerFd_ = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timerFd_ < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create(CLOCK_BOOTTIME)");
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        const int error = errno;
        close(timerFd_);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    worker_ = std::thread([this] { work(); });
}

SystemClock::~SystemClock() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wakeWorker();
    worker_.join();
    timers_->cancelAll();
    close(timerFd_);
    close(wakeFd_);
}

Date SystemClock::currentDate() const { return Date::now(); }

Instant SystemClock::now() const { return ContinuousClock::now(); }

Timer SystemClock::schedule(Instant deadline, Executor& executor, Job job) {
    bool earliest = false;
    std::shared_ptr<detail::TimerState> state = timers_->add(deadline, executor, std::move(job), &earliest);
    // Only a new earliest deadline changes what the worker waits for.
    if (earliest) wakeWorker();
    return Timer(state);
}

void SystemClock::wakeWorker() {
    const std::uint64_t one = 1;
    // The counter cannot overflow in practice; a failed write would only mean it is already readable.
    [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
}

void SystemClock::work() {
    pthread_setname_np(pthread_self(), "harrowmet-clock");
    for (;;) {
        std::vector<std::shared_ptr<detail::TimerState>> due;
        itimerspec arm{};  // all zero disarms
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            const Instant current = ContinuousClock::now();
            while (std::shared_ptr<detail::TimerState> state = timers_->popDue(current)) due.push_back(std::move(state));
            if (const std::optional<Instant> next = timers_->frontDeadline()) {
                const auto since = next->time_since_epoch();
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
                arm.it_value.tv_sec = static_cast<time_t>(seconds.count());
                arm.it_value.tv_nsec = static_cast<long>((since - seconds).count());
                // An all-zero value would disarm; a deadline at the epoch is long past anyway.
                if (arm.it_value.tv_sec <= 0 && arm.it_value.tv_nsec <= 0) arm.it_value.tv_nsec = 1;
            }
        }
        // Posting happens outside the lock: an executor may be busy, and jobs may schedule timers.
        for (const auto& state : due) state->fire();
        timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &arm, nullptr);

        pollfd fds[2] = {{timerFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // No timeout needed: the timerfd wakes us at the earliest deadline and the eventfd on any change.
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            // Nothing sensible to do but retry; the descriptors are ours and valid.
            continue;
        }
        drain(timerFd_);
        drain(wakeFd_);
    }
}

}  // namespace harrowmet
