#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Application/Services/ProxyBridge/MihomoBridge.h"
#include "Application/Services/ProxyBridge/ProxyMonitor.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/Subscription.h"
#include "Platform/Concurrency/Task.h"
#include "UI/DesignSystem/SemanticStatus.h"
#include "UI/Localization/LocalizedText.h"

namespace harrowmet {

/// What the proxy bridge section reads of the bridge and the proxy monitor.
struct ProxyBridgeState {
    ProxyBridgeSettings settings;
    MihomoBridge::Status status = MihomoBridge::Status::disabled();
    bool isSecretConfigured = false;
    std::optional<std::string> lastErrorKey;
    std::optional<bool> isProviderActive;
    bool needsCoreRestart = false;
    /// The proxy core behind the system's local proxy that the bridge cannot drive, asked with
    /// whether the bridge is connected.
    std::optional<std::string> unsupportedCoreName;
};

/// The bridge's settings and state as the section uses them. Calls return at once; the bridge stores
/// and acts on each change itself.
class ProxyBridgeControls {
public:
    virtual ~ProxyBridgeControls() = default;
    virtual ProxyBridgeState state() const = 0;
    /// Told after every change of the state.
    virtual Subscription observe(std::function<void()> observer) = 0;
    virtual void setEnabled(bool on) = 0;
    virtual void setEndpoint(std::string endpoint) = 0;
    virtual void setEnforcing(bool on) = 0;
    /// Whether the secret was stored (in the secrets store, never in the settings).
    virtual bool setSecret(std::string secret) = 0;
    /// Reads the system proxy again and recognises its core.
    virtual Task<void> refreshMonitor() = 0;
};

/// The controls over the application's bridge and monitor. Calls run as tasks of their own on the
/// main executor that outlive the page (an endpoint handed over as the page goes still arrives).
class LiveProxyBridgeControls final : public ProxyBridgeControls {
public:
    LiveProxyBridgeControls(MihomoBridge& bridge, ProxyMonitor& monitor, Executor& main);

    ProxyBridgeState state() const override;
    Subscription observe(std::function<void()> observer) override;
    void setEnabled(bool on) override;
    void setEndpoint(std::string endpoint) override;
    void setEnforcing(bool on) override;
    bool setSecret(std::string secret) override;
    Task<void> refreshMonitor() override;

private:
    MihomoBridge& bridge_;
    ProxyMonitor& monitor_;
    Executor& main_;
};

/// The proxy bridge section of the settings page: the switch, and while it is on the controller
/// address, the secret, the enforcement switch, the status chip and the warnings. Holds the two text
/// drafts; everything else belongs to the bridge. Main thread only.
class ProxyBridgeSectionModel {
public:
    static constexpr std::string_view endpointPlaceholder = "127.0.0.1:9090";

    struct Chip {
        LocalizedText text;
        SemanticStatus status = SemanticStatus::neutral;
        friend bool operator==(const Chip&, const Chip&) = default;
    };

    explicit ProxyBridgeSectionModel(ProxyBridgeControls& controls);
    /// Hands the endpoint draft to the bridge once more (the field leaves the screen with the page).
    ~ProxyBridgeSectionModel();
    ProxyBridgeSectionModel(const ProxyBridgeSectionModel&) = delete;
    ProxyBridgeSectionModel& operator=(const ProxyBridgeSectionModel&) = delete;

    ProxyBridgeState state() const { return controls_.state(); }

    /// The load: the endpoint draft from the bridge's stored endpoint.
    void loadDraft();
    const std::string& endpointDraft() const { return endpointDraft_; }
    void setEndpointDraft(std::string text) { endpointDraft_ = std::move(text); }
    const std::string& secretDraft() const { return secretDraft_; }
    void setSecretDraft(std::string text);

    /// The rows below the switch are shown only while the bridge is on.
    bool showsDetails() const { return state().settings.isEnabled; }
    LocalizedText secretPlaceholder() const;
    bool canSaveSecret() const { return !secretDraft_.empty(); }

    void setEnabled(bool on);
    /// Return in the field, and the field leaving the screen.
    void submitEndpoint();
    void setEnforcing(bool on);
    /// Stores the secret; the draft is cleared only when it was stored.
    void saveSecret();

    static Chip chip(const MihomoBridge::Status& status);
    Chip chip() const { return chip(state().status); }
    /// "settings.proxyBridge.unsupportedCore %@", when a core is named.
    std::optional<LocalizedText> unsupportedCoreWarning() const;
    /// At most one: the core needs a restart, else the rule provider is missing (only while enforcing).
    std::optional<LocalizedText> enforcementWarning() const;
    std::optional<LocalizedText> errorText() const;

    Signal<> changed;

private:
    ProxyBridgeControls& controls_;
    std::string endpointDraft_;
    std::string secretDraft_;
    bool wasEnabled_ = false;
    Subscription subscription_;
};

}  // namespace harrowmet
