#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "FirewallCore/File/FileAccessGrant.h"
#include "FirewallCore/Network/NetworkEnumerations.h"
#include "FirewallCore/Policy/PolicySource.h"
#include "FirewallCore/Presets/ProtectionMode.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Workspace/AppBundleInspector.h"
#include "Storage/Models/AppRecord.h"

namespace harrowmet {

/// The state and rules behind the page of managed applications: which registered applications are
/// listed, how the tiles and the search narrow the list, the counts, each row's protection summary,
/// which stored paths have gone missing, adding an application and pointing one at its new place.
///
/// Nothing is cached: `snapshot()` derives rows and counts from the registry and the policy store in
/// one pass, and the page calls it once per refresh. Main thread only.
class ApplicationsListViewModel {
public:
    enum class ListFilter { all, followingGlobal, ownSettings, locked, trusted, pending, apple };
    static constexpr std::array<ListFilter, 7> listFilterAllCases = {
        ListFilter::all,    ListFilter::followingGlobal, ListFilter::ownSettings, ListFilter::locked,
        ListFilter::trusted, ListFilter::pending,        ListFilter::apple};

    struct Summary {
        std::int64_t total = 0;
        std::int64_t followingGlobal = 0;
        std::int64_t ownSettings = 0;
        std::int64_t locked = 0;
        std::int64_t trusted = 0;
        std::int64_t pending = 0;
        std::int64_t apple = 0;
        friend bool operator==(const Summary&, const Summary&) = default;
    };

    struct Row {
        AppRecord record;
        ProtectionMode mode;
        Sourced<NetworkMode> networkMode;
        bool isForcedIsolated;
        Sourced<FileAccessGrant> defaultFileGrant;
        const AppIdentity& id() const { return record.identity(); }
        friend bool operator==(const Row&, const Row&) = default;
    };

    /// The rows the list shows and the counts of the tiles, computed together.
    struct Snapshot {
        std::vector<Row> rows;
        Summary summary;
    };

    struct AddOutcome {
        AppRecord record;
        bool isNewlyRegistered;
    };

    /// What choosing a new place for an application would do.
    struct RelocationCheck {
        /// The identity the chosen file has; none when it cannot be inspected.
        std::optional<AppIdentity> target;
        /// Another identity (bundle identifier, team or signing identifier): the user must confirm.
        bool isMismatched = false;
        /// The other identity already has an own policy or lock: the move is refused.
        bool isRefused = false;
    };

    enum class RelocationOutcome {
        /// Same identity: only the stored path changed.
        pathUpdated,
        /// The policy and lock moved to the new identity and the old record was removed.
        moved,
        /// The registry could not register the chosen file, or the policy move failed; the old record
        /// and its protection stay as they were.
        failed,
        /// The chosen identity has protection of its own; nothing was changed.
        refused,
    };

    ApplicationsListViewModel(ApplicationRegistry& registry, PolicyStore& store,
                              std::shared_ptr<const AppBundleInspector> inspector);

    // ---- predicates the page installs ---------------------------------------------------------------

    std::function<bool(const AppIdentity&)> isTrusted = [](const AppIdentity&) { return false; };
    std::function<bool(const AppIdentity&)> isOwnCode = [](const AppIdentity&) { return false; };
    std::function<bool(const std::string&)> isOwnBundleIdentifier = [](const std::string&) { return false; };
    std::function<bool(const AppIdentity&)> isPending = [](const AppIdentity&) { return false; };
    std::function<std::optional<bool>(const AppRecord&)> isApple = [](const AppRecord&) { return std::nullopt; };
    std::function<bool()> isAppleClassificationReady = [] { return true; };

    // ---- screen state -------------------------------------------------------------------------------

    const std::string& searchText() const { return searchText_; }
    void setSearchText(std::string text);
    ListFilter listFilter() const { return listFilter_; }
    /// The selected tile again clears the filter.
    void toggle(ListFilter filter);
    bool hidesApple() const { return hidesApple_; }
    void setHidesApple(bool hides);
    bool isAppleSettingLoaded() const { return isAppleSettingLoaded_; }
    void setAppleSettingLoaded();
    const std::set<std::string>& missingPaths() const { return missingPaths_; }
    /// The stored paths of listed records that no longer exist.
    void refreshMissingPaths();

    /// Told whenever the screen state changes (the services are observed by the page).
    Signal<> changed;

    // ---- derived values -----------------------------------------------------------------------------

    std::vector<AppRecord> listed() const;
    bool isEmpty() const;
    bool isPreparing() const;
    bool isHiddenApple(const AppRecord& record) const;
    bool isExplicitlyManaged(const AppIdentity& identity) const;
    bool isMissing(const AppRecord& record) const;
    bool matches(ListFilter filter, const AppRecord& record) const;
    bool matchesSearch(const AppRecord& record) const;

    Snapshot snapshot() const;
    std::vector<Row> rows() const { return snapshot().rows; }
    Summary summary() const { return snapshot().summary; }

    // ---- operations ---------------------------------------------------------------------------------

    /// The identity of the application at `path`, as the registry would register it.
    std::optional<AppIdentity> identityAt(const std::string& path) const;
    /// None for the product's own code or a file the registry cannot register.
    Task<std::optional<AddOutcome>> add(std::string path);
    RelocationCheck checkRelocation(const AppRecord& record, const std::string& path) const;
    /// Registers the new place; a changed identity takes the policy and lock along, and only once
    /// they have moved is the old record removed. Refuses to overwrite another identity's protection.
    Task<RelocationOutcome> relocate(AppRecord record, std::string path);

    ApplicationRegistry& registry() { return registry_; }
    PolicyStore& store() { return store_; }

private:
    bool hasOwnProtection(const AppIdentity& identity) const;
    void announce() { changed.emit(); }

    ApplicationRegistry& registry_;
    PolicyStore& store_;
    std::shared_ptr<const AppBundleInspector> inspector_;
    std::string searchText_;
    ListFilter listFilter_ = ListFilter::all;
    bool hidesApple_ = false;
    bool isAppleSettingLoaded_ = false;
    std::set<std::string> missingPaths_;
};

std::string_view rawValue(ApplicationsListViewModel::ListFilter filter);

}  // namespace harrowmet
