#include "Storage/Repositories/FoldRowIndex.h"

namespace harrowmet {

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
        std::erase_if(rows_, [this](const auto& entry) { return entry.first.windowIndex < newestWindow_; });
    }
    if (rows_.size() >= capacity) rows_.clear();
    rows_.insert_or_assign(for_, id);
}

std::size_t FoldRowIndex::count() const {
    std::lock_guard guard(lock_);
    return rows_.size();
}

}  // namespace harrowmet
