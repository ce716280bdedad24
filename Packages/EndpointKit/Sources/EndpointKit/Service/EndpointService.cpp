/*
 * Starts the endpoint service and keeps it enforcing. The hub begins listening first, then one
 * task on the main executor tries to open the kernel event source, pausing longer after each
 * retryable failure. Once a source opens, that same task builds the enforcer on it, attaches it to
 * the hub and stays suspended in the enforcer's run. Asks and activity go from the enforcer to the
 * hub through callbacks, while snapshots reach the enforcer through the attachment.
 */
#include "EndpointKit/Service/EndpointService.h"

#include <algorithm>

#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/Concurrency/Sleep.h"

namespace harrowmet {

namespace {

// Gives the ask callbacks the same return type on both paths, which their deduced lambda return
// type requires.
Task<std::optional<NetworkVerdict>> noAnswer() { co_return std::nullopt; }

}  // namespace

// The hub is built from `environment_`, not from the parameter, which has been moved from by then;
// this relies on `environment_` being declared before `ipc_`.
EndpointService::EndpointService(Environment environment)
    : environment_(std::move(environment)),
      ipc_(EndpointIPC::make(EndpointIPC::Environment{environment_.clock, environment_.connections,
                                                      environment_.utility, environment_.stateFolder,
                                                      environment_.socketFolder, environment_.verifier,
                                                      environment_.relaunchesOnFailure, environment_.endProcess})) {}

// The body runs before any member is destroyed, so the enforcer still exists while the hub forgets
// it.
EndpointService::~EndpointService() {
    // Calls arriving from now on find no enforcer; the enforcer answers what still waits as it goes.
    ipc_->detach();
    ipc_->stopListening();
}

void EndpointService::start() {
    ipc_->startListening();
    startup_ = tasks_.spawn(environment_.main, openClient());
}

// Turns each way the factory can fail into an error value: a missing factory, a null source and a
// thrown exception all come back as retryable kinds, so `openClient` tries again instead of ending
// with an exception.
EndpointSourceResult EndpointService::openSource() {
    try {
        EndpointSourceResult result = environment_.sourceFactory ? environment_.sourceFactory()
                                                                 : unavailableEndpointSource()();
        // `enforce` dereferences the source, so a null one must not pass as success.
        if (auto* source = std::get_if<std::unique_ptr<EndpointEventSource>>(&result); source && !*source)
            return EndpointSetupError::unknownResult(0);
        return result;
    } catch (const std::exception& error) {
        return EndpointSetupError::of(EndpointSetupError::Kind::internal, Redacted::describe(error));
    } catch (...) {
        return EndpointSetupError::of(EndpointSetupError::Kind::internal);
    }
}

Task<void> EndpointService::openClient() {
    const Log& log = Log::endpointSecurity();
    Duration delay = firstRetryDelay;
    int attempt = 1;
    for (;;) {
        EndpointSourceResult result = openSource();
        if (auto* source = std::get_if<std::unique_ptr<EndpointEventSource>>(&result)) {
            ipc_->markClient(ExtensionHealth::Client::running());
            log.notice("Endpoint Security client connected (attempt " + std::to_string(attempt) + ")");
            Task<void> enforcing = enforce(std::move(*source));
            co_await std::move(enforcing);
            // Retries cover opening only: when the event stream ends, the task finishes and no new
            // source is opened.
            co_return;
        }
        const EndpointSetupError& error = std::get<EndpointSetupError>(result);
        ipc_->markClient(error.healthState());
        if (attempt == 1) {
            log.fault("Endpoint Security client unavailable: " + error.description());
        } else {
            log.debug("Endpoint Security client still unavailable (attempt " + std::to_string(attempt) +
                      "): " + error.description());
        }
        if (!error.isRetryable()) co_return;
        // Only the service going away cancels this task: stop rather than retry without a pause.
        const SleepResult slept = co_await sleepFor(environment_.clock, delay);
        if (slept == SleepResult::cancelled) co_return;
        // The pauses run 3, 6, 12, 24 and then 30 s, since doubling 24 to 48 is cut to the limit.
        delay = std::min(delay * 2, longestRetryDelay);
        ++attempt;
    }
}

Task<void> EndpointService::enforce(std::unique_ptr<EndpointEventSource> source) {
    // The enforcer takes the source by reference, so the source must already sit in the member
    // that outlives it.
    source_ = std::move(source);
    std::weak_ptr<EndpointIPC> hub = ipc_;
    enforcer_ = std::make_unique<EndpointEnforcer>(
        *source_, environment_.main, environment_.clock,
        [hub](ProcessIdentity child, std::optional<AppIdentity> parentApp) {
            if (auto ipc = hub.lock()) return ipc->askExec(std::move(child), std::move(parentApp));
            return noAnswer();
        },
        [hub](FileAskRequest request) {
            if (auto ipc = hub.lock()) return ipc->askFile(std::move(request));
            return noAnswer();
        },
        [hub](const EndpointActivityRecord& record) {
            if (auto ipc = hub.lock()) ipc->enqueueActivity(record);
        },
        environment_.enforcerOptions);
    // Attach before reading the cache: a snapshot delivered between a load and a later attach
    // would reach only the cache, and the enforcer would miss it. Nothing suspends before `run`,
    // so deliveries queued on `main` are applied after the cached snapshot.
    ipc_->attach(*enforcer_, environment_.main);

    if (std::optional<SnapshotEnvelope> cached = ipc_->cache().load()) {
        enforcer_->update(*cached);
        Log::endpointSecurity().notice("Loaded cached snapshot v" + std::to_string(cached->version()));
    }
    Task<void> running = enforcer_->run();
    co_await std::move(running);
}

}  // namespace harrowmet
