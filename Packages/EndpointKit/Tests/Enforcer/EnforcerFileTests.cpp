/*
 * Checks how file requests are decided: allowed or refused by policy at once, or put to the user
 * as an ask. An ask lands in fileAsks, where the test resolves its reply, runs the executor and
 * reads the verdict by event number. Events with the same application, rule path and asked
 * operations share one pending ask, while each waits on its own budget; when that runs out, the
 * fallback from the settings decides. An answer of allow or block is remembered for a short time
 * and serves later events with the same key, until it expires or a newer snapshot arrives. Time
 * moves only through advance() and the test clock.
 */
#include "EnforcerTestSupport.h"

namespace harrowmet::testing {
namespace {

using Ops = FileOperationSet;
using R = EndpointAuthRequest;

// Fixture with two actors: the editor is governed by an application, the plain tool by none.
class FileTest : public EnforcerTest {
protected:
    // The running list has to be filled before begin() calls start(), because the loop seeds its
    // process tree from it.
    void SetUp() override {
        EnforcerTest::SetUp();
        source.running = {editor, plainTool};
    }
    // Installs version 1 before the loop starts, as everything is allowed while there is no
    // envelope. A test that changes settings later therefore has to use version 2 or higher.
    void begin(SettingsShape shape = {}, FileAccessGrant globalDefault = FileAccessGrant::fullAccess) {
        update(makeEnvelope(1, shape, globalDefault));
        start();
    }
    EndpointAuthRequest request(R::Value value) { return EndpointAuthRequest{std::move(value)}; }
};

TEST_F(FileTest, DispatchPerRequestKind) {
    begin();
    const FilePath open("/etc/file"), docs("/docs/a.txt"), blocked("/blocked/b"), other("/tmp/c");
    struct Case {
        const char* name;
        EndpointAuthRequest request;
        // Compared twice: with the answer given to the source and with the verdict in the record.
        EndpointVerdict verdict;
        FilePath reportedPath;
        Ops reportedOperations;
        PolicySource source;
    };
    // Requests with two paths yield one record. A rename reports its source path even when the
    // destination is what was refused, a copy reports its destination with read and create
    // together, and an exchange reports its first path. On /mixed, read is allowed and modify is
    // not: an open for both is cut down to read, but a plain modify has no allowed part left and
    // is denied. An open that requests no operation passes even on a refused path.
    const Case cases[] = {
        {"open allowed", request(R::FileAccess{editor, open, Ops::read | Ops::modify}), EndpointVerdict::allow(), open,
         Ops::read | Ops::modify, PolicySource::app},
        {"open of nothing", request(R::FileAccess{editor, blocked, Ops::none}), EndpointVerdict::allow(), blocked, Ops::none,
         PolicySource::app},
        {"open partly denied, nothing asked", request(R::FileAccess{editor, FilePath("/mixed/m"), Ops::read | Ops::modify}),
         EndpointVerdict::allowOperations(Ops::read), FilePath("/mixed/m"), Ops::read | Ops::modify, PolicySource::app},
        {"open denied", request(R::FileAccess{editor, blocked, Ops::read}), EndpointVerdict::deny(), blocked, Ops::read,
         PolicySource::app},
        {"delete", request(R::Delete{editor, blocked}), EndpointVerdict::deny(), blocked, Ops::delete_, PolicySource::app},
        {"delete allowed", request(R::Delete{editor, other}), EndpointVerdict::allow(), other, Ops::delete_,
         PolicySource::app},
        {"rename to a refused destination", request(R::Rename{editor, other, blocked}), EndpointVerdict::deny(), other,
         Ops::rename, PolicySource::app},
        {"execute", request(R::Execute{editor, blocked}), EndpointVerdict::deny(), blocked, Ops::execute, PolicySource::app},
        {"modify", request(R::Modify{editor, FilePath("/mixed/m")}), EndpointVerdict::deny(), FilePath("/mixed/m"),
         Ops::modify, PolicySource::app},
        {"create", request(R::Create{editor, other}), EndpointVerdict::allow(), other, Ops::create, PolicySource::app},
        {"copy out of a refused source", request(R::Copy{editor, blocked, other}), EndpointVerdict::deny(), other,
         Ops::read | Ops::create, PolicySource::app},
        {"exchange", request(R::Exchange{editor, other, open}), EndpointVerdict::allow(), other, Ops::modify,
         PolicySource::app},
    };
    std::uint64_t id = 1;
    for (const Case& c : cases) {
        // Emptied for each case, so that exactly one record can be expected below.
        records.clear();
        send(id, c.request);
        EXPECT_EQ(source.answer(id), c.verdict) << c.name;
        // Later opens of the editor are decided on arrival; their records follow a moment after.
        advance(EndpointEnforcer::arrivalReportDelay);
        const auto reported = fileRecords();
        ASSERT_EQ(reported.size(), 1u) << c.name;
        EXPECT_EQ(reported[0].path, c.reportedPath) << c.name;
        EXPECT_EQ(reported[0].operations, c.reportedOperations) << c.name;
        EXPECT_EQ(reported[0].verdict, c.verdict) << c.name;
        EXPECT_EQ(reported[0].source, c.source) << c.name;
        EXPECT_EQ(reported[0].governingApp, editorApp) << c.name;
        ++id;
    }
    // Each of these cases is settled by policy alone, without a question to the user.
    EXPECT_TRUE(fileAsks.empty());
}

TEST_F(FileTest, PartialOpenGetsItsAllowedPartWhenTheAskIsRefused) {
    begin();
    // Read is already allowed on /docs, so only create and modify are asked about.
    send(1, openOf(editor, "/docs/a.txt", Ops::read | Ops::create | Ops::modify));
    ASSERT_EQ(fileAsks.size(), 1u);
    EXPECT_EQ(fileAsks[0].question.operations, Ops::create | Ops::modify);
    EXPECT_EQ(fileAsks[0].question.rulePath, FilePath("/docs"));
    EXPECT_TRUE(fileAsks[0].question.includesSubpaths);
    EXPECT_EQ(fileAsks[0].question.governingApp, editorApp);
    // A block refuses just the asked part; read, which was allowed before the ask, is still
    // granted.
    fileAsks[0].reply.resolve(NetworkVerdict::block);
    executor.runUntilIdle();
    EXPECT_EQ(source.answer(1), EndpointVerdict::allowOperations(Ops::read));
    ASSERT_EQ(fileRecords().size(), 1u);
    EXPECT_EQ(fileRecords()[0].verdict, EndpointVerdict::allowOperations(Ops::read));

    // A different asked set is another key; answered allow, the open passes whole.
    send(2, openOf(editor, "/docs/b.txt", Ops::read | Ops::modify));
    // Only modify is asked this time, so the block given for create and modify together does not
    // apply to it.
    ASSERT_EQ(fileAsks.size(), 2u);
    fileAsks[1].reply.resolve(NetworkVerdict::allow);
    executor.runUntilIdle();
    EXPECT_EQ(source.answer(2), EndpointVerdict::allow());
}

TEST_F(FileTest, RenameWithAnAskedSourceAndARefusedDestinationIsDeniedWithoutAsking) {
    begin();
    // The source alone would raise an ask, but no answer could save a rename whose destination is
    // refused, so the user is not bothered.
    send(1, request(R::Rename{editor, FilePath("/secret/a"), FilePath("/blocked/b")}));
    EXPECT_EQ(source.answer(1), EndpointVerdict::deny());
    EXPECT_TRUE(fileAsks.empty());
    EXPECT_EQ(enforcer->pendingFileAskCount(), 0u);
    ASSERT_EQ(fileRecords().size(), 1u);
    EXPECT_EQ(fileRecords()[0].path, FilePath("/secret/a"));
}

TEST_F(FileTest, CopyAsksTwiceTheSecondWithTheTimeLeft) {
    begin();
    // The two paths fall under different rules and need different operations, read on the source
    // and create on the destination, so one question cannot cover both.
    send(1, request(R::Copy{editor, FilePath("/secret/a"), FilePath("/vault/b")}), 20s);
    ASSERT_EQ(fileAsks.size(), 1u);
    EXPECT_EQ(fileAsks[0].question.path, FilePath("/secret/a"));
    EXPECT_EQ(fileAsks[0].question.operations, Ops::read);
    advance(5s);
    fileAsks[0].reply.resolve(NetworkVerdict::allow);
    // The reply is taken up when the executor runs; until then the second ask does not exist.
    executor.runUntilIdle();
    ASSERT_EQ(fileAsks.size(), 2u) << "the second ask starts once the first is answered";
    EXPECT_EQ(fileAsks[1].question.path, FilePath("/vault/b"));
    EXPECT_EQ(fileAsks[1].question.operations, Ops::create);
    EXPECT_FALSE(source.answer(1));
    // 20 s - 2 s margin - 5 s spent: 13 s are left, less than the 15 s timeout.
    advance(13s - 1ms);
    // One millisecond before the budget ends the event is still open, which pins the limit to
    // exactly 13 s.
    EXPECT_FALSE(source.answer(1));
    advance(1ms);
    EXPECT_EQ(source.answer(1), EndpointVerdict::deny()) << "the unanswered second ask takes the block fallback";
    // Two asks still make one record, carrying the operations of both steps.
    ASSERT_EQ(fileRecords().size(), 1u);
    EXPECT_EQ(fileRecords()[0].path, FilePath("/vault/b"));
    EXPECT_EQ(fileRecords()[0].operations, Ops::read | Ops::create);
}

TEST_F(FileTest, OneSharedAskServesTwoEventsWithSeparateBudgets) {
    begin();
    // 60 s less the 2 s margin would leave 58 s, but the ask timeout caps it at 15 s. The next
    // event gets 7 s - 2 s = 5 s.
    send(1, deleteOf(editor, "/secret/a"), 60s);  // budget 15 s
    send(2, deleteOf(editor, "/secret/b"), 7s);   // same key, budget 5 s
    ASSERT_EQ(fileAsks.size(), 1u) << "one request for both events";
    EXPECT_EQ(enforcer->pendingFileAskCount(), 1u);
    advance(5s);
    EXPECT_EQ(source.answer(2), EndpointVerdict::deny()) << "its own budget ran out first";
    EXPECT_FALSE(source.answer(1));
    // The ask outlives the event that timed out, so a newcomer waits on it instead of raising
    // another.
    send(3, deleteOf(editor, "/secret/c"), 60s);
    EXPECT_EQ(fileAsks.size(), 1u) << "joins the running ask";
    // At 7 s in all, event 1 has 8 s of its budget left, so the reply reaches both remaining
    // events in time.
    advance(2s);
    fileAsks[0].reply.resolve(NetworkVerdict::allow);
    executor.runUntilIdle();
    EXPECT_EQ(source.answer(1), EndpointVerdict::allow());
    EXPECT_EQ(source.answer(3), EndpointVerdict::allow());
    EXPECT_EQ(enforcer->pendingFileAskCount(), 0u);
    EXPECT_EQ(enforcer->fileWaiterTableCount(), 0u);
    // Lets the clock run out after the answers, so that a leftover budget timer would show up as a
    // second answer to an event.
    clock.runUntilIdle(executor);
    for (std::uint64_t id = 1; id <= 3; ++id) EXPECT_EQ(source.answerCount(id), 1u) << id;
}

TEST_F(FileTest, ALateAnswerIsRememberedForTenSeconds) {
    begin();
    send(1, deleteOf(editor, "/secret/a"), 5s);  // budget 3 s
    ASSERT_EQ(fileAsks.size(), 1u);
    advance(3s);
    EXPECT_EQ(source.answer(1), EndpointVerdict::deny()) << "the fallback";
    advance(1s);
    // The event is already answered, but the ask is still pending, so its reply can be kept for
    // others.
    fileAsks[0].reply.resolve(NetworkVerdict::allow);
    executor.runUntilIdle();
    EXPECT_EQ(enforcer->fileAnswerMemoryCount(), 1u);

    // 9 s after the reply the memory still holds. The path differs from the first one, but both
    // fall under the rule for /secret and so share a key.
    advance(9s);
    send(2, deleteOf(editor, "/secret/other"));
    EXPECT_EQ(source.answer(2), EndpointVerdict::allow()) << "from the memory";
    EXPECT_EQ(fileAsks.size(), 1u);
    // Reaches exactly 10 s after the reply, where the answer no longer counts.
    advance(1s);
    send(3, deleteOf(editor, "/secret/other"));
    EXPECT_EQ(fileAsks.size(), 2u) << "10 s after the answer it asks again";
}

TEST_F(FileTest, RememberedBlockAndUnrememberedAnswers) {
    SettingsShape shape;
    shape.fallback = NetworkVerdict::ask;
    begin(shape);
    send(1, deleteOf(editor, "/secret/a"));
    // Event 1 has to be answered before event 2 is sent, or event 2 would join the pending ask
    // instead of reading the memory.
    fileAsks[0].reply.resolve(NetworkVerdict::block);
    executor.runUntilIdle();
    send(2, deleteOf(editor, "/secret/a"));
    EXPECT_EQ(source.answer(2), EndpointVerdict::deny());
    EXPECT_EQ(fileAsks.size(), 1u) << "a remembered block denies without asking";

    // /vault has a rule of its own, so the block remembered for /secret does not reach it.
    send(3, deleteOf(editor, "/vault/a"));
    // A reply of ask decides nothing, so the event takes the fallback, which is ask as well and
    // ends in a denial.
    fileAsks[1].reply.resolve(NetworkVerdict::ask);
    executor.runUntilIdle();
    EXPECT_EQ(source.answer(3), EndpointVerdict::deny()) << "fallback ask refuses a file operation";
    send(4, deleteOf(editor, "/vault/a"));
    EXPECT_EQ(fileAsks.size(), 3u) << "an answer of ask is not remembered";
}

TEST_F(FileTest, NoTimeOrNoTimeoutMeansTheFallbackWithoutAsking) {
    SettingsShape shape;
    // An allow fallback makes the fallback visible, since /secret is otherwise settled by asking.
    shape.fallback = NetworkVerdict::allow;
    begin(shape);
    // 1.5 s is less than the 2 s margin, so no time is left to ask.
    send(1, deleteOf(editor, "/secret/a"), 1500ms);
    EXPECT_EQ(source.answer(1), EndpointVerdict::allow());
    EXPECT_TRUE(fileAsks.empty());
    // A timeout of zero leaves no budget however much time the event itself has.
    shape.askTimeoutSeconds = 0;
    update(makeEnvelope(2, shape));
    send(2, deleteOf(editor, "/secret/a"));
    EXPECT_EQ(source.answer(2), EndpointVerdict::allow());
    EXPECT_TRUE(fileAsks.empty());
}

TEST_F(FileTest, AskRequestNamesTheFolderWhenNoRuleMatches) {
    begin({}, FileAccessGrant::ask);
    send(1, deleteOf(plainTool, "/a/b/c"));
    // The root has no parent folder, so it serves as its own rule path.
    send(2, deleteOf(plainTool, "/"));
    ASSERT_EQ(fileAsks.size(), 2u);
    EXPECT_EQ(fileAsks[0].question.rulePath, FilePath("/a/b"));
    EXPECT_TRUE(fileAsks[0].question.includesSubpaths);
    EXPECT_EQ(fileAsks[0].question.governingApp, std::nullopt);
    EXPECT_EQ(fileAsks[1].question.rulePath, FilePath("/"));
    // Calls the check directly to see the key. The tool has no application, so its executable path
    // takes that place, and /a/b stands in for the rule that did not match.
    const auto check = enforcer->check(FilePath("/a/b/c"), Ops::delete_,
                                       makeSnapshot(1, FileAccessGrant::ask).defaultPolicy().file(), "/usr/local/bin/tool");
    EXPECT_EQ(check.key, (EndpointEnforcer::FileAskKey{"/usr/local/bin/tool", FilePath("/a/b"), Ops::delete_}));
    // Both asks share no key, and the executable path keys the application.
    send(3, deleteOf(plainTool, "/a/b/d"));
    EXPECT_EQ(fileAsks.size(), 2u) << "same application key, rule path and operations: joins the first ask";
}

TEST_F(FileTest, ANewSnapshotClearsTheMemoryButNotPendingAsks) {
    begin();
    send(1, deleteOf(editor, "/secret/a"));
    fileAsks[0].reply.resolve(NetworkVerdict::allow);
    executor.runUntilIdle();
    // Left unanswered on purpose, so that one ask is pending while one answer is in the memory.
    send(2, deleteOf(editor, "/vault/a"));
    ASSERT_EQ(fileAsks.size(), 2u);
    EXPECT_EQ(enforcer->fileAnswerMemoryCount(), 1u);

    update(makeEnvelope(1));
    EXPECT_EQ(enforcer->fileAnswerMemoryCount(), 1u) << "the same version is ignored and clears nothing";
    // Drops the remembered answer for /secret, which may no longer fit the new policy, but keeps
    // the pending ask for /vault, whose event still needs a verdict.
    update(makeEnvelope(2));
    EXPECT_EQ(enforcer->fileAnswerMemoryCount(), 0u);
    EXPECT_EQ(enforcer->pendingFileAskCount(), 1u);
    send(3, deleteOf(editor, "/secret/a"));
    EXPECT_EQ(fileAsks.size(), 3u) << "asks again";
    // Index 1 is the /vault ask from before the update; the repeated /secret ask is index 2.
    fileAsks[1].reply.resolve(NetworkVerdict::allow);
    executor.runUntilIdle();
    EXPECT_EQ(source.answer(2), EndpointVerdict::allow()) << "the pending ask still answered its event";
}

TEST_F(FileTest, ExpiredAnswersAndEmptyWaiterTablesDoNotAccumulate) {
    begin({}, FileAccessGrant::ask);  // every folder is a rule path of its own
    std::uint64_t id = 1;
    for (int round = 0; round < 4; ++round) {
        // The round and the number make each folder unique, so 4 rounds of 100 produce 400
        // different keys and no event is served from the memory.
        for (int i = 0; i < 100; ++i) {
            send(id, deleteOf(plainTool, "/f" + std::to_string(round) + "/" + std::to_string(i) + "/x"), 3s);
            ++id;
        }
        for (auto& ask : fileAsks) ask.reply.resolve(NetworkVerdict::allow);
        // Keeps the next round from resolving these replies a second time.
        fileAsks.clear();
        executor.runUntilIdle();
        // Longer than the 10 s an answer is remembered, so each round's answers have expired
        // before the next round begins.
        advance(11s);
    }
    // The bound leaves room for expired answers that have not been swept out yet; a memory that
    // dropped nothing would hold 400.
    EXPECT_LE(enforcer->fileAnswerMemoryCount(), 200u);
    EXPECT_EQ(enforcer->fileWaiterTableCount(), 0u);

    // Waiters whose budget ran out leave no empty table behind while the ask is still pending.
    send(id, deleteOf(plainTool, "/z/z"), 3s);
    // 3 s less the 2 s margin gives a budget of 1 s, which ends here without a reply.
    advance(1s);
    EXPECT_TRUE(source.answer(id));
    EXPECT_EQ(enforcer->fileWaiterTableCount(), 0u);
    EXPECT_EQ(enforcer->pendingFileAskCount(), 1u);
}

}  // namespace
}  // namespace harrowmet::testing

namespace harrowmet::testing {
namespace {

TEST_F(EnforcerTest, AFileForwarderThatFailsIsNoAnswerAndNothingIsRemembered) {
    int calls = 0;
    // Replaces the fixture's enforcer before update() and start(), so that the envelope and the
    // loop both belong to the new one.
    enforcer = std::make_unique<EndpointEnforcer>(
        source, executor, clock, nullptr,
        [&calls](FileAskRequest) -> Task<Answer> {
            ++calls;
            // With no co_await or co_return in its body the lambda is an ordinary function, so the
            // exception leaves the call itself and no Task is ever returned.
            throw std::runtime_error("no socket");
        },
        [this](const EndpointActivityRecord& record) { records.push_back(record); });
    SettingsShape shape;
    shape.fallback = NetworkVerdict::allow;
    update(makeEnvelope(1, shape));
    source.running = {editor};
    start();
    send(1, deleteOf(editor, "/secret/a"));
    EXPECT_EQ(source.answer(1), EndpointVerdict::allow()) << "the allow fallback";
    // The same key again: a remembered allow would give the same verdict, so the number of calls
    // is what shows that the forwarder was tried anew.
    send(2, deleteOf(editor, "/secret/a"));
    EXPECT_EQ(calls, 2) << "a failure is not remembered";
    EXPECT_EQ(enforcer->pendingFileAskCount(), 0u);
    // The failure path and the fallback must not both answer the same event.
    EXPECT_EQ(source.repeatedAnswers(), 0u);
}

}  // namespace
}  // namespace harrowmet::testing

namespace harrowmet::testing {
namespace {

TEST_F(EnforcerTest, PathRulesCompiledCaseSensitivelyKeepAGlobalDenyOnAFolderAnOwnRuleSpellsDifferently) {
    // "Private" and "private" are two folders here: an own allow on one must not hide a global deny on
    // the other. The option travels in the snapshot the service reads back.
    PolicyCatalog::AppPolicies apps;
    apps.emplace(editorApp,
                 AppPolicy(editorApp, AppNetworkPolicy::followGlobal(),
                           AppFilePolicy::own(OwnFilePolicy(FileAccessGrant::fullAccess,
                                                            {rule("/home/u/Private", true, FileAccessGrant::fullAccess)}, true)),
                           AppChildProcessPolicy::followGlobal()));
    // The global default allows everything, so a denial below can only come from the rule on the
    // lower-case folder.
    const PolicyCatalog catalog(
        GlobalPolicy(NetworkPolicy(NetworkMode::allowByDefault, {}, {}),
                     GlobalFilePolicy{FileAccessGrant::fullAccess, {rule("/home/u/private", true, FileAccessGrant::noAccess)}},
                     ChildProcessPolicy::followParent),
        std::move(apps), ForcedPolicy::none(), {});
    const PolicyCompiler compiler{EffectivePolicyResolver(FilePathMatchingOptions::caseSensitive)};
    const SnapshotEnvelope sent(compiler.compile(catalog, 1, Date::fromSecondsSince1970(1'750'000'000)),
                                EnforcementSettings(15, NetworkVerdict::block, true, {}, true));
    // Encoding and decoding puts the matching option to the test as well: if it were lost on the
    // way, the own allow would cover both spellings.
    update(SnapshotEnvelope::decode(sent.encoded()));
    source.running = {editor};
    start();

    send(1, openOf(editor, "/home/u/private/notes.txt", FileOperationSet::read));
    // Asks for modify as well as read, since the own rule grants full access to its folder.
    send(2, openOf(editor, "/home/u/Private/notes.txt", FileOperationSet::read | FileOperationSet::modify));
    EXPECT_EQ(source.answer(1), EndpointVerdict::deny());
    EXPECT_EQ(source.answer(2), EndpointVerdict::allow());
}

}  // namespace
}  // namespace harrowmet::testing

namespace harrowmet::testing {
namespace {

TEST_F(EnforcerTest, AFileWhosePathCannotBeReadGetsTheFallbackNeverAllow) {
    // Under an allow-everything default a readable path would be allowed: the unnamed file is not.
    struct Case {
        NetworkVerdict fallback;
        bool isLaunch;
        EndpointVerdict expected;
    };
    // Launches and opens differ only under a fallback of ask, where a launch is allowed and an
    // open is denied.
    const Case cases[] = {
        {NetworkVerdict::block, false, EndpointVerdict::deny()}, {NetworkVerdict::block, true, EndpointVerdict::deny()},
        {NetworkVerdict::ask, false, EndpointVerdict::deny()},   {NetworkVerdict::ask, true, EndpointVerdict::allow()},
        {NetworkVerdict::allow, false, EndpointVerdict::allow()}, {NetworkVerdict::allow, true, EndpointVerdict::allow()},
    };
    source.running = {plainTool};
    update(makeEnvelope(1));
    start();
    std::uint64_t id = 1;
    for (const Case& c : cases) {
        SettingsShape shape;
        shape.fallback = c.fallback;
        // Each case sends two events, so id is 1, 3, 5 and so on, and the versions are 2, 4, 6 up
        // to 12. Each is newer than the one before, without which the new fallback would be
        // ignored.
        update(makeEnvelope(id + 1, shape));
        executor.runUntilIdle();
        // The actor is given once with its identity and once with its pid alone; the verdict must
        // not depend on which.
        for (const std::optional<ProcessIdentity>& process : {std::optional<ProcessIdentity>(plainTool), std::optional<ProcessIdentity>()}) {
            send(id, EndpointAuthRequest{EndpointAuthRequest::UnnamedFile{plainTool.processID(), process, c.isLaunch}});
            EXPECT_EQ(source.answer(id), c.expected) << "fallback " << static_cast<int>(c.fallback) << (c.isLaunch ? " launch" : " open")
                                                     << (process ? "" : " by an unnamed program");
            ++id;
        }
    }
    // Even a fallback of ask raises no question here; it is turned into a verdict directly.
    EXPECT_TRUE(fileAsks.empty());
    EXPECT_TRUE(launchAsks.empty());
}

}  // namespace
}  // namespace harrowmet::testing
