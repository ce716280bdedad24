#include "SharedModels/ProcessInspection/ProcessLineages.h"

#include <unordered_set>

namespace harrowmet {

void ProcessLineages::forget(std::int32_t processID) { handedOut_.erase(processID); }

void ProcessLineages::recordFork(std::int32_t parentProcessID, std::int32_t childProcessID) {
    std::lock_guard lock(mutex_);
    tree_.recordFork(parentProcessID, childProcessID);
    forget(childProcessID);
}

void ProcessLineages::recordExec(const ProcessIdentity& identity) {
    std::lock_guard lock(mutex_);
    tree_.recordExec(identity);
    forget(identity.processID());
}

void ProcessLineages::recordExit(std::int32_t processID) {
    std::lock_guard lock(mutex_);
    tree_.recordExit(processID);
    forget(processID);
}

void ProcessLineages::resynchronise(const std::vector<ProcessIdentity>& running) {
    std::unordered_set<std::int32_t> alive;
    alive.reserve(running.size());
    for (const ProcessIdentity& p : running) alive.insert(p.processID());
    std::lock_guard lock(mutex_);
    // What ended meanwhile goes; its descendants keep it in their lineages.
    for (const std::int32_t pid : tree_.processIDs())
        if (!alive.count(pid)) tree_.recordExit(pid);
    tree_.recordRunning(running);
    handedOut_.clear();
}

std::shared_ptr<const ProcessTree> ProcessLineages::lineageFor(const ProcessIdentity& process) {
    const std::int32_t pid = process.processID();
    std::lock_guard lock(mutex_);
    const ProcessIdentity* held = tree_.find(pid);
    if (!held) return nullptr;
    if (held->executablePath() != process.executablePath()) {
        tree_.recordExec(process);
        forget(pid);
    }
    if (const auto it = handedOut_.find(pid); it != handedOut_.end()) return it->second;
    auto lineage = std::make_shared<const ProcessTree>(tree_.lineageOf(pid));
    if (handedOut_.size() >= cacheLimit) handedOut_.clear();
    handedOut_.emplace(pid, lineage);
    return lineage;
}

std::size_t ProcessLineages::count() const {
    std::lock_guard lock(mutex_);
    return tree_.count();
}

}  // namespace harrowmet
