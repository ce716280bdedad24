/*
 * Exercises the models behind the settings page without a window: trusted applications, rule
 * import and export, the form with its saved values, and the proxy bridge section. Tests of the
 * page build a SettingsWorld, act on a model, let queued work finish with drain, and then compare
 * what was stored, what was published and what the model shows. An import runs from a file through
 * a pending catalog and a confirmation, and the stored catalog is replaced when it is applied.
 * Form changes count after the load; enforcement changes are saved and, if the form has its
 * environment, published again. The proxy section is tested against fake controls that log calls,
 * then over a MihomoBridge with in-memory stores.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Application/Services/Policy/EnforcementSettingsProvider.h"
#include "Application/Services/Policy/PolicyDocument.h"
#include "Storage/SQLite/SQLiteError.h"
#include "Storage/SQLite/StorageError.h"
#include "Services/ProxyBridge/ProxyTestSupport.h"
#include "UI/SettingsTestSupport.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;

// Copies the file's bytes unchanged. A file that cannot be opened gives an empty string, so the
// failure shows in the caller's comparison and not here.
std::string readAll(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts from a policy that forces nothing and turns on isolation alone, so each use below counts
// as one lock.
ForcedPolicy isolation() {
    ForcedPolicy lock = ForcedPolicy::none();
    lock.network.isIsolated = true;
    return lock;
}

// Flattens each line to its key followed by its integer arguments, as in
// "settings.rules.import.summary.added %lld %lld 1 1". The placeholders belong to the key and stay
// unfilled, and arguments of other types are left out.
std::vector<std::string> keys(const std::vector<LocalizedText>& lines) {
    std::vector<std::string> out;
    for (const LocalizedText& line : lines) {
        std::string text = line.key();
        for (const auto& argument : line.arguments())
            if (const auto* n = std::get_if<std::int64_t>(&argument)) text += " " + std::to_string(*n);
        out.push_back(text);
    }
    return out;
}

// ---- trusted applications ------------------------------------------------------------------------------

TEST(TrustedAppsSection, ListsInTrustOrderOffersInRegistryOrderAndNeverOffersOwnCode) {
    // The model is handed objects that the world owns, so the world is declared first and
    // destroyed last.
    SettingsWorld w;
    TrustedAppsModel model(*w.exclusions, *w.registry, *w.store, w.h.main);
    EXPECT_TRUE(model.trusted().empty());
    EXPECT_TRUE(model.candidates().empty());

    const AppRecord zulu = w.add("org.example.Zulu", "Zulu");
    const AppRecord alpha = w.add("org.example.Alpha", "alpha");
    // The product's own bundle is put in the registry like the others; its absence from the
    // offered names therefore shows filtering and not a missing record.
    w.stored(AppIdentity(ownBundle), std::string("Harrowmet"), std::nullopt);
    const AppRecord nameless = w.stored(AppIdentity("org.example.nameless"), std::nullopt, std::nullopt);
    std::vector<std::string> offered;
    for (const auto& row : model.candidates()) offered.push_back(row.name);
    // The registry's order (a record without a name goes first), shown under the bundle identifier.
    EXPECT_EQ(offered, (std::vector<std::string>{"org.example.nameless", "alpha", "Zulu"}));

    // Each call is drained before the next, so the two entries are made one after the other. The
    // expected list depends on Zulu being trusted first.
    model.trust(zulu);
    w.drain();
    model.trust(alpha);
    w.drain();
    std::vector<std::string> listed;
    for (const auto& row : model.trusted()) listed.push_back(row.name);
    EXPECT_EQ(listed, (std::vector<std::string>{"Zulu", "alpha"}));  // the newest last, not by name
    // Trusting an application takes it out of the candidates: of the three offered, two are now
    // trusted and the nameless one is left.
    ASSERT_EQ(model.candidates().size(), 1u);
    EXPECT_EQ(model.candidates()[0].name, "org.example.nameless");

    // An entry whose application is no longer registered stays trusted but is not listed.
    w.h.run(w.registry->remove(zulu.identity()));
    w.drain();
    ASSERT_EQ(model.trusted().size(), 1u);
    EXPECT_EQ(model.trusted()[0].name, "alpha");
    EXPECT_TRUE(w.exclusions->isTrusted(zulu.identity()));

    model.untrust(alpha.identity());
    w.drain();
    EXPECT_TRUE(model.trusted().empty());
    // Alpha is offered again beside the nameless record. Zulu is not, since it has left the
    // registry.
    EXPECT_EQ(model.candidates().size(), 2u);
    (void)nameless;
}

TEST(TrustedAppsSection, ALockedApplicationIsRefusedAndATrustedOneLockedLaterIsMarked) {
    SettingsWorld w;
    TrustedAppsModel model(*w.exclusions, *w.registry, *w.store, w.h.main);
    const AppRecord locked = w.add("org.example.Locked", "Locked");
    const AppRecord other = w.add("org.example.Other", "Other");
    w.lock(locked.identity());

    int changes = 0;
    Subscription s = model.changed.connect([&] { ++changes; });
    // The lock is already in place, so this request is refused: nothing is written to
    // monitoring.excludedApps, and the name is kept for the alert until dismissRefusal.
    model.trust(locked);
    w.drain();
    ASSERT_EQ(model.refusedName(), std::optional<std::string>("Locked"));
    EXPECT_FALSE(w.exclusions->isTrusted(locked.identity()));
    EXPECT_TRUE(w.writesOf("monitoring.excludedApps").empty());
    const std::optional<AlertRequest> alert = model.refusalAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title, LocalizedText("applications.trust.refused.title %@", {std::string("Locked")}));
    EXPECT_EQ(alert->message, LocalizedText("applications.trust.refused.message"));
    // A lower bound, because the test requires that the refusal is announced and not how often.
    EXPECT_GE(changes, 1);

    model.dismissRefusal();
    EXPECT_FALSE(model.refusedName());
    model.trust(other);
    w.drain();
    EXPECT_TRUE(w.exclusions->isTrusted(other.identity()));

    // Here the lock comes after the trust. The entry is kept in the list and flagged, where the
    // opposite order was refused outright.
    w.lock(other.identity());
    ASSERT_EQ(model.trusted().size(), 1u);
    EXPECT_TRUE(model.trusted()[0].isOverriddenByLock);
}

// ---- import confirmation -------------------------------------------------------------------------------

TEST(ImportConfirmation, SummaryLinesCountAgainstTheCurrentCatalog) {
    const AppIdentity a = appIdentity("a"), b = appIdentity("b");
    // Not equal to b, so a catalog that holds this identity in b's place counts as one application
    // added and one removed, although the total stays at two.
    const AppIdentity bOtherTeam("com.example.b", std::string("TEAM2"), "com.example.b");
    PolicyCatalog base = emptyCatalog();
    base.apps.emplace(a, ownChildPolicy(a, ChildProcessPolicy::block));
    base.apps.emplace(b, ownChildPolicy(b, ChildProcessPolicy::block));

    // Three locks in all, one global and one for each application, so importing base over this
    // catalog removes three.
    PolicyCatalog locked = base;
    locked.forced = isolation();
    locked.forcedByApp.emplace(a, isolation());
    locked.forcedByApp.emplace(b, isolation());

    PolicyCatalog otherTeam = emptyCatalog();
    otherTeam.apps.emplace(a, ownChildPolicy(a, ChildProcessPolicy::block));
    otherTeam.apps.emplace(bOtherTeam, ownChildPolicy(bOtherTeam, ChildProcessPolicy::block));

    PolicyCatalog otherGlobalLock = base;  // a different global lock: a blocked host, no isolation
    // Set against locked, this global lock replaces another, and a replaced global lock is not
    // counted as removed: 2 are gone, not 3. The forced line reads 1 because the incoming global
    // lock is counted there.
    otherGlobalLock.forced = ForcedPolicy::none();
    otherGlobalLock.forced.network.blacklist.push_back(hostRule("tracker.example"));

    struct Case {
        const char* name;
        PolicyCatalog incoming;
        PolicyCatalog current;
        std::size_t own;
        std::vector<std::string> lines;
    };
    // The first four lines are present even when their counts are zero. The lines for removed
    // locks and for own programs join them, at the end, when there is something to count.
    const Case cases[] = {
        {"equal", base, base, 0,
         {"settings.rules.import.summary.apps %lld 2", "settings.rules.import.summary.added %lld %lld 0 0",
          "settings.rules.import.summary.global %lld %lld 0 0", "settings.rules.import.summary.forced %lld 0"}},
        {"no locks over three", base, locked, 0,
         {"settings.rules.import.summary.apps %lld 2", "settings.rules.import.summary.added %lld %lld 0 0",
          "settings.rules.import.summary.global %lld %lld 0 0", "settings.rules.import.summary.forced %lld 0",
          "settings.rules.import.summary.removedLocks %lld 3"}},
        {"a global lock kept", otherGlobalLock, locked, 0,
         {"settings.rules.import.summary.apps %lld 2", "settings.rules.import.summary.added %lld %lld 0 0",
          "settings.rules.import.summary.global %lld %lld 0 0", "settings.rules.import.summary.forced %lld 1",
          "settings.rules.import.summary.removedLocks %lld 2"}},
        {"team differs", otherTeam, base, 0,
         {"settings.rules.import.summary.apps %lld 2", "settings.rules.import.summary.added %lld %lld 1 1",
          "settings.rules.import.summary.global %lld %lld 0 0", "settings.rules.import.summary.forced %lld 0"}},
        {"own programs left out", base, base, 2,
         {"settings.rules.import.summary.apps %lld 2", "settings.rules.import.summary.added %lld %lld 0 0",
          "settings.rules.import.summary.global %lld %lld 0 0", "settings.rules.import.summary.forced %lld 0",
          "settings.rules.import.summary.ownPrograms %lld 2"}},
    };
    for (const Case& c : cases) {
        const ImportConfirmModel model(c.incoming, c.current, c.own);
        EXPECT_EQ(keys(model.summaryLines()), c.lines) << c.name;
    }
}

TEST(ImportConfirmation, ChangeSummaryNamesTheFirstTenHostsOfEachList) {
    PolicyCatalog incoming = emptyCatalog();
    // Both lists are emptied first, so the counts 12 and 0 expected below depend on nothing that
    // emptyCatalog might bring along.
    incoming.global.network.whitelist.clear();
    incoming.global.network.blacklist.clear();
    // Twelve hosts against a limit of ten: h11 and h12 are part of the count in the summary line
    // but are not named in the change summary.
    for (int i = 1; i <= 12; ++i) incoming.global.network.whitelist.push_back(hostRule("h" + std::to_string(i) + ".example"));
    const AppIdentity a = appIdentity("a");
    incoming.apps.emplace(a, ownChildPolicy(a, ChildProcessPolicy::block));
    incoming.forcedByApp.emplace(a, isolation());
    incoming.forced = isolation();  // the global lock is not among the forced app policies

    const ImportConfirmModel model(incoming, emptyCatalog());
    // The global lists are the third line, with the allowed hosts counted before the blocked ones.
    EXPECT_EQ(keys(model.summaryLines())[2], "settings.rules.import.summary.global %lld %lld 12 0");
    EXPECT_EQ(model.changeSummary(),
              "Importing a policy file: 1 apps with own settings (1 new, 0 removed vs current), 1 forced app policies. "
              "Global allow list: h1.example, h2.example, h3.example, h4.example, h5.example, h6.example, h7.example, "
              "h8.example, h9.example, h10.example. Global block list: empty.");
}

// ---- rules export and import -----------------------------------------------------------------------------

TEST(RulesTransfer, AnExportedFileIsOwnerOnlyFromItsCreationAndReplacesAWholeFile) {
    TemporaryFolder folder;
    const std::string file = folder.file("rules.json");
    // A file is already there and is given the wider mode 0644, so the checks below show that
    // neither its contents nor its permissions survive the export.
    TemporaryFolder::write(file, "old contents");
    ::chmod(file.c_str(), 0644);
    // The umask belongs to the whole process, so the previous value is kept and put back after the
    // export for the tests that follow.
    const mode_t previous = ::umask(0);  // the most permissive umask: the mode must not come from it
    exportRules(emptyCatalog(), Date::fromSecondsSince1970(1'800'000'000), file);
    ::umask(previous);

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask 0777 drops the file type bits and leaves the permissions; 0600 means reading and
    // writing for the owner and nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string text = readAll(file);
    // The instant passed to the export, 1,800,000,000 seconds after 1970, written in UTC. A
    // failure prints the first 200 characters of the file, enough to see its head.
    EXPECT_NE(text.find("\"exportedAt\": \"2027-01-15T08:00:00Z\""), std::string::npos) << text.substr(0, 200);
    EXPECT_EQ(PolicyDocument::decode(text), emptyCatalog());
    // Nothing left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path), std::filesystem::directory_iterator()), 1);

    // A folder that does not exist: an error, nothing written.
    EXPECT_THROW(exportRules(emptyCatalog(), Date::now(), folder.file("missing/rules.json")),
                 std::filesystem::filesystem_error);
}

TEST(RulesTransfer, AnImportLeavesOutTheProductsOwnProgramsAndSaysSo) {
    PolicyCatalog document = emptyCatalog();
    const AppIdentity own(ownBundle, std::nullopt, ownBundle);
    const AppIdentity other = appIdentity("other");
    document.apps.emplace(own, ownChildPolicy(own, ChildProcessPolicy::block));
    document.apps.emplace(other, ownChildPolicy(other, ChildProcessPolicy::block));
    document.forcedByApp.emplace(own, isolation());
    // Own programs are recognised by bundle identifier alone. The test is passed in as a function,
    // so preparing an import does not need the page.
    const OwnProgramTest isOwn = [](const AppIdentity& identity) { return identity.bundleIdentifier() == ownBundle; };

    const RulesImportCandidate candidate =
        prepareRulesImport(PolicyDocument::encode(document, Date::fromSecondsSince1970(0)), isOwn);
    // One program but two entries: it stands in apps and in forcedByApp, and each place counts
    // when it is left out.
    EXPECT_EQ(candidate.ownProgramEntries, 2u);
    EXPECT_EQ(candidate.catalog.apps.size(), 1u);
    EXPECT_TRUE(candidate.catalog.apps.contains(other));
    EXPECT_TRUE(candidate.catalog.forcedByApp.empty());

    // Through the page: the confirmation tells it.
    SettingsWorld w;
    TemporaryFolder folder;
    TemporaryFolder::write(folder.file("in.json"), PolicyDocument::encode(document, Date::fromSecondsSince1970(0)));
    auto form = w.loadedForm();
    form->importRules();
    // No file can be read before this answer names one. The confirmation is ready as soon as the
    // answer is given, without a drain.
    w.files.answer(folder.file("in.json"));
    ASSERT_TRUE(form->importConfirmation());
    EXPECT_EQ(keys(form->importConfirmation()->summaryLines()).back(), "settings.rules.import.summary.ownPrograms %lld 2");
    form->applyImport();
    w.drain();
    // The candidate's filtering must reach the store as well: after applying, neither the own
    // program's settings nor its lock may be found there.
    EXPECT_FALSE(w.store->catalog().apps.contains(own));
    EXPECT_TRUE(w.store->catalog().apps.contains(other));
    EXPECT_TRUE(w.store->catalog().forcedByApp.empty());
}

TEST(RulesTransfer, TheConfirmationComesBeforeAnythingIsReplaced) {
    SettingsWorld w;
    const AppIdentity a = appIdentity("a");
    PolicyCatalog document = emptyCatalog();
    document.apps.emplace(a, ownChildPolicy(a, ChildProcessPolicy::block));
    TemporaryFolder folder;
    TemporaryFolder::write(folder.file("in.json"), PolicyDocument::encode(document, Date::fromSecondsSince1970(0)));
    auto form = w.loadedForm();
    // Taken once the form is loaded, so that nothing the load does is mistaken for an effect of
    // the import. Catalog, publications and policy writes are compared separately because each
    // could change without the others.
    const PolicyCatalog before = w.store->catalog();
    const std::size_t published = w.distributor->published.size();
    const std::vector<std::string> writesBefore = w.h.policies->writes();

    // A cancelled panel: nothing at all.
    form->importRules();
    w.files.answer(std::nullopt);
    EXPECT_FALSE(form->pendingImport());
    // Closing the panel is a choice and not a failure, so no error may appear either.
    EXPECT_FALSE(form->saveError());

    form->importRules();
    w.files.answer(folder.file("in.json"));
    // Drained although nothing should be waiting: a write or publication started too early would
    // come out here, ahead of the comparisons.
    w.drain();
    ASSERT_TRUE(form->pendingImport());
    EXPECT_EQ(w.store->catalog(), before);
    EXPECT_EQ(w.h.policies->writes(), writesBefore);
    EXPECT_EQ(w.distributor->published.size(), published);

    // Cancelled: untouched; the same file again shows it again.
    form->cancelImport();
    w.drain();
    EXPECT_FALSE(form->pendingImport());
    EXPECT_EQ(w.store->catalog(), before);
    form->importRules();
    w.files.answer(folder.file("in.json"));
    ASSERT_TRUE(form->pendingImport());
    EXPECT_EQ(form->importConfirmation()->newApps(), 1u);
    // A review hands over the change summary and leaves the import pending, which is why
    // applyImport still works after it.
    form->reviewImport();
    ASSERT_EQ(w.reviews.size(), 1u);
    // Searching backwards from position 0 can match at index 0 alone, so this tests for a prefix.
    EXPECT_EQ(w.reviews[0].rfind("Importing a policy file: 1 apps", 0), 0u);

    form->applyImport();
    // The pending import is gone as soon as applyImport returns, before the drain has let queued
    // work finish.
    EXPECT_FALSE(form->pendingImport());
    w.drain();
    std::vector<std::string> expectedWrites = writesBefore;
    // The catalog is replaced by a single write, not by one write for each application, so a
    // half-imported set of rules is never stored in steps.
    expectedWrites.push_back("replaceCatalog");
    EXPECT_EQ(w.h.policies->writes(), expectedWrites);
    EXPECT_TRUE(w.store->catalog().apps.contains(a));
    EXPECT_GT(w.distributor->published.size(), published);
}

TEST(RulesTransfer, FailedImportsAndExportsShowTheErrorAndChangeNothing) {
    SettingsWorld w;
    TemporaryFolder folder;
    std::string newer = PolicyDocument::encode(emptyCatalog(), Date::fromSecondsSince1970(0));
    // Makes a document of a newer format out of a valid one. The 11 is the length of the text
    // searched for, quotation marks and space included, and has to change with it.
    newer.replace(newer.find("\"format\": 1"), 11, "\"format\": 2");
    TemporaryFolder::write(folder.file("newer.json"), newer);
    TemporaryFolder::write(folder.file("other.json"), R"({"name": "not rules"})");
    auto form = w.loadedForm();
    CapturedLog log;

    // Three ways to fail: a format the decoder does not accept, valid JSON that is no policy
    // document, and a file that does not exist. All three show the same generic message, while the
    // log gets its own line.
    for (const char* name : {"newer.json", "other.json", "missing.json"}) {
        form->importRules();
        w.files.answer(folder.file(name));
        EXPECT_FALSE(form->pendingImport()) << name;
        ASSERT_TRUE(form->errorAlert()) << name;
        EXPECT_EQ(form->errorAlert()->title, LocalizedText("error.title"));
        EXPECT_EQ(form->errorAlert()->message, LocalizedText("error.generic"));
        // Dismissed in each round, so the alert seen in the next one must come from that round's
        // file.
        form->dismissError();
    }
    EXPECT_TRUE(log.contains(LogLevel::error, "Importing rules failed"));

    form->exportRules();
    // The answered imports of the loop do not show up here, so the one request is the export's.
    ASSERT_EQ(w.files.requests.size(), 1u);
    EXPECT_EQ(w.files.requests[0].proposedName, "Harrowmet Rules.json");
    w.files.answer(folder.file("missing/out.json"));
    ASSERT_TRUE(form->errorAlert());
    EXPECT_TRUE(log.contains(LogLevel::error, "Exporting rules failed"));
    form->dismissError();

    // Exported and read back: the same catalog, no application new or removed.
    form->exportRules();
    w.files.answer(folder.file("out.json"));
    EXPECT_FALSE(form->saveError());
    form->importRules();
    w.files.answer(folder.file("out.json"));
    ASSERT_TRUE(form->importConfirmation());
    // Zero in both directions means the applications came back with the same identities after
    // being written and read.
    EXPECT_EQ(form->importConfirmation()->newApps(), 0u);
    EXPECT_EQ(form->importConfirmation()->removedApps(), 0u);
}

// ---- the form ------------------------------------------------------------------------------------------

TEST(SettingsForm, DefaultsWhenNothingIsStoredOrTheStoredValueIsUnreadable) {
    SettingsWorld w;
    // The stored text is valid JSON but names no known behavior, so the load falls back to
    // followGlobal instead of failing.
    w.h.run(w.h.storage.settings->storeJSON("policy.newAppDefaultBehavior", std::string("\"sometimes\"")));
    auto form = w.loadedForm();
    EXPECT_EQ(form->newAppBehavior(), NewAppDefaultBehavior::followGlobal);
    EXPECT_EQ(form->enforcement().askFallbackVerdict, NetworkVerdict::block);
    EXPECT_EQ(form->enforcement().askTimeoutSeconds, 15);
    // The index counts from 0, so 15 seconds is the second of the choices offered.
    EXPECT_EQ(form->askTimeoutIndex(), std::optional<std::size_t>(1));
    EXPECT_TRUE(form->enforcement().trustsAndHidesApple);
    EXPECT_FALSE(form->launchAtLogin());
    EXPECT_TRUE(form->isLoaded());
    // The load asks the proxy controls for one refresh.
    EXPECT_EQ(w.proxy.refreshes, 1);
}

TEST(SettingsForm, NothingIsSavedOrRepublishedBeforeTheLoad) {
    SettingsWorld w;
    w.loginItem->registered = false;
    // Built directly and not through loadedForm, because the load must not have happened yet.
    SettingsFormModel form(w.services());
    const std::size_t published = w.distributor->published.size();
    form.setAskFallback(NetworkVerdict::allow);
    form.setTrustsApple(false);
    form.setNewAppBehavior(NewAppDefaultBehavior::askOnFirstSeen);
    form.setLaunchAtLogin(true);
    w.drain();
    // Early changes are dropped, not held back for later. An enforcement change saves the whole
    // value, so one made before the load would overwrite stored fields with the form's defaults.
    EXPECT_TRUE(w.h.settings->writes.empty());
    EXPECT_EQ(w.distributor->published.size(), published);
    EXPECT_EQ(w.loginItem->calls, 0);

    // The load then shows the stored values, not the early changes.
    w.h.run(form.load());
    EXPECT_EQ(form.enforcement().askFallbackVerdict, NetworkVerdict::block);
    EXPECT_EQ(form.newAppBehavior(), NewAppDefaultBehavior::followGlobal);
    EXPECT_FALSE(form.launchAtLogin());
}

TEST(SettingsForm, AnEnforcementChangeSavesTheWholeValueThenRepublishesOnce) {
    SettingsWorld w;
    // The 20 seconds and the listed application are not what an empty store gives. A save that
    // rebuilt the value from defaults would lose them and fail the comparison below.
    const EnforcementSettings stored(20, NetworkVerdict::block, false, {MonitoringExclusion(appIdentity("x"), std::nullopt)},
                                     true);
    w.h.run(w.h.storage.settings->set(stored, SettingsKeys::enforcementSettings()));
    auto form = w.loadedForm();
    EXPECT_EQ(form->askTimeoutIndex(), std::nullopt);  // 20 s is no choice: nothing selected
    const std::size_t published = w.distributor->published.size();

    form->setAskFallback(NetworkVerdict::allow);
    w.drain();
    EXPECT_EQ(w.distributor->published.size(), published + 1);
    const auto saved = w.h.run(w.h.storage.settings->value(SettingsKeys::enforcementSettings()));
    ASSERT_TRUE(saved);
    EnforcementSettings expected = stored;
    expected.askFallbackVerdict = NetworkVerdict::allow;
    EXPECT_EQ(*saved, expected);  // the time-out, endpoint flag and list as loaded

    form->setTrustsApple(false);
    w.drain();
    EXPECT_EQ(w.distributor->published.size(), published + 2);
    EXPECT_FALSE(w.h.run(w.h.storage.settings->value(SettingsKeys::enforcementSettings()))->trustsAndHidesApple);

    form->setAskTimeout(60);
    form->setNewAppBehavior(NewAppDefaultBehavior::askOnFirstSeen);
    w.drain();
    EXPECT_EQ(w.distributor->published.size(), published + 3);  // the new-application default publishes nothing
    // Settings are stored as JSON, hence the quotation marks inside the string.
    EXPECT_EQ(w.writesOf("policy.newAppDefaultBehavior"), (std::vector<std::string>{"\"askOnFirstSeen\""}));
}

TEST(SettingsForm, AFailedSaveShowsTheStorageErrorKeepsTheChoiceAndStillRepublishes) {
    SettingsWorld w;
    auto form = w.loadedForm();
    CapturedLog log;
    const std::size_t published = w.distributor->published.size();
    // Arms a failure for the next write of this key. The kind of error decides the message: an
    // unavailable database has its own text, unlike the failed imports with their generic one.
    w.h.settings->failures.failNext("write:enforcement.settings",
                                    std::make_exception_ptr(StorageError::databaseUnavailable(SQLiteError(14, "cannot open"))));
    form->setAskFallback(NetworkVerdict::allow);
    w.drain();
    ASSERT_TRUE(form->errorAlert());
    EXPECT_EQ(form->errorAlert()->message, LocalizedText("storage.error.unavailable"));
    EXPECT_TRUE(log.contains(LogLevel::error, "Saving setting enforcement.settings failed"));
    EXPECT_EQ(form->enforcement().askFallbackVerdict, NetworkVerdict::allow);
    // One more publication although the write failed: the form carries on after the error instead
    // of stopping there.
    EXPECT_EQ(w.distributor->published.size(), published + 1);
}

TEST(SettingsForm, WithoutTheEnvironmentChangesAreSavedButNotRepublished) {
    SettingsWorld w;
    // Passing false leaves the environment out. The trusted list and the proxy section are then
    // absent, and the load refreshes no proxy: 0 here against 1 for the full form.
    auto form = w.loadedForm(false);
    EXPECT_FALSE(form->hasEnvironment());
    EXPECT_FALSE(form->trusted());
    EXPECT_FALSE(form->proxy());
    const std::size_t published = w.distributor->published.size();
    form->setAskTimeout(30);
    w.drain();
    EXPECT_EQ(w.writesOf("enforcement.settings").size(), 1u);
    EXPECT_EQ(w.distributor->published.size(), published);
    EXPECT_EQ(w.proxy.refreshes, 0);
}

TEST(SettingsForm, TheLoginItemIsTheAutostartEntryAndARefusalShowsTheRealState) {
    SettingsWorld w;
    auto form = w.loadedForm();
    // Nothing is drained in this test, as the login item answers at once and can be compared right
    // after each call.
    form->setLaunchAtLogin(true);
    EXPECT_TRUE(w.loginItem->registered);
    EXPECT_FALSE(form->launchAtLoginError());
    form->setLaunchAtLogin(false);
    EXPECT_FALSE(w.loginItem->registered);

    w.loginItem->refuses = true;
    form->setLaunchAtLogin(true);
    // The switch goes back to what the login item reports, not to what was asked for; otherwise
    // the page would claim a start at login that does not happen.
    EXPECT_FALSE(form->launchAtLogin());
    EXPECT_EQ(form->launchAtLoginError(), std::optional(LocalizedText("settings.launchAtLogin.failed")));
    w.loginItem->refuses = false;
    form->setLaunchAtLogin(true);
    EXPECT_TRUE(form->launchAtLogin());
    // A later success also takes away the message left by the earlier refusal.
    EXPECT_FALSE(form->launchAtLoginError());
}

TEST(SettingsForm, AnAnchorRequestScrollsOnceEachTimeItIsMade) {
    SettingsWorld w;
    // Made before the form exists: the router keeps the request until the page appears and picks
    // it up.
    w.router.show(SettingsAnchor::trustedApps);
    SettingsFormModel form(w.services());
    int scrolls = 0;
    Subscription s = form.scrollToTrusted.connect([&] { ++scrolls; });
    form.appear();
    w.drain();
    EXPECT_EQ(scrolls, 1);
    // Serving a request empties it, so one request scrolls once and the same anchor can be asked
    // for again.
    EXPECT_FALSE(w.router.requestedSettingsAnchor.value());
    // The page is already showing, so this request is served during the call, without another
    // appear or drain.
    w.router.show(SettingsAnchor::trustedApps);
    EXPECT_EQ(scrolls, 2);
    EXPECT_FALSE(w.router.requestedSettingsAnchor.value());
}

// ---- the proxy bridge section --------------------------------------------------------------------------

TEST(ProxyBridgeSection, ChipOfEachState) {
    using Status = MihomoBridge::Status;
    struct Case {
        Status status;
        LocalizedText text;
        SemanticStatus semantic;
    };
    // Failed states are told apart by their text. Three known texts have a chip of their own, and
    // another one, such as "connection refused", gets the general chip. The known texts are taken
    // from shared constants, since a differently worded copy would not match.
    const Case cases[] = {
        {Status::disabled(), LocalizedText("proxyBridge.status.off"), SemanticStatus::neutral},
        {Status::connecting(), LocalizedText("proxyBridge.status.connecting"), SemanticStatus::ask},
        {Status::connected("1.18.3"), LocalizedText("proxyBridge.status.connected %@", {std::string("1.18.3")}),
         SemanticStatus::allow},
        {Status::failed("connection refused"), LocalizedText("proxyBridge.status.failed"), SemanticStatus::block},
        {Status::failed(std::string(MihomoBridge::unauthorizedText)), LocalizedText("proxyBridge.status.unauthorized"),
         SemanticStatus::block},
        {Status::failed(std::string(listenerOfAnotherUser)), LocalizedText("proxyBridge.status.otherUser"),
         SemanticStatus::block},
        {Status::failed(std::string(MihomoBridge::feedOverLimitText)), LocalizedText("proxyBridge.status.feedOverLimit"),
         SemanticStatus::block},
    };
    for (const Case& c : cases) {
        // Called without a model, because the chip depends on the status alone.
        const auto chip = ProxyBridgeSectionModel::chip(c.status);
        EXPECT_EQ(chip.text, c.text) << c.text.key();
        EXPECT_EQ(chip.status, c.semantic) << c.text.key();
    }
}

TEST(ProxyBridgeSection, WarningsFollowEnforcementAndTheRestartComesFirst) {
    struct Case {
        bool enforcing;
        bool needsRestart;
        // Three values: false leads to the missing-provider warning, while true and nullopt give
        // none, so an absent answer is not reported as a problem.
        std::optional<bool> providerActive;
        std::optional<std::string> warning;
    };
    // The first row has both problems and shows the restart. The last has the same two but does
    // not enforce, so it shows nothing.
    const Case cases[] = {
        {true, true, false, "settings.proxyBridge.needsRestart"},
        {true, false, false, "settings.proxyBridge.providerMissing"},
        {true, false, std::nullopt, std::nullopt},
        {true, false, true, std::nullopt},
        {false, true, false, std::nullopt},
    };
    for (const Case& c : cases) {
        FakeProxyControls controls;
        controls.current.settings.isEnabled = true;
        controls.current.settings.isEnforcing = c.enforcing;
        controls.current.needsCoreRestart = c.needsRestart;
        controls.current.isProviderActive = c.providerActive;
        ProxyBridgeSectionModel model(controls);
        const auto warning = model.enforcementWarning();
        // Reduces the optional text to an optional key, so a case without a warning compares
        // nullopt with nullopt.
        EXPECT_EQ(warning ? std::optional(warning->key()) : std::nullopt, c.warning)
            << c.enforcing << c.needsRestart << c.providerActive.value_or(false);
    }

    FakeProxyControls controls;
    controls.current.unsupportedCoreName = "clash-verge";
    // The error travels as a key, and the model turns it into localized text.
    controls.current.lastErrorKey = "settings.proxyBridge.endpoint.invalid";
    ProxyBridgeSectionModel model(controls);
    EXPECT_EQ(model.unsupportedCoreWarning(),
              std::optional(LocalizedText("settings.proxyBridge.unsupportedCore %@", {std::string("clash-verge")})));
    EXPECT_EQ(model.errorText(), std::optional(LocalizedText("settings.proxyBridge.endpoint.invalid")));
}

TEST(ProxyBridgeSection, DraftsReachTheBridgeOnSubmitOnSwitchingOffAndOnLeaving) {
    FakeProxyControls controls;
    controls.current.settings.endpoint = "127.0.0.1:9097";
    {
        // The inner scope ends the model's life before the calls are compared, because leaving the
        // page is what sends the last draft. The controls are declared outside and outlive it.
        ProxyBridgeSectionModel model(controls);
        model.loadDraft();
        EXPECT_FALSE(model.showsDetails());
        EXPECT_EQ(model.endpointDraft(), "127.0.0.1:9097");
        model.setEnabled(true);
        // The test plays the bridge's part and sets the new state itself; the details follow that
        // state.
        controls.set([](ProxyBridgeState& s) { s.settings.isEnabled = true; });
        EXPECT_TRUE(model.showsDetails());
        model.setEndpointDraft("[::1]:9090");
        model.submitEndpoint();
        // Typed but not submitted. The next line hides the field by switching the bridge off, and
        // that sends this draft.
        model.setEndpointDraft("localhost:9091");
        controls.set([](ProxyBridgeState& s) { s.settings.isEnabled = false; });  // the field goes
        controls.set([](ProxyBridgeState& s) { s.settings.isEnabled = true; });
        model.setEndpointDraft("127.0.0.1:9092");
    }  // the page goes
    // One entry for the switch, then one draft each for submitting, switching off and leaving. The
    // state changes made through controls.set add no entries of their own, so a change coming from
    // the bridge is not sent back to it.
    EXPECT_EQ(controls.calls, (std::vector<std::string>{"enabled=true", "endpoint=[::1]:9090", "endpoint=localhost:9091",
                                                        "endpoint=127.0.0.1:9092"}));
}

TEST(ProxyBridgeSection, TheSecretIsSavedOnlyWhenTypedAndClearedOnlyWhenStored) {
    FakeProxyControls controls;
    controls.current.settings.isEnabled = true;
    ProxyBridgeSectionModel model(controls);
    EXPECT_FALSE(model.canSaveSecret());
    EXPECT_EQ(model.secretPlaceholder(), LocalizedText("settings.proxyBridge.secret.prompt"));
    // Saving with an empty draft does nothing even when called directly, so this does not depend
    // on a disabled button.
    model.saveSecret();
    EXPECT_TRUE(controls.calls.empty());

    // The controls now refuse to store. The typed text has to stay for another attempt, which
    // succeeds once storing works and then empties the field.
    controls.storesSecret = false;
    model.setSecretDraft("s3cret");
    model.saveSecret();
    EXPECT_EQ(model.secretDraft(), "s3cret");
    controls.storesSecret = true;
    model.saveSecret();
    EXPECT_EQ(model.secretDraft(), "");
    EXPECT_EQ(model.secretPlaceholder(), LocalizedText("settings.proxyBridge.secret.stored"));
    // Both attempts with a typed secret reached the controls, the refused one included; the call
    // with an empty draft did not.
    EXPECT_EQ(controls.calls, (std::vector<std::string>{"secret", "secret"}));
}

TEST(ProxyBridgeSection, OverTheBridgeOnlyALoopbackControllerIsTakenAndTheSecretStaysOutOfTheSettings) {
    ManualExecutor main;
    VirtualClock clock;
    auto settings = std::make_shared<MemorySettings>();
    auto secrets = std::make_shared<MemorySecrets>();
    ProxyTempFolder home;
    // Runs on in-memory stores, a hand-driven executor, a virtual clock and a temporary home
    // folder, so settings, secrets and time are the test's own.
    MihomoBridge bridge(settings, secrets, [](ActivityBatch) {}, false,
                        MihomoBridge::Environment{.main = main, .clock = clock, .home = home.path});
    // The same executor is passed twice, so one runUntilIdle covers both roles.
    ProxyMonitor monitor(main, main, [] { return ProxySettings{}; }, [] { return std::vector<std::string>{}; });
    // Declared after the bridge and the monitor it is given, and before the model that uses it:
    // locals are destroyed in reverse order, so each goes before what it depends on.
    LiveProxyBridgeControls controls(bridge, monitor, main);
    ProxyBridgeSectionModel model(controls);
    model.loadDraft();
    // Nothing is stored yet, so the draft shows the default endpoint.
    EXPECT_EQ(model.endpointDraft(), "127.0.0.1:9090");
    model.setEnabled(true);
    main.runUntilIdle();
    ASSERT_TRUE(model.showsDetails());

    // Two private network addresses and a host name: being on the local network is not enough, as
    // the controller must be on this machine. After each refusal the bridge keeps its former
    // endpoint.
    for (const char* remote : {"192.168.1.20:9090", "example.com:9090", "10.0.0.1:9090"}) {
        model.setEndpointDraft(remote);
        model.submitEndpoint();
        main.runUntilIdle();
        EXPECT_EQ(model.errorText(), std::optional(LocalizedText("settings.proxyBridge.endpoint.invalid"))) << remote;
        EXPECT_EQ(bridge.settings().endpoint, "127.0.0.1:9090") << remote;
        EXPECT_EQ(model.endpointDraft(), remote);  // the typed text stays in the field
    }
    model.setEndpointDraft("[::1]:9097");
    model.submitEndpoint();
    main.runUntilIdle();
    EXPECT_EQ(bridge.settings().endpoint, "[::1]:9097");
    // The accepted loopback address also clears the error left by the last refused one.
    EXPECT_FALSE(model.errorText());

    model.setSecretDraft("s3cret-value");
    model.saveSecret();
    main.runUntilIdle();
    EXPECT_EQ(model.secretDraft(), "");
    EXPECT_EQ(model.secretPlaceholder(), LocalizedText("settings.proxyBridge.secret.stored"));
    EXPECT_EQ(secrets->items.at(std::string(MihomoBridge::secretAccount)), "s3cret-value");
    // Looks for the beginning of the secret inside each stored value, so a copy embedded in a
    // longer text would be found too.
    for (const auto& [key, value] : settings->rows) EXPECT_EQ(value.find("s3cret"), std::string::npos) << key;
}

}  // namespace
}  // namespace harrowmet
