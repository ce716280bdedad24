/*
 * Follows a page request from the router to the page on screen. Router tests record the
 * notifications a request sets off and their order. Root tests build a model on a router, post
 * requests through the router or act on the model directly, then read back the shown page, its
 * detail, the sidebar rows and the alert. The router is the shared state: the model clears a page
 * request once it has taken it, and that lets the same page be asked for again.
 */
#include <gtest/gtest.h>

#include "UI/Navigation/FeatureDestination.h"
#include "UI/Navigation/NavigationRouter.h"
#include "UI/Navigation/RootViewModel.h"

namespace harrowmet {
namespace {

// Looks raw names up in both directions: the enum order must give exactly this list, and the
// lookup back is case sensitive, so "FeaturedApps" finds nothing.
TEST(FeatureDestination, OrderNamesAndLookUp) {
    std::vector<std::string> names;
    for (FeatureDestination d : featureDestinationAllCases) {
        names.emplace_back(rawValue(d));
        EXPECT_EQ(title(d), "sidebar." + std::string(rawValue(d)));
        EXPECT_FALSE(systemImage(d).empty());
    }
    // The order matters beyond this test: the badge test below reads sidebar rows by position,
    // with activity at index 2 and about at index 7.
    EXPECT_EQ(names, (std::vector<std::string>{"overview", "applications", "activity", "globalControl", "aiAssistant",
                                               "settings", "featuredApps", "about"}));
    EXPECT_EQ(featureDestination("featuredApps"), FeatureDestination::featuredApps);
    EXPECT_EQ(featureDestination("FeaturedApps"), std::nullopt);
    EXPECT_EQ(featureDestination(""), std::nullopt);
}

TEST(EndpointCapability, OffersEveryPresetWhateverTheCurrentMode) {
    const std::vector<ProtectionPreset> all(protectionPresetAllCases.begin(), protectionPresetAllCases.end());
    EXPECT_EQ(EndpointCapability::presets(std::nullopt), all);
    EXPECT_EQ(EndpointCapability::presets(ProtectionMode::fullIsolation), all);
}

// Turns router notifications into strings in the order they arrive. The callbacks keep the
// addresses of this object and the router, so a recorder must stay where it was built and the
// router must outlive it.
struct Recorder {
    std::vector<std::string> events;
    std::vector<Subscription> subscriptions;
    explicit Recorder(NavigationRouter& router) {
        // Reads the three details at the moment the destination is announced. A router that wrote
        // the destination first would give a line without its "app=", "section" or "anchor" part.
        subscriptions.push_back(router.requested.observe([this, &router](const auto& value) {
            // The detail is in place by the time `requested` changes.
            std::string line = "requested=" + (value ? std::string(rawValue(*value)) : "none");
            if (router.requestedApp.value()) line += " app=" + router.requestedApp.value()->bundleIdentifier();
            if (router.requestedGlobalSection.value()) line += " section";
            if (router.requestedSettingsAnchor.value()) line += " anchor";
            events.push_back(line);
        }));
        subscriptions.push_back(router.requestedApp.observe([this](const auto&) { events.push_back("app"); }));
        subscriptions.push_back(router.requestedGlobalSection.observe([this](const auto&) { events.push_back("section"); }));
        subscriptions.push_back(router.requestedSettingsAnchor.observe([this](const auto&) { events.push_back("anchor"); }));
    }
};

// Five calls give six events: the first application, the first section and the first anchor each
// give a detail event and a destination event, while the two repeats give none. Nothing consumes
// the requests here, so details pile up and the last line names all three.
TEST(NavigationRouter, WritesTheDetailBeforeTheDestinationAndNotifiesOnlyOnChange) {
    NavigationRouter router;
    Recorder recorder(router);
    router.show(AppIdentity("org.example.editor"));
    router.show(FeatureDestination::applications);  // already requested: nobody hears of it
    router.show(PolicySection::file);
    router.show(SettingsAnchor::trustedApps);
    router.show(SettingsAnchor::trustedApps);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{
                                   "app",
                                   "requested=applications app=org.example.editor",
                                   "section",
                                   "requested=globalControl app=org.example.editor section",
                                   "anchor",
                                   "requested=settings app=org.example.editor section anchor",
                               }));
}

// Holds the router apart from the model, so that a test can post a request before the model
// exists. Members are destroyed in reverse order: the subscription goes first, then the model, and
// only then the router and the list the model refers to.
struct RootFixture {
    NavigationRouter router;
    std::vector<AppIdentity> known{AppIdentity("org.example.known")};
    int clears = 0;
    std::unique_ptr<RootViewModel> model;
    int changes = 0;
    Subscription subscription;

    // Call it once the requests that should already be waiting are posted. The change counter is
    // connected after construction, so it does not see changes made while the model is being
    // built.
    void make() {
        // Both callbacks point into the fixture, so it must not be moved once the model exists.
        model = std::make_unique<RootViewModel>(
            router,
            [this](const AppIdentity& app) { return std::find(known.begin(), known.end(), app) != known.end(); },
            [this] { ++clears; });
        subscription = model->changed.connect([this] { ++changes; });
    }
};

// A waiting request wins over the default page, and taking it empties both the destination and the
// application in the router.
TEST(RootViewModel, StartsOnTheOverviewAndTakesARequestPostedBeforeItExisted) {
    RootFixture f;
    f.router.show(AppIdentity("org.example.known"));
    f.make();
    EXPECT_EQ(f.model->shownDestination(), FeatureDestination::applications);
    EXPECT_EQ(f.model->detail(), RootViewModel::Detail(AppIdentity("org.example.known")));
    EXPECT_FALSE(f.router.requested.value());
    EXPECT_FALSE(f.router.requestedApp.value());

    RootFixture plain;
    plain.make();
    EXPECT_EQ(plain.model->shownDestination(), FeatureDestination::overview);
    // Selecting nothing leaves the current page in place, so there is no state without a page.
    plain.model->select(std::nullopt);
    EXPECT_EQ(plain.model->shownDestination(), FeatureDestination::overview);
}

// One model runs through the whole sequence, and each step starts from the page and detail the
// step before left open. Reordering the steps changes what they check.
TEST(RootViewModel, ConsumingRequests) {
    RootFixture f;
    f.make();
    // An unknown application opens the list without a detail.
    f.router.show(AppIdentity("org.example.unknown"));
    EXPECT_EQ(f.model->shownDestination(), FeatureDestination::applications);
    EXPECT_EQ(f.model->detail(), RootViewModel::Detail());

    // A known one replaces whatever detail was open.
    f.router.show(AppIdentity("org.example.known"));
    EXPECT_EQ(f.model->detail(), RootViewModel::Detail(AppIdentity("org.example.known")));

    // The same page asked again (the tray) keeps the open detail: the selection did not change.
    const auto generation = f.model->selectionGeneration();
    f.router.show(FeatureDestination::applications);
    EXPECT_EQ(f.model->detail(), RootViewModel::Detail(AppIdentity("org.example.known")));
    EXPECT_EQ(f.model->selectionGeneration(), generation);
    // A click on the selected entry does go back: the detail closes and the page starts afresh.
    f.model->reselect();
    EXPECT_EQ(f.model->shownDestination(), FeatureDestination::applications);
    EXPECT_EQ(f.model->detail(), RootViewModel::Detail());
    EXPECT_EQ(f.model->selectionGeneration(), generation + 1);
    // Opens an application detail again, so that the section request that follows has a detail to
    // replace.
    f.router.show(AppIdentity("org.example.known"));

    // A global section; every request is cleared once taken, so asking again is taken again.
    f.router.show(PolicySection::file);
    EXPECT_EQ(f.model->shownDestination(), FeatureDestination::globalControl);
    EXPECT_EQ(f.model->detail(), RootViewModel::Detail(PolicySection::file));
    EXPECT_FALSE(f.router.requested.value());
    EXPECT_FALSE(f.router.requestedGlobalSection.value());
    // Leaves the page, which also closes the section detail. The next request for global control
    // then has a visible page change to make.
    f.model->select(FeatureDestination::about);
    EXPECT_EQ(f.model->detail(), RootViewModel::Detail());
    // This works only because the earlier global control request was cleared. The router stays
    // silent when the destination it is given is already the one requested.
    f.router.show(FeatureDestination::globalControl);
    EXPECT_EQ(f.model->shownDestination(), FeatureDestination::globalControl);

    // The settings anchor is left for the settings page.
    f.router.show(SettingsAnchor::trustedApps);
    EXPECT_EQ(f.model->shownDestination(), FeatureDestination::settings);
    EXPECT_EQ(f.router.requestedSettingsAnchor.value(), SettingsAnchor::trustedApps);
}

TEST(RootViewModel, ActivityBadgeFollowsTheQueue) {
    RootFixture f;
    f.make();
    const auto badges = [&] {
        std::vector<std::optional<std::int64_t>> out;
        for (const SidebarRow& row : f.model->sidebarRows()) out.push_back(row.badge);
        return out;
    };
    // Eight empty optionals, one for each destination: no row has a badge at the start.
    EXPECT_EQ(badges(), std::vector<std::optional<std::int64_t>>(8));
    ProtectionInputs inputs;
    inputs.pendingAsks = 3;
    // Resets the counter so that only the two calls below are counted. The second passes equal
    // inputs and must not announce a change.
    f.changes = 0;
    f.model->setProtection(inputs);
    f.model->setProtection(inputs);
    EXPECT_EQ(f.changes, 1);
    auto expected = std::vector<std::optional<std::int64_t>>(8);
    expected[2] = 3;
    EXPECT_EQ(badges(), expected);
    EXPECT_EQ(f.model->sidebarRows()[2].badgeAccessibilityLabel, LocalizedText("activity.pending %lld", {std::int64_t{3}}));
    EXPECT_EQ(f.model->sidebarRows()[7].accessibilityIdentifier, "sidebar.about");
    // Zero pending questions removes the badge instead of showing 0.
    inputs.pendingAsks = 0;
    f.model->setProtection(inputs);
    EXPECT_EQ(badges(), std::vector<std::optional<std::int64_t>>(8));
}

// The policy store error hides the registry error while both are set. Dismissing empties the alert
// at once, without new errors being passed in, and calls the clear callback a single time for the
// two.
TEST(RootViewModel, AlertShowsThePolicyStoreErrorFirstAndDismissingClearsBoth) {
    RootFixture f;
    f.make();
    const UserFacingError store(Uuid::random(), "storage.error.query");
    const UserFacingError registry(Uuid::random(), "error.generic");
    f.model->setErrors(std::nullopt, registry);
    EXPECT_EQ(f.model->alert(), registry);
    f.model->setErrors(store, registry);
    EXPECT_EQ(f.model->alert(), store);
    f.model->dismissAlert();
    EXPECT_EQ(f.model->alert(), std::nullopt);
    EXPECT_EQ(f.clears, 1);
}

}  // namespace
}  // namespace harrowmet
