/*
 * Resolves a flow in two independent halves: the owner, from its token through the inspection
 * cache and then the attribution cache, and the request, from the endpoint and the DNS name.
 * classify joins them and asks the ancestry builder for a tree only once an owner is identified.
 * No lock is taken here; the caches and the builder are shared between copies.
 */
#include "NetworkFilterKit/Flow/FlowClassifier.h"

#include <netinet/in.h>

#include "NetworkFilterKit/Flow/EndpointParser.h"

namespace harrowmet {

FlowClassifier::FlowClassifier()
    : FlowClassifier(AuditTokenInspector(), AncestryBuilder::over(ProcessInspector::system())) {}

FlowClassifier::FlowClassifier(AuditTokenInspector auditInspector, std::shared_ptr<AncestryBuilder> ancestry,
                               std::shared_ptr<AttributionCache> attributionCache,
                               std::shared_ptr<InspectionCache> inspectionCache)
    : auditInspector_(std::move(auditInspector)),
      ancestry_(std::move(ancestry)),
      attributionCache_(std::move(attributionCache)),
      inspectionCache_(std::move(inspectionCache)) {}

const std::string* FlowClassifier::token(const FilterFlow& of) {
    if (of.sourceAppAuditToken) return &*of.sourceAppAuditToken;
    if (of.sourceProcessAuditToken) return &*of.sourceProcessAuditToken;
    return nullptr;
}

FlowClassifier::Classified FlowClassifier::classify(const FilterFlow& flow) const {
    // The request is filled in even when no owner is found; the shared empty tree then stays in
    // place.
    Classified classified{processIdentity(flow), request(flow), emptyTree()};
    if (classified.process && ancestry_) {
        const std::string* t = token(flow);
        const std::uint32_t version = t ? AuditTokenInspector::pidVersion(*t) : 0;
        try {
            classified.tree = ancestry_->sharedTree(*classified.process, version);
        } catch (...) {
            // The ancestors are extra knowledge; a failed walk leaves the process on its own.
            auto alone = std::make_shared<ProcessTree>();
            // Recorded in a new tree, because the one from emptyTree() is shared by all flows and
            // must stay empty.
            alone->recordExec(*classified.process);
            classified.tree = std::move(alone);
        }
    }
    return classified;
}

std::optional<ProcessIdentity> FlowClassifier::processIdentity(const FilterFlow& of) const {
    const std::string* t = token(of);
    if (!t) return std::nullopt;
    const AuditTokenInspector::Inspection inspection = inspectionCache_->inspection(*t, auditInspector_);
    const CodeSigningIdentity governing = attributionCache_->governingIdentity(inspection, auditInspector_);
    // One of the two is enough: code without a signing identifier is still reported by its path.
    if (!governing.signingIdentifier && !inspection.executablePath) return std::nullopt;

    const std::int32_t pid = AuditTokenInspector::pid(*t);
    // With only a process token this is true. With only an app token it is false, since a string
    // never equals an empty optional.
    const bool actsForItself = !of.sourceAppAuditToken || *of.sourceAppAuditToken == of.sourceProcessAuditToken;
    // An unknown parent becomes pid 0 and an unknown path an empty FilePath.
    return ProcessIdentity(pid, inspection.parentProcessID.value_or(0), inspection.executablePath.value_or(FilePath()),
                           governing.signingIdentifier, governing.signingIdentifier, governing.teamIdentifier,
                           inspection.isApplePlatform,
                           inspection.isApplePlatform ? CodeIdentity(SignerType::platform, true) : CodeIdentity::unknown,
                           std::nullopt, actsForItself ? std::optional<std::int32_t>(pid) : std::nullopt,
                           inspection.hasControllingTerminal);
}

const std::shared_ptr<const ProcessTree>& FlowClassifier::emptyTree() {
    // A function-local static is initialised once, even when several threads make the first call.
    static const std::shared_ptr<const ProcessTree> empty = std::make_shared<const ProcessTree>();
    return empty;
}

NetworkAccessRequest FlowClassifier::request(const FilterFlow& from) {
    const EndpointParser::Parsed parsed =
        from.remoteFlowEndpoint ? EndpointParser::parse(*from.remoteFlowEndpoint) : EndpointParser::Parsed{};
    NetworkAccessRequest request;
    // A name from DNS wins over one in the endpoint, and an empty one counts as absent. The
    // address is kept beside either name.
    if (from.remoteHostname && !from.remoteHostname->empty()) request.remoteDomain = from.remoteHostname;
    else if (parsed.host) request.remoteDomain = parsed.host;
    request.remoteAddress = parsed.address;
    request.remotePort = parsed.port;
    request.transport = from.socketProtocol == IPPROTO_UDP   ? NetworkProtocol::udp
                        : from.socketProtocol == IPPROTO_TCP ? NetworkProtocol::tcp
                                                             : NetworkProtocol::any;
    request.direction = from.direction == FlowDirection::inbound ? NetworkDirection::inbound : NetworkDirection::outbound;
    // Port 53 alone is not enough: a flow to a bare address on that port, with no name known,
    // stays an ordinary request.
    request.isNameResolution = request.remotePort == 53 && request.remoteDomain.has_value();
    return request;
}

}  // namespace harrowmet
