#pragma once

// The launch on one thread: the main executor is a ManualExecutor (behind the counting executor the
// program uses), time a VirtualClock, every serial queue of the application the main executor itself,
// the services' sockets a private folder (with fake services when a test starts them), desktop entries
// a fixture folder, and the login item, the root helper and the notification server fakes.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Application/Launch/AppEnvironment.h"
#include "Application/Launch/PostCountingExecutor.h"
#include "Enforcement/EnforcementTestSupport.h"
#include "Platform/CodeSigning/TableIdentitySource.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/VirtualClock.h"
#include "Platform/LoginItems/LoginItemService.h"
#include "Platform/Notifications/NotificationPresenter.h"
#include "Support/RegistryTestSupport.h"
#include "Support/ServiceTestSupport.h"

namespace harrowmet::testing {

/// The login-item service in memory.
class FakeLoginItem final : public LoginItemService {
public:
    LoginItemStatus current = LoginItemStatus::notRegistered;
    /// Registration fails with this while set.
    std::optional<LoginItemError> failure;
    int registrations = 0;
    mutable int statusReads = 0;

    LoginItemStatus status() const override {
        ++statusReads;
        return current;
    }
    std::optional<LoginItemError> registerItem() override {
        ++registrations;
        if (failure) return failure;
        current = LoginItemStatus::enabled;
        return std::nullopt;
    }
    std::optional<LoginItemError> unregisterItem() override {
        if (current == LoginItemStatus::notRegistered)
            return LoginItemError(LoginItemError::Case::notRegistered, "not registered");
        current = LoginItemStatus::notRegistered;
        return std::nullopt;
    }
};

/// Grants permission and keeps what was posted.
class RecordingNotificationPresenter final : public NotificationPresenter {
public:
    std::vector<std::string> titles;
    int authorizationRequests = 0;

    Task<void> present(std::string title, std::string, std::string) override {
        titles.push_back(std::move(title));
        co_return;
    }
    Task<bool> requestAuthorization() override {
        ++authorizationRequests;
        co_return true;
    }
    void setRouter(std::weak_ptr<NotificationRouter>) override {}
};

/// The root helper that is never asked anything here; it keeps what it was given.
class IdleSystemExtensionBackend final : public SystemExtensionBackend {
public:
    std::vector<std::shared_ptr<SystemExtensionRequest>> submitted;
    void submit(std::shared_ptr<SystemExtensionRequest> request) override { submitted.push_back(std::move(request)); }
};

/// The activity repository with a count of the pruning calls.
class CountingActivityRepository final : public ActivityRepository {
public:
    explicit CountingActivityRepository(std::shared_ptr<ActivityRepository> inner) : inner_(std::move(inner)) {}
    std::atomic<int> perBucketPrunes{0};
    /// Prune calls under way; a call whose task was abandoned counts as ended when its frame goes.
    std::atomic<int> pruning{0};
    std::atomic<int> appends{0};
    std::atomic<int> removes{0};

    Task<void> append(std::vector<ActivityEvent> events) override {
        ++appends;
        co_await inner_->append(std::move(events));
    }
    Task<std::vector<ActivityEvent>> recent(std::int64_t limit, ActivityFilter filter) override {
        co_return co_await inner_->recent(limit, std::move(filter));
    }
    Task<std::vector<ActivityEvent>> recentPerBucket(std::int64_t perBucket, std::int64_t limit) override {
        co_return co_await inner_->recentPerBucket(perBucket, limit);
    }
    Task<std::int64_t> count(ActivityFilter filter) override { co_return co_await inner_->count(std::move(filter)); }
    Task<std::int64_t> prune(Date olderThan) override { co_return co_await inner_->prune(olderThan); }
    Task<std::int64_t> pruneKeepingNewestPerBucket(std::int64_t n) override {
        ++perBucketPrunes;
        const UnderWay underWay(pruning);
        co_return co_await inner_->pruneKeepingNewestPerBucket(n);
    }
    Task<std::int64_t> pruneKeepingNewest(std::int64_t n) override {
        const UnderWay underWay(pruning);
        co_return co_await inner_->pruneKeepingNewest(n);
    }
    Task<std::int64_t> remove(std::string subjectIdentifier) override {
        const std::int64_t removed = co_await inner_->remove(std::move(subjectIdentifier));
        ++removes;
        co_return removed;
    }

private:
    struct UnderWay {
        explicit UnderWay(std::atomic<int>& count) : count_(count) { ++count_; }
        ~UnderWay() { --count_; }
        UnderWay(const UnderWay&) = delete;
        UnderWay& operator=(const UnderWay&) = delete;
        std::atomic<int>& count_;
    };
    std::shared_ptr<ActivityRepository> inner_;
};

/// One process of the application under test.
class LaunchHarness {
public:
    ManualExecutor loop;
    harrowmet::PostCountingExecutor main{loop};
    /// Dropped first at the end, while the executors can still take the destruction of its sleepers.
    std::unique_ptr<VirtualClock> clockHolder = std::make_unique<VirtualClock>();
    VirtualClock& clock = *clockHolder;
    TemporaryFolder sockets;
    DesktopFixture desktop;
    std::shared_ptr<FakePeerVerifier> verifier = std::make_shared<FakePeerVerifier>();
    std::shared_ptr<IdleSystemExtensionBackend> backend = std::make_shared<IdleSystemExtensionBackend>();
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    std::shared_ptr<RecordingNotificationPresenter> notifications = std::make_shared<RecordingNotificationPresenter>();
    AppPlatform platform{
        .main = main,
        .clock = clock,
        .background = main,
        .inProcessDistribution = main,
        .filterDistribution = main,
        .endpointDistribution = main,
        .socketFolder = sockets.path(),
        .filterVerifier = verifier,
        .endpointVerifier = verifier,
        .identities = desktop.code,
        .inspector = desktop.inspector,
        .extensionBackend = backend,
        .bundledBuild = {},
        .loginItem = loginItem,
        .notifications = notifications,
        .homeDirectory = "/home/alice",
    };
    AppProcess process;

    ~LaunchHarness() {
        try {
            drain();
            process.endPruneLoop();
            clockHolder.reset();
            drain();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    }

    /// Runs main-thread work until `done` holds (bounded in real time: the database and the sockets
    /// answer from threads of their own).
    void pumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            loop.runUntilIdle();
            if (done()) return;
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("launch work did not settle");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    /// Lets socket and database traffic settle for a short real while. Only for tearing down: a test
    /// waits for what it checks (pumpUntil), never for a fixed time.
    void drain(std::chrono::milliseconds realTime = std::chrono::milliseconds(30)) {
        const auto end = std::chrono::steady_clock::now() + realTime;
        while (std::chrono::steady_clock::now() < end) {
            loop.runUntilIdle();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        loop.runUntilIdle();
    }

    /// Advances virtual time, running the main-thread work each timer starts. What the work then waits
    /// for on other threads (sockets, the database) the test waits for with pumpUntil.
    void advance(Duration by) {
        loop.runUntilIdle();
        clockHolder->advance(by, loop);
    }

    /// Runs `task` on the main executor to its end and returns its value or rethrows its error. Time
    /// stands still meanwhile: a service that is not there answers no probe at once.
    template <class T>
    T run(Task<T> task) {
        auto state = std::make_shared<TaskResult<T>>();
        spawn(main, captureResult(std::move(task), state));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!state->done) {
            drain(std::chrono::milliseconds(5));
            if (state->done) break;
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("launch task did not end");
        }
        if (state->error) std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<T>) return std::move(*state->value);
    }

    /// `make` over `storage` in the mode given.
    std::shared_ptr<AppEnvironment> make(StorageStack storage, bool managesLocalProxyConfig = false) {
        return run(AppEnvironment::make(std::move(storage), nullptr, managesLocalProxyConfig, platform, process));
    }

    /// Destroys the environment on the main executor, as the program does.
    void release(std::shared_ptr<AppEnvironment>& environment) {
        main.post([taken = std::move(environment)]() mutable { taken.reset(); });
        drain();
    }

};

}  // namespace harrowmet::testing
