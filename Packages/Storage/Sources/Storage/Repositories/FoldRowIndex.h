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
///
/// Keys are told apart byte for byte, as the fold update's SQL compares them: two spellings of one
/// name (NFC and NFD) are two files on Linux and each keeps its own row. Were the index to join
/// them while SQL tells them apart, reads alternating between the two would add a row per read.
class FoldRowIndex {
public:
    /// Entries at which the index starts over.
    static constexpr std::size_t capacity = 50000;

    std::optional<std::int64_t> row(const ActivityFolding::Key& for_) const;
    /// A later window drops the entries of earlier ones; a full index is emptied first.
    void remember(std::int64_t id, const ActivityFolding::Key& for_);
    std::size_t count() const;

    /// Byte equality over every field of the key, and a hash that agrees with it.
    struct ExactKeyHash {
        std::size_t operator()(const ActivityFolding::Key& key) const noexcept;
    };
    struct ExactKeyEqual {
        bool operator()(const ActivityFolding::Key& a, const ActivityFolding::Key& b) const noexcept;
    };

private:
    mutable std::mutex lock_;
    std::unordered_map<ActivityFolding::Key, std::int64_t, ExactKeyHash, ExactKeyEqual> rows_;
    std::int64_t newestWindow_ = std::numeric_limits<std::int64_t>::min();
};

}  // namespace harrowmet
