/*
 * Gives a flow's process a tree of itself and its ancestors, from one of two sources. sharedTree
 * first asks the lineages, when some are set, and lays the process as given over the lineage it
 * gets. Without one it takes the tree cached for that pid and version, or walks the parent chain
 * through ancestor(), which caches each identity it reads. A tree is filled while only its builder
 * holds it and shared as const afterwards, so a change always means a new tree. The lock is taken
 * for each map access and released before lookups and building, so two threads may build the same
 * tree at once and the later one's stays cached.
 */
#include "SharedModels/ProcessInspection/AncestryBuilder.h"

#include "SharedModels/ProcessInspection/ProcessInspector.h"

namespace harrowmet {

AncestryBuilder::AncestryBuilder(IdentityFunction identity, StartTimeFunction startTime)
    : identity_(std::move(identity)), startTime_(std::move(startTime)) {}

std::shared_ptr<AncestryBuilder> AncestryBuilder::over(const ProcessInspector& inspector) {
    const ProcessInspector* source = &inspector;
    return std::make_shared<AncestryBuilder>([source](std::int32_t pid) { return source->identity(pid); },
                                             [source](std::int32_t pid) { return source->startTimeTicks(pid); });
}

void AncestryBuilder::useLineages(std::shared_ptr<ProcessLineages> lineages) {
    std::lock_guard guard(lock_);
    lineages_ = std::move(lineages);
    // These trees were built over the earlier source's lineages. The walked trees in trees_ do not
    // depend on a source and stay.
    fromLineages_.clear();
}

std::optional<ProcessIdentity> AncestryBuilder::ancestor(std::int32_t processID) {
    // Without a start time the process cannot be told from a later one with its pid.
    const auto start = startTime_(processID);
    if (!start) return std::nullopt;
    const Key key{processID, static_cast<std::uint64_t>(*start)};
    {
        std::lock_guard guard(lock_);
        if (auto it = ancestors_.find(key); it != ancestors_.end()) return it->second;
    }
    auto found = identity_(processID);
    // A failed lookup is not cached, so the next walk through this pid tries again.
    if (!found) return std::nullopt;
    std::lock_guard guard(lock_);
    // At the limit the whole map is emptied before the insertion, so it never holds more than 4096
    // entries, and what is dropped is read again when needed.
    if (ancestors_.size() >= limit) ancestors_.clear();
    ancestors_.insert_or_assign(key, *found);
    return found;
}

ProcessTree AncestryBuilder::tree(const ProcessIdentity& process, std::uint64_t pidVersion) {
    return *sharedTree(process, pidVersion);
}

std::shared_ptr<const ProcessTree> AncestryBuilder::sharedTree(const ProcessIdentity& process, std::uint64_t pidVersion) {
    const Key key{process.processID(), pidVersion};
    std::shared_ptr<ProcessLineages> lineages;
    {
        std::lock_guard guard(lock_);
        // Copied under the lock, so that a useLineages call on another thread cannot destroy the
        // source while it is used below.
        lineages = lineages_;
    }
    if (lineages) {
        if (std::shared_ptr<const ProcessTree> lineage = lineages->lineageFor(process, pidVersion)) {
            {
                std::lock_guard guard(lock_);
                // Comparing addresses is enough: the entry keeps its lineage alive, so a new
                // lineage cannot appear at the same address. Another address means the lineage was
                // made anew, and the tree over it is too.
                if (auto it = fromLineages_.find(key); it != fromLineages_.end() && it->second.lineage == lineage) {
                    const ProcessIdentity* held = it->second.tree->find(process.processID());
                    if (held && *held == process) return it->second.tree;
                }
            }
            // The process as the flow names it, over the lineage it was made with.
            auto built = std::make_shared<ProcessTree>(*lineage);
            built->recordExec(process);
            std::shared_ptr<const ProcessTree> shared = std::move(built);
            std::lock_guard guard(lock_);
            if (fromLineages_.size() >= limit) fromLineages_.clear();
            fromLineages_.insert_or_assign(key, FromLineage{std::move(lineage), shared});
            return shared;
        }
    }
    std::shared_ptr<const ProcessTree> cached;
    {
        std::lock_guard guard(lock_);
        if (auto it = trees_.find(key); it != trees_.end()) cached = it->second;
    }
    if (cached) {
        const ProcessIdentity* held = cached->find(process.processID());
        if (held && *held == process) return cached;
        // The process as given now (after an exec) over the ancestors found the first time; kept in
        // place of the earlier tree, which its holders still see unchanged.
        auto updated = std::make_shared<ProcessTree>(*cached);
        updated->recordExec(process);
        std::shared_ptr<const ProcessTree> shared = std::move(updated);
        std::lock_guard guard(lock_);
        // If another thread emptied the map meanwhile, nothing is stored; the caller still gets
        // its tree, and the next call walks again.
        if (auto it = trees_.find(key); it != trees_.end()) it->second = shared;
        return shared;
    }

    auto built = std::make_shared<ProcessTree>();
    // Recorded before the walk, so that the loop check below also finds the process itself: if 500
    // has parent 400 and 400 names 500 as its parent, the walk ends after 400.
    built->recordExec(process);
    std::int32_t parent = process.parentProcessID();
    for (int step = 0; step < maximumAncestors; ++step) {
        if (parent < 2) break;                      // no parent, or init, which never joins a tree
        if (built->find(parent) != nullptr) break;  // a loop in the parent chain
        auto next = ancestor(parent);
        // An ancestor that cannot be read ends the walk, and the shorter tree is cached like a
        // full one.
        if (!next) break;
        parent = next->parentProcessID();
        built->recordExec(*next);
    }

    std::shared_ptr<const ProcessTree> shared = std::move(built);
    std::lock_guard guard(lock_);
    if (trees_.size() >= limit) trees_.clear();
    trees_.insert_or_assign(key, shared);
    return shared;
}

std::size_t AncestryBuilder::cachedAncestorCount() const {
    std::lock_guard guard(lock_);
    return ancestors_.size();
}

std::size_t AncestryBuilder::cachedTreeCount() const {
    std::lock_guard guard(lock_);
    return trees_.size();
}

}  // namespace harrowmet
