#pragma once

#include "Platform/Concurrency/OneShot.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/XPC/XPCConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace harrowmet::testing {

/// Bound on waits for the transport's thread; never reached unless something is broken.
inline constexpr std::chrono::seconds transportPatience{20};

template <class T>
Task<void> storeResult(Task<T> task, std::shared_ptr<std::optional<T>> into) {
    T value = co_await std::move(task);
    into->emplace(std::move(value));
}

/// Starts `task` on `loop` and returns where its result will appear.
template <class T>
std::shared_ptr<std::optional<T>> start(RunLoopExecutor& loop, Task<T> task) {
    auto result = std::make_shared<std::optional<T>>();
    spawn(loop, storeResult(std::move(task), result));
    return result;
}

inline bool runUntil(RunLoopExecutor& loop, const std::function<bool()>& done) {
    return loop.runUntil(done, transportPatience);
}

template <class T>
T runToEnd(RunLoopExecutor& loop, Task<T> task) {
    auto result = start(loop, std::move(task));
    EXPECT_TRUE(runUntil(loop, [&] { return result->has_value(); }));
    return result->has_value() ? std::move(**result) : T{};
}

inline Task<std::optional<std::string>> answer(std::optional<std::string> reply) { co_return reply; }

inline Task<std::optional<std::string>> answerWhenResolved(OneShot<std::string> gate) {
    std::string reply = co_await gate.wait();
    co_return reply;
}

/// Runs its jobs, as its own, inside another executor, and cannot watch a descriptor: a connection on it
/// is read by the transport's I/O thread, the way taken for executors that do not wait for sockets.
class ForwardingExecutor final : public Executor {
public:
    explicit ForwardingExecutor(Executor& target) : target_(target) {}
    void post(Job job) override {
        target_.post([this, job = std::move(job)]() mutable { runJob(job); });
    }

private:
    Executor& target_;
};

/// A connected pair of Unix stream sockets.
struct SocketPair {
    int first = -1;
    int second = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        first = fds[0];
        second = fds[1];
    }
};

}  // namespace harrowmet::testing
