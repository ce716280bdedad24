#pragma once

// Running a task to its end on a benchmark's own main loop.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace harrowmet::bench {

namespace detail {

inline Task<void> flagWhenDone(Task<void> task, bool* done) {
    co_await std::move(task);
    *done = true;
}

template <class T>
Task<void> keepValue(Task<T> task, std::optional<T>* value) {
    T result = co_await std::move(task);
    value->emplace(std::move(result));
}

}  // namespace detail

/// Runs `task` on `main` (the calling thread's loop) until it ends; throws when it takes over 30 s.
inline void runOnMainLoop(RunLoopExecutor& main, Task<void> task) {
    bool done = false;
    spawn(main, detail::flagWhenDone(std::move(task), &done));
    if (!main.runUntil([&] { return done; }, std::chrono::seconds(30))) throw std::runtime_error("task timed out");
}

template <class T>
T runOnMainLoop(RunLoopExecutor& main, Task<T> task) {
    std::optional<T> value;
    runOnMainLoop(main, detail::keepValue(std::move(task), &value));
    return std::move(*value);
}

}  // namespace harrowmet::bench
