/*
 * Decides which registered applications are listed and counted, and carries out adding and
 * relocating them. `snapshot()` walks the registry once, asks the policy store and the installed
 * predicates about each record, and yields both rows and counts. The setters change the screen
 * state it reads and emit `changed` only on a real difference. `add()` and `relocate()` are
 * coroutines that inspect the chosen path before the registry is asked to act. Missing paths are
 * the exception to deriving on demand: they are stored by `refreshMissingPaths()` and stay as they
 * were until its next run.
 */
#include "Features/Applications/List/ApplicationsListViewModel.h"

#include <filesystem>
#include <unordered_set>

#include "Features/Applications/EditOutcome.h"
#include "FirewallCore/Support/Text.h"

namespace harrowmet {
namespace {

// The needle must already be lowercased; only the haystack is folded here. With the needle "mail",
// "Mail Helper" matches, whereas the needle "Mail" would match nothing.
bool containsFolded(const std::string& haystack, const std::string& foldedNeedle) {
    return text::lowercased(haystack).find(foldedNeedle) != std::string::npos;
}

// The overload taking an error code reports trouble through `error` instead of throwing, so one
// unreadable path does not abort the scan.
bool pathExists(const std::string& path) {
    std::error_code error;
    const bool exists = std::filesystem::exists(path, error);
    // A path we cannot even stat (permissions) is not reported as missing.
    return exists || (error && error != std::errc::no_such_file_or_directory);
}

}  // namespace

// The page also uses these strings as the tiles' object names and reads them as terminated C
// strings, so they should remain literals.
std::string_view rawValue(ApplicationsListViewModel::ListFilter filter) {
    using F = ApplicationsListViewModel::ListFilter;
    switch (filter) {
        case F::all: return "all";
        case F::followingGlobal: return "followingGlobal";
        case F::ownSettings: return "ownSettings";
        case F::locked: return "locked";
        case F::trusted: return "trusted";
        case F::pending: return "pending";
        case F::apple: return "apple";
    }
    return "all";
}

// The registry and the store are held by reference and must outlive this object. The inspector may
// be null; `identityAt()` then finds no identity.
ApplicationsListViewModel::ApplicationsListViewModel(ApplicationRegistry& registry, PolicyStore& store,
                                                     std::shared_ptr<const AppBundleInspector> inspector)
    : registry_(registry), store_(store), inspector_(std::move(inspector)) {}

void ApplicationsListViewModel::setSearchText(std::string text) {
    if (text == searchText_) return;
    searchText_ = std::move(text);
    announce();
}

// With `ownSettings` selected, toggling `ownSettings` goes back to `all`, while toggling `locked`
// switches straight to it. Toggling `all` when it is already selected changes nothing and
// announces nothing.
void ApplicationsListViewModel::toggle(ListFilter filter) {
    const ListFilter next = listFilter_ == filter ? ListFilter::all : filter;
    if (next == listFilter_) return;
    listFilter_ = next;
    announce();
}

void ApplicationsListViewModel::setHidesApple(bool hides) {
    if (hides == hidesApple_) return;
    hidesApple_ = hides;
    announce();
}

// Goes one way: once loaded, the flag is not reset, and later calls are silent.
void ApplicationsListViewModel::setAppleSettingLoaded() {
    if (isAppleSettingLoaded_) return;
    isAppleSettingLoaded_ = true;
    announce();
}

// Asks the file system about each listed record's path and replaces the whole set, so a path that
// has come back drops out. Records without a path are skipped and so do not count as missing.
void ApplicationsListViewModel::refreshMissingPaths() {
    std::set<std::string> missing;
    for (const AppRecord& record : listed())
        if (record.path && !pathExists(*record.path)) missing.insert(*record.path);
    if (missing == missingPaths_) return;
    missingPaths_ = std::move(missing);
    announce();
}

std::vector<AppRecord> ApplicationsListViewModel::listed() const {
    std::vector<AppRecord> out;
    for (const AppRecord& record : registry_.records())
        if (!isOwnCode(record.identity())) out.push_back(record);
    return out;
}

// Ignores the search, the filter and hidden or trusted state: a list narrowed to nothing is still
// not empty in this sense.
bool ApplicationsListViewModel::isEmpty() const {
    for (const AppRecord& record : registry_.records())
        if (!isOwnCode(record.identity())) return false;
    return true;
}

// Classification matters only when Apple applications are hidden. Without this wait, rows could
// appear first and vanish once they are classified.
bool ApplicationsListViewModel::isPreparing() const {
    if (!isAppleSettingLoaded_) return true;
    return hidesApple_ && !isAppleClassificationReady();
}

// An own policy, a lock or trust is enough to keep an Apple application from being hidden.
// `snapshot()` repeats this rule with facts it already has, so both must change together.
bool ApplicationsListViewModel::isExplicitlyManaged(const AppIdentity& identity) const {
    if (store_.catalog().apps.contains(identity)) return true;
    if (!store_.forcedPolicy(identity).isEmpty()) return true;
    return isTrusted(identity);
}

// An application not yet classified has no value here and counts as not Apple, so it stays
// visible.
bool ApplicationsListViewModel::isHiddenApple(const AppRecord& record) const {
    return hidesApple_ && isApple(record).value_or(false) && !isExplicitlyManaged(record.identity());
}

bool ApplicationsListViewModel::isMissing(const AppRecord& record) const {
    return record.path && missingPaths_.contains(*record.path);
}

// Answers for one record what `snapshot()` decides for all of them; the two sets of rules must
// agree. `locked` and `trusted` disregard visibility, so they can match records that `all` leaves
// out.
bool ApplicationsListViewModel::matches(ListFilter filter, const AppRecord& record) const {
    const AppIdentity& identity = record.identity();
    const bool trusted = isTrusted(identity);
    const bool visible = !trusted && !isHiddenApple(record);
    switch (filter) {
        case ListFilter::all: return visible;
        case ListFilter::followingGlobal: return visible && store_.protectionMode(identity) == ProtectionMode::followGlobal;
        case ListFilter::ownSettings: return visible && store_.protectionMode(identity) != ProtectionMode::followGlobal;
        case ListFilter::locked: return !store_.forcedPolicy(identity).isEmpty();
        case ListFilter::trusted: return trusted;
        case ListFilter::pending: return visible && isPending(identity);
        case ListFilter::apple: return !trusted && isHiddenApple(record);
    }
    return false;
}

bool ApplicationsListViewModel::matchesSearch(const AppRecord& record) const {
    if (searchText_.empty()) return true;
    const std::string needle = text::lowercased(searchText_);
    return containsFolded(record.displayName.value_or(""), needle) ||
           containsFolded(record.identity().bundleIdentifier(), needle);
}

// Counts are taken before the filter and the search apply, so the tiles keep their numbers while
// the list narrows. Trusted, hidden Apple and visible records are disjoint groups, and `total`
// equals `followingGlobal` plus `ownSettings`. `locked` overlaps them: a trusted record with a
// lock adds one to `locked` and one to `trusted`, but nothing to `total`.
ApplicationsListViewModel::Snapshot ApplicationsListViewModel::snapshot() const {
    Snapshot out;
    const PolicyCatalog& catalog = store_.catalog();
    std::string needle;
    if (!searchText_.empty()) needle = text::lowercased(searchText_);

    for (const AppRecord& record : registry_.records()) {
        const AppIdentity& identity = record.identity();
        if (isOwnCode(identity)) continue;

        // Each fact once per record: the filters and the counts share them.
        const bool locked = !store_.forcedPolicy(identity).isEmpty();
        const bool trusted = isTrusted(identity);
        const bool managed = trusted || locked || catalog.apps.contains(identity);
        // The Apple check comes last, so it is skipped for managed records and when nothing is
        // being hidden.
        const bool hiddenApple = hidesApple_ && !managed && isApple(record).value_or(false);
        const bool visible = !trusted && !hiddenApple;
        const ProtectionMode mode = store_.protectionMode(identity);
        const bool pending = visible && isPending(identity);

        Summary& s = out.summary;
        if (locked) ++s.locked;
        if (trusted) {
            ++s.trusted;
        } else if (hiddenApple) {
            ++s.apple;
        } else {
            ++s.total;
            if (pending) ++s.pending;
            if (mode == ProtectionMode::followGlobal)
                ++s.followingGlobal;
            else
                ++s.ownSettings;
        }

        bool member = false;
        switch (listFilter_) {
            case ListFilter::all: member = visible; break;
            case ListFilter::followingGlobal: member = visible && mode == ProtectionMode::followGlobal; break;
            case ListFilter::ownSettings: member = visible && mode != ProtectionMode::followGlobal; break;
            case ListFilter::locked: member = locked; break;
            case ListFilter::trusted: member = trusted; break;
            case ListFilter::pending: member = pending; break;
            case ListFilter::apple: member = !trusted && hiddenApple; break;
        }
        if (!member) continue;
        if (!needle.empty() && !containsFolded(record.displayName.value_or(""), needle) &&
            !containsFolded(identity.bundleIdentifier(), needle))
            continue;

        // The effective policy is worked out only for records that passed the filter and the
        // search.
        const EffectivePolicy effective = store_.effectivePolicy(identity);
        out.rows.push_back(Row{record, mode, effective.network().mode, effective.network().isForcedIsolated,
                               effective.file().defaultGrant});
    }
    return out;
}

// Inspection failures arrive as exceptions and become an empty result, so callers need to handle
// just one kind of failure.
std::optional<AppIdentity> ApplicationsListViewModel::identityAt(const std::string& path) const {
    if (!inspector_) return std::nullopt;
    try {
        const auto result = inspector_->inspect(path);
        return AppIdentity(result.identity.bundleIdentifier, result.identity.teamIdentifier,
                           result.identity.signingIdentifier);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The product's own code is turned away before registration, so it does not enter the registry.
// The path is inspected first because it is moved from further down.
Task<std::optional<ApplicationsListViewModel::AddOutcome>> ApplicationsListViewModel::add(std::string path) {
    if (const auto identity = identityAt(path);
        identity && (isOwnBundleIdentifier(identity->bundleIdentifier()) || isOwnCode(*identity)))
        co_return std::nullopt;
    // The registry may return a record it already had, so the ids known beforehand tell the cases
    // apart. With ids 1, 2 and 3 before, a result with id 2 is not new and one with id 4 is.
    std::unordered_set<std::int64_t> before;
    for (const AppRecord& record : registry_.records()) before.insert(record.id());
    std::optional<AppRecord> registered = co_await registry_.registerBundle(std::move(path));
    if (!registered) co_return std::nullopt;
    const bool isNew = !before.contains(registered->id());
    co_return AddOutcome{std::move(*registered), isNew};
}

// Protection here means an own policy or a scoped lock. It reads `scopedForcedPolicy`, not the
// `forcedPolicy` behind the locked count, so the two answers need not agree.
bool ApplicationsListViewModel::hasOwnProtection(const AppIdentity& identity) const {
    return store_.catalog().apps.contains(identity) || !store_.scopedForcedPolicy(identity).isEmpty();
}

// Changes nothing; it only tells the caller what to ask the user. `relocate()` tests for
// protection again itself, since the state may differ by the time the user has answered.
ApplicationsListViewModel::RelocationCheck ApplicationsListViewModel::checkRelocation(const AppRecord& record,
                                                                                      const std::string& path) const {
    RelocationCheck check;
    check.target = identityAt(path);
    if (!check.target) return check;  // the registry will refuse it; nothing to confirm
    if (*check.target == record.identity()) return check;
    // Any other identity, even one that differs only in team or signing identifier, would take the
    // protection along: the user must see both identities first.
    check.isMismatched = true;
    check.isRefused = hasOwnProtection(*check.target);
    return check;
}

// Both parameters are taken by value because the coroutine suspends, and references to the
// caller's objects could dangle by the time it resumes.
Task<ApplicationsListViewModel::RelocationOutcome> ApplicationsListViewModel::relocate(AppRecord record,
                                                                                        std::string path) {
    const AppIdentity old = record.identity();
    if (const auto target = identityAt(path); target && *target != old && hasOwnProtection(*target))
        co_return RelocationOutcome::refused;

    std::optional<AppRecord> moved = co_await registry_.relocate(record, std::move(path));
    if (!moved) co_return RelocationOutcome::failed;

    RelocationOutcome outcome = RelocationOutcome::pathUpdated;
    // The identity the registry returned decides from here on, not the one inspected earlier. If
    // it is unchanged, there is no protection to move and the outcome remains `pathUpdated`.
    if (moved->identity() != old) {
        // Checked again: the new identity may have gained protection while the registry worked.
        if (hasOwnProtection(moved->identity())) {
            refreshMissingPaths();
            co_return RelocationOutcome::refused;
        }
        const bool migrated = co_await editSucceeded(store_, store_.migrateIdentity(old, moved->identity()));
        if (!migrated) {
            // The old record keeps its protection; the new one stays registered without it.
            refreshMissingPaths();
            co_return RelocationOutcome::failed;
        }
        // Removal comes after a successful migration. The other way round, a failed migration
        // would leave the old identity's protection without its record.
        co_await registry_.remove(old);
        outcome = RelocationOutcome::moved;
    }
    // The stored paths have changed, so the missing set is rebuilt before the outcome is reported.
    refreshMissingPaths();
    co_return outcome;
}

}  // namespace harrowmet
