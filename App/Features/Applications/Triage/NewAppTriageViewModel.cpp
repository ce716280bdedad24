/*
 * Merges three inputs into one list of rows: the store's current protection, the assistant's
 * suggestions and the user's picks. The constructor takes a snapshot from the store;
 * requestSuggestions() and setPreset() then change rows in place, with didChoose and didUserChoose
 * recording how a preset came about. applyAll() walks the rows in order and awaits each store edit
 * before it tells discovery that the application is decided. The phase and the applying flag feed
 * canApply(), so they are set before announce() lets a listener read them.
 */
#include "Features/Applications/Triage/NewAppTriageViewModel.h"

#include <unordered_map>

#include "Application/Services/Discovery/AppDiscovery.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "Features/Applications/EditOutcome.h"

namespace harrowmet {

std::optional<ProtectionPreset> presetEquivalent(ProtectionMode mode) {
    switch (mode) {
        case ProtectionMode::followGlobal: return ProtectionPreset::followGlobal;
        case ProtectionMode::relaxed: return ProtectionPreset::relaxed;
        case ProtectionMode::standard: return ProtectionPreset::standard;
        case ProtectionMode::noNetwork: return ProtectionPreset::noNetwork;
        case ProtectionMode::fullIsolation: return ProtectionPreset::fullIsolation;
        case ProtectionMode::custom: return std::nullopt;
    }
    return std::nullopt;
}

// A custom mode maps to no preset, and an empty optional differs from every preset, so choosing
// anything for an own custom policy counts as replacing it. An own policy in standard mode with
// standard chosen does not.
bool NewAppTriageViewModel::Row::replacesOwnPolicy() const {
    return hasOwnPolicy && didChoose && presetEquivalent(currentMode) != chosen;
}

NewAppTriageViewModel::NewAppTriageViewModel(std::vector<AppRecord> records, PolicyStore& store, AppDiscovery* discovery,
                                             std::shared_ptr<ApplicationsAssistant> assistant)
    : store_(store), discovery_(discovery), assistant_(std::move(assistant)) {
    for (AppRecord& record : records) {
        // Both lookups need the identity, so they come before the record is moved into the row.
        const ProtectionMode mode = store.protectionMode(record.identity());
        const bool own = store.catalog().apps.contains(record.identity());
        // A custom mode is shown as followGlobal, which is harmless because didChoose starts false
        // and applyAll() edits no such row.
        rows_.push_back(Row{std::move(record), presetEquivalent(mode).value_or(ProtectionPreset::followGlobal), "", false,
                            false, mode, own});
    }
}

Task<void> NewAppTriageViewModel::requestSuggestions() {
    if (!assistant_ || !assistant_->canCallProvider() || rows_.empty()) co_return;
    phase_ = Phase{PhaseCase::asking, {}};
    announce();
    std::vector<AppIdentity> identities;
    for (const Row& row : rows_) identities.push_back(row.record.identity());
    TriageAnswer answer = co_await assistant_->suggestTriage(std::move(identities));
    if (answer.failureKey) {
        // An empty failure key still counts as a failure and gets the network error text.
        phase_ = Phase{PhaseCase::failed,
                       LocalizedText(answer.failureKey->empty() ? std::string("ai.error.network") : *answer.failureKey)};
        announce();
        co_return;
    }
    std::unordered_map<std::string, const TriageSuggestion*> byIdentifier;
    // The map points into `answer`, which lives in this coroutine until it ends. try_emplace keeps
    // the first suggestion when an identifier occurs twice.
    for (const TriageSuggestion& s : answer.suggestions) byIdentifier.try_emplace(s.bundleIdentifier, &s);
    for (Row& row : rows_) {
        if (row.didUserChoose) continue;  // the user's choice outlives a late suggestion
        const auto found = byIdentifier.find(row.id());
        if (found == byIdentifier.end()) continue;
        row.chosen = found->second->preset;
        row.reason = found->second->reason;
        row.didChoose = true;
    }
    phase_ = Phase{};
    announce();
}

void NewAppTriageViewModel::setPreset(ProtectionPreset preset, const std::string& bundleIdentifier) {
    for (Row& row : rows_) {
        if (row.id() != bundleIdentifier) continue;
        row.chosen = preset;
        row.didChoose = true;
        row.didUserChoose = true;
        announce();
        return;
    }
}

Task<NewAppTriageViewModel::ApplyOutcome> NewAppTriageViewModel::applyAll() {
    ApplyOutcome outcome;
    if (isApplying_) co_return outcome;
    isApplying_ = true;
    announce();
    // The loop suspends at each await and setPreset() may change rows_ meanwhile, so it runs over
    // a copy: later picks are not part of this run.
    const std::vector<Row> rows = rows_;
    for (const Row& row : rows) {
        if (row.didChoose) {
            const bool applied = co_await editSucceeded(store_, store_.applyPreset(row.chosen, row.record.identity()));
            if (!applied) {
                outcome.failed.push_back(row.id());
                continue;  // stays pending: its protection was not decided
            }
        }
        // Reached also by rows without a choice: they get no edit and keep their protection, but
        // are still reported as decided.
        if (discovery_) co_await discovery_->decided(row.record.identity());
    }
    isApplying_ = false;
    lastApply_ = outcome;
    announce();
    co_return outcome;
}

}  // namespace harrowmet
