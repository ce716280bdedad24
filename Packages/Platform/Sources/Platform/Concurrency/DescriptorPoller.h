#pragma once

// Internal to the executors that wait for descriptors themselves (SerialQueue, RunLoopExecutor).

#include "Platform/Concurrency/Executor.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace harrowmet::detail {

/// The waiting half of such an executor: one epoll set holding the executor's own wake-up (an eventfd)
/// and the descriptors watched on it, so that a post and a socket's data both wake the one thread.
class DescriptorPoller {
public:
    /// One watch's handler, and whether the watch still stands.
    struct Handler {
        explicit Handler(WatchHandler function) : function(std::move(function)) {}
        const WatchHandler function;
        std::atomic<bool> active{true};
    };

    /// A watch found ready by a wait: its handler, and what the descriptor is ready for. The executor calls
    /// it only while `handler->active` holds: a watch ended since the wait (by an earlier handler of the
    /// same look, say) is skipped.
    struct Ready {
        std::shared_ptr<Handler> handler;
        unsigned readiness;
    };

    /// Jobs an executor runs in a row before it looks at its watched descriptors again: one whose jobs
    /// never run out still reads its sockets.
    static constexpr unsigned jobsBetweenLooks = 16;

    /// Throws std::system_error when the kernel gives no epoll set or eventfd (out of descriptors).
    DescriptorPoller();
    ~DescriptorPoller();
    DescriptorPoller(const DescriptorPoller&) = delete;
    DescriptorPoller& operator=(const DescriptorPoller&) = delete;

    /// Ends the wait under way, or else the next one, at once. Thread-safe.
    void wake();

    /// Waits until woken or a watched descriptor is ready, at most `timeout` (none: no limit; zero: only
    /// looks), and appends the ready watches to `ready`. A wake-up is used up by the wait that sees it.
    void wait(std::optional<std::chrono::nanoseconds> timeout, std::vector<Ready>& ready);

    /// Whether any descriptor is watched (when none is, the executor need not look between its jobs).
    bool watching() const { return watchCount_.load(std::memory_order_relaxed) > 0; }

    // As Executor::watch, setInterest and unwatch. Thread-safe.
    std::uint64_t watch(int fd, unsigned interest, WatchHandler handler);
    void setInterest(std::uint64_t token, unsigned interest);
    void unwatch(std::uint64_t token);

private:
    struct Watch {
        int fd;
        std::shared_ptr<Handler> handler;
    };

    const int epoll_;
    const int wakeFd_;
    std::mutex mutex_;
    std::uint64_t nextToken_ = 1;  // 0 is the wake-up's own
    std::unordered_map<std::uint64_t, Watch> watches_;
    std::atomic<std::size_t> watchCount_{0};
};

}  // namespace harrowmet::detail
