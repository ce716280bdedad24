#pragma once

// Requests to install, upgrade or remove one of the two services. On this system a service is a
// systemd unit with its binary, and the requests are carried out by the root helper
// (harrowmet-helper, started through pkexec); tests use a fake backend.

#include <cstdint>
#include <memory>
#include <string>

namespace harrowmet {

/// A failed request: the domain says who failed, the code why.
struct SystemExtensionError {
    /// Failures of the request itself (the helper's outcomes and pkexec's refusals).
    static constexpr const char* requestDomain = "harrowmet.serviceRequest";
    /// Failures of the network service's filter switch: codes 1 invalid, 2 disabled, 3 stale,
    /// 4 cannot be removed, 5 permission denied, 6 internal.
    static constexpr const char* filterDomain = "harrowmet.filterSwitch";

    /// The request codes. The numbers are the helper's exit outcomes as well (see HelperOutcome).
    enum Code : std::int64_t {
        unknown = 1,
        missingEntitlement = 2,
        unsupportedParentBundleLocation = 3,
        extensionNotFound = 4,
        extensionMissingIdentifier = 5,
        duplicateExtensionIdentifer = 6,
        unknownExtensionCategory = 7,
        codeSignatureInvalid = 8,
        validationFailed = 9,
        forbiddenBySystemPolicy = 10,
        requestCanceled = 11,
        requestSuperseded = 12,
        authorizationRequired = 13,
    };

    std::string domain;
    std::int64_t code = 0;
    std::string description;

    bool operator==(const SystemExtensionError&) const = default;
};

/// What the installed or the offered service build looks like.
struct SystemExtensionProperties {
    std::string bundleVersion;
    bool isEnabled = false;
    bool isAwaitingUserApproval = false;
    bool isUninstalling = false;

    bool operator==(const SystemExtensionProperties&) const = default;
};

enum class ReplacementAction { cancel, replace };

/// Request results: 0 completed, 1 completes after a restart.
enum class SystemExtensionRequestResult : std::int64_t { completed = 0, willCompleteAfterReboot = 1 };

class SystemExtensionRequest;

/// Receives the answers of one request, on the executor the backend was given.
class SystemExtensionRequestDelegate {
public:
    virtual ~SystemExtensionRequestDelegate() = default;
    /// Asked before an installed service is replaced; answered before returning.
    virtual ReplacementAction actionForReplacingExtension(const std::shared_ptr<SystemExtensionRequest>& request,
                                                          const SystemExtensionProperties& existing,
                                                          const SystemExtensionProperties& offered) = 0;
    virtual void requestNeedsUserApproval(const std::shared_ptr<SystemExtensionRequest>& request) = 0;
    virtual void didFinishWithResult(const std::shared_ptr<SystemExtensionRequest>& request, std::int64_t result) = 0;
    virtual void didFailWithError(const std::shared_ptr<SystemExtensionRequest>& request,
                                  const SystemExtensionError& error) = 0;
};

/// One activation or deactivation of the service named by `identifier`. Two requests are never
/// equal: callers compare them by address.
class SystemExtensionRequest {
public:
    enum class Action { activate, deactivate };

    SystemExtensionRequest(Action action, std::string identifier, std::weak_ptr<SystemExtensionRequestDelegate> delegate)
        : action_(action), identifier_(std::move(identifier)), delegate_(std::move(delegate)) {}

    Action action() const { return action_; }
    const std::string& identifier() const { return identifier_; }
    std::shared_ptr<SystemExtensionRequestDelegate> delegate() const { return delegate_.lock(); }

private:
    Action action_;
    std::string identifier_;
    std::weak_ptr<SystemExtensionRequestDelegate> delegate_;
};

/// Carries requests out. It answers each with at most one finish or failure, after an approval notice
/// at most, and for an activation of an installed service after one replacement question.
class SystemExtensionBackend {
public:
    virtual ~SystemExtensionBackend() = default;
    virtual void submit(std::shared_ptr<SystemExtensionRequest> request) = 0;
};

}  // namespace harrowmet
