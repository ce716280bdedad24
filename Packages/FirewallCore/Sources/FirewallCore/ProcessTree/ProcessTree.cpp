#include "FirewallCore/ProcessTree/ProcessTree.h"

#include <algorithm>
#include <unordered_set>

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

void ProcessTree::recordExec(const ProcessIdentity& identity) {
    nodes_.insert_or_assign(identity.processID(), identity);
}

void ProcessTree::recordFork(std::int32_t parentProcessID, std::int32_t childProcessID) {
    const auto parent = nodes_.find(parentProcessID);
    if (parent == nodes_.end()) return;
    const ProcessIdentity& p = parent->second;
    ProcessIdentity child(childProcessID, parentProcessID, p.executablePath(), p.bundleIdentifier(),
                          p.signingIdentifier(), p.teamIdentifier(), p.isPlatformBinary(), p.code(), parentProcessID,
                          p.responsibleProcessID(), p.hasControllingTerminal());
    nodes_.insert_or_assign(childProcessID, std::move(child));
}

void ProcessTree::recordExit(std::int32_t processID) { nodes_.erase(processID); }

std::optional<ProcessIdentity> ProcessTree::identity(std::int32_t of) const {
    const ProcessIdentity* entry = find(of);
    if (!entry) return std::nullopt;
    return *entry;
}

const ProcessIdentity* ProcessTree::find(std::int32_t processID) const {
    const auto it = nodes_.find(processID);
    return it == nodes_.end() ? nullptr : &it->second;
}

std::vector<const ProcessIdentity*> ProcessTree::ancestryEntries(std::int32_t of, std::int64_t maxDepth) const {
    std::vector<const ProcessIdentity*> result;
    if (maxDepth <= 0) return result;
    // Attribution asks for 64 levels: a scan of the identifiers visited so far beats hashing there.
    // Deeper requests switch to a set so that a huge tree never costs quadratic time.
    constexpr std::size_t linearLimit = 64;
    std::vector<std::int32_t> visited;
    std::unordered_set<std::int32_t> visitedSet;
    auto seen = [&](std::int32_t id) {
        if (visited.size() < linearLimit) return std::find(visited.begin(), visited.end(), id) != visited.end();
        return visitedSet.count(id) != 0;
    };
    auto remember = [&](std::int32_t id) {
        if (visited.size() < linearLimit) {
            visited.push_back(id);
            if (visited.size() == linearLimit) visitedSet.insert(visited.begin(), visited.end());
        } else {
            visitedSet.insert(id);
        }
    };

    std::int32_t current = of;
    for (;;) {
        if (seen(current)) break;
        const ProcessIdentity* entry = find(current);
        if (!entry) break;
        remember(current);
        result.push_back(entry);
        if (entry->parentProcessID() == current) break;
        current = entry->parentProcessID();
        if (static_cast<std::int64_t>(result.size()) >= maxDepth) break;
    }
    return result;
}

std::vector<ProcessIdentity> ProcessTree::ancestry(std::int32_t of, std::int64_t maxDepth) const {
    std::vector<ProcessIdentity> result;
    const auto entries = ancestryEntries(of, maxDepth);
    result.reserve(entries.size());
    for (const ProcessIdentity* e : entries) result.push_back(*e);
    return result;
}

std::size_t ProcessTree::hash() const {
    // Independent of the map's order, as equality is.
    std::size_t sum = 0;
    for (const auto& [id, identity] : nodes_) sum += hashValues(id, identity);
    return hashValues(nodes_.size(), sum);
}

}  // namespace harrowmet
