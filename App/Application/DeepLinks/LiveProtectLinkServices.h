#pragma once

#include <functional>
#include <memory>

#include "Application/DeepLinks/ProtectDeepLinkHandler.h"
#include "Application/Services/Discovery/AppDiscovery.h"
#include "Application/Services/Policy/MonitoringExclusions.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/TaskScope.h"

namespace harrowmet {

/// The protect links' services over the policy store, the trusted list and application discovery.
/// The question and the outcome go to the window through the two callbacks; the report of an applied
/// link goes to `reporter` when one is set (the web service's report). Main thread only.
class LiveProtectLinkServices final : public ProtectLinkServices {
public:
    using Confirm = std::function<void(ProtectConfirmation, std::function<void(bool)>)>;
    using Present = std::function<void(std::optional<AppIdentity>, ProtectAction, ProtectOutcome, std::string)>;

    LiveProtectLinkServices(std::shared_ptr<PolicyStore> policyStore, std::shared_ptr<MonitoringExclusions> exclusions,
                            std::shared_ptr<AppDiscovery> discovery, Executor& main, Confirm confirm, Present present);
    ~LiveProtectLinkServices() override;

    bool isOwnBundleIdentifier(std::string_view identifier) const override;
    void resolve(std::string bundleIdentifier, std::function<void(std::optional<AppRecord>)> done) override;
    EffectivePolicy effectivePolicy(const AppIdentity& app) const override;
    AppPolicy appPolicy(const AppIdentity& app) const override;
    const ProtectionPresets& presets() const override;
    bool isTrusted(const AppIdentity& app) const override;
    void trust(AppRecord record, std::function<void(bool)> done) override;
    void untrust(AppIdentity app, std::function<void(bool)> done) override;
    void applyPreset(AppIdentity app, ProtectionPreset preset, std::set<PolicySection> sections,
                     std::function<void(bool)> done) override;
    void decided(AppIdentity app) override;
    void confirm(ProtectConfirmation request, std::function<void(bool)> done) override;
    void present(std::optional<AppIdentity> app, ProtectAction action, ProtectOutcome outcome,
                 std::string name) override;
    void report(std::string source, ProtectAction action) override;

    using Reporter = std::function<void(std::string, ProtectAction)>;
    void setReporter(Reporter reporter) { reporter_ = std::move(reporter); }

private:
    Reporter reporter_;
    std::shared_ptr<PolicyStore> policyStore_;
    std::shared_ptr<MonitoringExclusions> exclusions_;
    std::shared_ptr<AppDiscovery> discovery_;
    Executor& main_;
    Confirm confirm_;
    Present present_;
    TaskScope tasks_;  // last: its tasks end before the rest goes
};

}  // namespace harrowmet
