/*
 * Runs the bootstrap as a task on the main executor and turns its outcome into the observed state.
 * start() spawns launch(), which ends in ready or failed; retry() leads from failed back to
 * loading and through start() again. A cancelled bootstrap changes no state.
 */
#include "Application/Launch/LaunchCoordinator.h"

#include "HarrowmetSupport/Logging/Log.h"

namespace harrowmet {

LaunchCoordinator::LaunchCoordinator(Bootstrap bootstrap, Executor& mainExecutor)
    : bootstrap_(std::move(bootstrap)), mainExecutor_(mainExecutor) {}

LaunchCoordinator::~LaunchCoordinator() = default;

void LaunchCoordinator::start() {
    if (hasTask_) return;
    hasTask_ = true;
    ++attempts_;
    scope_.spawn(mainExecutor_, launch());
}

void LaunchCoordinator::retry() {
    if (state().kind() != State::Case::failed) return;
    // start() returns at once while this is set.
    hasTask_ = false;  // the finished attempt is simply let go
    state_.set(State::loading());
    start();
}

Task<void> LaunchCoordinator::launch() {
    std::exception_ptr failure;
    std::shared_ptr<AppEnvironment> environment;
    try {
        environment = co_await bootstrap_();
    } catch (const TaskCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // A null environment without an exception counts as a failure too, so the ready state always
    // carries an environment.
    if (!failure && !environment) failure = std::make_exception_ptr(std::runtime_error("the bootstrap built nothing"));
    if (failure) {
        lastFailure_ = failure;
        state_.set(State::failed(UserFacingError::from(failure, "Bootstrap failed", Log::app())));
        co_return;
    }
    lastFailure_ = nullptr;
    // Said before the state changes: observers may take the environment along.
    Log::app().notice(environment->startLine());
    state_.set(State::ready(std::move(environment)));
}

}  // namespace harrowmet
