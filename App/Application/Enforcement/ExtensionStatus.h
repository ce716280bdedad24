#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harrowmet {

/// The two services the application installs. The raw value is the identifier every request carries.
enum class ExtensionKind { networkFilter, endpointSecurity };

inline constexpr ExtensionKind allExtensionKinds[] = {ExtensionKind::networkFilter, ExtensionKind::endpointSecurity};

std::string_view rawValue(ExtensionKind kind);
/// The kind of a request's identifier; none for any other text.
std::optional<ExtensionKind> extensionKind(std::string_view identifier);

/// The status of one service as the screens show it.
class ExtensionStatus {
public:
    enum class Case {
        unknown,
        notInstalled,
        installing,
        needsUserApproval,
        installed,
        requiresReboot,
        pendingCapability,
        active,
        versionMismatch,  // installed build, then the application's build
        failed,           // a message text
    };

    ExtensionStatus() = default;
    static ExtensionStatus unknown() { return ExtensionStatus(Case::unknown); }
    static ExtensionStatus notInstalled() { return ExtensionStatus(Case::notInstalled); }
    static ExtensionStatus installing() { return ExtensionStatus(Case::installing); }
    static ExtensionStatus needsUserApproval() { return ExtensionStatus(Case::needsUserApproval); }
    static ExtensionStatus installed() { return ExtensionStatus(Case::installed); }
    static ExtensionStatus requiresReboot() { return ExtensionStatus(Case::requiresReboot); }
    static ExtensionStatus pendingCapability() { return ExtensionStatus(Case::pendingCapability); }
    static ExtensionStatus active() { return ExtensionStatus(Case::active); }
    static ExtensionStatus versionMismatch(std::string installed, std::string bundled) {
        return ExtensionStatus(Case::versionMismatch, std::move(installed), std::move(bundled));
    }
    static ExtensionStatus failed(std::string message) { return ExtensionStatus(Case::failed, std::move(message)); }

    Case kind() const { return case_; }
    bool is(Case c) const { return case_ == c; }
    /// versionMismatch: the installed build; failed: the message.
    const std::string& first() const { return first_; }
    /// versionMismatch: the application's build.
    const std::string& second() const { return second_; }

    /// The case name ("installed", "requiresReboot", ...).
    std::string_view caseName() const;

    friend bool operator==(const ExtensionStatus&, const ExtensionStatus&) = default;

private:
    explicit ExtensionStatus(Case c, std::string first = {}, std::string second = {})
        : case_(c), first_(std::move(first)), second_(std::move(second)) {}
    Case case_ = Case::unknown;
    std::string first_;
    std::string second_;
};

/// The text shown for a message key beginning with "enforcement.error." (English; the key itself for
/// a key without text).
std::string enforcementMessage(std::string_view key);
/// The key of a message `enforcementMessage` gives (so that a screen can show it in its own language);
/// none for any other text.
std::optional<std::string> enforcementMessageKey(std::string_view message);
/// Every key `enforcementMessage` knows.
std::vector<std::string> enforcementMessageKeys();

}  // namespace harrowmet
