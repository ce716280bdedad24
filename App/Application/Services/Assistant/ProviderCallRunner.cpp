/*
 * Runs each provider call on a thread of its own while a coroutine waits for the reply under a
 * time limit. The thread answers through a one-shot; one shared flag asks it to stop, another
 * reports that it is done. A thread can outlast its waiter, so it stays listed until a later call
 * reaps it or the destructor joins it.
 */
#include "Application/Services/Assistant/ProviderCallRunner.h"

#include "Platform/Concurrency/OneShot.h"
#include "Platform/Concurrency/Timeout.h"

namespace harrowmet {

namespace {

Task<AIResponse> waitForReply(OneShot<AIResponse> reply) { co_return co_await reply.wait(); }

// Raises the flag however the awaiting task leaves (reply, error, time-out, cancel or abandonment);
// after a reply it changes nothing.
struct RaiseOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~RaiseOnExit() { flag->store(true, std::memory_order_release); }
};

}  // namespace

ProviderCallRunner::~ProviderCallRunner() {
    std::vector<Call> calls;
    {
        std::lock_guard lock(mutex_);
        calls.swap(calls_);
    }
    // All flags are raised before the first join, so the calls can wind down side by side. Each
    // join lasts until its provider returns.
    for (Call& call : calls) call.cancelled->store(true, std::memory_order_release);
    for (Call& call : calls)
        if (call.thread.joinable()) call.thread.join();
}

std::size_t ProviderCallRunner::runningCount() {
    reapFinished();
    std::lock_guard lock(mutex_);
    return calls_.size();
}

void ProviderCallRunner::reapFinished() {
    // Finished calls are moved out under the lock and joined after it is released.
    std::vector<Call> done;
    {
        std::lock_guard lock(mutex_);
        for (auto it = calls_.begin(); it != calls_.end();) {
            if (it->finished->load(std::memory_order_acquire)) {
                done.push_back(std::move(*it));
                it = calls_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Call& call : done)
        if (call.thread.joinable()) call.thread.join();
}

Task<AIResponse> ProviderCallRunner::complete(std::shared_ptr<const AIProvider> provider, AIRequest request,
                                              Duration limit, Clock& clock, Digest digest) {
    reapFinished();
    {
        std::lock_guard lock(mutex_);
        // A timed-out call keeps its place until its thread ends, so this can be thrown even when
        // nobody is waiting for a reply.
        if (calls_.size() >= maxConcurrentCalls) throw AIError::busy();
    }
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    request.cancelled = cancelled;
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    OneShot<AIResponse> reply;
    {
        std::lock_guard lock(mutex_);
        // The thread works on its own copies and shared flags, so it can run on after the waiting
        // coroutine is gone.
        calls_.push_back(Call{std::thread([provider, request, producer = reply.producer(), finished,
                                           digest = std::move(digest)]() mutable {
                                  try {
                                      AIResponse response = provider->complete(request);
                                      // Runs on the worker thread before the reply is delivered;
                                      // if it throws, the waiter gets that error instead of the
                                      // response.
                                      if (digest) digest(response);
                                      producer.resolve(std::move(response));
                                  } catch (...) {
                                      producer.fail(std::current_exception());
                                  }
                                  finished->store(true, std::memory_order_release);
                              }),
                              cancelled, finished});
    }
    RaiseOnExit raise{cancelled};
    Task<std::optional<AIResponse>> waiting = withTimeout(clock, limit, waitForReply(reply));
    std::optional<AIResponse> response = co_await std::move(waiting);
    if (!response) throw AIError::network("timed out");
    co_return std::move(*response);
}

}  // namespace harrowmet
