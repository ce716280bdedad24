#include "FirewallCore/ProcessTree/ProcessTree.h"

#include <algorithm>
#include <unordered_set>

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

ProcessTree::LinkPointer ProcessTree::makeLink(ProcessIdentity identity, LinkPointer parent, Link::Up up,
                                               bool isForkCopy) {
    if (up == Link::Up::lineage && parent && parent->depth + 1 > 2 * lineageLimit) {
        // Cut back to the nearest links. Beyond them the parents are looked up by pid, as for a
        // process recorded without its creation; attribution never looks that far.
        std::vector<const Link*> kept;
        for (const Link* l = parent.get(); l && kept.size() < lineageLimit - 1;
             l = l->up == Link::Up::lineage ? l->parent.get() : nullptr)
            kept.push_back(l);
        LinkPointer rebuilt;
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
            const Link* l = *it;
            const Link::Up keptUp = rebuilt ? Link::Up::lineage : (l->up == Link::Up::lineage ? Link::Up::byPid : l->up);
            const std::size_t depth = rebuilt ? rebuilt->depth + 1 : 1;
            rebuilt = std::make_shared<const Link>(Link{l->identity, rebuilt, keptUp, l->isForkCopy, depth});
        }
        parent = std::move(rebuilt);
    }
    const std::size_t depth = up == Link::Up::lineage && parent ? parent->depth + 1 : 1;
    if (up != Link::Up::lineage) parent.reset();
    return std::make_shared<const Link>(Link{std::move(identity), std::move(parent), up, isForkCopy, depth});
}

ProcessTree::LinkPointer ProcessTree::linkForNew(const ProcessIdentity& identity) const {
    const std::int32_t parent = identity.parentProcessID();
    if (parent != identity.processID()) {
        if (const auto it = nodes_.find(parent); it != nodes_.end())
            return makeLink(identity, it->second, Link::Up::lineage, false);
    }
    return makeLink(identity, nullptr, Link::Up::byPid, false);
}

void ProcessTree::recordExec(const ProcessIdentity& identity) {
    auto it = nodes_.find(identity.processID());
    if (it == nodes_.end()) {
        const auto gone = exited_.find(identity.processID());
        if (gone == exited_.end()) {
            nodes_.emplace(identity.processID(), linkForNew(identity));
            return;
        }
        // No fork made this pid anew since its exit: the exec of a thread that took the leader's pid.
        it = nodes_.emplace(identity.processID(), std::move(gone->second)).first;
        exited_.erase(gone);
    }
    const LinkPointer held = it->second;
    if (held->isForkCopy || held->identity.executablePath() == identity.executablePath()) {
        // The fork's copy gives way to the program the child runs, over the lineage of its fork; the
        // same program again (a refreshed reading) keeps the lineage it had.
        it->second = makeLink(identity, held->parent, held->up, false);
        return;
    }
    // An exec in place: the program left behind is the new one's nearest ancestor.
    it->second = makeLink(identity, held, Link::Up::lineage, false);
}

void ProcessTree::recordWithoutLineage(const ProcessIdentity& identity) {
    exited_.erase(identity.processID());
    if (nodes_.count(identity.processID())) return recordExec(identity);
    nodes_.emplace(identity.processID(), makeLink(identity, nullptr, Link::Up::lost, false));
}

void ProcessTree::recordFork(std::int32_t parentProcessID, std::int32_t childProcessID) {
    exited_.erase(childProcessID);  // a new process: whatever ran under this pid before is over
    const auto parent = nodes_.find(parentProcessID);
    if (parent == nodes_.end()) return;
    const ProcessIdentity& p = parent->second->identity;
    ProcessIdentity child(childProcessID, parentProcessID, p.executablePath(), p.bundleIdentifier(),
                          p.signingIdentifier(), p.teamIdentifier(), p.isPlatformBinary(), p.code(), parentProcessID,
                          p.responsibleProcessID(), p.hasControllingTerminal());
    LinkPointer link = childProcessID == parentProcessID
                           ? makeLink(std::move(child), nullptr, Link::Up::byPid, true)
                           : makeLink(std::move(child), parent->second, Link::Up::lineage, true);
    nodes_.insert_or_assign(childProcessID, std::move(link));
}

void ProcessTree::recordExit(std::int32_t processID) {
    const auto it = nodes_.find(processID);
    if (it == nodes_.end()) return;
    const Link* kept = it->second.get();
    exited_.insert_or_assign(processID, std::move(it->second));
    nodes_.erase(it);
    exitOrder_.emplace_back(processID, kept);
    while (exitOrder_.size() > exitedLimit) {
        const auto [pid, link] = exitOrder_.front();
        exitOrder_.pop_front();
        // Only the entry this place in the order stands for: the pid may have exited again since.
        if (const auto old = exited_.find(pid); old != exited_.end() && old->second.get() == link) exited_.erase(old);
    }
}

void ProcessTree::forgetExited() {
    exited_.clear();
    exitOrder_.clear();
}

void ProcessTree::recordRunning(const std::vector<ProcessIdentity>& processes) {
    std::unordered_map<std::int32_t, const ProcessIdentity*> byPid;
    byPid.reserve(processes.size());
    for (const ProcessIdentity& p : processes) byPid.insert_or_assign(p.processID(), &p);
    std::unordered_set<std::int32_t> done;
    std::unordered_set<std::int32_t> climbing;
    std::vector<const ProcessIdentity*> stack;
    for (const ProcessIdentity& p : processes) {
        // Up to the first ancestor already recorded (or outside the list), then recorded downwards.
        stack.clear();
        climbing.clear();
        const ProcessIdentity* current = byPid[p.processID()];
        while (current && !done.count(current->processID()) && climbing.insert(current->processID()).second) {
            stack.push_back(current);
            const auto up = byPid.find(current->parentProcessID());
            current = up == byPid.end() ? nullptr : up->second;
        }
        for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
            recordExec(**it);
            done.insert((*it)->processID());
        }
    }
}

std::vector<std::int32_t> ProcessTree::processIDs() const {
    std::vector<std::int32_t> ids;
    ids.reserve(nodes_.size());
    for (const auto& [id, link] : nodes_) ids.push_back(id);
    return ids;
}

std::optional<ProcessIdentity> ProcessTree::identity(std::int32_t of) const {
    const ProcessIdentity* entry = find(of);
    if (!entry) return std::nullopt;
    return *entry;
}

const ProcessIdentity* ProcessTree::find(std::int32_t processID) const {
    const auto it = nodes_.find(processID);
    return it == nodes_.end() ? nullptr : &it->second->identity;
}

bool ProcessTree::isForkCopy(std::int32_t processID) const {
    const auto it = nodes_.find(processID);
    return it != nodes_.end() && it->second->isForkCopy;
}

std::vector<const ProcessIdentity*> ProcessTree::ancestryEntries(std::int32_t of, std::int64_t maxDepth) const {
    std::vector<const ProcessIdentity*> result;
    walk(of, maxDepth, &result);
    return result;
}

std::vector<const ProcessIdentity*> ProcessTree::ancestryEntries(std::int32_t of, std::int64_t maxDepth,
                                                                 bool& lineageLost) const {
    std::vector<const ProcessIdentity*> result;
    const Link* last = walk(of, maxDepth, &result);
    lineageLost = last && last->up == Link::Up::lost;
    return result;
}

bool ProcessTree::lineageIsLost(std::int32_t of, std::int64_t maxDepth) const {
    const Link* last = walk(of, maxDepth, nullptr);
    return last && last->up == Link::Up::lost;
}

const ProcessTree::Link* ProcessTree::walk(std::int32_t of, std::int64_t maxDepth,
                                           std::vector<const ProcessIdentity*>* entries) const {
    if (maxDepth <= 0) return nullptr;
    std::int64_t count = 0;
    // Attribution asks for 64 levels: a scan of the links visited so far beats hashing there. Deeper
    // requests switch to a set so that a huge tree never costs quadratic time. A lineage alone cannot
    // loop (it is made from the top down), but a step by pid can lead back into it.
    constexpr std::size_t linearLimit = 64;
    std::vector<const Link*> visited;
    std::unordered_set<const Link*> visitedSet;
    auto seen = [&](const Link* link) {
        if (visited.size() < linearLimit) return std::find(visited.begin(), visited.end(), link) != visited.end();
        return visitedSet.count(link) != 0;
    };
    auto remember = [&](const Link* link) {
        if (visited.size() < linearLimit) {
            visited.push_back(link);
            if (visited.size() == linearLimit) visitedSet.insert(visited.begin(), visited.end());
        } else {
            visitedSet.insert(link);
        }
    };

    const auto start = nodes_.find(of);
    const Link* link = start == nodes_.end() ? nullptr : start->second.get();
    const Link* last = nullptr;
    while (link) {
        remember(link);
        last = link;
        if (entries) entries->push_back(&link->identity);
        if (++count >= maxDepth) break;
        const Link* next = nullptr;
        switch (link->up) {
            case Link::Up::lineage:
                if (!seen(link->parent.get())) next = link->parent.get();
                break;
            case Link::Up::none:
            case Link::Up::lost: break;
            case Link::Up::byPid: {
                const std::int32_t parent = link->identity.parentProcessID();
                if (parent == link->identity.processID()) break;
                const auto it = nodes_.find(parent);
                if (it != nodes_.end() && !seen(it->second.get())) next = it->second.get();
                break;
            }
        }
        link = next;
    }
    return last;
}

ProcessTree ProcessTree::lineageOf(std::int32_t processID) const {
    ProcessTree result;
    const auto start = nodes_.find(processID);
    if (start == nodes_.end()) return result;
    result.nodes_.emplace(processID, start->second);
    // Only the steps by pid need entries of their own; a lineage's links come with the first.
    std::size_t steps = 0;
    for (const Link* link = start->second.get(); link && steps < 4 * lineageLimit; ++steps) {
        if (link->up == Link::Up::lineage) {
            link = link->parent.get();
            continue;
        }
        if (link->up == Link::Up::none || link->up == Link::Up::lost) break;
        const std::int32_t parent = link->identity.parentProcessID();
        if (parent == link->identity.processID()) break;
        const auto it = nodes_.find(parent);
        if (it == nodes_.end() || !result.nodes_.emplace(parent, it->second).second) break;
        link = it->second.get();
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

bool operator==(const ProcessTree& a, const ProcessTree& b) {
    if (a.nodes_.size() != b.nodes_.size()) return false;
    constexpr std::int64_t whole = 4 * ProcessTree::lineageLimit;
    for (const auto& [id, link] : a.nodes_) {
        const auto other = b.nodes_.find(id);
        if (other == b.nodes_.end() || other->second->identity != link->identity) return false;
        const auto mine = a.ancestryEntries(id, whole);
        const auto theirs = b.ancestryEntries(id, whole);
        if (!std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end(),
                        [](const ProcessIdentity* x, const ProcessIdentity* y) { return *x == *y; }))
            return false;
    }
    return true;
}

std::size_t ProcessTree::hash() const {
    // Independent of the map's order, as equality is; lineages are left out (equal trees still hash
    // alike).
    std::size_t sum = 0;
    for (const auto& [id, link] : nodes_) sum += hashValues(id, link->identity);
    return hashValues(nodes_.size(), sum);
}

}  // namespace harrowmet
