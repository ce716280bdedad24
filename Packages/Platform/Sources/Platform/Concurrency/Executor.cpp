/*
 * Supplies what executors share: tracking which one the current thread is running a job for, and
 * catching what escapes a job or a watch handler. Both kinds of work go through runAsJobOf, which
 * passes exceptions to the installed handler, or to stderr when there is none.
 */
#include "Platform/Concurrency/Executor.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace harrowmet {

namespace {

thread_local const Executor* currentExecutor = nullptr;

std::mutex handlerMutex;
UncaughtExceptionHandler installedHandler;

void writeToStandardError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "harrowmet: uncaught exception in a job: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "harrowmet: uncaught exception of unknown type in a job\n");
    }
}

/// Runs `work` as a job of `executor`: `isCurrent` holds meanwhile, and what it throws is reported.
template <class Work>
void runAsJobOf(const Executor* executor, Work&& work) {
    // The previous value is put back afterwards, so when a job of one executor runs a job of
    // another, isCurrent holds again for the outer one once the inner ends.
    const Executor* previous = std::exchange(currentExecutor, executor);
    try {
        work();
    } catch (...) {
        reportUncaughtException(std::current_exception());
    }
    currentExecutor = previous;
}

}  // namespace

bool Executor::isCurrent() const { return currentExecutor == this; }

void Executor::runJob(Job& job) { runAsJobOf(this, job); }

void Executor::runWatch(const WatchHandler& handler, unsigned ready) {
    runAsJobOf(this, [&] { handler(ready); });
}

// Token 0 tells the caller that nothing is watched, so the two defaults below have nothing to do.
std::uint64_t Executor::watch(int, unsigned, WatchHandler) { return 0; }
void Executor::setInterest(std::uint64_t, unsigned) {}
void Executor::unwatch(std::uint64_t) {}

UncaughtExceptionHandler setUncaughtExceptionHandler(UncaughtExceptionHandler handler) {
    std::lock_guard lock(handlerMutex);
    return std::exchange(installedHandler, std::move(handler));
}

void reportUncaughtException(std::exception_ptr error) noexcept {
    if (!error) return;
    // Copied under the lock and called outside it, so a handler may itself install another without
    // deadlock.
    UncaughtExceptionHandler handler;
    {
        std::lock_guard lock(handlerMutex);
        handler = installedHandler;
    }
    try {
        if (handler) {
            handler(error);
        } else {
            writeToStandardError(error);
        }
    } catch (...) {
        // A failing handler has nowhere left to report to.
    }
}

}  // namespace harrowmet
