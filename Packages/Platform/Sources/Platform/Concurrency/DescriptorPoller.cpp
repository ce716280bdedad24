/*
 * Waits on one epoll set for both an eventfd wake-up and the watched descriptors, and turns what
 * the kernel reports into handlers for the executor to call. Each watch is known by a token
 * carried in its epoll event, which wait() looks up in the map under the mutex that the
 * watch-changing methods also take. No handler is called here: wait() hands out shared references,
 * so a handler can outlive its watch.
 */
#include "Platform/Concurrency/DescriptorPoller.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace harrowmet::detail {

namespace {

constexpr std::uint64_t wakeToken = 0;

int makeEpoll() {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    return fd;
}

// Closes `epoll` too on failure: the constructor then throws, so the destructor never runs to do
// it.
int makeEventFd(int epoll) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(epoll);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = wakeToken;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        const int error = errno;
        ::close(fd);
        ::close(epoll);
        throw std::system_error(error, std::generic_category(), "epoll_ctl");
    }
    return fd;
}

std::uint32_t epollEvents(unsigned interest) {
    // Errors and hang-ups are reported whatever is asked.
    return (interest & Readiness::readable) ? EPOLLIN | EPOLLRDHUP : 0;
}

unsigned readinessOf(std::uint32_t events) {
    return (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) ? Readiness::readable : 0;
}

/// Milliseconds for epoll_wait, rounded up so that a wait never ends before its time.
int timeoutMilliseconds(std::optional<std::chrono::nanoseconds> timeout) {
    if (!timeout) return -1;
    if (*timeout <= std::chrono::nanoseconds::zero()) return 0;
    // For example, 1.2 ms becomes 2, where truncation would give 1 and end the wait early.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
    return milliseconds > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : int(milliseconds);
}

}  // namespace

DescriptorPoller::DescriptorPoller() : epoll_(makeEpoll()), wakeFd_(makeEventFd(epoll_)) {}

DescriptorPoller::~DescriptorPoller() {
    ::close(wakeFd_);
    ::close(epoll_);
}

void DescriptorPoller::wake() {
    const std::uint64_t one = 1;
    // Cannot fail short of a counter at its maximum, which is then readable anyway.
    (void)::write(wakeFd_, &one, sizeof(one));
}

void DescriptorPoller::wait(std::optional<std::chrono::nanoseconds> timeout, std::vector<Ready>& ready) {
    // At most 32 events are taken per wait. The watches are level-triggered, so descriptors left
    // over are reported by a later one.
    std::array<epoll_event, 32> events{};
    int count = ::epoll_wait(epoll_, events.data(), int(events.size()), timeoutMilliseconds(timeout));
    if (count <= 0) return;  // timed out, or a signal: the caller looks again
    // Locked only after epoll_wait returns, so other threads can change watches while this one
    // sleeps.
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count; ++i) {
        if (events[std::size_t(i)].data.u64 == wakeToken) {
            // The read resets the counter to zero: three wakes before a wait end just that one.
            // Left unread, the eventfd would end every later wait at once.
            std::uint64_t value = 0;
            (void)::read(wakeFd_, &value, sizeof(value));
            continue;
        }
        // A watch ended since the kernel reported it is skipped.
        auto found = watches_.find(events[std::size_t(i)].data.u64);
        if (found != watches_.end()) ready.push_back(Ready{found->second.handler, readinessOf(events[std::size_t(i)].events)});
    }
}

std::uint64_t DescriptorPoller::watch(int fd, unsigned interest, WatchHandler handler) {
    // Held from before the kernel knows the token until the map does, so a wait that sees the
    // descriptor ready at once still finds its watch. Tokens count up and are not reused, so a
    // late event cannot reach a newer watch on the same descriptor number.
    std::lock_guard lock(mutex_);
    const std::uint64_t token = nextToken_++;
    epoll_event event{};
    event.events = epollEvents(interest);
    event.data.u64 = token;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return 0;  // the caller waits elsewhere
    watches_.emplace(token, Watch{fd, std::make_shared<Handler>(std::move(handler))});
    watchCount_.store(watches_.size(), std::memory_order_relaxed);
    return token;
}

void DescriptorPoller::setInterest(std::uint64_t token, unsigned interest) {
    std::lock_guard lock(mutex_);
    auto found = watches_.find(token);
    if (found == watches_.end()) return;
    epoll_event event{};
    event.events = epollEvents(interest);
    event.data.u64 = token;
    (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, found->second.fd, &event);
}

void DescriptorPoller::unwatch(std::uint64_t token) {
    std::shared_ptr<Handler> handler;  // destroyed after the lock is let go
    {
        std::lock_guard lock(mutex_);
        auto found = watches_.find(token);
        if (found == watches_.end()) return;
        (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, found->second.fd, nullptr);
        handler = std::move(found->second.handler);
        // A wait may already have handed this handler out; the flag tells the executor to skip it.
        handler->active.store(false);
        watches_.erase(found);
        watchCount_.store(watches_.size(), std::memory_order_relaxed);
    }
}

}  // namespace harrowmet::detail
