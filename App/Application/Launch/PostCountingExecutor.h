#pragma once

#include <atomic>
#include <cstdint>

#include "Platform/Concurrency/Executor.h"

namespace harrowmet {

/// Hands every job on to another executor and counts them, so that the end of the program can tell
/// when the main thread has gone quiet (no job posted while the database caught up).
class PostCountingExecutor final : public Executor {
public:
    explicit PostCountingExecutor(Executor& inner) : inner_(inner) {}
    PostCountingExecutor(const PostCountingExecutor&) = delete;
    PostCountingExecutor& operator=(const PostCountingExecutor&) = delete;

    void post(Job job) override {
        posted_.fetch_add(1, std::memory_order_relaxed);
        inner_.post(std::move(job));
    }
    /// The jobs run as the inner executor's.
    bool isCurrent() const override { return inner_.isCurrent(); }

    std::uint64_t posted() const { return posted_.load(std::memory_order_relaxed); }

private:
    Executor& inner_;
    std::atomic<std::uint64_t> posted_{0};
};

}  // namespace harrowmet
