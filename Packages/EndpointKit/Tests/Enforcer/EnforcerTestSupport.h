/*
 * Tests push messages through the source's stored handler and then drain a manual executor, so
 * each outcome can be read back from the recorded answers, the activity records or the parked
 * questions. The policy part compiles a small catalog into a snapshot whose apps and paths lead to
 * known verdicts, and wraps it with settings in an envelope. The fixture joins the two: its ask
 * forwarders store each question with the virtual time and a one-shot that the test resolves
 * later. A message can be pushed only after the enforcer has subscribed through messages(). A
 * second, condition-variable based source serves tests with real threads.
 */
#pragma once

// A scripted event source, a small policy world and a fixture that runs the enforcer on a manual
// executor with a virtual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "EndpointKit/Enforcer/EndpointEnforcer.h"
#include "FirewallCore/Policy/PolicyCatalog.h"
#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "HarrowmetSupport/Logging/CapturingLogSink.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/OneShot.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/VirtualClock.h"

namespace harrowmet::testing {

using namespace std::chrono_literals;
using Answer = std::optional<NetworkVerdict>;

/// Plays the kernel: messages are pushed by the test, answers and mute calls are recorded.
class ScriptedEventSource final : public EndpointEventSource {
public:
    // Only stores the handlers; push() and finish() call them later on the caller's own thread.
    // started() tells whether this has happened.
    void messages(MessageHandler onMessage, FinishHandler onFinished) override {
        onMessage_ = std::move(onMessage);
        onFinished_ = std::move(onFinished);
    }
    void respond(std::uint64_t id, const EndpointVerdict& verdict) override {
        std::lock_guard lock(mutex_);
        // Every call is counted, but emplace keeps the first verdict for an id. If event 7 is
        // allowed and then denied, answer(7) stays allow, answerCount(7) is 2 and
        // repeatedAnswers() is 1.
        ++answerCounts_[id];
        answers_.emplace(id, verdict);
    }
    std::vector<ProcessIdentity> runningProcesses() override { return running; }
    std::optional<ProcessIdentity> identityOfRunningProcess(std::int32_t processID) override {
        // Counted before the failure check, so a lookup that throws still shows up. An unlisted
        // pid gives nullopt instead, which keeps "no such process" apart from "table unreadable".
        ++lookups;
        if (failLookups) throw std::runtime_error("process table unreadable");
        const auto found = inspectable.find(processID);
        if (found == inspectable.end()) return std::nullopt;
        return found->second;
    }
    bool mute(const std::vector<FilePath>& prefixes) override {
        // Recorded even when muteSucceeds is false, so a test can check both what was requested
        // and how a refusal is handled.
        muteCalls.push_back(prefixes);
        return muteSucceeds;
    }
    bool hasMoreWaiting() const override { return moreWaiting; }

    bool started() const { return static_cast<bool>(onMessage_); }
    void push(EndpointMessage message) { onMessage_(std::move(message)); }
    // The deadline is an absolute instant; EnforcerTest::send() derives it from a duration.
    void auth(std::uint64_t id, EndpointAuthRequest request, Instant deadline) {
        push(EndpointMessage{EndpointMessage::Auth{id, std::move(request), deadline}});
    }
    void notify(EndpointNotification notification) {
        push(EndpointMessage{EndpointMessage::Notify{std::move(notification)}});
    }
    void finish() { onFinished_(); }

    // Empty means that the event has not been answered yet, which is how tests show that it is
    // still being held.
    std::optional<EndpointVerdict> answer(std::uint64_t id) const {
        std::lock_guard lock(mutex_);
        const auto found = answers_.find(id);
        if (found == answers_.end()) return std::nullopt;
        return found->second;
    }
    std::size_t answerCount(std::uint64_t id) const {
        std::lock_guard lock(mutex_);
        const auto found = answerCounts_.find(id);
        return found == answerCounts_.end() ? 0 : found->second;
    }
    // Counts distinct event ids, not calls to respond().
    std::size_t answeredEvents() const {
        std::lock_guard lock(mutex_);
        return answerCounts_.size();
    }
    /// Events answered more than once.
    std::size_t repeatedAnswers() const {
        std::lock_guard lock(mutex_);
        std::size_t repeated = 0;
        for (const auto& [id, count] : answerCounts_) repeated += count > 1 ? 1 : 0;
        return repeated;
    }

    // The mutex covers only the two answer maps. The fields from here to muteCalls are read and
    // written without it, so change them on the thread that runs the enforcer.
    std::vector<ProcessIdentity> running;
    std::unordered_map<std::int32_t, ProcessIdentity> inspectable;
    int lookups = 0;
    bool failLookups = false;
    bool muteSucceeds = true;
    bool moreWaiting = false;
    std::vector<std::vector<FilePath>> muteCalls;

private:
    MessageHandler onMessage_;
    FinishHandler onFinished_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, EndpointVerdict> answers_;
    std::unordered_map<std::uint64_t, std::size_t> answerCounts_;
};

// ---- The policy world ----

inline const AppIdentity editorApp{"com.example.editor"};
// These identifiers repeat the bundle given to the process of the same name further down. Change
// both together, or the process no longer falls under its app's policy.
inline const AppIdentity launcherApp{"com.example.launcher"};  // child processes: ask
inline const AppIdentity blockerApp{"com.example.blocker"};    // child processes: block
inline const AppIdentity trustedApp{"com.example.trusted"};
inline const AppIdentity lockedApp{"com.example.locked"};      // trusted, but carries a lock

// Each call draws a new random id, so two snapshots built from the same rules differ in their rule
// ids; compare rules by path.
inline FileRule rule(const std::string& path, bool subpaths, FileAccessGrant grant) {
    return FileRule(Uuid::random(), FilePath(path), subpaths, grant);
}

/// The editor's own file rules under a default grant that allows everything: "/secret" and "/vault" ask
/// everything (two rule paths), "/docs" allows read and asks create and modify, "/blocked" denies
/// everything, "/mixed" allows read alone.
inline std::vector<FileRule> editorRules() {
    // In the two-set grants the first set is allowed and the second asked. An operation in neither
    // is not granted: modify under "/mixed" is one, while under "/docs" it is asked.
    return {rule("/secret", true, FileAccessGrant::ask), rule("/vault", true, FileAccessGrant::ask),
            rule("/docs", true, FileAccessGrant(FileOperationSet::read, FileOperationSet::create | FileOperationSet::modify)),
            rule("/blocked", true, FileAccessGrant::noAccess),
            rule("/mixed", true, FileAccessGrant(FileOperationSet::read, FileOperationSet::none))};
}

// globalDefault reaches the apps that follow the global file policy. The editor and the extra apps
// carry their own full-access default and keep it whatever is passed here.
inline PolicySnapshot makeSnapshot(std::uint64_t version, FileAccessGrant globalDefault = FileAccessGrant::fullAccess,
                                   std::size_t extraApps = 0) {
    PolicyCatalog::AppPolicies apps;
    apps.emplace(editorApp, AppPolicy(editorApp, AppNetworkPolicy::followGlobal(),
                                      AppFilePolicy::own(OwnFilePolicy(FileAccessGrant::fullAccess, editorRules(), false)),
                                      AppChildProcessPolicy::followGlobal()));
    // The launcher and the blocker override the child-process policy alone; their network and file
    // policies still come from the global one.
    apps.emplace(launcherApp, AppPolicy(launcherApp, AppNetworkPolicy::followGlobal(), AppFilePolicy::followGlobal(),
                                        AppChildProcessPolicy::own(ChildProcessPolicy::ask)));
    apps.emplace(blockerApp, AppPolicy(blockerApp, AppNetworkPolicy::followGlobal(), AppFilePolicy::followGlobal(),
                                       AppChildProcessPolicy::own(ChildProcessPolicy::block)));
    apps.emplace(trustedApp, AppPolicy::followGlobal(trustedApp));
    apps.emplace(lockedApp, AppPolicy::followGlobal(lockedApp));
    // The index makes each identity and rule path distinct: extraApps = 2 adds app0 with
    // "/data/app0" and app1 with "/data/app1". With equal identities, emplace would drop the later
    // one.
    for (std::size_t i = 0; i < extraApps; ++i) {
        const AppIdentity app("com.example.app" + std::to_string(i));
        apps.emplace(app, AppPolicy(app, AppNetworkPolicy::followGlobal(),
                                    AppFilePolicy::own(OwnFilePolicy(FileAccessGrant::fullAccess,
                                                                     {rule("/data/app" + std::to_string(i), true,
                                                                           FileAccessGrant::readOnly)},
                                                                     true)),
                                    AppChildProcessPolicy::followGlobal()));
    }
    // This entry is all that separates lockedApp from trustedApp, since both follow the global
    // policy otherwise.
    PolicyCatalog::ForcedPolicies locks;
    locks.emplace(lockedApp, ForcedPolicy(ForcedNetworkPolicy(true, {}), ForcedFilePolicy()));
    const PolicyCatalog catalog(GlobalPolicy(NetworkPolicy(NetworkMode::allowByDefault, {}, {}),
                                             GlobalFilePolicy{globalDefault, {}}, ChildProcessPolicy::followParent),
                                std::move(apps), ForcedPolicy::none(), std::move(locks));
    const PolicyCompiler compiler{EffectivePolicyResolver(FilePathMatchingOptions::default_)};
    // The fixed date keeps the compiled snapshot independent of the time at which the test runs.
    return compiler.compile(catalog, version, Date::fromSecondsSince1970(1'750'000'000));
}

// Named settings with defaults, so a test changes one field and leaves the rest. makeEnvelope()
// passes them on in the argument order of EnforcementSettings, which differs from the order here.
struct SettingsShape {
    // Shorter than the 60 s deadline that send() gives, so with both defaults the ask timeout is
    // the tighter limit.
    double askTimeoutSeconds = 15;
    NetworkVerdict fallback = NetworkVerdict::block;
    bool enforcing = true;
    bool trustsApple = true;
    // Both apps are excluded under the folder their process runs from. As lockedApp also has a
    // forced policy, comparing the two shows what a lock does to an exclusion.
    std::vector<MonitoringExclusion> excluded = {MonitoringExclusion(trustedApp, FilePath("/opt/trusted")),
                                                 MonitoringExclusion(lockedApp, FilePath("/opt/locked"))};
};

inline SnapshotEnvelope makeEnvelope(std::uint64_t version, SettingsShape shape = {},
                                     FileAccessGrant globalDefault = FileAccessGrant::fullAccess) {
    return SnapshotEnvelope(makeSnapshot(version, globalDefault),
                            EnforcementSettings(shape.askTimeoutSeconds, shape.fallback, shape.enforcing,
                                                std::move(shape.excluded), shape.trustsApple));
}

/// A process; by default a child of pid 1.
inline ProcessIdentity proc(std::int32_t pid, const std::string& executable,
                            std::optional<std::string> bundle = std::nullopt, std::int32_t parent = 1,
                            bool platform = false) {
    // The platform argument sets both the process flag and the code identity, so the two cannot
    // disagree.
    const CodeIdentity code = platform ? CodeIdentity(SignerType::platform, true) : CodeIdentity::unknown;
    return ProcessIdentity(pid, parent, FilePath(executable), bundle, std::nullopt, std::nullopt, platform, code,
                           std::nullopt, std::nullopt, std::nullopt);
}

inline const ProcessIdentity editor = proc(100, "/usr/lib/editor/editor", "com.example.editor");
inline const ProcessIdentity launcher = proc(200, "/usr/lib/launcher/launcher", "com.example.launcher");
inline const ProcessIdentity blocker = proc(300, "/usr/lib/blocker/blocker", "com.example.blocker");
// The executables of this process and the next lie under the excluded prefixes "/opt/trusted" and
// "/opt/locked"; moving either would take it out of its exclusion.
inline const ProcessIdentity trusted = proc(400, "/opt/trusted/bin/trusted", "com.example.trusted");
inline const ProcessIdentity locked = proc(500, "/opt/locked/bin/locked", "com.example.locked");
// Has no bundle identifier, so none of the app policies above names it.
inline const ProcessIdentity plainTool = proc(600, "/usr/local/bin/tool");
inline const ProcessIdentity platformTool = proc(700, "/usr/bin/ls", std::nullopt, 1, true);

// The request's parent is separate from the child's own parent field. execOf(proc(901, path), 200)
// names the launcher as parent while the identity itself still says pid 1.
inline EndpointAuthRequest execOf(const ProcessIdentity& child, std::int32_t parent) {
    return EndpointAuthRequest{EndpointAuthRequest::Exec{child, parent}};
}
inline EndpointAuthRequest openOf(const ProcessIdentity& process, const std::string& path, FileOperationSet operations) {
    return EndpointAuthRequest{EndpointAuthRequest::FileAccess{process, FilePath(path), operations}};
}
inline EndpointAuthRequest deleteOf(const ProcessIdentity& process, const std::string& path) {
    return EndpointAuthRequest{EndpointAuthRequest::Delete{process, FilePath(path)}};
}

/// One question the enforcer put to the application, answered by the test.
template <class Question>
struct PendingQuestion {
    Question question;
    Instant askedAt;
    // Copies share one result: resolving this one resumes the coroutine that waits on the copy
    // given to awaitReply(). A reply of nullopt is an answer without a verdict, not a missing
    // answer.
    OneShot<Answer> reply;
};

// Takes the one-shot by value so that the coroutine frame owns a copy. The forwarder's local is
// gone, and the question vector may have reallocated, by the time the reply comes.
inline Task<Answer> awaitReply(OneShot<Answer> reply) {
    Answer answer = co_await reply.wait();
    co_return answer;
}

struct LaunchQuestion {
    ProcessIdentity child;
    std::optional<AppIdentity> parentApp;
};

// SetUp() builds the enforcer but does not start its loop, so a test can rebuild it with other
// options or apply a snapshot first. After start(), send() and advance() do the work on the
// calling thread.
class EnforcerTest : public ::testing::Test {
protected:
    void SetUp() override { makeEnforcer(); }

    void makeEnforcer(EndpointEnforcer::Options options = {}, bool withForwarders = true) {
        // The old enforcer goes first, so that two never share the source, executor and clock.
        enforcer.reset();
        EndpointEnforcer::AskForwarder ask;
        EndpointEnforcer::FileAskForwarder fileAsk;
        // Otherwise both functions stay empty, which tells the enforcer that there is nobody to
        // ask.
        if (withForwarders) {
            ask = [this](ProcessIdentity child, std::optional<AppIdentity> parentApp) {
                OneShot<Answer> reply;
                // Stored when the forwarder is called, not when the returned task first runs, so
                // askedAt is the moment of the question.
                launchAsks.push_back({LaunchQuestion{std::move(child), std::move(parentApp)}, clock.now(), reply});
                return awaitReply(reply);
            };
            fileAsk = [this](FileAskRequest request) {
                OneShot<Answer> reply;
                fileAsks.push_back({std::move(request), clock.now(), reply});
                return awaitReply(reply);
            };
        }
        enforcer = std::make_unique<EndpointEnforcer>(
            source, executor, clock, std::move(ask), std::move(fileAsk),
            [this](const EndpointActivityRecord& record) { records.push_back(record); }, options);
    }

    /// Starts the message loop.
    void start() {
        loop = spawn(executor, enforcer->run());
        // Lets run() get as far as waiting for messages, so a test can push as soon as this
        // returns.
        executor.runUntilIdle();
    }

    void update(const SnapshotEnvelope& envelope) { enforcer->update(envelope); }

    /// Sends an authorisation event and runs the enforcer until idle.
    void send(std::uint64_t id, EndpointAuthRequest request, Duration deadlineIn = 60s) {
        // Measured from virtual now: at 10 s the default gives a deadline of 70 s. Draining the
        // executor does not move the clock, so a question stays open until the test replies or
        // advances time.
        source.auth(id, std::move(request), clock.now() + deadlineIn);
        executor.runUntilIdle();
    }
    void advance(Duration by) { clock.advance(by, executor); }

    std::vector<EndpointActivityRecord::Exec> execRecords() const { return recordsOf<EndpointActivityRecord::Exec>(); }
    std::vector<EndpointActivityRecord::File> fileRecords() const { return recordsOf<EndpointActivityRecord::File>(); }
    std::vector<EndpointActivityRecord::TrustedApple> trustedRecords() const {
        return recordsOf<EndpointActivityRecord::TrustedApple>();
    }
    template <class R>
    std::vector<R> recordsOf() const {
        // Keeps the order of arrival and returns copies, so the result stays valid while more
        // records come in.
        std::vector<R> found;
        for (const auto& record : records) {
            if (const auto* r = std::get_if<R>(&record.value)) found.push_back(*r);
        }
        return found;
    }

    std::shared_ptr<CapturingLogSink> logSink = std::make_shared<CapturingLogSink>();
    ScopedLogSink scopedSink{logSink};
    ManualExecutor executor;
    VirtualClock clock;
    ScriptedEventSource source;
    std::vector<EndpointActivityRecord> records;
    std::vector<PendingQuestion<LaunchQuestion>> launchAsks;
    std::vector<PendingQuestion<FileAskRequest>> fileAsks;
    // Declared after the executor, clock, source and vectors it refers to, so it is destroyed
    // before them.
    std::unique_ptr<EndpointEnforcer> enforcer;
    TaskHandle loop;

    void TearDown() override {
        // The enforcer goes first, then the drain lets work it left queued finish while the
        // members it may touch still exist.
        enforcer.reset();
        executor.runUntilIdle();
    }
};

/// Counts answers and lets the test wait for a number of them, with a generous bound.
class CountingSource final : public EndpointEventSource {
public:
    void messages(MessageHandler onMessage, FinishHandler onFinished) override {
        std::lock_guard lock(mutex_);
        onMessage_ = std::move(onMessage);
        onFinished_ = std::move(onFinished);
        // The enforcer subscribes on its own queue while the test blocks in waitForStream() on
        // another thread, so it has to be woken.
        changed_.notify_all();
    }
    void respond(std::uint64_t id, const EndpointVerdict&) override {
        std::lock_guard lock(mutex_);
        // Counts surplus answers, unlike ScriptedEventSource::repeatedAnswers(), which counts
        // events: three answers to one id add 2 here and 1 there.
        if (!answered_.insert(id).second) ++repeated_;
        changed_.notify_all();
    }
    std::vector<ProcessIdentity> runningProcesses() override { return {editor}; }
    std::optional<ProcessIdentity> identityOfRunningProcess(std::int32_t) override { return std::nullopt; }
    bool mute(const std::vector<FilePath>&) override { return true; }

    bool waitForStream() {
        std::unique_lock lock(mutex_);
        // The predicate covers a subscription that came before the wait as well as spurious
        // wake-ups; false means that 30 s passed without one.
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return static_cast<bool>(onMessage_); });
    }
    // Reads the handler without the lock, so call it only after waitForStream() has returned true.
    void push(EndpointMessage message) { onMessage_(std::move(message)); }
    bool waitForAnswers(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Waits for distinct ids, so a repeated answer does not bring the count any closer.
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return answered_.size() >= count; });
    }
    std::size_t repeated() {
        std::lock_guard lock(mutex_);
        return repeated_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    MessageHandler onMessage_;
    FinishHandler onFinished_;
    std::unordered_set<std::uint64_t> answered_;
    std::size_t repeated_ = 0;
};

}  // namespace harrowmet::testing
