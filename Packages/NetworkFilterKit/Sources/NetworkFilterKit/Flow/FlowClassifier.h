#pragma once

#include <memory>
#include <optional>

#include "FirewallCore/Identity/ProcessIdentity.h"
#include "FirewallCore/Network/NetworkAccessRequest.h"
#include "FirewallCore/ProcessTree/ProcessTree.h"
#include "NetworkFilterKit/Flow/AttributionCache.h"
#include "NetworkFilterKit/Flow/AuditTokenInspector.h"
#include "NetworkFilterKit/Flow/FilterFlow.h"
#include "NetworkFilterKit/Flow/InspectionCache.h"
#include "SharedModels/ProcessInspection/AncestryBuilder.h"

namespace harrowmet {

/// Turns a new flow into who opened it (the process and its ancestors) and what it asks for.
/// Copies share the caches and the ancestry builder; classify may run on several threads at once.
class FlowClassifier {
public:
    struct Classified {
        /// Absent when the source process cannot be identified.
        std::optional<ProcessIdentity> process;
        NetworkAccessRequest request;
        /// The process and its ancestors; empty without a process. Shared and never changed: the
        /// ancestry builder's own tree while that holds the process as classified.
        std::shared_ptr<const ProcessTree> tree = emptyTree();
    };

    /// Over /proc and the system's code identities, each cache empty with a limit of 4096.
    FlowClassifier();
    FlowClassifier(AuditTokenInspector auditInspector, std::shared_ptr<AncestryBuilder> ancestry,
                   std::shared_ptr<AttributionCache> attributionCache = std::make_shared<AttributionCache>(),
                   std::shared_ptr<InspectionCache> inspectionCache = std::make_shared<InspectionCache>());

    Classified classify(const FilterFlow& flow) const;

    const AttributionCache& attributionCache() const { return *attributionCache_; }
    const InspectionCache& inspectionCache() const { return *inspectionCache_; }

    /// The source app's token when the flow has one, else the source process's; null with neither.
    static const std::string* token(const FilterFlow& of);
    /// What the flow asks for: its remote end, host name, transport and direction (no owner needed).
    static NetworkAccessRequest request(const FilterFlow& from);
    /// The one shared tree holding nothing.
    static const std::shared_ptr<const ProcessTree>& emptyTree();

private:
    std::optional<ProcessIdentity> processIdentity(const FilterFlow& of) const;

    AuditTokenInspector auditInspector_;
    std::shared_ptr<AncestryBuilder> ancestry_;
    std::shared_ptr<AttributionCache> attributionCache_;
    std::shared_ptr<InspectionCache> inspectionCache_;
};

}  // namespace harrowmet
