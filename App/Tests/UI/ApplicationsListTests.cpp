/*
 * Checks the applications list: which records it shows and counts, the chips and origin on its
 * rows, and how an application is added, trusted, relocated and first set up. Apart from the chip
 * table, the tests run over an ApplicationsWorld, which holds the stored records, policies, trust
 * list, alerts and file chooser, with page, sheet or setup models on top. A user's step is played
 * by calling a model and then answering the chooser or alert; an answered alert leaves the shown
 * list. Work is queued, so its results are read only after the harness has run it.
 */
#include <gtest/gtest.h>

#include "ApplicationsTestSupport.h"
#include "Features/Applications/List/AddApplicationModel.h"
#include "Features/Applications/List/ApplicationRow.h"
#include "Features/Applications/List/ApplicationsPageModel.h"
#include "Features/Applications/List/NewAppSetupModel.h"
#include "UI/OriginTestSupport.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;
using Filter = ApplicationsListViewModel::ListFilter;

// Keeps the row order, so comparing the result checks sorting as well as filtering.
std::vector<std::string> names(const std::vector<ApplicationsListViewModel::Row>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.record.identity().bundleIdentifier());
    return out;
}

std::vector<std::string> keys(const std::vector<RowChip>& chips) {
    std::vector<std::string> out;
    for (const auto& chip : chips) out.push_back(chip.text.key());
    return out;
}

/// A page over the world with the platform setting loaded (nothing hidden unless asked).
struct Page {
    // Held by reference, and the model uses its alerts and chooser, so the world must be declared
    // before the page and outlive it.
    ApplicationsWorld& w;
    ApplicationsPageModel model;
    explicit Page(ApplicationsWorld& world, bool hidesApple = false)
        : w(world), model(world.services(), world.alerts, world.chooser) {
        // Replaces the platform check with a fixed rule: identifiers that start with org.gnome
        // count as platform software.
        model.list().isApple = [](const AppRecord& r) { return std::optional(r.identity().bundleIdentifier().starts_with("org.gnome")); };
        model.list().setHidesApple(hidesApple);
        // Without this call content() would stay at preparing.
        model.list().setAppleSettingLoaded();
    }
};

TEST(ApplicationsList, FiltersAndSummaryCountEachListedApplicationOnce) {
    ApplicationsWorld w;
    w.add("org.example.Plain", "Plain");
    const AppRecord own = w.add("org.example.Own", "Own");
    const AppRecord locked = w.add("org.example.Locked", "Locked");
    const AppRecord trusted = w.add("org.example.Trusted", "Trusted");
    const AppRecord lockedTrusted = w.add("org.example.LockedTrusted", "LockedTrusted");
    w.add("org.gnome.Files", "Files");
    w.add("org.example.Pending", "Pending");
    w.stored(AppIdentity(ownBundle), "Harrowmet", std::nullopt);  // the product itself: never listed
    w.apply(ProtectionPreset::standard, own.identity());
    w.lock(locked.identity());
    w.h.run(w.exclusions->trust(trusted));
    w.h.run(w.exclusions->trust(lockedTrusted));
    // Now both trusted and locked, it counts in each of those two figures and stays out of the
    // total.
    w.lock(lockedTrusted.identity());
    w.pend({"org.example.Pending"});
    Page page(w, true);
    auto& list = page.model.list();

    const auto summary = list.summary();
    EXPECT_EQ(summary.total, 4);  // Plain, Own, Locked, Pending
    EXPECT_EQ(summary.total, summary.followingGlobal + summary.ownSettings);
    EXPECT_EQ(summary.ownSettings, 1);  // a lock is no own setting
    EXPECT_EQ(summary.followingGlobal, 3);
    // Locked and LockedTrusted. This figure overlaps the others, so it has no place in the sum
    // below.
    EXPECT_EQ(summary.locked, 2);
    EXPECT_EQ(summary.trusted, 2);
    EXPECT_EQ(summary.apple, 1);
    EXPECT_EQ(summary.pending, 1);
    // Total, trusted and platform applications do not overlap: 4 + 2 + 1 gives the 7 listed. The
    // eighth record, the product's own, is in none of them.
    EXPECT_EQ(summary.total + summary.trusted + summary.apple, static_cast<std::int64_t>(list.listed().size()));

    // Despite its name, the filter all leaves out trusted and hidden platform software, which
    // appear under their own filters. Rows are expected in alphabetical order, not in the order
    // they were added.
    const std::vector<std::pair<Filter, std::vector<std::string>>> table = {
        {Filter::all, {"org.example.Locked", "org.example.Own", "org.example.Pending", "org.example.Plain"}},
        {Filter::locked, {"org.example.Locked", "org.example.LockedTrusted"}},
        {Filter::trusted, {"org.example.LockedTrusted", "org.example.Trusted"}},
        {Filter::pending, {"org.example.Pending"}},
        {Filter::apple, {"org.gnome.Files"}},
        {Filter::ownSettings, {"org.example.Own"}},
    };
    for (const auto& [filter, expected] : table) {
        // Toggling the active filter falls back to all, so each round starts from the same state.
        list.toggle(filter);
        EXPECT_EQ(names(list.rows()), expected) << rawValue(filter);
        list.toggle(filter);
        EXPECT_EQ(list.listFilter(), Filter::all);
    }
    // Hiding off: nothing is platform software.
    list.setHidesApple(false);
    EXPECT_EQ(list.summary().apple, 0);
}

TEST(ApplicationsList, SearchMatchesNamesAndIdentifiersWithoutRegardToCase) {
    ApplicationsWorld w;
    w.add("org.example.Editor", "Text Editor");
    // Identified by its path and stored without a name, so only the identifier can match.
    w.stored(AppIdentity("/opt/tools/convert"), std::nullopt, "/opt/tools/convert");
    Page page(w);
    auto& list = page.model.list();
    // Names and identifiers are both searched, and the text is not trimmed: a single blank finds
    // Text Editor through the blank in its name. The blocked-activity search of the detail page
    // differs, as it takes blanks for no search.
    const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        {"text", {"org.example.Editor"}},
        {"EXAMPLE", {"org.example.Editor"}},  // only in the identifier
        {"convert", {"/opt/tools/convert"}},  // a record without a name, by its identifier
        {" ", {"org.example.Editor"}},        // a blank is a character like any other
        {"nothing", {}},
    };
    for (const auto& [text, expected] : table) {
        list.setSearchText(text);
        EXPECT_EQ(names(list.rows()), expected) << text;
    }
}

TEST(ApplicationsList, PreparingUntilTheSettingIsLoadedAndClassificationIsReady) {
    ApplicationsWorld w;
    w.add("org.example.A", "A");
    // Built directly, since the Page helper already marks the setting as loaded.
    ApplicationsPageModel model(w.services(), w.alerts, w.chooser);
    EXPECT_EQ(model.content(), ApplicationsPageModel::Content::preparing);
    bool ready = false;
    model.list().isAppleClassificationReady = [&] { return ready; };
    model.list().setHidesApple(true);
    model.list().setAppleSettingLoaded();
    // With hiding on, the loaded setting is not enough: which rows to hide is unknown until the
    // classification is ready.
    EXPECT_EQ(model.content(), ApplicationsPageModel::Content::preparing);
    ready = true;
    EXPECT_EQ(model.content(), ApplicationsPageModel::Content::list);
}

TEST(ApplicationsList, OnlyTheProductsOwnCodeIsAnEmptyList) {
    ApplicationsWorld w;
    w.stored(AppIdentity(ownBundle), "Harrowmet", std::nullopt);
    Page page(w);
    // The registry holds one record, yet the page is empty and its figures are zero: what counts
    // is what can be listed, not what is stored.
    EXPECT_EQ(page.model.content(), ApplicationsPageModel::Content::empty);
    EXPECT_EQ(page.model.list().summary(), ApplicationsListViewModel::Summary{});
}

TEST(ApplicationsList, TilesShowOptionalCountsOnlyWhenPresentOrSelected) {
    ApplicationsWorld w;
    const AppRecord a = w.add("org.example.A", "A");
    Page page(w);
    auto tileFilters = [&] {
        std::vector<Filter> out;
        for (const auto& tile : page.model.refresh().tiles) out.push_back(tile.filter);
        return out;
    };
    EXPECT_EQ(tileFilters(), (std::vector<Filter>{Filter::all, Filter::followingGlobal, Filter::ownSettings, Filter::locked}));
    // Index 3 is the locked tile. It has no status while nothing is locked and turns to ask with
    // the first lock.
    EXPECT_FALSE(page.model.refresh().tiles[3].status.has_value());
    w.lock(a.identity());
    EXPECT_EQ(page.model.refresh().tiles[3].status, SemanticStatus::ask);
    // No application is trusted, so this tile appears only because it is selected. It stays
    // visible with a count of 0, so the active filter can be seen and switched off.
    page.model.list().toggle(Filter::trusted);
    const auto tiles = page.model.refresh().tiles;
    ASSERT_EQ(tiles.size(), 5u);
    EXPECT_EQ(tiles[4].filter, Filter::trusted);
    EXPECT_TRUE(tiles[4].isSelected);
    EXPECT_EQ(tiles[4].count, 0);
}

TEST(ApplicationRow, SaysWhereTheProgramComesFromOnceKnownAndAnApplicationKnownByNeitherSaysNothing) {
    ApplicationsWorld w;
    // Three kinds of record: one with the path of a desktop entry, one whose identity is itself a
    // path, and one with neither, for which there is nothing to look up.
    const AppRecord entry = w.add("org.example.Editor", "Editor");
    const AppRecord tool = w.stored(AppIdentity("/home/al/bin/tool"), std::string("tool"), std::nullopt);
    const AppRecord gone = w.stored(AppIdentity("org.example.Gone"), std::string("Gone"), std::nullopt);
    FakeOrigins origins;
    ApplicationsServices services = w.services();
    // The lookup has to be in the services before the page is built from them, so the Page helper
    // does not fit here.
    services.origin = origins.lookup();
    ApplicationsPageModel page(std::move(services), w.alerts, w.chooser);
    page.list().setAppleSettingLoaded();
    int changes = 0;
    const Subscription counting = page.changed.connect([&changes] { ++changes; });
    // Presents the whole page again and picks the row of the record. If there is none, the test is
    // marked as failed and a blank row is returned, so later expectations can go on without
    // reading an empty optional.
    const auto row = [&page](const AppRecord& record) {
        std::optional<ApplicationRowPresentation> found;
        for (ApplicationRowPresentation& row : page.refresh().rows)
            if (row.id == record.identity()) found = std::move(row);
        if (!found) ADD_FAILURE() << record.identity().bundleIdentifier();
        return found.value_or(ApplicationRowPresentation{record.identity(), record, {}, {}, {}, {}, false, {}, {}});
    };

    // Asked for while the lookup runs: nothing is said yet, and never a signature.
    EXPECT_EQ(row(entry).origin, std::nullopt);
    EXPECT_EQ(row(tool).origin, std::nullopt);
    EXPECT_TRUE(origins.asked.contains(*entry.path)) << "the desktop entry's location";
    EXPECT_TRUE(origins.asked.contains("/home/al/bin/tool")) << "the path the identity is";

    const int before = changes;
    origins.learn(*entry.path, fromPackage("editor"));
    EXPECT_EQ(changes, before + 1) << "the rows follow each finished lookup";
    origins.learn("/home/al/bin/tool", fromNoPackage());
    EXPECT_EQ(row(entry).origin, LocalizedText("origin.package %@", {std::string("editor")}));
    EXPECT_FALSE(row(entry).isOutsidePackage);
    EXPECT_EQ(row(tool).origin, LocalizedText("origin.none"));
    // Being outside a package is a result of the lookup: tool was looked up and belongs to none,
    // while gone has no path to look up and is not marked.
    EXPECT_TRUE(row(tool).isOutsidePackage);
    EXPECT_EQ(row(gone).origin, std::nullopt);
    EXPECT_FALSE(row(gone).isOutsidePackage);
}

TEST(ApplicationRow, ChipTable) {
    const AppRecord record(1, AppIdentity("org.example.A"), std::nullopt, std::nullopt, Date(), Date());
    // A plain row gives one chip each for network, file access and protection mode; the cases
    // below show what the facts add or take away.
    const ApplicationsListViewModel::Row row{record, ProtectionMode::standard,
                                             Sourced(NetworkMode::askOnNewAddress, PolicySource::app), false,
                                             Sourced(FileAccessGrant::readOnly, PolicySource::global)};
    ApplicationsListViewModel::Row isolated = row;
    isolated.isForcedIsolated = true;
    struct Case {
        const char* name;
        ApplicationsListViewModel::Row row;
        ApplicationRowFacts facts;
        std::vector<std::string> expected;
    };
    // Chips about the state of the application come before those about its settings. Trust drops
    // the lock and settings chips but keeps pending and undermined, and a hidden platform row is
    // left with one chip. Isolation by a lock replaces only the network chip, so file access and
    // the application's own mode still show.
    const std::vector<Case> table = {
        {"plain", row, {}, {"networkMode.askOnNewAddress.title", "filePermission.readOnly", "protectionMode.standard"}},
        {"trusted hides the others", row, {.isPending = true, .isTrusted = true, .isLocked = true},
         {"applications.pending", "applications.trusted"}},
        {"hidden platform", row, {.isHiddenApple = true}, {"applications.appleHidden"}},
        {"pending before missing", row, {.isPending = true, .isMissing = true},
         {"applications.pending", "applications.missing", "networkMode.askOnNewAddress.title", "filePermission.readOnly",
          "protectionMode.standard"}},
        {"isolated by a lock", isolated, {.isLocked = true},
         {"badge.forced", "protectionMode.fullIsolation", "filePermission.readOnly", "protectionMode.standard"}},
        {"undermined", row, {.isUndermined = true, .isTrusted = true}, {"proxy.undermined.chip", "applications.trusted"}},
    };
    for (const Case& c : table) EXPECT_EQ(keys(applicationRowChips(c.row, c.facts)), c.expected) << c.name;
    // No facts are given, so badge.forced is absent and the isolation chip comes first.
    EXPECT_EQ(applicationRowChips(isolated, {}).front().status, SemanticStatus::block);
}

TEST(ApplicationsAdd, OwnCodeIsRefusedAndNewIsToldFromExisting) {
    ApplicationsWorld w;
    Page page(w);
    auto& list = page.model.list();
    const std::string own = w.apps.entry(ownBundle, "Harrowmet", "harrowmet");
    // The product's own entry is refused before anything is written, as the upsert count below
    // shows.
    EXPECT_FALSE(w.h.run(list.add(own)).has_value());
    EXPECT_EQ(w.repository->calls["upsert"], 0);

    const std::string path = w.apps.entry("org.example.New", "New", "new");
    const auto first = w.h.run(list.add(path));
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->isNewlyRegistered);
    // Adding the same path again succeeds and returns a result; isNewlyRegistered is how the
    // caller tells a known application from a new one.
    const auto second = w.h.run(list.add(path));
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->isNewlyRegistered);
    EXPECT_FALSE(w.h.run(list.add(w.apps.root + "/nothing-here")).has_value());
}

TEST(ApplicationsAdd, SetupOpensOnlyAfterTheAddSheetHasGoneAndAnExistingOneIsAnnounced) {
    ApplicationsWorld w;
    Page page(w);
    const std::string path = w.apps.entry("org.example.New", "New", "new");
    page.model.openAddSheet();
    // The application is registered now, but its setup is held back while the add sheet is open,
    // so that one sheet does not open over the other; addSheetDismissed releases it.
    w.h.run(page.model.runPick(path));
    EXPECT_FALSE(page.model.pendingSetup().has_value());
    page.model.addSheetDismissed();
    ASSERT_TRUE(page.model.pendingSetup().has_value());
    EXPECT_EQ(page.model.pendingSetup()->identity().bundleIdentifier(), "org.example.New");
    page.model.setupDismissed();

    w.h.run(page.model.runPick(path));
    // No add sheet is open this time, so the empty value means that a known application gets no
    // setup, not that one is still waiting.
    EXPECT_FALSE(page.model.pendingSetup().has_value());
    ASSERT_EQ(w.alerts.shown.size(), 1u);
    EXPECT_EQ(w.alerts.shown[0].request.title, LocalizedText("applications.add.alreadyAdded %@", {std::string("New")}));
}

TEST(ApplicationsAdd, TheSheetListsUnregisteredEntriesAndSearchesTheirNames) {
    ApplicationsWorld w;
    const AppRecord registered = w.add("org.example.Registered", "Registered");
    // Zeta is created first, and its identifier also sorts before alpha by character code, so the
    // order expected below comes from neither of these but from the names.
    w.apps.entry("org.example.Zeta", "Zeta Viewer", "zeta");
    w.apps.entry("org.example.alpha", "Alpha", "alpha");
    Page page(w);
    ManualExecutor background;
    AddApplicationModel sheet(w.apps.inspector, page.model.registeredPaths(), page.model.registeredBundleIdentifiers(), w.h.main,
                              background, w.chooser, "/usr/share/applications");
    sheet.load();
    w.h.main.runUntilIdle();
    EXPECT_FALSE(sheet.isLoaded());  // the folders are listed off the main thread
    // The order matters: the folders are listed in the background first, and the result is then
    // delivered on the main executor.
    background.runUntilIdle();
    w.h.main.runUntilIdle();
    ASSERT_TRUE(sheet.isLoaded());
    std::vector<std::string> shown;
    for (const auto& c : sheet.installed()) shown.push_back(c.name);
    EXPECT_EQ(shown, (std::vector<std::string>{"Alpha", "Zeta Viewer"}));
    sheet.setSearchText("VIEW");
    ASSERT_EQ(sheet.filtered().size(), 1u);
    sheet.setSearchText(".desktop");  // the file name's extension matches every row
    EXPECT_EQ(sheet.filtered().size(), 2u);

    // Browse: a cancelled chooser keeps the sheet; a choice is picked once, then the sheet closes.
    std::vector<std::string> picks;
    int closes = 0;
    sheet.onPick = [&](const std::string& p) { picks.push_back(p); };
    sheet.onClose = [&] { ++closes; };
    sheet.browse();
    w.chooser.answer(std::nullopt);
    EXPECT_EQ(closes, 0);
    sheet.browse();
    w.chooser.answer(*registered.path);  // already managed: judging it is the page's
    EXPECT_EQ(picks, std::vector<std::string>{*registered.path});
    EXPECT_EQ(closes, 1);
}

// ---- trust and relocation ----------------------------------------------------------------------------

TEST(ApplicationsRowActions, TrustAsksFirstAndALockedApplicationIsRefused) {
    ApplicationsWorld w;
    const AppRecord a = w.add("org.example.A", "A");
    const AppRecord locked = w.add("org.example.L", "L");
    w.lock(locked.identity());
    Page page(w);
    ASSERT_EQ(page.model.menu(a).size(), 1u);
    EXPECT_EQ(page.model.menu(a)[0].kind, ApplicationsPageModel::MenuAction::Kind::trust);

    // Trust is turned down while a lock is set: the alert is a notice, and answering it changes
    // nothing.
    page.model.requestTrust(locked);
    ASSERT_EQ(w.alerts.shown.size(), 1u);
    EXPECT_EQ(w.alerts.shown[0].request.title.key(), "applications.trust.refused.title %@");
    w.alerts.answer(0);
    EXPECT_FALSE(w.exclusions->isTrusted(locked.identity()));

    page.model.requestTrust(a);
    EXPECT_TRUE(page.model.pendingTrust().has_value());
    w.alerts.answer(0);
    w.drain();
    EXPECT_FALSE(page.model.pendingTrust().has_value());
    EXPECT_TRUE(w.exclusions->isTrusted(a.identity()));
    EXPECT_EQ(page.model.menu(a)[0].kind, ApplicationsPageModel::MenuAction::Kind::untrust);
    page.model.untrust(a);
    w.h.settle();
    EXPECT_FALSE(w.exclusions->isTrusted(a.identity()));
}

TEST(ApplicationsRowActions, AFailedTrustIsReported) {
    ApplicationsWorld w;
    const AppRecord a = w.add("org.example.A", "A");
    Page page(w);
    // The trust list is saved under this settings key, and only its next write fails, with the
    // SQLite error for a full database.
    w.h.settings->failures.failNext("write:monitoring.excludedApps", std::make_exception_ptr(StorageError::query(SQLiteError(13, "full"))));
    // Runs the step behind the confirmation directly, so the one alert shown afterwards is the
    // failure report.
    w.h.run(page.model.runTrust(a));
    w.h.settle();
    EXPECT_FALSE(w.exclusions->isTrusted(a.identity()));
    ASSERT_EQ(w.alerts.shown.size(), 1u);
    EXPECT_EQ(w.alerts.shown[0].request.title.key(), "applications.trust.failed %@");
}

// One relocation: the stored entry is gone and the user picks another file, whose identity may
// differ from the stored one.
struct RelocationCase {
    const char* name;
    /// The identity of the stored record; the chosen entry is always "org.example.App" without a team.
    AppIdentity stored;
    // Gives the chosen identity a relaxed policy beforehand, which would collide with the policy
    // being moved.
    bool targetHasPolicy;
    // True when an alert is expected at all, so it also covers the refusal, where there is nothing
    // to confirm.
    bool expectConfirmation;
    ApplicationsListViewModel::RelocationOutcome expected;
};

TEST(ApplicationsRelocation, NeverMovesProtectionSilently) {
    using O = ApplicationsListViewModel::RelocationOutcome;
    // Only the same identifier and team let the path change without a question. A record with
    // TEAM9 counts as another identity than an entry without a team, even though their identifiers
    // are equal.
    const std::vector<RelocationCase> table = {
        {"same identity", AppIdentity("org.example.App"), false, false, O::pathUpdated},
        {"other identity", AppIdentity("org.example.Old"), false, true, O::moved},
        {"other team", AppIdentity("org.example.App", std::string("TEAM9")), false, true, O::moved},
        {"target with its own policy", AppIdentity("org.example.Old"), true, true, O::refused},
    };
    for (const RelocationCase& c : table) {
        SCOPED_TRACE(c.name);
        ApplicationsWorld w;
        // Nothing is created at this path, which is what makes the record count as missing.
        const std::string gone = w.apps.root + "/gone/app.desktop";
        const AppRecord record = w.stored(c.stored, "App", gone);
        // Gives the old identity something to lose; the outcomes are judged by where this policy
        // ends up.
        w.apply(ProtectionPreset::noNetwork, record.identity());
        const std::string chosen = w.apps.entry("org.example.App", "App", "app");
        const AppIdentity target("org.example.App");
        if (c.targetHasPolicy) w.apply(ProtectionPreset::relaxed, target);
        Page page(w);
        page.model.list().refreshMissingPaths();
        EXPECT_TRUE(page.model.list().isMissing(record));

        page.model.relocate(record);
        ASSERT_EQ(w.chooser.requests.size(), 1u);
        w.chooser.answer(chosen);
        if (c.expectConfirmation) {
            ASSERT_EQ(w.alerts.shown.size(), 1u);
            const AlertRequest request = w.alerts.shown[0].request;
            if (c.targetHasPolicy) {
                EXPECT_EQ(request.title.key(), "applications.relocate.refused.title %@");
            } else {
                EXPECT_EQ(request.title.key(), "applications.relocate.mismatch.title");
                // The message names both identities, by their identifiers alone: no team of another system.
                ASSERT_EQ(request.message.arguments().size(), 3u);
                // Arguments 1 and 2 are nested texts, one for each identity. Both use the unsigned
                // wording, even when the stored record has TEAM9.
                for (std::size_t i : {1u, 2u}) {
                    const auto* inner = std::get_if<std::shared_ptr<const LocalizedText>>(&request.message.arguments()[i]);
                    ASSERT_TRUE(inner && *inner);
                    EXPECT_EQ((*inner)->key(), "applications.relocate.identity.unsigned %@");
                }
                // Confirms the move. The refusal above is left unanswered, since nothing depends
                // on its answer.
                w.alerts.answer(0);
            }
        } else {
            EXPECT_TRUE(w.alerts.shown.empty());
        }
        w.drain();

        const PolicyCatalog& catalog = w.store->catalog();
        switch (c.expected) {
            case O::pathUpdated:
                EXPECT_TRUE(catalog.apps.contains(record.identity()));
                // Looks the record up again, because the local copy still holds the old path.
                EXPECT_FALSE(page.model.list().isMissing(*w.registry->record(record.identity())));
                break;
            case O::moved:
                EXPECT_FALSE(catalog.apps.contains(record.identity()));
                EXPECT_EQ(w.store->protectionMode(target), ProtectionMode::noNetwork);
                EXPECT_FALSE(w.registry->record(record.identity()).has_value());
                break;
            case O::refused:
                // Neither policy is overwritten: the old identity keeps noNetwork and the target
                // keeps relaxed.
                EXPECT_EQ(w.store->protectionMode(record.identity()), ProtectionMode::noNetwork);
                EXPECT_EQ(w.store->protectionMode(target), ProtectionMode::relaxed);
                EXPECT_TRUE(w.registry->record(record.identity()).has_value());
                break;
            default: break;
        }
    }
}

TEST(ApplicationsRelocation, AFailedMoveKeepsTheOldRecordAndItsProtection) {
    ApplicationsWorld w;
    const AppRecord record = w.stored(AppIdentity("org.example.Old"), "App", w.apps.root + "/gone/app.desktop");
    w.apply(ProtectionPreset::noNetwork, record.identity());
    const std::string chosen = w.apps.entry("org.example.App", "App", "app");
    Page page(w);
    // Names the store operation that is to fail, the one that carries the policy over to the new
    // identity.
    w.failNextPolicyWrite("migrateAppPolicy");
    // Goes through the list model directly, without chooser or question. If the policy can't be
    // moved, the old record has to stay, or its protection would be left without an application.
    EXPECT_EQ(w.h.run(page.model.list().relocate(record, chosen)), ApplicationsListViewModel::RelocationOutcome::failed);
    w.h.settle();
    EXPECT_TRUE(w.registry->record(record.identity()).has_value());
    EXPECT_EQ(w.store->protectionMode(record.identity()), ProtectionMode::noNetwork);

    // Cancelling the chooser changes nothing.
    page.model.relocate(record);
    w.chooser.answer(std::nullopt);
    EXPECT_TRUE(w.alerts.shown.empty());
}

// ---- setup sheet -------------------------------------------------------------------------------------

TEST(NewAppSetup, AssistantAnswersFoundNotFoundAndFailed) {
    ApplicationsWorld w;
    const AppRecord a = w.add("org.example.A", "A");
    struct Case {
        const char* name;
        TriageAnswer answer;
        ProtectionPreset chosen;
        LocalizedText reason;
    };
    // Without a usable suggestion the sheet keeps its starting choice, noNetwork. Identifiers are
    // compared exactly, so an answer for org.example.a is none for org.example.A. The assistant's
    // own reason is shown verbatim, while the other two reasons are localization keys.
    const std::vector<Case> table = {
        {"found", {{{"org.example.A", ProtectionPreset::fullIsolation, "talks to nobody"}}, std::nullopt},
         ProtectionPreset::fullIsolation, LocalizedText::verbatim("talks to nobody")},
        {"other letter case", {{{"org.example.a", ProtectionPreset::relaxed, "x"}}, std::nullopt}, ProtectionPreset::noNetwork,
         LocalizedText("ask.suggestion.unavailable")},
        {"error", {{}, std::string("ai.error.rateLimited")}, ProtectionPreset::noNetwork, LocalizedText("ai.error.rateLimited")},
    };
    for (const Case& c : table) {
        NewAppSetupModel setup(a, *w.store, w.discovery.get(), true, w.assistant);
        EXPECT_TRUE(setup.showsAskAI());
        auto done = w.h.start(setup.askAI());
        w.h.main.runUntilIdle();
        EXPECT_TRUE(setup.isAsking());
        w.assistant->answer(c.answer);
        w.h.pumpUntil([&] { return *done; });
        EXPECT_EQ(setup.chosen(), c.chosen) << c.name;
        EXPECT_EQ(setup.aiReason(), c.reason) << c.name;
        EXPECT_FALSE(setup.isAsking());
    }
    w.assistant->callable = false;
    // The button needs an assistant that exists and can be called; either condition alone hides
    // it.
    EXPECT_FALSE(NewAppSetupModel(a, *w.store, nullptr, false, w.assistant).showsAskAI());
    EXPECT_FALSE(NewAppSetupModel(a, *w.store, nullptr, false, nullptr).showsAskAI());
}

TEST(NewAppSetup, ALateSuggestionKeepsTheUsersChoice) {
    ApplicationsWorld w;
    const AppRecord a = w.add("org.example.A", "A");
    NewAppSetupModel setup(a, *w.store, nullptr, false, w.assistant);
    auto done = w.h.start(setup.askAI());
    w.h.main.runUntilIdle();
    // Falls between the question and its answer. Once the user has chosen, a suggestion that
    // arrives later no longer replaces the choice.
    setup.choose(ProtectionPreset::relaxed);
    w.assistant->answer({{{"org.example.A", ProtectionPreset::fullIsolation, "why"}}, std::nullopt});
    w.h.pumpUntil([&] { return *done; });
    EXPECT_EQ(setup.chosen(), ProtectionPreset::relaxed);
}

TEST(NewAppSetup, ApplyClosesOnlyAfterTheEditTookEffect) {
    ApplicationsWorld w;
    const AppRecord a = w.add("org.example.A", "A");
    w.pend({"org.example.A"});
    NewAppSetupModel setup(a, *w.store, w.discovery.get(), false, nullptr);
    int closes = 0;
    setup.onClose = [&] { ++closes; };

    // Only the next write fails, so the same sheet can succeed at the second try without being
    // built again.
    w.failNextPolicyWrite();
    EXPECT_FALSE(w.h.run(setup.apply()));
    w.h.settle();
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(setup.didFail());
    EXPECT_FALSE(setup.isApplying());
    // A failed edit does not count as a decision, or the application would leave the pending list
    // without the policy chosen for it.
    EXPECT_TRUE(w.discovery->isPending(a.identity()));

    EXPECT_TRUE(w.h.run(setup.apply()));  // untouched rows apply no network
    w.h.settle();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(w.store->protectionMode(a.identity()), ProtectionMode::noNetwork);
    EXPECT_FALSE(w.discovery->isPending(a.identity()));
}

TEST(NewAppSetup, WarnsAboutIsolationWithoutProcessGuard) {
    ApplicationsWorld w;
    const AppRecord a = w.add("org.example.A", "A");
    NewAppSetupModel setup(a, *w.store, nullptr, true, nullptr);
    // The starting choice is noNetwork, so there is no warning yet; it follows the choice, not
    // only the way the sheet was built.
    EXPECT_FALSE(setup.showsNoProcessGuard());
    setup.choose(ProtectionPreset::fullIsolation);
    EXPECT_TRUE(setup.showsNoProcessGuard());
    int closes = 0;
    setup.onClose = [&] { ++closes; };
    setup.skip();
    EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace harrowmet
