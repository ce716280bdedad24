/*
 * Joins the exclusions with the registry's records to produce the trusted list and the remaining
 * candidates, afresh at each call. Changes to trust run as spawned tasks, and the lists follow
 * once the observed services report back through the change signal. A refused trust is the one
 * piece of state held here, kept until its alert is dismissed.
 */
#include "Features/Settings/TrustedAppsModel.h"

namespace harrowmet {
namespace {

// Adapts a task with a result to one without; the result is dropped.
Task<void> ignoring(Task<bool> operation) { (void)co_await std::move(operation); }

}  // namespace

TrustedAppsModel::TrustedAppsModel(MonitoringExclusions& exclusions, ApplicationRegistry& registry, PolicyStore& store,
                                   Executor& main)
    : exclusions_(exclusions), registry_(registry), main_(main) {
    subscriptions_.push_back(exclusions_.observeExclusions([this](const auto&) { changed.emit(); }));
    subscriptions_.push_back(registry_.observeRecords([this](const auto&) { changed.emit(); }));
    subscriptions_.push_back(store.observeCatalog([this](const auto&) { changed.emit(); }));
}

std::string TrustedAppsModel::name(const AppRecord& record) {
    // An empty display name counts as missing.
    if (record.displayName && !record.displayName->empty()) return *record.displayName;
    return record.identity().bundleIdentifier();
}

std::vector<TrustedAppsModel::Row> TrustedAppsModel::trusted() const {
    std::vector<Row> rows;
    for (const MonitoringExclusion& entry : exclusions_.exclusions()) {
        std::optional<AppRecord> record = registry_.record(entry.app);
        if (!record) continue;
        const bool locked = exclusions_.isOverriddenByLock(record->identity());
        // Taken before the record is moved into the row on the next line.
        std::string shown = name(*record);
        rows.push_back(Row{std::move(*record), std::move(shown), locked});
    }
    return rows;
}

std::vector<TrustedAppsModel::Row> TrustedAppsModel::candidates() const {
    std::vector<Row> rows;
    for (const AppRecord& record : registry_.records())
        if (!exclusions_.isTrusted(record.identity())) rows.push_back(Row{record, name(record), false});
    return rows;
}

void TrustedAppsModel::trust(const AppRecord& record) {
    // Checked before anything is spawned, so a refusal shows at once and no task starts.
    if (exclusions_.obstacle(record.identity())) {
        refusedName_ = name(record);
        changed.emit();
        return;
    }
    tasks_.spawn(main_, ignoring(exclusions_.trust(record)));
}

void TrustedAppsModel::untrust(const AppIdentity& identity) {
    tasks_.spawn(main_, ignoring(exclusions_.untrust(identity)));
}

std::optional<AlertRequest> TrustedAppsModel::refusalAlert() const {
    if (!refusedName_) return std::nullopt;
    return AlertRequest{LocalizedText("applications.trust.refused.title %@", {*refusedName_}),
                        LocalizedText("applications.trust.refused.message"),
                        {AlertRequest::Button{LocalizedText("action.ok"), false, false}}};
}

void TrustedAppsModel::dismissRefusal() {
    // With nothing to dismiss, no change is signalled and no needless redraw follows.
    if (!refusedName_) return;
    refusedName_.reset();
    changed.emit();
}

}  // namespace harrowmet
