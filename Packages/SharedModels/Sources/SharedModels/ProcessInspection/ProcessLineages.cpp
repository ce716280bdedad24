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

void ProcessLineages::seed(const std::vector<ProcessIdentity>& running, std::uint64_t sinceTicks) {
    std::lock_guard lock(mutex_);
    tree_.recordRunning(running);
    sinceTicks_ = sinceTicks;
    handedOut_.clear();
}

void ProcessLineages::resynchronise(const std::vector<ProcessIdentity>& running) {
    std::unordered_set<std::int32_t> alive;
    alive.reserve(running.size());
    for (const ProcessIdentity& p : running) alive.insert(p.processID());
    std::lock_guard lock(mutex_);
    // What ended meanwhile goes; its descendants keep it in their lineages. A pid may have been reused
    // unseen, so no exited process stands for a pid any more.
    for (const std::int32_t pid : tree_.processIDs())
        if (!alive.count(pid)) tree_.recordExit(pid);
    tree_.forgetExited();
    std::vector<ProcessIdentity> held;
    for (const ProcessIdentity& p : running) {
        if (tree_.find(p.processID())) {
            held.push_back(p);
        } else {
            // Made while the news were lost: its parent now need not be the one that made it.
            tree_.recordWithoutLineage(p);
        }
    }
    tree_.recordRunning(held);
    handedOut_.clear();
    ++rounds_;
    newsRead_.notify_all();
}

void ProcessLineages::setNewsReader(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

void ProcessLineages::newsRead() {
    {
        std::lock_guard lock(mutex_);
        ++rounds_;
    }
    newsRead_.notify_all();
}

std::shared_ptr<const ProcessTree> ProcessLineages::lineageFor(const ProcessIdentity& process) {
    std::lock_guard lock(mutex_);
    return heldLineage(process);
}

std::shared_ptr<const ProcessTree> ProcessLineages::lineageFor(const ProcessIdentity& process,
                                                               std::uint64_t startTicks) {
    std::unique_lock lock(mutex_);
    if (auto lineage = heldLineage(process)) return lineage;
    if (!sinceTicks_ || !wake_ || startTicks < *sinceTicks_) return nullptr;
    // Made after the news were followed: its news were in the kernel's queue before it could connect.
    // Two rounds read after the reader was woken have read all that waited then.
    const std::uint64_t until = rounds_ + 2;
    const auto deadline = std::chrono::steady_clock::now() + newsWait;
    const std::function<void()> wake = wake_;
    lock.unlock();
    wake();
    lock.lock();
    while (rounds_ < until && !tree_.find(process.processID()) &&
           newsRead_.wait_until(lock, deadline) != std::cv_status::timeout) {
    }
    if (auto lineage = heldLineage(process)) return lineage;
    // Held from now on, so that its next flows do not wait again; news of it that come late (its
    // fork) still give it its lineage.
    tree_.recordWithoutLineage(process);
    forget(process.processID());
    return heldLineage(process);
}

std::shared_ptr<const ProcessTree> ProcessLineages::heldLineage(const ProcessIdentity& process) {
    const std::int32_t pid = process.processID();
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
