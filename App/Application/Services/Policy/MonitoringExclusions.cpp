/*
 * Decides which applications count as trusted and keeps the stored list of them. Queries combine
 * the fixed built-in entries with exclusions_, the list in memory. Loading, trusting and
 * untrusting are submitted to chain_, and their InChain halves call the shared helpers directly.
 * No change is written until the stored list is known, since a write replaces the whole list. A
 * successful save updates storage, then memory, then asks the policy store to republish.
 */
#include "Application/Services/Policy/MonitoringExclusions.h"

#include <unordered_set>

#include "Application/Services/Policy/EnforcementSettingsProvider.h"
#include "Application/Services/Policy/ListSetting.h"
#include "SharedModels/IPC/IPCConstants.h"
#include "SharedModels/Listener/XPCPeerVerifier.h"

namespace harrowmet {

namespace {

// Two absent teams are equal; an absent one never equals a present one.
bool sameTeam(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

bool namesPrefix(std::string_view subject, const std::string& name) {
    // The dot after the name keeps the match on whole components: a.b covers a.b and a.b.c, but
    // not a.bc.
    return subject == name || (subject.size() > name.size() && subject.compare(0, name.size(), name) == 0 &&
                               subject[name.size()] == '.');
}

// The entry's bundle or signing identifier is the subject, or the subject lies below one of them.
bool names(const MonitoringExclusion& entry, std::string_view subject) {
    if (namesPrefix(subject, entry.app.bundleIdentifier())) return true;
    const auto& signing = entry.app.signingIdentifier();
    // Without a signing identifier only the bundle identifier can match.
    return signing && namesPrefix(subject, *signing);
}

}  // namespace

MonitoringExclusions::MonitoringExclusions(std::shared_ptr<SettingsRepository> settings, PolicyStore& policyStore,
                                           std::vector<MonitoringExclusion> builtIn, Executor& mainExecutor)
    : builtIn_(std::move(builtIn)),
      settings_(std::move(settings)),
      policyStore_(policyStore),
      log_(Log::app()),
      chain_(mainExecutor) {
    for (const auto& entry : builtIn_) ownBundleIdentifiers_.insert(entry.app.bundleIdentifier());
    ownBundleIdentifiers_.insert(std::string(IPCConstants::mainAppBundleIdentifier));
    ownBundleIdentifiers_.insert(std::string(IPCConstants::filterExtensionBundleIdentifier));
    ownBundleIdentifiers_.insert(std::string(IPCConstants::endpointExtensionBundleIdentifier));
}

MonitoringExclusions::~MonitoringExclusions() = default;

std::vector<MonitoringExclusion> MonitoringExclusions::ownCode(ExecutableIdentitySource& identities) {
    // On Linux /proc/self/exe leads to the running program's own file, wherever it is installed.
    return MonitoringExclusion::ownCode(IPCConstants::mainAppBundleIdentifier, std::string("/proc/self/exe"),
                                        XPCPeerVerifier::ownTeamIdentifier(identities));
}

// ---- queries -------------------------------------------------------------------------------------

bool MonitoringExclusions::isOwnCode(const AppIdentity& identity) const {
    // Bundle identifier and team must both match; a path plays no part.
    for (const auto& entry : builtIn_)
        if (entry.app.bundleIdentifier() == identity.bundleIdentifier() &&
            sameTeam(entry.app.teamIdentifier(), identity.teamIdentifier()))
            return true;
    return false;
}

bool MonitoringExclusions::isTrusted(const AppIdentity& identity) const {
    // Built-in entries are asked first, so the application's own code is trusted even before the
    // list is loaded or when it cannot be read.
    if (isOwnCode(identity)) return true;
    for (const auto& entry : exclusions())
        if (entry.app == identity) return true;
    return false;
}

bool MonitoringExclusions::isTrustedSubject(std::string_view subject, const std::optional<std::string>& team) const {
    for (const auto& entry : builtIn_)
        if (names(entry, subject) && sameTeam(entry.app.teamIdentifier(), team)) return true;
    for (const auto& entry : exclusions())
        if (names(entry, subject)) return true;
    return false;
}

bool MonitoringExclusions::isOverriddenByLock(const AppIdentity& identity) const {
    // Trust and a lock can coexist when the lock came after the trust; this tells that case apart,
    // while obstacle() stops new trust for a locked application.
    return isTrusted(identity) && policyStore_.effectivePolicy(identity).hasForcedRestrictions();
}

std::optional<MonitoringExclusions::TrustObstacle> MonitoringExclusions::obstacle(const AppIdentity& toTrusting) const {
    if (policyStore_.effectivePolicy(toTrusting).hasForcedRestrictions()) return TrustObstacle::locked;
    return std::nullopt;
}

// ---- changes -------------------------------------------------------------------------------------

Task<bool> MonitoringExclusions::trust(AppRecord record) {
    // Copied before the record is moved into the chain, because the callback below still needs it.
    const AppIdentity identity = record.identity();
    const TrustOutcome outcome = co_await chain_.submit(trustInChain(std::move(record)));
    // The callback runs after the chained step has ended, and only for a new entry. An application
    // trusted already also yields true, but without the callback.
    if (outcome == TrustOutcome::saved && onTrusted) co_await onTrusted(identity);
    co_return outcome == TrustOutcome::saved || outcome == TrustOutcome::alreadyTrusted;
}

Task<MonitoringExclusions::TrustOutcome> MonitoringExclusions::trustInChain(AppRecord record) {
    // The lock is checked before existing trust, so a locked application is refused even when it
    // is already in the list.
    if (obstacle(record.identity())) co_return TrustOutcome::refused;
    if (isTrusted(record.identity())) co_return TrustOutcome::alreadyTrusted;
    if (!co_await storedListKnown()) co_return TrustOutcome::failed;
    if (isTrusted(record.identity())) co_return TrustOutcome::alreadyTrusted;  // it was in the list read just now
    // Copied only after the stored list is known; an earlier copy could lack entries just read,
    // and saving it would drop them.
    std::vector<MonitoringExclusion> list = exclusions();
    std::optional<FilePath> path;
    if (record.path) path = FilePath(*record.path);
    list.emplace_back(record.identity(), std::move(path));
    const bool saved = co_await save(std::move(list));
    co_return saved ? TrustOutcome::saved : TrustOutcome::failed;
}

Task<bool> MonitoringExclusions::untrust(AppIdentity identity) { co_return co_await chain_.submit(untrustInChain(std::move(identity))); }

Task<bool> MonitoringExclusions::untrustInChain(AppIdentity identity) {
    // Built-in trust is not part of the stored list, so it cannot be taken away here.
    if (isOwnCode(identity)) co_return false;
    if (!storedListKnown_) {
        if (!co_await storedListKnown()) co_return false;
    }
    // An application that is not in the list counts as success, and nothing is written.
    if (!isTrusted(identity)) co_return true;
    std::vector<MonitoringExclusion> list;
    for (const auto& entry : exclusions())
        if (entry.app != identity) list.push_back(entry);
    co_return co_await save(std::move(list));
}

Task<void> MonitoringExclusions::load() { co_await chain_.submit(loadInChain()); }

Task<void> MonitoringExclusions::loadInChain() {
    auto read = co_await readListSetting(*settings_, SettingsKeys::monitoringExcludedApps(), log_);
    // After a failed read the list in memory is empty but marked as not known, so the next change
    // reads again before it writes.
    storedListKnown_ = read.mayBeReplaced();
    std::vector<MonitoringExclusion> kept = withoutOwnCode(read.list);
    // Five stored entries of which two are own code leave three kept and two dropped; only a count
    // above zero causes a write.
    const std::size_t dropped = read.list.size() - kept.size();
    // Set before the save, so the reduced list applies even if writing it fails; the next load
    // then drops the same entries again.
    exclusions_.set(kept);
    if (dropped > 0) {
        log_.notice("Dropped " + std::to_string(dropped) + " stored trust entries for Harrowmet's own code");
        co_await save(std::move(kept));
    }
}

Task<bool> MonitoringExclusions::storedListKnown() {
    // Once a read or a set-aside has succeeded, the list in memory is taken as current and storage
    // is not read again.
    if (storedListKnown_) co_return true;
    auto read = co_await readListSetting(*settings_, SettingsKeys::monitoringExcludedApps(), log_);
    if (!read.mayBeReplaced()) {
        log_.error("Saving trusted apps failed: the stored list could not be read, so it is left as it is");
        co_return false;
    }
    storedListKnown_ = true;
    // Replaces what memory held, so callers must take their copy of the list, and repeat checks
    // made on it, after this returns.
    exclusions_.set(withoutOwnCode(read.list));
    co_return true;
}

Task<bool> MonitoringExclusions::save(std::vector<MonitoringExclusion> list) {
    std::exception_ptr failure;
    try {
        // The whole list is written, not a single entry, which is why callers must have passed
        // storedListKnown() or a successful load first.
        co_await settings_->set(list, SettingsKeys::monitoringExcludedApps());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log_.error("Saving trusted apps failed", failure);
        co_return false;
    }
    // Taken before the list is moved away, for the log line below.
    const std::size_t count = list.size();
    // Reached only after the write succeeded, so a failure leaves the old list in force.
    // Republishing comes last, when storage and memory both hold the new list.
    exclusions_.set(std::move(list));
    policyStore_.republishEnforcementSettings();
    log_.notice("Trusted apps updated: " + std::to_string(count));
    co_return true;
}

std::vector<MonitoringExclusion> MonitoringExclusions::withoutOwnCode(const std::vector<MonitoringExclusion>& list) const {
    std::vector<MonitoringExclusion> kept;
    // Own code is trusted through builtIn_ anyway, so a stored entry for it adds nothing. The
    // order of the others is kept.
    for (const auto& entry : list)
        if (!isOwnCode(entry.app)) kept.push_back(entry);
    return kept;
}

Task<void> MonitoringExclusions::reconcileOwnCodePolicies() {
    // Collected first, because the loop below awaits policy changes and must not walk the
    // catalog's own maps meanwhile. The set handles an identity that has both a policy and a lock
    // once.
    std::unordered_set<AppIdentity> identities;
    for (const auto& [identity, policy] : policyStore_.catalog().apps) identities.insert(identity);
    for (const auto& [identity, forced] : policyStore_.catalog().forcedByApp) identities.insert(identity);
    for (const auto& identity : identities) {
        if (!isOwnCode(identity)) continue;
        log_.notice("Removing settings and locks stored for Harrowmet's own identity");
        // Policy and lock are stored apart, so each is reset: the policy to following the global
        // one, the lock to none.
        co_await policyStore_.updateAppPolicy(AppPolicy::followGlobal(identity));
        co_await policyStore_.setForcedPolicy(ForcedPolicy::none(), identity);
    }
}

Task<void> MonitoringExclusions::purgeRecorded() {
    // A copy of the identities, so a change to the trusted list during the awaits below does not
    // disturb the loop.
    std::vector<AppIdentity> apps;
    for (const auto& entry : builtIn_) apps.push_back(entry.app);
    for (const auto& entry : exclusions()) apps.push_back(entry.app);
    for (const auto& app : apps) {
        // Applications are handled one after another, built-in ones first; with no callback set,
        // nothing happens.
        if (onForgetRecorded) co_await onForgetRecorded(app);
    }
}

}  // namespace harrowmet
