#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "FirewallCore/Support/Uuid.h"
#include "Platform/Time/Date.h"
#include "SharedModels/Asks/AskRequest.h"

namespace harrowmet {

/// An ask that waits for the user's answer, as the ask prompt shows it.
struct PendingAsk {
    Uuid id;
    AskRequest request;
    Date receivedAt;
    /// `receivedAt` plus the ask time-out in force when it was queued.
    Date expiresAt;

    PendingAsk(Uuid id, AskRequest request, Date receivedAt, Date expiresAt)
        : id(id), request(std::move(request)), receivedAt(receivedAt), expiresAt(expiresAt) {}

    bool isProcessLaunch() const { return request.resolvedKind() == AskKind::processLaunch; }
    bool isFileAccess() const { return request.resolvedKind() == AskKind::fileAccess; }

    /// Equal for asks that one answer settles: the same program (application, team and, for a file
    /// access without governing application, the accessing executable) asking about the same launched
    /// program, the same rule path and operations, or the same host (the domain, else the address).
    /// Port, transport, direction, accessed path and subpath flag play no part. Each text is escaped
    /// so that no choice of texts can make two different asks meet.
    std::string coalescingKey() const { return coalescingKey(request); }
    static std::string coalescingKey(const AskRequest& request);

    friend bool operator==(const PendingAsk&, const PendingAsk&) = default;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::PendingAsk> {
    std::size_t operator()(const harrowmet::PendingAsk& a) const noexcept;
};
