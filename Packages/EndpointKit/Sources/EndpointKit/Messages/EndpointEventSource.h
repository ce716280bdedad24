#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "EndpointKit/Messages/EndpointMessage.h"
#include "EndpointKit/Messages/EndpointVerdict.h"
#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/Identity/ProcessIdentity.h"

namespace harrowmet {

/// Where the enforcer's events come from: the kernel client in the service, a scripted source in tests.
/// Every member may be called from any thread.
class EndpointEventSource {
public:
    using MessageHandler = std::function<void(EndpointMessage)>;
    using FinishHandler = std::function<void()>;

    virtual ~EndpointEventSource() = default;

    /// Starts the stream: every message goes to `onMessage`, one at a time and in arrival order, until the
    /// source finishes, after which `onFinished` runs once. Called once. `onMessage` runs on the source's
    /// own thread and must only queue the message: the kernel holds the acting process meanwhile.
    virtual void messages(MessageHandler onMessage, FinishHandler onFinished) = 0;

    /// Answers the authorisation event `id`. The enforcer calls it exactly once per `auth` message; a second
    /// answer for the same id is ignored by the source.
    virtual void respond(std::uint64_t id, const EndpointVerdict& verdict) = 0;

    /// The processes alive now; the enforcer seeds its process tree from them once.
    virtual std::vector<ProcessIdentity> runningProcesses() = 0;

    /// One live process, or nothing when it is gone or cannot be inspected.
    virtual std::optional<ProcessIdentity> identityOfRunningProcess(std::int32_t processID) = 0;

    /// Makes these executable-path prefixes the complete muted set. True only when every prefix was applied.
    virtual bool mute(const std::vector<FilePath>& executablePathPrefixes) = 0;

    /// How the source answers the events it must answer itself (past their deadline, or of a process it
    /// cannot read): the enforcer passes its policy's fallback whenever it changes. Until then: allow.
    virtual void setFallback(bool allowsLaunches, bool allowsFileAccess) {
        (void)allowsLaunches;
        (void)allowsFileAccess;
    }

    /// From within `onMessage`: more events wait behind the one being handed on. The enforcer then lets
    /// its own thread decide even what it could decide at once, so that the source's thread goes on to
    /// the next and the two work side by side.
    virtual bool hasMoreWaiting() const { return false; }
};

}  // namespace harrowmet
