#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <unordered_set>

#include "FirewallCore/Process/ProcessPolicyResolver.h"

namespace harrowmet {
namespace process_policy_resolver_tests {

using R = ProcessPolicyResolver;
using Child = ChildProcessPolicy;
using Opt = std::optional<std::string>;

const AppIdentity terminal("com.example.terminal");
const AppIdentity editor("com.example.editor");
const AppIdentity toolByPath("/usr/local/bin/tool");

Uuid ruleID(unsigned char n) {
    Uuid::Bytes b{};
    b[15] = n;
    return Uuid(b);
}

struct PolicySpec {
    std::optional<AppIdentity> app;
    Child child = Child::followParent;
    PolicySource childSource = PolicySource::app;
    std::vector<Sourced<FileRule>> rules;
    std::vector<ForcedFileRestriction> restrictions;

    EffectivePolicy make() const {
        return EffectivePolicy(app,
                               EffectiveNetworkPolicy(Sourced(NetworkMode::allowByDefault, PolicySource::global), false, {}, {}),
                               EffectiveFilePolicy(Sourced(FileAccessGrant::fullAccess, PolicySource::global), rules,
                                                   restrictions, FilePathMatchingOptions::default_),
                               Sourced(child, childSource));
    }
};

PolicySpec defaultPolicy(Child child = Child::followParent) {
    PolicySpec p;
    p.child = child;
    p.childSource = PolicySource::global;
    return p;
}

PolicySpec appPolicy(const AppIdentity& app, Child child = Child::followParent) {
    PolicySpec p;
    p.app = app;
    p.child = child;
    return p;
}

PolicySnapshot snapshot(std::vector<PolicySpec> apps, PolicySpec defaults = defaultPolicy()) {
    PolicySnapshot::AppPolicies map;
    for (const auto& p : apps) map.insert_or_assign(*p.app, p.make());
    return PolicySnapshot(7, Date::fromSecondsSince1970(1'700'000'000), defaults.make(), std::move(map));
}

ProcessIdentity proc(std::int32_t pid, std::int32_t parent, std::string_view path, Opt bundle = std::nullopt,
                     std::optional<std::int32_t> responsible = std::nullopt,
                     std::optional<std::int32_t> originalParent = std::nullopt) {
    return ProcessIdentity(pid, parent, FilePath(path), bundle, std::nullopt, std::nullopt, false,
                           CodeIdentity(SignerType::developerID, true), originalParent, responsible, std::nullopt);
}

const ProcessIdentity launchd = proc(1, 0, "/sbin/launchd");
const ProcessIdentity terminalMain =
    proc(100, 1, "/Applications/Terminal.app/Contents/MacOS/Terminal", "com.example.terminal");
const ProcessIdentity shell = proc(200, 100, "/bin/zsh");
const ProcessIdentity git = proc(300, 200, "/usr/bin/git");

ProcessTree terminalTree() {
    ProcessTree t;
    for (const auto& p : {launchd, terminalMain, shell, git}) t.recordExec(p);
    return t;
}

std::vector<std::int32_t> ids(const std::vector<ProcessIdentity>& list) {
    std::vector<std::int32_t> out;
    for (const auto& p : list) out.push_back(p.processID());
    return out;
}

TEST(ProcessAttribution, UnknownProcessGetsTheDefaultPolicy) {
    const auto s = snapshot({appPolicy(terminal)});
    const auto a = R::attribution(999, terminalTree(), s);
    EXPECT_EQ(&a.policy(), &s.defaultPolicy());
    EXPECT_FALSE(a.governingApp());
    EXPECT_FALSE(a.isInherited());
    EXPECT_FALSE(a.origin());
    EXPECT_TRUE(a.chain().empty());

    // A launch from it applies the default policy's file rules and child-process value.
    PolicySpec defaults = defaultPolicy(Child::ask);
    defaults.rules = {Sourced(FileRule(ruleID(1), FilePath("/opt/bad"), true, FileAccessGrant::noAccess), PolicySource::global)};
    const auto d = snapshot({appPolicy(terminal)}, defaults);
    EXPECT_EQ(R::decideExec(terminalMain, 999, terminalTree(), d),
              (R::ExecDecision{NetworkVerdict::allow, PolicySource::global, std::nullopt}));
    EXPECT_EQ(R::decideExec(git, 999, terminalTree(), d),
              (R::ExecDecision{NetworkVerdict::ask, PolicySource::global, std::nullopt}));
    EXPECT_EQ(R::decideExec(proc(5, 999, "/opt/bad/x"), 999, terminalTree(), d),
              (R::ExecDecision{NetworkVerdict::block, PolicySource::global, std::nullopt}));
}

TEST(ProcessAttribution, OwnApplicationGovernsWhateverItsAncestors) {
    // Even independent, even below a trusted ancestor, and the trust test is never asked about it.
    ProcessTree tree = terminalTree();
    const ProcessIdentity editorProc = proc(400, 200, "/Applications/Editor.app/Contents/MacOS/Editor", "com.example.editor");
    tree.recordExec(editorProc);
    const auto s = snapshot({appPolicy(terminal), appPolicy(editor, Child::independent)});
    int askedAboutItself = 0;
    const R::TrustTest trustAll = [&](const ProcessIdentity& p) {
        if (p.processID() == 400) ++askedAboutItself;
        return true;
    };
    const auto a = R::attribution(400, tree, s, trustAll);
    EXPECT_EQ(a.governingApp(), editor);
    EXPECT_EQ(&a.policy(), &s.policy(editor));
    EXPECT_FALSE(a.isInherited());
    EXPECT_EQ(askedAboutItself, 0);
}

TEST(ProcessAttribution, ChildrenInheritFromTheNearestKnownAncestor) {
    const ProcessTree tree = terminalTree();
    const auto s = snapshot({appPolicy(terminal)});
    for (std::int32_t pid : {200, 300}) {
        const auto a = R::attribution(pid, tree, s);
        EXPECT_EQ(a.governingApp(), terminal) << pid;
        EXPECT_EQ(&a.policy(), &s.policy(terminal));
        EXPECT_TRUE(a.isInherited());
    }

    // An independent terminal lets its shell go, and the walk stops there even when an application
    // further up is known.
    ProcessTree nested = tree;
    nested.recordExec(proc(100, 50, terminalMain.executablePath().string(), "com.example.terminal"));
    nested.recordExec(proc(50, 1, "/Applications/Editor.app/Contents/MacOS/Editor", "com.example.editor"));
    const auto independent = snapshot({appPolicy(terminal, Child::independent), appPolicy(editor)});
    const auto b = R::attribution(200, nested, independent);
    EXPECT_EQ(&b.policy(), &independent.defaultPolicy());
    EXPECT_FALSE(b.governingApp());
    EXPECT_FALSE(b.isInherited());
    // A block or ask parent still passes its policy down.
    for (Child c : {Child::ask, Child::block}) {
        const auto blocked = snapshot({appPolicy(terminal, c)});
        EXPECT_EQ(R::attribution(300, tree, blocked).governingApp(), terminal);
    }
}

TEST(ProcessAttribution, TrustedAncestorsBelowTheFirstKnownOneStopTheWalk) {
    const ProcessTree tree = terminalTree();
    const auto s = snapshot({appPolicy(terminal)});
    const R::TrustTest shellTrusted = [](const ProcessIdentity& p) { return p.processID() == 200; };
    const auto below = R::attribution(300, tree, s, shellTrusted);
    EXPECT_EQ(&below.policy(), &s.defaultPolicy());
    EXPECT_FALSE(below.governingApp());
    EXPECT_FALSE(below.isInherited());

    const R::TrustTest launchdTrusted = [](const ProcessIdentity& p) { return p.processID() == 1; };
    EXPECT_EQ(R::attribution(300, tree, s, launchdTrusted).governingApp(), terminal);
    // The test is asked only up to the first known ancestor.
    std::vector<std::int32_t> asked;
    const R::TrustTest recording = [&](const ProcessIdentity& p) {
        asked.push_back(p.processID());
        return false;
    };
    (void)R::attribution(300, tree, s, recording);
    EXPECT_EQ(asked, (std::vector<std::int32_t>{200, 100}));
}

TEST(ProcessAttribution, ResponsibleProcessIsTheLastResort) {
    const auto s = snapshot({appPolicy(terminal), appPolicy(editor, Child::independent)});
    ProcessTree tree = terminalTree();
    const ProcessIdentity editorProc = proc(400, 1, "/Applications/Editor.app/Contents/MacOS/Editor", "com.example.editor");
    tree.recordExec(editorProc);

    struct Case {
        const char* name;
        std::optional<std::int32_t> responsible;
        std::optional<AppIdentity> expected;
    };
    const Case cases[] = {
        {"terminal answers for it", 100, terminal},
        {"independent editor", 400, std::nullopt},
        {"itself", 500, std::nullopt},
        {"not in the tree", 4242, std::nullopt},
        {"in its ancestry", 1, std::nullopt},
        {"none", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ProcessTree t = tree;
        t.recordExec(proc(500, 1, "/usr/libexec/service", std::nullopt, c.responsible));
        const auto a = R::attribution(500, t, s);
        EXPECT_EQ(a.governingApp(), c.expected) << c.name;
        EXPECT_EQ(a.isInherited(), c.expected.has_value()) << c.name;
    }

    // A responsible process in the ancestry is ignored even when the snapshot knows it, and the
    // ancestry decided already.
    ProcessTree t = tree;
    t.recordExec(proc(500, 1, "/usr/libexec/service", std::nullopt, 100));
    const R::TrustTest trustTerminal = [](const ProcessIdentity& p) { return p.processID() == 100; };
    EXPECT_FALSE(R::attribution(500, t, s, trustTerminal).governingApp());
    EXPECT_FALSE(R::responsibleProcess(proc(600, 100, "/bin/x", std::nullopt, 100), {proc(600, 100, "/bin/x"), terminalMain}, t));
    EXPECT_EQ(R::responsibleProcess(proc(600, 1, "/bin/x", std::nullopt, 100), {proc(600, 1, "/bin/x")}, t), terminalMain);
}

TEST(ProcessAttribution, OriginIsTheMainExecutableOfTheOutermostBundle) {
    const auto s = snapshot({});
    ProcessTree tree;
    const ProcessIdentity x = proc(10, 1, "/Applications/X.app/Contents/MacOS/X");
    const ProcessIdentity between = proc(11, 10, "/bin/sh");
    const ProcessIdentity y = proc(12, 11, "/Applications/X.app/Contents/Frameworks/Y.app/Contents/MacOS/Y");
    for (const auto& p : {launchd, x, between, y}) tree.recordExec(p);

    const auto self = R::attribution(10, tree, s);
    ASSERT_TRUE(self.origin());
    EXPECT_EQ(*self.origin(), (R::Origin{x, FilePath("/Applications/X.app"), false, true}));
    EXPECT_EQ(ids(self.chain()), (std::vector<std::int32_t>{10}));

    // The grandparent stands for the helper; the process between them is not in the chain.
    const auto helper = R::attribution(12, tree, s);
    ASSERT_TRUE(helper.origin());
    EXPECT_EQ(*helper.origin(), (R::Origin{x, FilePath("/Applications/X.app"), false, true}));
    EXPECT_EQ(ids(helper.chain()), (std::vector<std::int32_t>{12, 10}));

    // With no such ancestor and no usable responsible process, the helper is its own origin.
    ProcessTree alone;
    alone.recordExec(proc(12, 1, y.executablePath().string()));
    const auto lone = R::attribution(12, alone, s);
    ASSERT_TRUE(lone.origin());
    EXPECT_EQ(lone.origin()->process.processID(), 12);
    EXPECT_EQ(lone.origin()->bundlePath, FilePath("/Applications/X.app"));
    EXPECT_FALSE(lone.origin()->isMainExecutable);
    EXPECT_EQ(ids(lone.chain()), (std::vector<std::int32_t>{12}));

    // Nothing in a bundle: no origin, the chain still lists the lineage.
    const auto plain = R::attribution(300, terminalTree(), s);
    EXPECT_EQ(plain.origin()->process, terminalMain);
    EXPECT_EQ(ids(plain.chain()), (std::vector<std::int32_t>{300, 200, 100}));
    ProcessTree noBundle;
    noBundle.recordExec(launchd);
    noBundle.recordExec(shell);
    EXPECT_FALSE(R::attribution(200, noBundle, s).origin());
    EXPECT_EQ(ids(R::attribution(200, noBundle, s).chain()), (std::vector<std::int32_t>{200}));
}

TEST(ProcessAttribution, ServicesStartedByLaunchdAreReportedUnderTheirResponsibleApplication) {
    const auto s = snapshot({});
    const ProcessIdentity x = proc(10, 1, "/Applications/X.app/Contents/MacOS/X");
    // Inside the bundle the walk ends at the service itself; outside it the whole ancestry is listed.
    const std::pair<const char*, std::vector<std::int32_t>> services[] = {
        {"/Applications/X.app/Contents/Library/LoginItems/Agent", {20, 10}},
        {"/usr/libexec/xpcservice", {20, 1, 10}},
    };
    for (const auto& [path, chain] : services) {
        ProcessTree tree;
        tree.recordExec(launchd);
        tree.recordExec(x);
        tree.recordExec(proc(20, 1, path, std::nullopt, 10, 1));
        const auto a = R::attribution(20, tree, s);
        ASSERT_TRUE(a.origin()) << path;
        EXPECT_EQ(*a.origin(), (R::Origin{x, FilePath("/Applications/X.app"), true, true})) << path;
        EXPECT_EQ(ids(a.chain()), chain) << path;
    }
    // Not started by launchd: the same origin, not system-mediated.
    ProcessTree tree;
    tree.recordExec(launchd);
    tree.recordExec(x);
    tree.recordExec(proc(20, 1, "/usr/libexec/xpcservice", std::nullopt, 10, 5));
    EXPECT_FALSE(R::attribution(20, tree, s).origin()->isSystemMediated);
    // A responsible helper that is not the bundle's main executable is reported as such.
    tree.recordExec(proc(10, 1, "/Applications/X.app/Contents/Helpers/H"));
    EXPECT_FALSE(R::attribution(20, tree, s).origin()->isMainExecutable);
}

TEST(ProcessAttribution, ChainLengthLimits) {
    const auto s = snapshot({});
    ProcessTree tree;
    // Processes 1..12, each the parent of the next; the responsible process 99 lies in a bundle.
    for (std::int32_t pid = 1; pid <= 12; ++pid)
        tree.recordExec(proc(pid, pid - 1, "/usr/bin/p" + std::to_string(pid), std::nullopt, pid == 12 ? 98 : -1));
    tree.recordExec(proc(99, 1, "/Applications/R.app/Contents/MacOS/R"));
    const auto first8 = R::attribution(12, tree, s);
    EXPECT_EQ(ids(first8.chain()), (std::vector<std::int32_t>{12, 11, 10, 9, 8, 7, 6, 5}));
    EXPECT_FALSE(first8.origin());

    tree.recordExec(proc(12, 11, "/usr/bin/p12", std::nullopt, 99));
    const auto nine = R::attribution(12, tree, s);
    EXPECT_EQ(ids(nine.chain()), (std::vector<std::int32_t>{12, 11, 10, 9, 8, 7, 6, 5, 99}));
    EXPECT_EQ(nine.origin()->process.processID(), 99);

    // A helper found past the eighth process: its main executable stands for it, but a full chain
    // takes no further process. (The programs are there from the start: a lineage keeps the images
    // its ancestors ran when it was made.)
    tree = ProcessTree();
    for (std::int32_t pid = 1; pid <= 12; ++pid) {
        const std::string path = pid == 3   ? "/Applications/Z.app/Contents/Helpers/zh"
                                 : pid == 2 ? "/Applications/Z.app/Contents/MacOS/Z"
                                            : "/usr/bin/p" + std::to_string(pid);
        tree.recordExec(proc(pid, pid - 1, path, std::nullopt, pid == 12 ? 99 : -1));
    }
    tree.recordExec(proc(99, 1, "/Applications/R.app/Contents/MacOS/R"));
    const auto deep = R::attribution(12, tree, s);
    EXPECT_EQ(deep.origin()->process.processID(), 2);
    EXPECT_EQ(deep.chain().size(), 8u);
    // With room in the chain the main executable is appended.
    const auto shallow = R::attribution(5, tree, s);
    EXPECT_EQ(ids(shallow.chain()), (std::vector<std::int32_t>{5, 4, 3, 2}));
}

TEST(ProcessAttribution, OriginHelperMatchesAttribution) {
    const ProcessTree tree = terminalTree();
    const auto ancestry = tree.ancestry(300, 64);
    const auto [origin, chain] = R::origin(ancestry.front(), ancestry, tree);
    const auto a = R::attribution(300, tree, snapshot({}));
    EXPECT_EQ(origin, a.origin());
    EXPECT_EQ(chain, a.chain());
}

TEST(ProcessAttribution, InheritedHelper) {
    const auto s = snapshot({appPolicy(terminal), appPolicy(editor, Child::independent)});
    const auto [p, app] = R::inherited(terminal, s);
    EXPECT_EQ(&p, &s.policy(terminal));
    EXPECT_EQ(app, terminal);
    const auto [q, none] = R::inherited(editor, s);
    EXPECT_EQ(&q, &s.defaultPolicy());
    EXPECT_FALSE(none);
}

TEST(ProcessAttribution, AttributionOutlivesTheSnapshotVariable) {
    std::optional<R::Attribution> kept;
    {
        const auto s = snapshot({appPolicy(terminal, Child::block)});
        kept = R::attribution(300, terminalTree(), s);
    }
    EXPECT_EQ(kept->policy().childProcess().value, Child::block);
    EXPECT_EQ(*kept, R::attribution(300, terminalTree(), snapshot({appPolicy(terminal, Child::block)})));
    EXPECT_NE(*kept, R::attribution(300, terminalTree(), snapshot({appPolicy(terminal)})));
    EXPECT_EQ(std::hash<R::Attribution>{}(*kept),
              std::hash<R::Attribution>{}(R::attribution(300, terminalTree(), snapshot({appPolicy(terminal, Child::block)}))));
}

TEST(LaunchDecision, FileRulesFirstThenTheChildProcessPolicy) {
    const ProcessTree tree = terminalTree();
    const ProcessIdentity editorProc = proc(400, 200, "/Applications/Editor.app/Contents/MacOS/Editor", "com.example.editor");
    const ProcessIdentity unknownProgram = proc(401, 200, "/usr/bin/env");

    // By child-process value, for a program the snapshot knows and one it does not.
    struct Case {
        Child child;
        NetworkVerdict known;
        NetworkVerdict unknown;
    };
    const Case cases[] = {
        {Child::followParent, NetworkVerdict::allow, NetworkVerdict::allow},
        {Child::independent, NetworkVerdict::allow, NetworkVerdict::allow},
        {Child::ask, NetworkVerdict::allow, NetworkVerdict::ask},
        {Child::block, NetworkVerdict::block, NetworkVerdict::block},
    };
    for (const auto& c : cases) {
        const auto s = snapshot({appPolicy(terminal, c.child), appPolicy(editor)});
        // Launched by the shell, which the terminal governs, except when the terminal lets it go.
        const std::optional<AppIdentity> parentApp =
            c.child == Child::independent ? std::nullopt : std::optional<AppIdentity>(terminal);
        const PolicySource source = c.child == Child::independent ? PolicySource::global : PolicySource::app;
        EXPECT_EQ(R::decideExec(editorProc, 200, tree, s), (R::ExecDecision{c.known, source, parentApp}))
            << rawValue(c.child);
        EXPECT_EQ(R::decideExec(unknownProgram, 200, tree, s), (R::ExecDecision{c.unknown, source, parentApp}))
            << rawValue(c.child);
        // Launched by the terminal itself.
        EXPECT_EQ(R::decideExec(unknownProgram, 100, tree, s),
                  (R::ExecDecision{c.unknown, PolicySource::app, terminal}))
            << rawValue(c.child);
    }

    // File rules that deny or ask execution block the launch with their source, whatever the
    // child-process value; a rule that allows it leaves the decision to the child-process value.
    PolicySpec terminalPolicy = appPolicy(terminal, Child::followParent);
    terminalPolicy.rules = {
        Sourced(FileRule(ruleID(1), FilePath("/opt/denied"), true, FileAccessGrant::readOnly), PolicySource::app),
        Sourced(FileRule(ruleID(2), FilePath("/opt/asked"), true, FileAccessGrant::ask), PolicySource::global),
        Sourced(FileRule(ruleID(3), FilePath("/opt/allowed"), true, FileAccessGrant::fullAccess), PolicySource::app),
    };
    terminalPolicy.restrictions = {ForcedFileRestriction(ruleID(4), FilePath("/opt/allowed/locked"), true, FileOperationSet::execute)};
    const auto s = snapshot({terminalPolicy});
    struct FileCase {
        const char* path;
        R::ExecDecision expected;
    };
    const FileCase fileCases[] = {
        {"/opt/denied/tool", {NetworkVerdict::block, PolicySource::app, terminal}},
        {"/opt/asked/tool", {NetworkVerdict::block, PolicySource::global, terminal}},
        {"/opt/allowed/tool", {NetworkVerdict::allow, PolicySource::app, terminal}},
        {"/opt/allowed/locked/tool", {NetworkVerdict::block, PolicySource::forced, terminal}},
    };
    for (const auto& c : fileCases)
        EXPECT_EQ(R::decideExec(proc(402, 300, c.path), 300, tree, s), c.expected) << c.path;

    // The launching side's trust test applies: a trusted shell leaves its child to the default.
    const R::TrustTest shellTrusted = [](const ProcessIdentity& p) { return p.processID() == 200; };
    EXPECT_EQ(R::decideExec(proc(402, 300, "/opt/denied/tool"), 300, tree, s, shellTrusted),
              (R::ExecDecision{NetworkVerdict::allow, PolicySource::global, std::nullopt}));
}

TEST(ProcessFileDecision, NoAncestorCountsAsTrusted) {
    PolicySpec terminalPolicy = appPolicy(terminal);
    terminalPolicy.rules = {Sourced(FileRule(ruleID(1), FilePath("/secret"), true, FileAccessGrant::noAccess), PolicySource::app)};
    const auto s = snapshot({terminalPolicy});
    const ProcessTree tree = terminalTree();
    const auto denied = R::decideFileOperation(FileOperation::read, FilePath("/secret/key"), 300, tree, s);
    EXPECT_EQ(denied, (FileOperationDecision(FileOperation::read, FileVerdict::deny, PolicySource::app)));
    // Where the callers' test would trust the shell, attribution stops there; the file decision does not.
    const R::TrustTest shellTrusted = [](const ProcessIdentity& p) { return p.processID() == 200; };
    EXPECT_FALSE(R::attribution(300, tree, s, shellTrusted).governingApp());
    EXPECT_EQ(R::decideFileOperation(FileOperation::read, FilePath("/elsewhere"), 300, tree, s),
              (FileOperationDecision(FileOperation::read, FileVerdict::allow, PolicySource::global)));
    EXPECT_EQ(R::decideFileOperation(FileOperation::read, FilePath("/secret/key"), 999, tree, s).verdict, FileVerdict::allow);
}

TEST(ProcessAttribution, PathIdentitiesGovernToo) {
    const auto s = snapshot({appPolicy(toolByPath)});
    ProcessTree tree = terminalTree();
    tree.recordExec(proc(500, 300, "/usr/local/bin/tool"));
    tree.recordExec(proc(501, 500, "/bin/cat"));
    EXPECT_EQ(R::attribution(500, tree, s).governingApp(), toolByPath);
    EXPECT_TRUE(R::attribution(501, tree, s).isInherited());
    std::unordered_set<R::ExecDecision> decisions{{NetworkVerdict::allow, PolicySource::app, toolByPath},
                                                  {NetworkVerdict::allow, PolicySource::app, toolByPath}};
    EXPECT_EQ(decisions.size(), 1u);
}


// Governance follows a process for its life: the ways a governed program could leave its rules behind.
// The program at pid 20 is governed (by its path); its first shell is 10, the machine's init is 1.
namespace governance {

const AppIdentity governed("/opt/governed/app");
const ProcessIdentity init = proc(1, 0, "/sbin/init");
const ProcessIdentity loginShell = proc(10, 1, "/bin/bash");
const ProcessIdentity program = proc(20, 10, "/opt/governed/app");

ProcessTree startTree() {
    ProcessTree t;
    for (const auto& p : {init, loginShell, program}) t.recordExec(p);
    return t;
}

struct Scenario {
    const char* name;
    // What happens after the program runs; the process that then acts.
    std::function<void(ProcessTree&)> happen;
    std::int32_t acting;
};

const Scenario scenarios[] = {
    {"fork and exec", [](ProcessTree& t) {
         t.recordFork(20, 30);
         t.recordExec(proc(30, 20, "/bin/sh"));
     }, 30},
    {"exec in place", [](ProcessTree& t) { t.recordExec(proc(20, 10, "/bin/sh")); }, 20},
    {"a background job left by a shell that exits", [](ProcessTree& t) {
         t.recordFork(20, 30);
         t.recordExec(proc(30, 20, "/bin/sh"));
         t.recordFork(30, 40);
         t.recordExit(30);
         t.recordExec(proc(40, 1, "/usr/bin/tool"));
     }, 40},
    {"the program exits before its child acts", [](ProcessTree& t) {
         t.recordFork(20, 30);
         t.recordExit(20);
         t.recordExec(proc(30, 1, "/usr/bin/tool"));
     }, 30},
    {"double fork", [](ProcessTree& t) {
         t.recordFork(20, 30);
         t.recordFork(30, 40);
         t.recordExit(30);
         t.recordExec(proc(40, 1, "/usr/bin/tool"));
     }, 40},
    {"double fork, the middle pid reused", [](ProcessTree& t) {
         t.recordFork(20, 30);
         t.recordFork(30, 40);
         t.recordExit(30);
         t.recordFork(10, 30);
         t.recordExec(proc(30, 10, "/opt/other/app"));
         t.recordExec(proc(40, 30, "/usr/bin/tool"));
     }, 40},
    {"a thread other than the leader execs", [](ProcessTree& t) {
         // The kernel ends the leader (its exit is told first) and gives the thread the leader's pid.
         t.recordExit(20);
         t.recordExec(proc(20, 10, "/usr/bin/tool"));
     }, 20},
    {"a reading of the running process after it was reparented", [](ProcessTree& t) {
         t.recordFork(20, 30);
         t.recordExec(proc(30, 20, "/usr/bin/tool"));
         t.recordExit(20);
         t.recordExec(proc(30, 1, "/usr/bin/tool"));
     }, 30},
};

TEST(ProcessGovernance, TheGoverningApplicationStaysForTheProcesssLife) {
    PolicySpec rules = appPolicy(governed);
    rules.rules = {Sourced(FileRule(ruleID(1), FilePath("/secret"), true, FileAccessGrant::noAccess), PolicySource::app)};
    // Another application holds the reused pid; it lets its children go.
    const auto s = snapshot({rules, appPolicy(AppIdentity("/opt/other/app"), Child::independent)});
    for (const Scenario& scenario : scenarios) {
        ProcessTree tree = startTree();
        scenario.happen(tree);
        const auto a = R::attribution(scenario.acting, tree, s);
        EXPECT_EQ(a.governingApp(), governed) << scenario.name;
        EXPECT_TRUE(a.isInherited()) << scenario.name;
        EXPECT_EQ(R::decideFileOperation(FileOperation::modify, FilePath("/secret/file"), scenario.acting, tree, s).verdict,
                  FileVerdict::deny)
            << scenario.name;
        // A launch by it is decided by the program's rules too.
        EXPECT_EQ(R::decideExec(proc(50, scenario.acting, "/secret/tool"), scenario.acting, tree, s).verdict,
                  NetworkVerdict::block)
            << scenario.name;
        EXPECT_EQ(R::decideExec(proc(50, scenario.acting, "/secret/tool"), scenario.acting, tree, s).parentApp, governed)
            << scenario.name;
    }
}

TEST(ProcessGovernance, AnExecInPlaceIsJudgedByTheChildProcessPolicy) {
    // The program's image is left for a shell: the launch is decided by the program, as for a child.
    struct Case {
        Child child;
        NetworkVerdict launch;
        bool staysGoverned;
    };
    const Case cases[] = {
        {Child::followParent, NetworkVerdict::allow, true},
        {Child::ask, NetworkVerdict::ask, true},
        {Child::block, NetworkVerdict::block, true},
        {Child::independent, NetworkVerdict::allow, false},
    };
    const ProcessIdentity shellImage = proc(20, 10, "/bin/sh");
    for (const Case& c : cases) {
        const auto s = snapshot({appPolicy(governed, c.child)});
        ProcessTree tree = startTree();
        const auto decision = R::decideExec(shellImage, 20, tree, s);
        EXPECT_EQ(decision.verdict, c.launch) << rawValue(c.child);
        EXPECT_EQ(decision.parentApp, governed) << rawValue(c.child);

        tree.recordExec(shellImage);
        const auto a = R::attribution(20, tree, s);
        EXPECT_EQ(a.governingApp().has_value(), c.staysGoverned) << rawValue(c.child);
        EXPECT_EQ(ids(a.chain()), (std::vector<std::int32_t>{20, 20, 10, 1})) << rawValue(c.child);
        // Its children follow the shell.
        tree.recordFork(20, 30);
        tree.recordExec(proc(30, 20, "/usr/bin/tool"));
        EXPECT_EQ(R::attribution(30, tree, s).governingApp().has_value(), c.staysGoverned) << rawValue(c.child);
    }

    // A program the snapshot knows is its own application's, after an exec in place as after a launch.
    const AppIdentity editorByPath("/opt/editor");
    const auto s = snapshot({appPolicy(governed), appPolicy(editorByPath)});
    ProcessTree tree = startTree();
    tree.recordExec(proc(20, 10, "/opt/editor"));
    EXPECT_EQ(R::attribution(20, tree, s).governingApp(), editorByPath);
    EXPECT_FALSE(R::attribution(20, tree, s).isInherited());
}

TEST(ProcessGovernance, WhereTheNewsOfACreationWereLostTheStrictestPolicyDecides) {
    // The program forked twice and its middle child left while the news were lost: the grandchild is
    // found running under init. Nothing ties it to the program any more, so no policy that could have
    // been its own may be loosened by the default's.
    PolicySpec rules = appPolicy(governed);
    rules.rules = {Sourced(FileRule(ruleID(1), FilePath("/secret"), true, FileAccessGrant::noAccess), PolicySource::app)};
    PolicySpec blocksLaunches = appPolicy(AppIdentity("/opt/strict/app"), Child::block);
    const auto s = snapshot({rules, blocksLaunches});

    ProcessTree tree = startTree();
    tree.recordWithoutLineage(proc(40, 1, "/usr/bin/tool"));
    tree.recordFork(40, 41);
    tree.recordExec(proc(41, 40, "/usr/bin/other"));
    for (const std::int32_t acting : {40, 41}) {
        SCOPED_TRACE(acting);
        const auto a = R::attribution(acting, tree, s);
        EXPECT_FALSE(a.isEstablished());
        EXPECT_FALSE(a.governingApp().has_value());
        EXPECT_EQ(R::decideFileOperation(FileOperation::modify, FilePath("/secret/file"), acting, tree, s).verdict,
                  FileVerdict::deny);
        EXPECT_EQ(R::decideFileOperation(FileOperation::read, FilePath("/home/file"), acting, tree, s).verdict,
                  FileVerdict::allow);
        // One application blocks every launch: so may this process's unknown one.
        EXPECT_EQ(R::decideExec(proc(50, acting, "/usr/bin/ls"), acting, tree, s).verdict, NetworkVerdict::block);
    }
    EXPECT_EQ(R::strictestFileOperation(FileOperation::modify, FilePath("/secret/x"), s).verdict, FileVerdict::deny);

    // A process started before the service, read from the running processes, is judged by its live
    // parents as before: the default policy, established.
    tree.recordExec(proc(60, 1, "/usr/bin/tool"));
    EXPECT_TRUE(R::attribution(60, tree, s).isEstablished());
    EXPECT_EQ(R::decideExec(proc(61, 60, "/usr/bin/ls"), 60, tree, s).verdict, NetworkVerdict::allow);

    // Its own program still names its application; a process the tree held keeps its lineage; an
    // application below the cut governs what it starts.
    tree.recordWithoutLineage(proc(70, 1, "/opt/governed/app"));
    EXPECT_EQ(R::attribution(70, tree, s).governingApp(), governed);
    EXPECT_TRUE(R::attribution(70, tree, s).isEstablished());
    tree.recordFork(70, 71);
    tree.recordExec(proc(71, 70, "/usr/bin/tool"));
    EXPECT_EQ(R::attribution(71, tree, s).governingApp(), governed);
    tree.recordWithoutLineage(proc(71, 1, "/usr/bin/tool"));
    EXPECT_EQ(R::attribution(71, tree, s).governingApp(), governed);
    EXPECT_NE(R::attribution(71, tree, s), R::attribution(40, tree, s));
}

}  // namespace governance

}  // namespace process_policy_resolver_tests
}  // namespace harrowmet
