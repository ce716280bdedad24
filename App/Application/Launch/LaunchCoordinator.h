#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "Application/Launch/AppEnvironment.h"
#include "Application/Support/UserFacingError.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Observable.h"
#include "Platform/Concurrency/Subscription.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskScope.h"

namespace harrowmet {

/// Starts the application's services once and says how that went: loading, ready with the one
/// environment of the process, or failed with the message to show (and a retry after a failure).
/// Belongs to the main executor.
class LaunchCoordinator {
public:
    /// The bootstrap of one attempt: the environment, or the error that stopped it.
    using Bootstrap = std::function<Task<std::shared_ptr<AppEnvironment>>()>;

    class State {
    public:
        enum class Case { loading, ready, failed };

        static State loading() { return State(Case::loading, nullptr, std::nullopt); }
        static State ready(std::shared_ptr<AppEnvironment> environment) {
            return State(Case::ready, std::move(environment), std::nullopt);
        }
        static State failed(UserFacingError error) { return State(Case::failed, nullptr, std::move(error)); }

        Case kind() const { return case_; }
        /// Set when ready.
        const std::shared_ptr<AppEnvironment>& environment() const { return environment_; }
        /// Set when failed.
        const std::optional<UserFacingError>& error() const { return error_; }

        friend bool operator==(const State&, const State&) = default;

    private:
        State(Case c, std::shared_ptr<AppEnvironment> environment, std::optional<UserFacingError> error)
            : case_(c), environment_(std::move(environment)), error_(std::move(error)) {}
        Case case_;
        std::shared_ptr<AppEnvironment> environment_;
        std::optional<UserFacingError> error_;
    };

    LaunchCoordinator(Bootstrap bootstrap, Executor& mainExecutor);
    LaunchCoordinator(const LaunchCoordinator&) = delete;
    LaunchCoordinator& operator=(const LaunchCoordinator&) = delete;
    /// An attempt under way is abandoned.
    ~LaunchCoordinator();

    const State& state() const { return state_.value(); }
    Subscription observeState(std::function<void(const State&)> observer) { return state_.observe(std::move(observer)); }

    /// Starts the launch unless one was started already (also one that has ended).
    void start();
    /// After a failure only: back to loading and a new attempt.
    void retry();

    /// Whether a launch task exists (from the first start until a retry replaces it).
    bool hasTask() const { return hasTask_; }
    /// How many attempts have started.
    int attempts() const { return attempts_; }
    /// What stopped the last failed attempt, as thrown: the headless program prints its causes.
    std::exception_ptr lastFailure() const { return lastFailure_; }

private:
    Task<void> launch();

    Bootstrap bootstrap_;
    Executor& mainExecutor_;
    Observable<State> state_{State::loading()};
    bool hasTask_ = false;
    int attempts_ = 0;
    std::exception_ptr lastFailure_;
    TaskScope scope_;  // last: an attempt under way goes before what it uses
};

}  // namespace harrowmet
