#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "FirewallCore/Identity/ProcessIdentity.h"
#include "FirewallCore/ProcessTree/ProcessTree.h"
#include "SharedModels/ProcessInspection/ProcessLineages.h"

namespace harrowmet {

class ProcessInspector;

/// Builds the process tree of a flow's source process: the process and up to 8 of its ancestors,
/// with two bounded caches so that repeated flows of one process cost no new /proc reads.
///
/// Both caches key a process by its pid together with its start time in clock ticks since boot,
/// never by the pid alone or by whole seconds: a pid reused within the same second by another
/// program is looked up afresh instead of inheriting the earlier process's identity.
///
/// With the lineages kept from process news (ProcessLineages), a process they hold gets its tree from
/// them: the processes it descends from as they were when it was made, whatever has exited or been
/// reused since. Only a process they lack that ran before they were followed is walked through its
/// running parents; one made later whose news never came is judged without a lineage.
///
/// Shared by the flow threads: the lock guards only the maps; the functions, the walk and the
/// building of a tree run outside it.
class AncestryBuilder {
public:
    using IdentityFunction = std::function<std::optional<ProcessIdentity>(std::int32_t)>;
    /// A process's start time in a unit fine enough to tell a reused pid apart (ticks since boot).
    using StartTimeFunction = std::function<std::optional<std::int64_t>(std::int32_t)>;

    static constexpr std::size_t limit = 4096;
    static constexpr int maximumAncestors = 8;

    AncestryBuilder(IdentityFunction identity, StartTimeFunction startTime);

    /// Over the given inspector's identity(of:) and startTimeTicks(of:); the inspector must outlive
    /// the builder (ProcessInspector::system() does).
    static std::shared_ptr<AncestryBuilder> over(const ProcessInspector& inspector);

    /// Takes lineages from `lineages` from now on (none: walks the running parents only).
    void useLineages(std::shared_ptr<ProcessLineages> lineages);

    /// The tree holding `process` (as given) and its known ancestors. `pidVersion` pins the process
    /// the caller saw: its start time in ticks since boot. A later call with the same pid and
    /// version reuses the ancestors found the first time; another version builds anew.
    ProcessTree tree(const ProcessIdentity& process, std::uint64_t pidVersion);
    /// The same tree, shared instead of copied: the cached one itself while it holds `process` as
    /// given. Never changed afterwards, so a caller may keep it and compare it by address: another
    /// identity for the pid (an exec) or another version (a reused pid) gives another tree.
    std::shared_ptr<const ProcessTree> sharedTree(const ProcessIdentity& process, std::uint64_t pidVersion);

    std::size_t cachedAncestorCount() const;
    std::size_t cachedTreeCount() const;

private:
    struct Key {
        std::int64_t pid;
        std::uint64_t start;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return std::hash<std::uint64_t>{}(k.start * 0x9e3779b97f4a7c15ULL ^ static_cast<std::uint64_t>(k.pid));
        }
    };

    std::optional<ProcessIdentity> ancestor(std::int32_t processID);

    const IdentityFunction identity_;
    const StartTimeFunction startTime_;
    mutable std::mutex lock_;
    std::unordered_map<Key, ProcessIdentity, KeyHash> ancestors_;
    std::unordered_map<Key, std::shared_ptr<const ProcessTree>, KeyHash> trees_;
    std::shared_ptr<ProcessLineages> lineages_;
    struct FromLineage {
        std::shared_ptr<const ProcessTree> lineage;
        std::shared_ptr<const ProcessTree> tree;
    };
    std::unordered_map<Key, FromLineage, KeyHash> fromLineages_;
};

}  // namespace harrowmet
