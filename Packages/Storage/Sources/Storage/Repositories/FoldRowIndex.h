#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "FirewallCore/Activity/ActivityFolding.h"

namespace harrowmet {

/// Which row holds the folded reads of each key in the newest ten-minute window. Memory only: after
/// a restart the first read of a key starts a new row. A remembered row may since have gone or been
/// reused; the fold update re-checks the row, so a stale entry only costs an insert.
class FoldRowIndex {
public:
    /// Entries at which the index starts over.
    static constexpr std::size_t capacity = 50000;

    std::optional<std::int64_t> row(const ActivityFolding::Key& for_) const;
    /// A later window drops the entries of earlier ones; a full index is emptied first.
    void remember(std::int64_t id, const ActivityFolding::Key& for_);
    std::size_t count() const;

private:
    mutable std::mutex lock_;
    std::unordered_map<ActivityFolding::Key, std::int64_t> rows_;
    std::int64_t newestWindow_ = std::numeric_limits<std::int64_t>::min();
};

}  // namespace harrowmet
