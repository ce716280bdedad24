#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "FirewallCore/Identity/ProcessIdentity.h"

namespace harrowmet {

/// The processes known to one owner, keyed by process identifier, with the lineage each one carries.
/// A plain value without locking: each owner mutates its own copy.
///
/// Which application governs a process is settled by its lineage, and the lineage is fixed when the
/// process is created: a fork's child takes its parent's lineage as it stands at the fork, and keeps it
/// when the parent exits, is reparented or its pid is taken by another program. An exec in place keeps
/// the earlier image as the new image's nearest ancestor, so the program it left still counts (as a
/// parent does for a child). Only a process recorded without news of its creation (read from the
/// running processes) finds its parent by pid, and only while that parent is held. A process found
/// after the news of its creation were lost carries no lineage at all: who governs it cannot be
/// established above it (`lineageIsLost`).
class ProcessTree {
public:
    /// Links of a lineage kept at most; a longer one is cut back to this when it grows past twice it.
    /// Attribution never looks further up than this.
    static constexpr std::size_t lineageLimit = 64;
    /// Exited processes kept for an exec that may still come for their pid (see recordExit).
    static constexpr std::size_t exitedLimit = 1024;

    ProcessTree() = default;

    /// A program launch. A pid the tree lacks is recorded with its parent's lineage when the tree holds
    /// the parent. For a pid it holds: the fork's copy is replaced (the child's lineage stays that of
    /// its fork); the same program again is refreshed in place; another program is an exec in place,
    /// whose earlier image becomes the new image's nearest ancestor. A pid that exited without being
    /// forked again since is the same process: a thread other than the leader exec'd, the kernel ended
    /// the leader (whose exit is told first) and gave the thread its pid.
    void recordExec(const ProcessIdentity& identity);
    /// A process running now whose creation's news were lost: recorded without a lineage, so that who
    /// governs it is not taken from whatever parent it has now (the one it was made by may have gone).
    /// A pid the tree holds keeps its lineage, as with recordExec.
    void recordWithoutLineage(const ProcessIdentity& identity);
    /// The child starts as a copy of its parent with the parent's lineage; a parent the tree does not
    /// hold records nothing.
    void recordFork(std::int32_t parentProcessID, std::int32_t childProcessID);
    /// Forgets the process; its descendants keep it in their lineage. Its entry is kept aside (the last
    /// exitedLimit of them) until its pid is forked again, for the exec of one of its threads.
    void recordExit(std::int32_t processID);
    /// Drops what recordExit kept aside: after lost news a pid may have been reused unseen.
    void forgetExited();
    /// Running processes read at once (in any order): each is recorded after its parent, so that it
    /// carries the parent's lineage. Entries already held are treated as `recordExec` treats them.
    void recordRunning(const std::vector<ProcessIdentity>& processes);

    std::size_t count() const { return nodes_.size(); }
    /// The identifiers held, in no order.
    std::vector<std::int32_t> processIDs() const;
    std::optional<ProcessIdentity> identity(std::int32_t of) const;
    /// The entry itself, without a copy; null when the tree does not hold it.
    const ProcessIdentity* find(std::int32_t processID) const;
    /// Whether the process's entry is still the copy its fork made (no exec seen since).
    bool isForkCopy(std::int32_t processID) const;

    /// The process and its ancestors, nearest first, at most maxDepth entries: its lineage, then (where
    /// the lineage was recorded without its creation) the parents held by pid. The walk ends where the
    /// lineage ends, at the first identifier the tree lacks, at a repeated identifier reached by pid or
    /// at a self-parented entry.
    std::vector<ProcessIdentity> ancestry(std::int32_t of, std::int64_t maxDepth) const;
    /// The same walk, pointing into the tree instead of copying: valid until the tree changes.
    std::vector<const ProcessIdentity*> ancestryEntries(std::int32_t of, std::int64_t maxDepth) const;
    /// The same walk, telling in `lineageLost` whether it ended as lineageIsLost says.
    std::vector<const ProcessIdentity*> ancestryEntries(std::int32_t of, std::int64_t maxDepth, bool& lineageLost) const;
    /// Whether the walk of `ancestry(of, maxDepth)` ends at a process recorded without a lineage
    /// (recordWithoutLineage): what governs `of` above that point cannot be established.
    bool lineageIsLost(std::int32_t of, std::int64_t maxDepth) const;

    /// A tree of the process alone with what its walk reads (its lineage, and the entries its walk
    /// reaches by pid), sharing them instead of copying: the same `ancestry` of it, however this tree
    /// changes later. Empty when the tree does not hold it.
    ProcessTree lineageOf(std::int32_t processID) const;

    /// Equal entries with equal lineages.
    friend bool operator==(const ProcessTree& a, const ProcessTree& b);

    std::size_t hash() const;

private:
    // One image of one process and where its lineage goes on. Shared, never changed once made: a
    // child's lineage holds its parent's links as they were at the fork.
    struct Link {
        enum class Up {
            lineage,  // `parent` is the next ancestor
            byPid,    // recorded without its creation: the parent is whatever the tree holds for its pid
            none,     // the lineage was cut back here
            lost,     // found after the news of its creation were lost: nothing above it is known
        };
        ProcessIdentity identity;
        std::shared_ptr<const Link> parent;
        Up up;
        bool isForkCopy;
        std::size_t depth;  // links in this lineage, this one included
    };
    using LinkPointer = std::shared_ptr<const Link>;

    static LinkPointer makeLink(ProcessIdentity identity, LinkPointer parent, Link::Up up, bool isForkCopy);
    LinkPointer linkForNew(const ProcessIdentity& identity) const;
    // The walk's last link, or null when the tree does not hold `of`.
    const Link* walk(std::int32_t of, std::int64_t maxDepth, std::vector<const ProcessIdentity*>* entries) const;

    std::unordered_map<std::int32_t, LinkPointer> nodes_;
    // Exited processes by pid, oldest first in exitOrder_ (which may name a pid kept again since).
    std::unordered_map<std::int32_t, LinkPointer> exited_;
    std::deque<std::pair<std::int32_t, const Link*>> exitOrder_;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::ProcessTree> {
    std::size_t operator()(const harrowmet::ProcessTree& t) const noexcept { return t.hash(); }
};
