#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Application/Support/UserFacingError.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Presets/PolicySection.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/Subscription.h"
#include "UI/Localization/LocalizedText.h"
#include "UI/Navigation/FeatureDestination.h"
#include "UI/Navigation/NavigationRouter.h"
#include "UI/Navigation/ProtectionState.h"

namespace harrowmet {

/// One row of the sidebar.
struct SidebarRow {
    FeatureDestination destination;
    LocalizedText title;
    std::string systemImage;
    /// "sidebar." and the destination's name.
    std::string accessibilityIdentifier;
    /// The number of waiting asks, on the activity row only and only when there are some.
    std::optional<std::int64_t> badge;
    /// Read out for the badge ("activity.pending %lld").
    std::optional<LocalizedText> badgeAccessibilityLabel;
    friend bool operator==(const SidebarRow&, const SidebarRow&) = default;
};

/// The main window's content: the selected page, the one detail opened on it, the sidebar rows with
/// the ask badge, the protection footer and the error alert. It is the one consumer of the router's
/// page requests. Announces every change through `changed`; the view re-reads what it shows.
/// Main thread only.
class RootViewModel {
public:
    /// The detail opened on the page: none, an application's page or a section of the global defaults.
    using Detail = std::variant<std::monostate, AppIdentity, PolicySection>;
    /// Whether the registry knows the application (its page can open).
    using KnowsApp = std::function<bool(const AppIdentity&)>;

    RootViewModel(NavigationRouter& router, KnowsApp knowsApp, std::function<void()> clearErrors);
    RootViewModel(const RootViewModel&) = delete;
    RootViewModel& operator=(const RootViewModel&) = delete;

    /// The page to show: the selection, or the overview when the user cleared it.
    FeatureDestination shownDestination() const { return selection_.value_or(FeatureDestination::overview); }
    const std::optional<FeatureDestination>& selection() const { return selection_; }
    const Detail& detail() const { return detail_; }
    /// Counts every change of selection: the page is built afresh when it moves.
    std::uint64_t selectionGeneration() const { return selectionGeneration_; }

    std::vector<SidebarRow> sidebarRows() const;
    ProtectionFooter footer() const { return protectionFooter(protection_); }
    const ProtectionInputs& protection() const { return protection_; }
    /// The policy store's error, else the registry's.
    std::optional<UserFacingError> alert() const;

    /// A click in the sidebar (none when the user cleared the selection). A change empties the detail.
    void select(std::optional<FeatureDestination> destination);
    /// A click on the entry already selected: its page starts afresh (an application's page, or any
    /// detail, goes back to the list).
    void reselect();
    /// Takes the router's request for `destination`, per the rules of the main window.
    void consume(FeatureDestination destination);

    void setProtection(const ProtectionInputs& inputs);
    void setErrors(std::optional<UserFacingError> policyStoreError, std::optional<UserFacingError> registryError);
    /// Dismissing the alert clears both errors.
    void dismissAlert();

    Signal<> changed;

private:
    void announce() { changed.emit(); }

    NavigationRouter& router_;
    KnowsApp knowsApp_;
    std::function<void()> clearErrors_;
    std::optional<FeatureDestination> selection_ = FeatureDestination::overview;
    Detail detail_;
    std::uint64_t selectionGeneration_ = 0;
    ProtectionInputs protection_;
    std::optional<UserFacingError> policyStoreError_;
    std::optional<UserFacingError> registryError_;
    Subscription requestedSubscription_;
};

}  // namespace harrowmet
