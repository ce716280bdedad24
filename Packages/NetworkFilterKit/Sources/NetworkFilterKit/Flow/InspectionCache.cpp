#include "NetworkFilterKit/Flow/InspectionCache.h"

namespace harrowmet {

std::optional<InspectionCache::Key> InspectionCache::key(std::string_view auditToken) {
    if (auditToken.size() < 32) return std::nullopt;
    return Key{AuditTokenInspector::pid(auditToken), AuditTokenInspector::pidVersion(auditToken)};
}

AuditTokenInspector::Inspection InspectionCache::inspection(std::string_view auditToken,
                                                           const AuditTokenInspector& inspector) {
    const auto k = key(auditToken);
    if (!k) return inspector.inspect(auditToken);
    {
        std::lock_guard guard(lock_);
        if (auto found = entries_.find(*k); found != entries_.end()) return found->second;
    }
    // Two flows of one new process may both inspect it; the later store wins.
    AuditTokenInspector::Inspection result = inspector.inspect(auditToken);
    if (result.identity.signingIdentifier || result.executablePath) {
        std::lock_guard guard(lock_);
        if (entries_.size() >= limit_) entries_.clear();
        entries_.insert_or_assign(*k, result);
    }
    return result;
}

std::size_t InspectionCache::count() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace harrowmet
