#pragma once

// The application's database opened by a test, as the application opens it: its storage on its own
// queue, the test's thread as the main loop.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>

#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Storage/StorageStack.h"

namespace harrowmet::endtoend {

/// The application's main loop on the test's thread, the database on its own queue.
class Database {
public:
    explicit Database(const std::filesystem::path& file) { storage_ = run(StorageStack::open(file)); }

    StorageStack& storage() { return *storage_; }
    RunLoopExecutor& main() { return main_; }
    SystemClock& clock() { return clock_; }

    template <class T>
    std::optional<T> run(Task<T> task) {
        std::optional<T> value;
        bool done = false;
        spawn(main_, capture(std::move(task), &value, &done));
        main_.runUntil([&] { return done; }, std::chrono::seconds(30));
        return value;
    }
    bool run(Task<void> task) {
        bool done = false;
        spawn(main_, finish(std::move(task), &done));
        return main_.runUntil([&] { return done; }, std::chrono::seconds(30));
    }

private:
    template <class T>
    static Task<void> capture(Task<T> task, std::optional<T>* value, bool* done) {
        try {
            value->emplace(co_await std::move(task));
        } catch (const std::exception& error) {
            ADD_FAILURE() << "database task failed: " << error.what();
        }
        *done = true;
    }
    static Task<void> finish(Task<void> task, bool* done) {
        try {
            co_await std::move(task);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "database task failed: " << error.what();
        }
        *done = true;
    }

    RunLoopExecutor main_;
    SystemClock clock_;
    std::optional<StorageStack> storage_;
};

}  // namespace harrowmet::endtoend
