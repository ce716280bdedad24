#pragma once

#include <optional>

#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Presets/PolicySection.h"
#include "Platform/Concurrency/Observable.h"
#include "UI/Navigation/FeatureDestination.h"

namespace harrowmet {

/// The places of the settings page another screen can ask for.
enum class SettingsAnchor { trustedApps };

/// The one object through which any part of the application asks the main window to show a page, an
/// application's page, a section of the global defaults or a place on the settings page. It only
/// records requests; the root view (and the settings page for its anchor) take them and clear them.
/// Each field notifies only when it changes. Main thread only.
class NavigationRouter {
public:
    NavigationRouter() = default;
    NavigationRouter(const NavigationRouter&) = delete;
    NavigationRouter& operator=(const NavigationRouter&) = delete;

    Observable<std::optional<FeatureDestination>> requested;
    Observable<std::optional<AppIdentity>> requestedApp;
    Observable<std::optional<PolicySection>> requestedGlobalSection;
    Observable<std::optional<SettingsAnchor>> requestedSettingsAnchor;

    void show(FeatureDestination destination) { requested.set(destination); }
    /// The detail is written before `requested`, so an observer of `requested` finds it in place.
    void show(const AppIdentity& app) {
        requestedApp.set(app);
        requested.set(FeatureDestination::applications);
    }
    void show(PolicySection globalSection) {
        requestedGlobalSection.set(globalSection);
        requested.set(FeatureDestination::globalControl);
    }
    void show(SettingsAnchor settingsAnchor) {
        requestedSettingsAnchor.set(settingsAnchor);
        requested.set(FeatureDestination::settings);
    }
};

}  // namespace harrowmet
