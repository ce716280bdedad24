/*
 * Maps each fold key to the row id that last stored it, for the newest window seen so far. Lookups
 * and insertions each hold one mutex for their whole body, so no reader meets a half-finished
 * eviction. Storing a key is also what moves the window forward and bounds the size.
 */
#include "Storage/Repositories/FoldRowIndex.h"

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

std::size_t FoldRowIndex::ExactKeyHash::operator()(const ActivityFolding::Key& k) const noexcept {
    return hashValues(k.subject, k.team, k.governing, k.target, k.source, k.executable, k.originBundle, k.chain,
                      k.windowIndex);
}

bool FoldRowIndex::ExactKeyEqual::operator()(const ActivityFolding::Key& a, const ActivityFolding::Key& b) const noexcept {
    return a.windowIndex == b.windowIndex && a.source == b.source && a.subject == b.subject && a.team == b.team &&
           a.governing == b.governing && a.target == b.target && a.executable == b.executable &&
           a.originBundle == b.originBundle && a.chain == b.chain;
}

std::optional<std::int64_t> FoldRowIndex::row(const ActivityFolding::Key& for_) const {
    std::lock_guard guard(lock_);
    const auto found = rows_.find(for_);
    if (found == rows_.end()) return std::nullopt;
    return found->second;
}

void FoldRowIndex::remember(std::int64_t id, const ActivityFolding::Key& for_) {
    std::lock_guard guard(lock_);
    if (for_.windowIndex > newestWindow_) {
        newestWindow_ = for_.windowIndex;
        // newestWindow_ never moves back: a late key of an earlier window is still stored and
        // stays until the next advance or a full index.
        std::erase_if(rows_, [this](const auto& entry) { return entry.first.windowIndex < newestWindow_; });
    }
    // Checking before the insertion keeps the map at or below capacity.
    if (rows_.size() >= capacity) rows_.clear();
    rows_.insert_or_assign(for_, id);
}

std::size_t FoldRowIndex::count() const {
    std::lock_guard guard(lock_);
    return rows_.size();
}

}  // namespace harrowmet
