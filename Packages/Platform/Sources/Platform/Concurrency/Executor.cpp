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

}  // namespace

bool Executor::isCurrent() const { return currentExecutor == this; }

void Executor::runJob(Job& job) {
    const Executor* previous = std::exchange(currentExecutor, this);
    try {
        job();
    } catch (...) {
        reportUncaughtException(std::current_exception());
    }
    currentExecutor = previous;
}

void Executor::runWatch(const WatchHandler& handler, unsigned ready) {
    const Executor* previous = std::exchange(currentExecutor, this);
    try {
        handler(ready);
    } catch (...) {
        reportUncaughtException(std::current_exception());
    }
    currentExecutor = previous;
}

std::uint64_t Executor::watch(int, unsigned, WatchHandler) { return 0; }
void Executor::setInterest(std::uint64_t, unsigned) {}
void Executor::unwatch(std::uint64_t) {}

UncaughtExceptionHandler setUncaughtExceptionHandler(UncaughtExceptionHandler handler) {
    std::lock_guard lock(handlerMutex);
    return std::exchange(installedHandler, std::move(handler));
}

void reportUncaughtException(std::exception_ptr error) noexcept {
    if (!error) return;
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
