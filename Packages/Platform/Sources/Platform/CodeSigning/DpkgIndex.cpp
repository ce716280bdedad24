/*
 * Reduces the listed paths to a sorted vector of hashes, so a lookup is a binary search and no
 * path text is kept.
 */
#include "Platform/CodeSigning/DpkgIndex.h"

#include <algorithm>
#include <functional>

#include "Platform/CodeSigning/DpkgLists.h"

namespace harrowmet {

namespace {

// Hashes are comparable only within one run of the program, as std::hash promises no more.
std::uint64_t hashPath(std::string_view path) { return std::hash<std::string_view>{}(path); }

}  // namespace

std::shared_ptr<const DpkgIndex> DpkgIndex::load(const std::string& infoFolder, const std::string& rootForLinks,
                                                 const std::atomic<bool>* stop) {
    auto index = std::make_shared<DpkgIndex>();
    DpkgLists::forEachPath(infoFolder, rootForLinks, stop, [&index](std::string_view, std::string_view path) {
        index->hashes_.push_back(hashPath(path));
        return true;
    });
    // The search needs this order, and unique drops only adjacent equals: 7, 3, 7 ends as 3, 7.
    std::sort(index->hashes_.begin(), index->hashes_.end());
    index->hashes_.erase(std::unique(index->hashes_.begin(), index->hashes_.end()), index->hashes_.end());
    index->hashes_.shrink_to_fit();
    return index;
}

bool DpkgIndex::contains(std::string_view path) const {
    return std::binary_search(hashes_.begin(), hashes_.end(), hashPath(path));
}

}  // namespace harrowmet
