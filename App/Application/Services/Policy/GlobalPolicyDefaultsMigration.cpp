/*
 * Strips from the global policy the file rules that match the sensitive-location templates, and
 * records that this was done. A pure function builds the reduced policy; the start-up step around
 * it reads the flag, saves the policy, updates the catalog in memory and sets the flag, in that
 * order.
 */
#include "Application/Services/Policy/GlobalPolicyDefaultsMigration.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "HarrowmetSupport/Logging/Log.h"
#include "Storage/Models/SettingsKey.h"

namespace harrowmet::GlobalPolicyDefaultsMigration {

namespace {

/// What identifies a seeded deny.
struct Signature {
    FilePath path;
    bool includesSubpaths;
    FileOperationSet operations;

    explicit Signature(const FileRule& rule)
        : path(rule.path), includesSubpaths(rule.includesSubpaths), operations(rule.grant.operations()) {}

    // The defaulted comparison needs all three fields equal: the same path and operations with
    // another subpath flag is a different rule and stays.
    friend bool operator==(const Signature&, const Signature&) = default;
};

}  // namespace

std::optional<GlobalPolicy> removingSeededSensitiveDenies(const GlobalPolicy& from, const FileAccessTemplates& templates) {
    std::vector<Signature> seeded;
    for (const FileRule& rule : templates.sensitiveProtectionRules()) seeded.emplace_back(rule);

    std::vector<FileRule> kept;
    for (const FileRule& rule : from.file.rules) {
        if (std::find(seeded.begin(), seeded.end(), Signature(rule)) == seeded.end()) kept.push_back(rule);
    }
    // Rules are only ever left out, so an equal count means nothing matched and no save is needed.
    if (kept.size() == from.file.rules.size()) return std::nullopt;
    GlobalPolicy result = from;
    result.file.rules = std::move(kept);
    return result;
}

Task<void> runOnce(PolicyCatalog& catalog, PolicyRepository& policies, SettingsRepository& settings,
                   FileAccessTemplates templates) {
    // An unreadable flag counts as not set: the migration finds nothing the second time anyway.
    bool done = false;
    try {
        const std::optional<bool> stored = co_await settings.value(SettingsKeys::hasRemovedSeededGlobalDenies());
        done = stored.value_or(false);
    } catch (const TaskCancelled&) {
        // Cancellation must end the step here; treated as a read failure, it would let the
        // migration go on.
        throw;
    } catch (const std::exception& error) {
        Log::app().error("Reading the global defaults migration flag failed", error);
    }
    if (done) co_return;
    if (std::optional<GlobalPolicy> migrated = removingSeededSensitiveDenies(catalog.global, templates)) {
        // Saved before the catalog changes, so a save that throws leaves memory and flag as they
        // were. If only the flag write fails, the next run finds nothing to remove and just sets
        // it.
        co_await policies.saveGlobalPolicy(*migrated);
        catalog.global = std::move(*migrated);
        Log::app().notice("Removed the seeded global sensitive-location denies (ADR-043)");
    }
    co_await settings.set<bool>(true, SettingsKeys::hasRemovedSeededGlobalDenies());
}

}  // namespace harrowmet::GlobalPolicyDefaultsMigration
