#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "AIKit/Providers/AIProvider.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Task.h"

namespace harrowmet {

/// Runs the blocking provider calls off the main thread: each on a thread of its own, so a slow model
/// never holds up another question, and at most `maxConcurrentCalls` of them: a call beyond that fails
/// at once as busy. The awaiting task is bounded by the call's time limit; when the limit passes or the
/// task goes, the request's cancellation flag is raised and the transport ends the exchange. Destroying
/// the runner raises every flag and joins the threads.
class ProviderCallRunner {
public:
    ProviderCallRunner() = default;
    ProviderCallRunner(const ProviderCallRunner&) = delete;
    ProviderCallRunner& operator=(const ProviderCallRunner&) = delete;
    ~ProviderCallRunner();

    /// Threads of calls that have not ended, the abandoned ones included (they end at their transport's
    /// next look at the cancellation flag).
    static constexpr std::size_t maxConcurrentCalls = 8;

    /// Work on the reply that must not run on the awaiting task's thread (reading a large reply); it
    /// runs on the call's thread before the reply is handed over, and may change the reply.
    using Digest = std::function<void(AIResponse&)>;

    /// The reply, the provider's error, AIError busy while `maxConcurrentCalls` calls run, or AIError
    /// network "timed out" once `limit` of continuous time has passed. Resumes on the awaiting task's
    /// executor.
    Task<AIResponse> complete(std::shared_ptr<const AIProvider> provider, AIRequest request, Duration limit,
                              Clock& clock, Digest digest = {});

    /// Calls whose thread has not ended yet.
    std::size_t runningCount();

private:
    struct Call {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> cancelled;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    void reapFinished();

    std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace harrowmet
