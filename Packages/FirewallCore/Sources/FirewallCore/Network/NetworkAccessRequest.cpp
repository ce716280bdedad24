#include "FirewallCore/Network/NetworkAccessRequest.h"

#include "FirewallCore/Network/DomainName.h"

namespace harrowmet {

const std::string* PreparedNetworkRequest::normalizedDomain() const {
    if (!request_.remoteDomain) return nullptr;
    if (!normalized_) normalized_ = DomainName::normalize(*request_.remoteDomain);
    return &*normalized_;
}

}  // namespace harrowmet
