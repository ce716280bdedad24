#pragma once

#include "Platform/CodeSigning/ExecutableIdentity.h"
#include "Platform/Process/ProcReader.h"
#include "Platform/XPC/XPCPeerCredentials.h"

#include <memory>
#include <optional>
#include <string>

namespace harrowmet {

/// The outcome of checking a peer: accepted, or rejected with the reason (for the owner's log).
struct XPCPeerOutcome {
    bool accepted = false;
    std::string reason;  // empty when accepted

    static XPCPeerOutcome accept() { return {true, {}}; }
    static XPCPeerOutcome reject(std::string reason) { return {false, std::move(reason)}; }
    bool isAccepted() const { return accepted; }
    bool operator==(const XPCPeerOutcome&) const = default;
};

/// Decides whether the process on the other end of a socket may be served. Owners take one through their
/// constructors, so tests can hand them a fake.
class XPCPeerVerifying {
public:
    virtual ~XPCPeerVerifying() = default;
    virtual XPCPeerOutcome verify(const XPCPeerCredentials& peer) = 0;
};

/// Accepts a peer only when it runs one of the product's installed binaries with the expected signing
/// identifier and team (the code identity comes from the executable file the kernel loaded, never from
/// anything the process says about itself), is not being traced, optionally runs as root, and is still the
/// same process after the checks (its start time read again is unchanged and, where the kernel gives a
/// pidfd, it has not ended), so that a reused pid cannot borrow another process's identity. Where root is
/// required and the peer is root but its executable cannot be read (a user may not read a root process's),
/// being root stands in for the code check; tracing, root ids and the start time are still checked.
class XPCPeerVerifier final : public XPCPeerVerifying {
public:
    using Outcome = XPCPeerOutcome;

    XPCPeerVerifier(std::string expectedIdentifier, std::optional<std::string> expectedTeamIdentifier,
                    std::shared_ptr<ExecutableIdentitySource> identities, std::shared_ptr<const ProcReader> proc,
                    bool requiresRoot = false);

    /// What the services require of a client: the application's identifier and this program's own team.
    static XPCPeerVerifier forMainApp(std::shared_ptr<ExecutableIdentitySource> identities,
                                      std::shared_ptr<const ProcReader> proc);
    /// What the application requires of a service: its identifier, this program's team, and root.
    static XPCPeerVerifier forService(std::string expectedIdentifier, std::shared_ptr<ExecutableIdentitySource> identities,
                                      std::shared_ptr<const ProcReader> proc);

    /// The team of the running program's own code: none unless it is an installed product binary (a
    /// development build therefore forms no requirement and accepts nobody).
    static std::optional<std::string> ownTeamIdentifier(ExecutableIdentitySource& identities);

    const std::string& expectedIdentifier() const { return expectedIdentifier_; }
    const std::optional<std::string>& expectedTeamIdentifier() const { return expectedTeamIdentifier_; }
    bool requiresRoot() const { return requiresRoot_; }

    /// The requirement in words, for logs: none without a team.
    std::optional<std::string> requirementText() const;

    /// Checks the peer now. Never throws.
    Outcome verify(const XPCPeerCredentials& peer) override;

private:
    Outcome check(const XPCPeerCredentials& peer) const;

    std::string expectedIdentifier_;
    std::optional<std::string> expectedTeamIdentifier_;
    std::shared_ptr<ExecutableIdentitySource> identities_;
    std::shared_ptr<const ProcReader> proc_;
    bool requiresRoot_;
};

}  // namespace harrowmet
