/*
 * Compares the incoming catalog with the current one and puts the differences into words, once as
 * localized lines and once as an English sentence. Both catalogs are taken at construction and
 * stay unchanged, so every count is worked out afresh on request and the two texts agree on the
 * applications added and removed. The comparison looks at which entries exist, not at what they
 * contain.
 */
#include "Features/Settings/ImportConfirmModel.h"

#include "Application/Services/Assistant/AIContextBuilder.h"

namespace harrowmet {
namespace {

// Counts the keys of `from` that `in` lacks; values are not compared, so an application whose
// settings merely differ counts neither as new nor as removed. With A, B, C incoming and B, D
// current, newApps() gives 2 (A, C) and removedApps(), which swaps the arguments, gives 1 (D).
template <class Map>
std::size_t countMissing(const Map& from, const Map& in) {
    std::size_t n = 0;
    for (const auto& entry : from)
        if (!in.contains(entry.first)) ++n;
    return n;
}

// Names hosts in rule order up to the limit: 12 rules give the first ten. No rules give the word
// "empty", so the sentence never has a gap after its colon.
std::string namedHosts(const std::vector<NetworkRule>& rules) {
    std::string text;
    std::size_t named = 0;
    for (const NetworkRule& rule : rules) {
        if (named == ImportConfirmModel::namedHostLimit) break;
        if (named > 0) text += ", ";
        text += AIContextBuilder::hostText(rule.host);
        ++named;
    }
    return text.empty() ? "empty" : text;
}

}  // namespace

ImportConfirmModel::ImportConfirmModel(PolicyCatalog incoming, PolicyCatalog current, std::size_t ownProgramEntries)
    : incoming_(std::move(incoming)), current_(std::move(current)), ownProgramEntries_(ownProgramEntries) {}

bool ImportConfirmModel::hasGlobalLock(const PolicyCatalog& catalog) { return catalog.forced != ForcedPolicy::none(); }

std::size_t ImportConfirmModel::newApps() const { return countMissing(incoming_.apps, current_.apps); }
std::size_t ImportConfirmModel::removedApps() const { return countMissing(current_.apps, incoming_.apps); }

std::size_t ImportConfirmModel::forcedCount() const {
    return incoming_.forcedByApp.size() + (hasGlobalLock(incoming_) ? 1 : 0);
}

// The global lock adds one when it disappears altogether; replacing it with a different one adds
// nothing. If A, B and the global lock are current and B alone is incoming, the result is 1 + 1 =
// 2.
std::size_t ImportConfirmModel::removedLocks() const {
    return countMissing(current_.forcedByApp, incoming_.forcedByApp) +
           (hasGlobalLock(current_) && !hasGlobalLock(incoming_) ? 1 : 0);
}

std::vector<LocalizedText> ImportConfirmModel::summaryLines() const {
    // The %lld placeholders take signed 64-bit values, while the counts are std::size_t.
    const auto n = [](std::size_t v) { return static_cast<std::int64_t>(v); };
    std::vector<LocalizedText> lines = {
        LocalizedText("settings.rules.import.summary.apps %lld", {n(incoming_.apps.size())}),
        LocalizedText("settings.rules.import.summary.added %lld %lld", {n(newApps()), n(removedApps())}),
        LocalizedText("settings.rules.import.summary.global %lld %lld",
                      {n(incoming_.global.network.whitelist.size()), n(incoming_.global.network.blacklist.size())}),
        LocalizedText("settings.rules.import.summary.forced %lld", {n(forcedCount())}),
    };
    if (const std::size_t removed = removedLocks(); removed >= 1)
        lines.emplace_back("settings.rules.import.summary.removedLocks %lld", std::vector<LocalizedText::Argument>{n(removed)});
    if (ownProgramEntries_ >= 1)
        lines.emplace_back("settings.rules.import.summary.ownPrograms %lld",
                           std::vector<LocalizedText::Argument>{n(ownProgramEntries_)});
    return lines;
}

std::string ImportConfirmModel::changeSummary() const {
    return "Importing a policy file: " + std::to_string(incoming_.apps.size()) + " apps with own settings (" +
           std::to_string(newApps()) + " new, " + std::to_string(removedApps()) + " removed vs current), " +
           std::to_string(incoming_.forcedByApp.size()) +
           " forced app policies. Global allow list: " + namedHosts(incoming_.global.network.whitelist) +
           ". Global block list: " + namedHosts(incoming_.global.network.blacklist) + ".";
}

}  // namespace harrowmet
