/*
 * Holds the state behind the main window and turns three kinds of input into it: sidebar clicks,
 * page requests from the router, and protection or error updates pushed in from outside. Each path
 * changes the fields first and calls `announce` last, so a listener reads finished state. The
 * detail belongs to the current selection, so moving the selection empties it and raises the
 * generation number that tells a view to rebuild its page.
 */
#include "UI/Navigation/RootViewModel.h"

#include "UI/Localization/ShellKeys.h"

namespace harrowmet {

RootViewModel::RootViewModel(NavigationRouter& router, KnowsApp knowsApp, std::function<void()> clearErrors)
    : router_(router), knowsApp_(std::move(knowsApp)), clearErrors_(std::move(clearErrors)) {
    requestedSubscription_ = router_.requested.observe([this](const std::optional<FeatureDestination>& requested) {
        if (requested) consume(*requested);
    });
    // A request posted while no window showed is taken now.
    if (router_.requested.value()) consume(*router_.requested.value());
}

std::vector<SidebarRow> RootViewModel::sidebarRows() const {
    std::vector<SidebarRow> rows;
    rows.reserve(featureDestinationAllCases.size());
    for (FeatureDestination destination : featureDestinationAllCases) {
        SidebarRow row{destination, LocalizedText(std::string(title(destination))), std::string(systemImage(destination)),
                       "sidebar." + std::string(rawValue(destination)), std::nullopt, std::nullopt};
        // With no waiting asks both badge fields stay empty. With 3, the badge is 3 and the label
        // takes the same 3 as its argument.
        if (destination == FeatureDestination::activity && protection_.pendingAsks > 0) {
            const auto count = static_cast<std::int64_t>(protection_.pendingAsks);
            row.badge = count;
            row.badgeAccessibilityLabel = LocalizedText(std::string(ShellKeys::activityPending), {count});
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<UserFacingError> RootViewModel::alert() const {
    return policyStoreError_ ? policyStoreError_ : registryError_;
}

void RootViewModel::select(std::optional<FeatureDestination> destination) {
    if (destination == selection_) return;
    selection_ = destination;
    detail_ = std::monostate{};
    ++selectionGeneration_;
    announce();
}

// `select` ignores the destination already selected, so a repeated click needs its own path.
// Raising the generation is what marks the page as new although the selection is equal.
void RootViewModel::reselect() {
    if (!selection_) return;
    detail_ = std::monostate{};
    ++selectionGeneration_;
    announce();
}

// The app and section are read before the router's values are emptied, or the request would lose
// its detail. Emptying `requested` cannot start a second round, because the observer set in the
// constructor ignores an empty value.
void RootViewModel::consume(FeatureDestination destination) {
    const std::optional<AppIdentity> app = router_.requestedApp.value();
    const std::optional<PolicySection> section = router_.requestedGlobalSection.value();
    if (router_.requested.value()) router_.requested.set(std::nullopt);
    router_.requestedApp.set(std::nullopt);
    if (router_.requestedGlobalSection.value()) router_.requestedGlobalSection.set(std::nullopt);

    // Selecting a new page empties its detail; the requested detail is opened after that, replacing
    // whatever detail was open.
    if (selection_ != destination) {
        selection_ = destination;
        detail_ = std::monostate{};
        ++selectionGeneration_;
    }
    // An application that `knowsApp_` rejects, or a missing callback, opens nothing: the detail
    // stays empty after a page change, or as it was if the page was already selected.
    if (destination == FeatureDestination::applications && app && knowsApp_ && knowsApp_(*app)) {
        detail_ = *app;
    } else if (destination == FeatureDestination::globalControl && section) {
        detail_ = *section;
    }
    announce();
}

void RootViewModel::setProtection(const ProtectionInputs& inputs) {
    if (inputs == protection_) return;
    protection_ = inputs;
    announce();
}

void RootViewModel::setErrors(std::optional<UserFacingError> policyStoreError,
                              std::optional<UserFacingError> registryError) {
    if (policyStoreError == policyStoreError_ && registryError == registryError_) return;
    policyStoreError_ = std::move(policyStoreError);
    registryError_ = std::move(registryError);
    announce();
}

// Both errors are cleared before the callback runs, so if it leads back to `setErrors` with two
// empty values, that call finds no change and announces nothing.
void RootViewModel::dismissAlert() {
    policyStoreError_.reset();
    registryError_.reset();
    if (clearErrors_) clearErrors_();
    announce();
}

}  // namespace harrowmet
