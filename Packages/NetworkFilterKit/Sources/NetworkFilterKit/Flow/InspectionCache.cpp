#include "NetworkFilterKit/Flow/InspectionCache.h"

namespace harrowmet {

std::optional<InspectionCache::Key> InspectionCache::key(std::string_view auditToken) {
    if (auditToken.size() < 32) return std::nullopt;
    return Key{AuditTokenInspector::pid(auditToken), AuditTokenInspector::pidVersion(auditToken),
               AuditTokenInspector::execGeneration(auditToken)};
}

AuditTokenInspector::Inspection InspectionCache::inspection(std::string_view auditToken,
                                                           const AuditTokenInspector& inspector) {
    const auto k = key(auditToken);
    if (!k) return inspector.inspect(auditToken);
    // Without the exec generation the key cannot tell the programs one process ran apart: the file it
    // executes now must be the one it executed when inspected. Read before any inspection, so an exec
    // in between shows as a change at the next flow.
    std::optional<AuditTokenInspector::ExecutableFile> executable;
    if (!k->execGeneration) executable = inspector.executableFile(k->pid);
    {
        std::lock_guard guard(lock_);
        if (auto found = entries_.find(*k); found != entries_.end()) {
            if (k->execGeneration || (executable && found->second.executable == executable))
                return found->second.inspection;
        }
    }
    // Two flows of one new process may both inspect it; the later store wins.
    AuditTokenInspector::Inspection result = inspector.inspect(auditToken);
    if ((result.identity.signingIdentifier || result.executablePath) && (k->execGeneration || executable)) {
        std::lock_guard guard(lock_);
        if (entries_.size() >= limit_ && !entries_.contains(*k)) entries_.clear();
        entries_.insert_or_assign(*k, Entry{result, std::move(executable)});
    }
    return result;
}

std::size_t InspectionCache::count() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace harrowmet
