#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Features/Applications/ApplicationsServices.h"
#include "FirewallCore/Presets/ProtectionMode.h"
#include "FirewallCore/Presets/ProtectionPreset.h"
#include "Storage/Models/AppRecord.h"
#include "UI/Localization/LocalizedText.h"

namespace harrowmet {

class AppDiscovery;
class PolicyStore;

/// The batch triage of newly seen applications: one row per application with the preset to apply,
/// suggestions from the assistant, and "apply all". Rows start from each application's current
/// protection; a row whose preset would replace an own policy is marked. A suggestion never
/// overwrites what the user chose. Main thread only.
class NewAppTriageViewModel {
public:
    struct Row {
        AppRecord record;
        ProtectionPreset chosen;
        std::string reason;
        /// A preset was chosen (by the user or a suggestion); only such rows receive an edit.
        bool didChoose = false;
        /// The user picked this row's preset; suggestions leave it alone.
        bool didUserChoose = false;
        /// The application's protection when the triage began.
        ProtectionMode currentMode = ProtectionMode::followGlobal;
        /// The application had an own policy when the triage began.
        bool hasOwnPolicy = false;
        const std::string& id() const { return record.identity().bundleIdentifier(); }
        /// Applying would replace the application's own policy with something else.
        bool replacesOwnPolicy() const;
        friend bool operator==(const Row&, const Row&) = default;
    };

    enum class PhaseCase { idle, asking, failed };
    struct Phase {
        PhaseCase kind = PhaseCase::idle;
        LocalizedText message;
        friend bool operator==(const Phase&, const Phase&) = default;
    };

    struct ApplyOutcome {
        /// Bundle identifiers whose edit failed; they stay pending.
        std::vector<std::string> failed;
        bool succeeded() const { return failed.empty(); }
    };

    NewAppTriageViewModel(std::vector<AppRecord> records, PolicyStore& store, AppDiscovery* discovery,
                          std::shared_ptr<ApplicationsAssistant> assistant);

    const std::vector<Row>& rows() const { return rows_; }
    const Phase& phase() const { return phase_; }
    bool showsAskAI() const { return assistant_ && assistant_->canCallProvider() && !rows_.empty(); }
    bool canApply() const { return !rows_.empty() && phase_.kind != PhaseCase::asking && !isApplying_; }
    bool isApplying() const { return isApplying_; }
    const std::optional<ApplyOutcome>& lastApply() const { return lastApply_; }

    Task<void> requestSuggestions();
    /// The user's choice for one row (by bundle identifier); unknown identifiers change nothing.
    void setPreset(ProtectionPreset preset, const std::string& bundleIdentifier);
    Task<ApplyOutcome> applyAll();

    std::function<void()> changed;

private:
    void announce() {
        if (changed) changed();
    }

    std::vector<Row> rows_;
    Phase phase_;
    PolicyStore& store_;
    AppDiscovery* discovery_;
    std::shared_ptr<ApplicationsAssistant> assistant_;
    bool isApplying_ = false;
    std::optional<ApplyOutcome> lastApply_;
};

/// The preset named like a mode; none for custom.
std::optional<ProtectionPreset> presetEquivalent(ProtectionMode mode);

}  // namespace harrowmet
