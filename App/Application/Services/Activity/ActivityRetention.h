#pragma once

#include <cstdint>
#include <memory>

#include "Platform/Concurrency/Task.h"
#include "Storage/Repositories/ActivityRepository.h"

namespace harrowmet {

/// Keeps the activity table bounded.
struct ActivityRetention {
    static constexpr std::int64_t keepingNewestPerBucket = 256;
    static constexpr std::int64_t keepingNewest = 200000;

    /// Deletes the rows beyond the 256 newest of each bucket, then beyond the 200000 newest overall,
    /// and logs how many went (nothing when none did). Never fails: a failure is logged, and after a
    /// failed first step the second does not run.
    static Task<void> prune(std::shared_ptr<ActivityRepository> repository);
};

}  // namespace harrowmet
