#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "FirewallCore/Identity/ProcessIdentity.h"

namespace harrowmet {

/// The processes known to one owner, keyed by process identifier, with their parent links. A plain
/// value without locking: each owner mutates its own copy.
class ProcessTree {
public:
    ProcessTree() = default;

    /// A launch replaces everything known about the process, including what it inherited at its fork.
    void recordExec(const ProcessIdentity& identity);
    /// The child starts as a copy of its parent; a parent the tree does not hold records nothing.
    void recordFork(std::int32_t parentProcessID, std::int32_t childProcessID);
    void recordExit(std::int32_t processID);

    std::size_t count() const { return nodes_.size(); }
    std::optional<ProcessIdentity> identity(std::int32_t of) const;
    /// The entry itself, without a copy; null when the tree does not hold it.
    const ProcessIdentity* find(std::int32_t processID) const;

    /// The process and its ancestors, nearest first, at most maxDepth entries. The walk ends at the
    /// first identifier the tree lacks, at a repeated identifier or at a self-parented entry.
    std::vector<ProcessIdentity> ancestry(std::int32_t of, std::int64_t maxDepth) const;
    /// The same walk, pointing into the tree instead of copying: valid until the tree changes.
    std::vector<const ProcessIdentity*> ancestryEntries(std::int32_t of, std::int64_t maxDepth) const;

    friend bool operator==(const ProcessTree&, const ProcessTree&) = default;

    std::size_t hash() const;

private:
    std::unordered_map<std::int32_t, ProcessIdentity> nodes_;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::ProcessTree> {
    std::size_t operator()(const harrowmet::ProcessTree& t) const noexcept { return t.hash(); }
};
