/*
 * Holds the preset chosen for a newly added program and applies it through the policy store, with
 * the assistant as an optional source of a suggestion. askAI() and apply() are coroutines, each
 * guarded by its own flag against running twice at once. A successful apply() tells discovery
 * about the decision before it calls onClose; skip() closes without either edit or decision.
 */
#include "Features/Applications/List/NewAppSetupModel.h"

#include "Application/Services/Discovery/AppDiscovery.h"
#include "Features/Applications/EditOutcome.h"
#include "UI/Navigation/FeatureDestination.h"

namespace harrowmet {

NewAppSetupModel::NewAppSetupModel(AppRecord record, PolicyStore& store, AppDiscovery* discovery, bool isEndpointPending,
                                   std::shared_ptr<ApplicationsAssistant> assistant)
    : record_(std::move(record)),
      store_(store),
      discovery_(discovery),
      isEndpointPending_(isEndpointPending),
      assistant_(std::move(assistant)) {}

std::vector<ProtectionPreset> NewAppSetupModel::presets() const { return EndpointCapability::presets(std::nullopt); }

void NewAppSetupModel::choose(ProtectionPreset preset) {
    // Noted before the equality test, so pressing the preset that is already chosen also counts:
    // with noNetwork confirmed this way, a suggestion of another preset no longer replaces it.
    if (isAsking_) userChoseWhileAsking_ = true;
    if (preset == chosen_) return;
    chosen_ = preset;
    announce();
}

Task<void> NewAppSetupModel::askAI() {
    if (!assistant_ || isAsking_) co_return;
    isAsking_ = true;
    userChoseWhileAsking_ = false;
    announce();
    std::vector<AppIdentity> identities{record_.identity()};
    TriageAnswer answer = co_await assistant_->suggestTriage(std::move(identities));
    if (answer.failureKey) {
        // An empty key stands for a failure without a text of its own and falls back to the
        // network message.
        aiReason_ = LocalizedText(answer.failureKey->empty() ? std::string("ai.error.network") : *answer.failureKey);
    } else {
        const TriageSuggestion* found = nullptr;
        for (const TriageSuggestion& s : answer.suggestions)
            if (s.bundleIdentifier == record_.identity().bundleIdentifier()) {
                found = &s;
                break;
            }
        if (found) {
            // A choice the user made while the assistant thought stays.
            if (!userChoseWhileAsking_) chosen_ = found->preset;
            aiReason_ = LocalizedText::verbatim(found->reason);
        } else {
            aiReason_ = LocalizedText("ask.suggestion.unavailable");
        }
    }
    isAsking_ = false;
    announce();
}

Task<bool> NewAppSetupModel::apply() {
    if (isApplying_) co_return false;
    isApplying_ = true;
    didFail_ = false;
    announce();
    const bool applied = co_await editSucceeded(store_, store_.applyPreset(chosen_, record_.identity()));
    if (!applied) {
        // Stays open and pending, so the user can try again or skip.
        isApplying_ = false;
        didFail_ = true;
        announce();
        co_return false;
    }
    if (discovery_) co_await discovery_->decided(record_.identity());
    // isApplying_ stays true after success, so a further apply() returns false and skip() does
    // nothing while the sheet closes.
    if (onClose) onClose();
    co_return true;
}

Task<void> NewAppSetupModel::runApply() { co_await apply(); }

void NewAppSetupModel::skip() {
    if (isApplying_) return;
    if (onClose) onClose();
}

}  // namespace harrowmet
