#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace harrowmet::testing {

namespace detail {
template <class T>
Task<void> captureResult(Task<T> task, std::optional<T>* value, std::exception_ptr* error, bool* done) {
    try {
        value->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}

inline Task<void> captureVoid(Task<void> task, std::exception_ptr* error, bool* done) {
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}
}  // namespace detail

/// Runs a task to its end on a loop of the test's thread (database work hops to its own queue and
/// back) and returns its value or rethrows its error.
template <class T>
T runTask(Task<T> task) {
    RunLoopExecutor loop;
    std::exception_ptr error;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        spawn(loop, detail::captureVoid(std::move(task), &error, &done));
        if (!loop.runUntil([&] { return done; }, std::chrono::seconds(30))) throw std::runtime_error("task timed out");
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> value;
        spawn(loop, detail::captureResult(std::move(task), &value, &error, &done));
        if (!loop.runUntil([&] { return done; }, std::chrono::seconds(30))) throw std::runtime_error("task timed out");
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
}

}  // namespace harrowmet::testing
