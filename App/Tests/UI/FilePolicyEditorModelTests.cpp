/*
 * Drives the file policy editor's view model and the folder permission sheet's model, checking how
 * choices become catalog edits and how a catalog is shown back. Editor tests build an EditorWorld,
 * create models over its store and hand each returned task to w.run, which finishes the operation
 * and lets the store's writes settle before anything is read. Results are then read from the
 * model, from the store's catalog and in places from the stored copy, which must equal it. The
 * sheet tests need no store: a FolderSheetSubject goes in and result() gives back the edited one.
 */
#include <gtest/gtest.h>

#include "Features/Applications/Files/FilePolicyEditorViewModel.h"
#include "Features/Applications/Files/FolderPermissionSheetModel.h"
#include "UI/EditorTestSupport.h"

namespace harrowmet {
namespace file_policy_editor_model_tests {

using namespace harrowmet::testing;

// emptyCatalog() has no entry for this application, so a model scoped to it starts out following
// the global policy unless the test inserts an entry first.
const AppIdentity app = appIdentity("files");

// Network and child processes stay on the global policy, so the file part is all that sets this
// entry apart from a plain follower. SwitchingToOwnKeepsAnExistingOwnPolicy depends on that when
// it expects the whole entry to disappear.
AppPolicy withOwnFiles(const AppIdentity& identity, OwnFilePolicy own) {
    return AppPolicy(identity, AppNetworkPolicy::followGlobal(), AppFilePolicy::own(std::move(own)),
                     AppChildProcessPolicy::followGlobal());
}

// Gives nullopt both when the application has no entry and when its entry has no own file policy.
// The policy is copied out, so a caller keeps no pointer into the catalog across a later edit.
std::optional<OwnFilePolicy> ownOf(const PolicyStore& store, const AppIdentity& identity) {
    const auto found = store.catalog().apps.find(identity);
    if (found == store.catalog().apps.end() || !found->second.file.ownPolicy()) return std::nullopt;
    return *found->second.file.ownPolicy();
}

TEST(FilePolicyEditorModel, DefaultChoicesDependOnTheScopeAndSelectOnlyExactGrants) {
    EditorWorld w;
    FilePolicyEditorViewModel global(PolicyEditorScope::global(), *w.store, w.count());
    FilePolicyEditorViewModel forApp(PolicyEditorScope::app(app), *w.store, w.count());
    std::vector<FilePermission> globalChoices, appChoices;
    for (const auto& c : global.defaultChoices()) globalChoices.push_back(c.permission);
    for (const auto& c : forApp.defaultChoices()) appChoices.push_back(c.permission);
    EXPECT_EQ(globalChoices, (std::vector{FilePermission::readWrite, FilePermission::readOnly, FilePermission::ask}));
    EXPECT_EQ(appChoices, (std::vector{FilePermission::readWrite, FilePermission::readOnly, FilePermission::ask,
                                       FilePermission::noAccess}));

    // An absent selection means the grant equals none of the offered choices. The read-only choice
    // stands for read plus execute with nothing asked, so read alone misses it, and so does read
    // plus execute that asks for create.
    const struct {
        FileAccessGrant grant;
        std::optional<FilePermission> selected;
    } cases[] = {
        {FileAccessGrant::fullAccess, FilePermission::readWrite},
        {FileAccessGrant(FileOperationSet::read | FileOperationSet::execute, FileOperationSet::none), FilePermission::readOnly},
        {FileAccessGrant::readOnly, std::nullopt},  // read alone, execute not allowed
        {FileAccessGrant(FileOperationSet::read | FileOperationSet::execute, FileOperationSet::create), std::nullopt},
        {FileAccessGrant::askExceptExecute, FilePermission::ask},
        {FileAccessGrant::readWrite, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each grant overwrites the one before, so the cases need no reset between them.
        w.run(global.setDefaultGrant(c.grant));
        // The cast makes the failing case print its operation bits as a number.
        EXPECT_EQ(global.selectedDefaultChoice(), c.selected) << int(c.grant.operations().rawValue);
        EXPECT_EQ(global.defaultGrant().source, PolicySource::global);
    }
    // noAccess is offered to an application but never to the global default.
    w.run(forApp.setDefaultGrant(FileAccessGrant::noAccess));
    EXPECT_EQ(forApp.selectedDefaultChoice(), FilePermission::noAccess);
    EXPECT_EQ(forApp.defaultGrant().source, PolicySource::app);
}

TEST(FilePolicyEditorModel, DefaultGrantOfAnApplicationCreatesAnOwnPolicyAndAbsentFallsBackToGlobal) {
    EditorWorld w;
    FilePolicyEditorViewModel m(PolicyEditorScope::app(app), *w.store, w.count());
    EXPECT_TRUE(m.isFollowingGlobal());
    EXPECT_FALSE(m.canEditDefault());
    // Even an absent grant moves a follower to its own policy. That policy has no default, no
    // rules and global rules included, so the global policy still supplies both.
    w.run(m.setDefaultGrant(std::nullopt));
    ASSERT_TRUE(ownOf(*w.store, app));
    EXPECT_EQ(*ownOf(*w.store, app), OwnFilePolicy(std::nullopt, {}, true));
    EXPECT_TRUE(m.canEditDefault());
    w.run(m.setDefaultGrant(FileAccessGrant::askExceptExecute));
    EXPECT_EQ(m.defaultGrant().source, PolicySource::app);
    // The own policy remains here and only its default is removed, which is why the source of the
    // default goes back to global.
    w.run(m.setDefaultGrant(std::nullopt));
    EXPECT_EQ(m.defaultGrant().source, PolicySource::global);
    EXPECT_EQ(w.stored(), w.store->catalog());

    // Global scope: an absent grant submits nothing.
    FilePolicyEditorViewModel global(PolicyEditorScope::global(), *w.store, w.count());
    // The application edits above have already written, so the count is compared with this value
    // and not with zero. The four calls below must all leave it unchanged, since a global policy
    // has nothing to follow, no templates to apply and no global rules to include.
    const auto writes = w.h.policies->writes().size();
    w.run(global.setDefaultGrant(std::nullopt));
    w.run(global.switchToOwn());
    w.run(global.applyTemplate(FileAccessTemplate::strict));
    w.run(global.setIncludesGlobalRules(false));
    EXPECT_EQ(w.h.policies->writes().size(), writes);
}

TEST(FilePolicyEditorModel, SwitchingToOwnKeepsAnExistingOwnPolicy) {
    PolicyCatalog catalog = emptyCatalog();
    const FileRule rule = pathRule("/home/alice/Work", true, FileAccessGrant::readOnly);
    catalog.apps.insert_or_assign(app, withOwnFiles(app, OwnFilePolicy(std::nullopt, {rule}, false)));
    EditorWorld w(catalog);
    FilePolicyEditorViewModel m(PolicyEditorScope::app(app), *w.store, w.count());
    w.run(m.switchToOwn());
    // The world seeds its catalog through h.storage.policies, not through h.policies, so an empty
    // list here shows that switching submitted nothing. A switch that built a fresh policy would
    // lose the rule and the false flag.
    EXPECT_TRUE(w.h.policies->writes().empty());
    EXPECT_EQ(ownOf(*w.store, app)->rules, std::vector<FileRule>{rule});
    w.run(m.restoreFollowGlobal());
    EXPECT_TRUE(m.isFollowingGlobal());
    // With the file part back on global, all parts of the entry follow it, so the entry itself is
    // removed instead of being kept as an empty one.
    EXPECT_FALSE(w.store->catalog().apps.contains(app));
}

// A rule's place is its path together with its includesSubpaths flag. An incoming rule replaces
// the one with the same id or the same place, which keeps two rules from competing for one place.
TEST(FilePolicyEditorModel, UpsertReplacesBySameIdOrSamePlaceAndAppendsOtherwise) {
    EditorWorld w;
    FilePolicyEditorViewModel m(PolicyEditorScope::app(app), *w.store, w.count());
    const FileRule work = pathRule("/home/alice/Work", true, FileAccessGrant::readOnly);
    // Following the global policy: the rule lands in a new own policy that includes global rules.
    w.run(m.upsertRule(work));
    ASSERT_TRUE(ownOf(*w.store, app));
    EXPECT_TRUE(ownOf(*w.store, app)->includesGlobalRules);
    EXPECT_EQ(ownOf(*w.store, app)->rules, std::vector<FileRule>{work});

    // Four variations on the first rule: the same id with another grant, the same place under a
    // new rule, the same path with the flag turned off, and a path that differs only in letter
    // case.
    const FileRule sameId(work.id, work.path, work.includesSubpaths, FileAccessGrant::noAccess);
    const FileRule samePlace = pathRule("/home/alice/Work", true, FileAccessGrant::readWrite);
    const FileRule otherFlag = pathRule("/home/alice/Work", false, FileAccessGrant::readWrite);
    const FileRule otherCase = pathRule("/home/alice/work", true, FileAccessGrant::readWrite);
    w.run(m.upsertRule(sameId));
    EXPECT_EQ(ownOf(*w.store, app)->rules, std::vector<FileRule>{sameId});
    w.run(m.upsertRule(samePlace));
    EXPECT_EQ(ownOf(*w.store, app)->rules, std::vector<FileRule>{samePlace});
    w.run(m.upsertRule(otherFlag));
    w.run(m.upsertRule(otherCase));
    // The list grows from one rule to three, because the flag is part of the place and paths are
    // compared with case. New rules go to the end, so the order is that of insertion.
    EXPECT_EQ(ownOf(*w.store, app)->rules, (std::vector<FileRule>{samePlace, otherFlag, otherCase}));
    w.run(m.removeRule(otherFlag.id));
    EXPECT_EQ(ownOf(*w.store, app)->rules, (std::vector<FileRule>{samePlace, otherCase}));
    // Removing an id that no rule has must not cost a write.
    const auto writes = w.h.policies->writes().size();
    w.run(m.removeRule(Uuid::random()));
    EXPECT_EQ(w.h.policies->writes().size(), writes);
    EXPECT_EQ(w.stored(), w.store->catalog());
}

TEST(FilePolicyEditorModel, TemplatesMatchAndApplyKeepingOwnFoldersExceptIsolated) {
    EditorWorld w;
    FilePolicyEditorViewModel m(PolicyEditorScope::app(app), *w.store, w.count());
    // A follower has no template, yet it is not custom either. The footer needs an own policy that
    // matches no template, as at the end of this test.
    EXPECT_EQ(m.currentTemplate(), std::nullopt);
    EXPECT_FALSE(m.showsCustomTemplateFooter());
    w.run(m.applyTemplate(FileAccessTemplate::standard));
    EXPECT_EQ(m.currentTemplate(), FileAccessTemplate::standard);
    const FileRule projects = pathRule("/srv/projects", true, FileAccessGrant::readOnly);
    w.run(m.upsertRule(projects));
    EXPECT_EQ(m.currentTemplate(), FileAccessTemplate::standard);  // contains all the template's rules
    w.run(m.applyTemplate(FileAccessTemplate::strict));
    EXPECT_EQ(m.currentTemplate(), FileAccessTemplate::strict);
    // Applying a template puts its own rules first and carries the user's folder over behind them.
    EXPECT_EQ(ownOf(*w.store, app)->rules.back(), projects);
    w.run(m.applyTemplate(FileAccessTemplate::isolated));
    EXPECT_EQ(m.currentTemplate(), FileAccessTemplate::isolated);
    // The copy is named because a range-for directly over ownOf(...)->rules could iterate inside a
    // temporary that has already been destroyed.
    const std::optional<OwnFilePolicy> isolated = ownOf(*w.store, app);
    for (const FileRule& r : isolated->rules) EXPECT_NE(r.path, projects.path);
    // Only the default changes here, and that alone is enough to end the match with the isolated
    // template.
    w.run(m.setDefaultGrant(FileAccessGrant::readWrite));
    EXPECT_EQ(m.currentTemplate(), std::nullopt);
    EXPECT_TRUE(m.showsCustomTemplateFooter());
}

// Each edit has to be computed from the result of the one before it, not from the catalog as it
// was when the operation started. Otherwise the template would drop the new rule, or the last edit
// would bring back the old rules.
TEST(FilePolicyEditorModel, QuickTemplateAndRuleOperationsAllLand) {
    EditorWorld w;
    FilePolicyEditorViewModel m(PolicyEditorScope::app(app), *w.store, w.count());
    const FileRule projects = pathRule("/srv/projects", true, FileAccessGrant::readOnly);
    std::vector<Task<void>> operations;
    operations.push_back(m.upsertRule(projects));
    operations.push_back(m.applyTemplate(FileAccessTemplate::strict));
    operations.push_back(m.setIncludesGlobalRules(false));
    // The write gate stays closed until all three have started, so they really overlap. Running
    // them one at a time with w.run would not exercise the queueing.
    w.runTogether(std::move(operations));
    const std::optional<OwnFilePolicy> own = ownOf(*w.store, app);
    ASSERT_TRUE(own);
    // The rule comes from the first edit and survived the second, while the false flag comes from
    // the third.
    EXPECT_EQ(own->rules.back(), projects);
    EXPECT_FALSE(own->includesGlobalRules);
    EXPECT_EQ(w.stored(), w.store->catalog());
}

TEST(FilePolicyEditorModel, RowsEditabilityOverrideAndCounts) {
    PolicyCatalog catalog = emptyCatalog();
    const FileRule globalRule = pathRule("/home/alice/Documents", true, FileAccessGrant::readOnly);
    catalog.global.file.rules = {globalRule};
    const AppIdentity other = appIdentity("other");
    const AppIdentity gone = appIdentity("gone");
    catalog.apps.insert_or_assign(other, withOwnFiles(other, OwnFilePolicy(std::nullopt, {}, true)));
    catalog.apps.insert_or_assign(gone, withOwnFiles(gone, OwnFilePolicy(std::nullopt, {}, false)));
    EditorWorld w(catalog);
    w.registered = 1;  // fewer than the catalog's own policies
    FilePolicyEditorViewModel global(PolicyEditorScope::global(), *w.store, w.count());
    ASSERT_EQ(global.rows().size(), 1u);
    const FileRuleRow row = global.rows()[0];
    EXPECT_TRUE(global.isEditable(row));
    EXPECT_FALSE(global.canOverride(row));
    // One registered application minus two own policies must give 0. With an unsigned count, a
    // plain subtraction would wrap round to a huge number.
    EXPECT_EQ(global.followerCount(), 0u);
    EXPECT_EQ(global.impactedAppCount(row), 1u);  // `other` includes global rules; `gone` does not
    w.registered = 5;
    // Five registered minus the two own policies leaves 3 followers. The rule reaches those 3 and
    // also `other`, which makes 4.
    EXPECT_EQ(global.followerCount(), 3u);
    EXPECT_EQ(global.impactedAppCount(row), 4u);

    FilePolicyEditorViewModel m(PolicyEditorScope::app(app), *w.store, w.count());
    ASSERT_EQ(m.rows().size(), 1u);
    const FileRuleRow inherited = m.rows()[0];
    EXPECT_FALSE(m.isEditable(inherited));
    EXPECT_TRUE(m.canOverride(inherited));
    // The impact count belongs to the global editor; a rule seen from one application has none.
    EXPECT_EQ(m.impactedAppCount(inherited), std::nullopt);
    const std::optional<FolderSheetSubject> sheet = m.sheetForRow(inherited);
    ASSERT_TRUE(sheet);
    // Overriding copies the inherited path and grant under a new id, so saving adds a rule to the
    // application and leaves the global one as it is.
    EXPECT_NE(sheet->rule.id, globalRule.id);
    EXPECT_EQ(sheet->rule.path, globalRule.path);
    EXPECT_EQ(sheet->rule.grant, globalRule.grant);
    w.run(m.applySheetResult(*sheet));
    ASSERT_EQ(m.rows().size(), 1u);  // the own rule hides the global one
    EXPECT_EQ(m.rows()[0].source, PolicySource::app);
    EXPECT_TRUE(m.isEditable(m.rows()[0]));
}

TEST(FilePolicyEditorModel, TheDefaultSheetIsTaggedSoAFolderRuleWithAnyIdStaysARule) {
    EditorWorld w;
    FilePolicyEditorViewModel m(PolicyEditorScope::global(), *w.store, w.count());
    // Default access is edited in the same sheet as a folder, dressed up as a rule for "/". Saving
    // must change the default grant and add no rule.
    FolderSheetSubject defaults = m.sheetForDefaultAccess();
    EXPECT_EQ(defaults.rule.path.string(), "/");
    defaults.rule.grant = FileAccessGrant::askExceptExecute;
    w.run(m.applySheetResult(defaults));
    EXPECT_EQ(w.store->catalog().global.file.defaultGrant, FileAccessGrant::askExceptExecute);
    EXPECT_TRUE(w.store->catalog().global.file.rules.empty());

    // An imported rule whose id equals the pseudo-rule's: edited, it stays a folder rule.
    const FileRule imported(defaults.rule.id, FilePath("/srv"), true, FileAccessGrant::readOnly);
    // applySheetResult has to choose its target by the subject's purpose. If it compared ids, the
    // edit below would overwrite the default grant and leave the folder rule unchanged.
    w.run(m.upsertRule(imported));
    FolderSheetSubject edited = *m.sheetForRow(m.rows()[0]);
    edited.rule.grant = FileAccessGrant::noAccess;
    w.run(m.applySheetResult(edited));
    EXPECT_EQ(w.store->catalog().global.file.defaultGrant, FileAccessGrant::askExceptExecute);
    // One rule, not two: the edited subject kept its id, so it replaced the imported rule.
    ASSERT_EQ(w.store->catalog().global.file.rules.size(), 1u);
    EXPECT_EQ(w.store->catalog().global.file.rules[0].grant, FileAccessGrant::noAccess);
}

TEST(FilePolicyEditorModel, RowDisplayShowsHomeAsTildeAndItsNotes) {
    PolicyCatalog catalog = emptyCatalog();
    // The first rule covers the exact path only, allows read and execute and asks for modify. That
    // yields the exact-path note and the asks-for-rest note, in this order. The second rule
    // already counts as ask, so the same note would be redundant there.
    catalog.global.file.rules = {pathRule("/home/alice/Secret", false, FileAccessGrant(FileOperationSet::read | FileOperationSet::execute, FileOperationSet::modify)),
                                 pathRule("/", true, FileAccessGrant::askExceptExecute)};
    // The restriction lies on the first rule's path, which gives that row its forced badge and
    // note.
    catalog.forced.file.restrictions = {ForcedFileRestriction(Uuid::random(), FilePath("/home/alice/Secret"), true, FileOperationSet::execute)};
    EditorWorld w(catalog);
    FilePolicyEditorViewModel m(PolicyEditorScope::global(), *w.store, w.count());
    const auto rows = m.rows();
    ASSERT_EQ(rows.size(), 2u);
    const FileRuleRowDisplay secret = m.display(rows[0], "/home/alice");
    EXPECT_EQ(secret.path, "~/Secret");
    EXPECT_EQ(secret.badge, InheritanceBadge::forced);
    EXPECT_TRUE(secret.hasForcedNote);
    // Checks a minimum, so further details may follow; only the first two and their order are
    // fixed.
    ASSERT_GE(secret.details.size(), 2u);
    EXPECT_EQ(secret.details[0].key(), "file.exactPathOnly");
    EXPECT_EQ(secret.details[1].key(), "file.asksForRest");
    const FileRuleRowDisplay root = m.display(rows[1], "/home/alice");
    // The root lies outside the home folder, so no tilde replaces any part of it.
    EXPECT_EQ(root.path, "/");
    for (const LocalizedText& d : root.details) EXPECT_NE(d.key(), "file.asksForRest");  // its permission is ask
}

// ---- folder permission sheet ---------------------------------------------------------------------

FolderSheetSubject subjectWith(FileAccessGrant grant) {
    // The sheet tests do not check the path, so the root serves for all of them.
    return FolderSheetSubject{FolderSheetSubject::Purpose::folderRule, FileRule(Uuid::random(), FilePath("/"), true, grant)};
}

TEST(FolderPermissionSheet, OpensFromTheGrantAndSavesTheSwitches) {
    const FileOperationSet R = FileOperationSet::read, C = FileOperationSet::create, M = FileOperationSet::modify,
                           D = FileOperationSet::delete_, N = FileOperationSet::rename, X = FileOperationSet::execute,
                           ALL = FileOperationSet::all, NONE = FileOperationSet::none;
    // The sheet keeps one ask switch for everything that is not allowed. Any asked operation turns
    // it on, and saving then asks for the whole remainder: read allowed with create asked is saved
    // as read allowed with ALL - R asked. The other grants come back unchanged. The picker looks
    // at read, create and modify, so rename alone still shows noAccess, and execute with the rest
    // asked shows ask.
    const struct {
        const char* name;
        FileAccessGrant grant;
        bool asks;
        FilePermission permission;
        FileAccessGrant saved;
    } cases[] = {
        {"read, rest asked", FileAccessGrant(R, ALL - R), true, FilePermission::readOnly, FileAccessGrant(R, ALL - R)},
        {"some asked", FileAccessGrant(R, C), true, FilePermission::readOnly, FileAccessGrant(R, ALL - R)},
        {"nothing", FileAccessGrant::noAccess, false, FilePermission::noAccess, FileAccessGrant::noAccess},
        {"ask all", FileAccessGrant::ask, true, FilePermission::ask, FileAccessGrant::ask},
        {"create alone", FileAccessGrant(C, NONE), false, FilePermission::custom, FileAccessGrant(C, NONE)},
        {"read and modify", FileAccessGrant(R | M | D, NONE), false, FilePermission::custom, FileAccessGrant(R | M | D, NONE)},
        {"full", FileAccessGrant::fullAccess, false, FilePermission::readWrite, FileAccessGrant::fullAccess},
        {"execute asked rest", FileAccessGrant(X, ALL - X), true, FilePermission::ask, FileAccessGrant(X, ALL - X)},
        {"rename only", FileAccessGrant(N, NONE), false, FilePermission::noAccess, FileAccessGrant(N, NONE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FolderPermissionSheetModel sheet(subjectWith(c.grant));
        EXPECT_EQ(sheet.asksForTheRest(), c.asks);
        EXPECT_EQ(sheet.currentPermission(), c.permission);
        EXPECT_EQ(sheet.showsAskFooter(), c.asks);
        // Custom is listed, as the last entry, only while the switches match no named permission.
        const bool offersCustom = sheet.pickerEntries().back() == FilePermission::custom;
        EXPECT_EQ(offersCustom, c.permission == FilePermission::custom);
        // Nothing was switched, so this is what opening and saving an untouched sheet does to the
        // grant.
        EXPECT_EQ(sheet.result().rule.grant, c.saved);
    }
}

TEST(FolderPermissionSheet, PickerAndSwitchCombinations) {
    const FileOperationSet R = FileOperationSet::read, C = FileOperationSet::create, M = FileOperationSet::modify,
                           D = FileOperationSet::delete_, ALL = FileOperationSet::all;
    // Delete starts switched on to show that the picker leaves it alone while it rewrites read,
    // create and modify.
    FolderSheetSubject subject = subjectWith(FileAccessGrant(R | C | M | D, FileOperationSet::none));
    subject.rule.note = "kept";
    FolderPermissionSheetModel sheet(subject);
    sheet.choose(FilePermission::ask);
    // Choosing ask clears read, create and modify and turns the ask switch on. Delete stays
    // allowed, so ALL - D is asked.
    EXPECT_EQ(sheet.operations(), D);
    EXPECT_TRUE(sheet.asksForTheRest());
    EXPECT_EQ(sheet.currentPermission(), FilePermission::ask);
    EXPECT_EQ(sheet.result().rule.grant.askOperations(), ALL - D);
    // Read comes back, delete is still on, and the ask switch goes off again.
    sheet.choose(FilePermission::readOnly);
    EXPECT_EQ(sheet.operations(), R | D);
    EXPECT_FALSE(sheet.showsAskFooter());
    sheet.choose(FilePermission::custom);  // changes nothing
    EXPECT_EQ(sheet.operations(), R | D);
    // Switching an operation never touches the ask flag, and delete does not move the picker.
    sheet.choose(FilePermission::ask);
    // Read is now allowed with the rest still asked, which the picker shows as read-only and not
    // as ask.
    sheet.setOperation(FileOperation::read, true);
    EXPECT_TRUE(sheet.asksForTheRest());
    EXPECT_EQ(sheet.currentPermission(), FilePermission::readOnly);
    sheet.setOperation(FileOperation::delete_, false);
    EXPECT_FALSE(sheet.isOn(FileOperation::delete_));
    EXPECT_EQ(sheet.currentPermission(), FilePermission::readOnly);
    // Read is cleared, and delete is missing because it was switched off just above, which leaves
    // create and modify.
    sheet.choose(FilePermission::writeOnly);
    EXPECT_EQ(sheet.operations(), C | M);
    // The sheet edits the grant and must hand the rest back: the editor uses the id to find the
    // rule to replace, and the purpose to tell a folder rule from the default access.
    const FolderSheetSubject saved = sheet.result();
    EXPECT_EQ(saved.rule.id, subject.rule.id);
    EXPECT_EQ(saved.rule.note, subject.rule.note);
    EXPECT_EQ(saved.purpose, subject.purpose);
}

}  // namespace file_policy_editor_model_tests
}  // namespace harrowmet
