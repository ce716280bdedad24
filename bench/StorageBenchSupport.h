#pragma once

// Running storage tasks to their end from a benchmark's thread, and a throw-away database file.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Storage/StorageStack.h"

namespace harrowmet::bench {

template <class T>
Task<void> capture(Task<T> task, std::optional<T>* out, bool* done) {
    out->emplace(co_await std::move(task));
    *done = true;
}
inline Task<void> captureVoid(Task<void> task, bool* done) {
    co_await std::move(task);
    *done = true;
}

/// The task's value, waited for on a loop of this thread while the database works on its queue.
template <class T>
T run(Task<T> task) {
    RunLoopExecutor loop;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        spawn(loop, captureVoid(std::move(task), &done));
        loop.runUntil([&] { return done; }, std::chrono::minutes(1));
    } else {
        std::optional<T> out;
        spawn(loop, capture(std::move(task), &out, &done));
        loop.runUntil([&] { return done; }, std::chrono::minutes(1));
        return std::move(*out);
    }
}

/// A store opened on a file in a fresh temporary folder (write-ahead journal, as the application
/// runs it), removed afterwards.
struct FileStack {
    std::filesystem::path folder;
    StorageStack stack;

    FileStack()
        : folder(makeFolder()),
          stack(run(StorageStack::open(folder / "harrowmet.sqlite"))) {}
    ~FileStack() {
        stack = {};
        std::filesystem::remove_all(folder);
    }
    static std::filesystem::path makeFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "harrowmet-bench-XXXXXX").string();
        return mkdtemp(pattern.data());
    }
};

}  // namespace harrowmet::bench
