#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Features/Applications/ApplicationsServices.h"
#include "FirewallCore/Presets/ProtectionPreset.h"
#include "Storage/Models/AppRecord.h"
#include "UI/Localization/LocalizedText.h"

namespace harrowmet {

class AppDiscovery;
class PolicyStore;

/// The setup sheet of an application that was just added: the presets with one chosen (no network
/// to start with), an optional suggestion from the assistant, Apply and Skip. Apply closes the sheet
/// only once the edit took effect; a failed edit is shown and the application stays pending.
/// Main thread only.
class NewAppSetupModel {
public:
    NewAppSetupModel(AppRecord record, PolicyStore& store, AppDiscovery* discovery, bool isEndpointPending,
                     std::shared_ptr<ApplicationsAssistant> assistant);

    const AppRecord& record() const { return record_; }
    std::string name() const { return nameOrIdentifier(record_.displayName, record_.identity()); }
    std::vector<ProtectionPreset> presets() const;
    ProtectionPreset chosen() const { return chosen_; }
    /// The user's choice; it also wins over a suggestion still on its way.
    void choose(ProtectionPreset preset);
    bool isAsking() const { return isAsking_; }
    const std::optional<LocalizedText>& aiReason() const { return aiReason_; }
    bool isApplying() const { return isApplying_; }
    bool didFail() const { return didFail_; }
    bool showsAskAI() const { return assistant_ && assistant_->canCallProvider(); }
    /// The orange warning under the presets.
    bool showsNoProcessGuard() const { return chosen_ == ProtectionPreset::fullIsolation && isEndpointPending_; }

    Task<void> askAI();
    /// True when the preset was applied (and the sheet closes).
    Task<bool> apply();
    /// Apply, for a button: the outcome shows in the model's state.
    Task<void> runApply();
    void skip();

    std::function<void()> onClose;
    std::function<void()> changed;

private:
    void announce() {
        if (changed) changed();
    }

    AppRecord record_;
    PolicyStore& store_;
    AppDiscovery* discovery_;
    bool isEndpointPending_;
    std::shared_ptr<ApplicationsAssistant> assistant_;
    ProtectionPreset chosen_ = ProtectionPreset::noNetwork;
    bool isAsking_ = false;
    bool userChoseWhileAsking_ = false;
    std::optional<LocalizedText> aiReason_;
    bool isApplying_ = false;
    bool didFail_ = false;
};

}  // namespace harrowmet
