#pragma once

// The endpoint enforcer: answers every program launch and file operation the event source holds, by the
// newest snapshot envelope it was given.
//
// Threading: one serialised object on its own executor. Every member below except the thread-safe
// health counters must be called on that executor (callers elsewhere hop there with runOn). The event
// source hands messages over on its own thread; they wait in a bounded inbox and are drained on the
// executor in arrival order. Asks run as tasks on the same executor, so while one waits for the
// application the loop goes on deciding other events. The one exception: a plain open of a process the
// executor has attributed, under the same snapshot and with no process news since, whose check asks
// nothing, is decided and answered on the source's thread as it arrives (EndpointFastDecider); only its
// activity record goes to the executor.
//
// Ask forwarders are asynchronous functions returning Task<std::optional<NetworkVerdict>> (no answer:
// none). The enforcer awaits them inside its own tasks and races them against a timer with withTimeout;
// a forwarder must end soon after its task is cancelled (when the timer wins).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "EndpointKit/Enforcer/EndpointFastDecider.h"
#include "EndpointKit/Messages/EndpointActivityRecord.h"
#include "EndpointKit/Messages/EndpointAuthRequest.h"
#include "EndpointKit/Messages/EndpointEventSource.h"
#include "EndpointKit/Messages/EndpointMessage.h"
#include "EndpointKit/Messages/EndpointVerdict.h"
#include "EndpointKit/Messages/FileAskRequest.h"
#include "EndpointKit/Messages/Lineage.h"
#include "EndpointKit/Service/EventPathWatchdog.h"
#include "FirewallCore/File/FileOperationSet.h"
#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Identity/ProcessIdentity.h"
#include "FirewallCore/Network/NetworkEnumerations.h"
#include "FirewallCore/Policy/PolicySource.h"
#include "FirewallCore/Process/ProcessPolicyResolver.h"
#include "FirewallCore/ProcessTree/ProcessTree.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/OneShot.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/TaskScope.h"
#include "Platform/Concurrency/Timer.h"
#include "SharedModels/Snapshot/SnapshotEnvelope.h"

namespace harrowmet {

class EndpointEnforcer {
public:
    using AskForwarder =
        std::function<Task<std::optional<NetworkVerdict>>(ProcessIdentity child, std::optional<AppIdentity> parentApp)>;
    using FileAskForwarder = std::function<Task<std::optional<NetworkVerdict>>(FileAskRequest request)>;
    /// Called synchronously on the enforcer's executor; must not call back into the enforcer.
    using ActivitySink = std::function<void(const EndpointActivityRecord&)>;

    /// Kept free before the kernel's deadline of every authorisation event.
    static constexpr Duration deadlineMargin = std::chrono::seconds(2);
    /// How long an allow or block answer to a file ask is applied to identical events.
    static constexpr Duration fileAnswerMemory = std::chrono::seconds(10);
    /// How many ancestors attribution fills in.
    static constexpr int ancestryDepth = 64;
    /// How long the records of opens decided on arrival gather before the executor reports them, and
    /// how many make it report them at once: the executor is not woken for each.
    static constexpr Duration arrivalReportDelay = std::chrono::milliseconds(20);
    static constexpr std::size_t arrivalReportBatch = 1024;

    /// Authorisation events waiting in the inbox above which the oldest are answered with the fallback at
    /// once. At the measured rate (well above 200 000 decisions a second) 20 000 waiting events are
    /// about 0.1 s of work, far inside any kernel deadline, and a few megabytes at most.
    static constexpr std::size_t defaultHighWaterMark = 20'000;

    struct Options {
        std::size_t highWaterMark = defaultHighWaterMark;
        /// Messages handled per executor job before other work (updates, ask answers) gets a turn.
        std::size_t batchSize = 256;
        /// Told when messages wait and when the enforcer takes them; none: nobody watches.
        std::shared_ptr<EventPathWatchdog> watchdog = nullptr;
        /// Plain opens of processes already attributed are decided on the source's thread as they
        /// arrive (see EndpointFastDecider), unless the source has more waiting; off: every event waits
        /// for the executor.
        bool decidesOpensOnArrival = true;
    };

    /// Trusted platform activity of one kind in one minute.
    struct TrustedKey {
        std::string subject;
        FilePath executable;
        std::optional<FilePath> originBundle;
        EndpointActivityRecord::TrustedActivityKind kind;
        std::int64_t minute;
        friend bool operator==(const TrustedKey&, const TrustedKey&) = default;
    };

    /// The identity of one question to the application about files.
    struct FileAskKey {
        std::string app;
        FilePath rulePath;
        /// As the policy asked them, before any remembered answer was applied.
        FileOperationSet operations;
        friend bool operator==(const FileAskKey&, const FileAskKey&) = default;
    };

    /// The decision for one path of one event.
    struct FileCheck {
        FilePath path;
        FileOperationSet requested;
        FileOperationSet allowed;
        FileOperationSet asked;
        PolicySource source;
        FileAskKey key;
        FilePath rulePath;
        bool includesSubpaths;

        bool isFullyAllowed() const { return allowed == requested; }
        friend bool operator==(const FileCheck&, const FileCheck&) = default;
    };

    /// How a file request kind turns its checks into one verdict, and what is reported.
    struct FileVerdictRule {
        enum class Kind {
            /// An open: whole, none, or the allowed part of the first check.
            partialOpen,
            /// The first check fully allowed, else deny.
            firstCheck,
            /// Every check fully allowed, else deny.
            everyCheck,
        };
        Kind kind;
        FilePath reportedPath;
        FileOperationSet reportedOperations;

        EndpointVerdict verdict(const std::vector<FileCheck>& checks) const;
    };

    struct PathToCheck {
        FilePath path;
        FileOperationSet operations;
    };

    /// The paths a file request checks and its verdict rule; none for `exec`.
    static std::optional<std::pair<std::vector<PathToCheck>, FileVerdictRule>> fileDispatch(
        const EndpointAuthRequest& request);

    /// `source` must outlive the enforcer; so must `executor` and `clock`.
    EndpointEnforcer(EndpointEventSource& source, Executor& executor, Clock& clock, AskForwarder askForwarder,
                     FileAskForwarder fileAskForwarder, ActivitySink activitySink, Options options);
    EndpointEnforcer(EndpointEventSource& source, Executor& executor, Clock& clock, AskForwarder askForwarder,
                     FileAskForwarder fileAskForwarder, ActivitySink activitySink)
        : EndpointEnforcer(source, executor, clock, std::move(askForwarder), std::move(fileAskForwarder),
                           std::move(activitySink), Options{}) {}
    EndpointEnforcer(const EndpointEnforcer&) = delete;
    EndpointEnforcer& operator=(const EndpointEnforcer&) = delete;
    /// On the executor. Events still waiting in the inbox or on an ask are answered with the fallback;
    /// later messages of the source are answered with it at once.
    ~EndpointEnforcer();

    /// Adopts the envelope when it is newer than the one held: clears the file-answer memory and applies
    /// kernel muting. Pending asks keep the envelope they started with.
    void update(const SnapshotEnvelope& envelope);
    void update(std::shared_ptr<const SnapshotEnvelope> envelope);

    /// The held snapshot's version; 0 without one.
    std::uint64_t currentVersion() const;
    std::size_t processCount() const { return tree_.count(); }

    /// The message loop. Spawn it on the enforcer's executor, once: it starts the source's stream (so that
    /// nothing arriving meanwhile is lost or answered without the policy), seeds the process tree, and
    /// ends when the stream has finished and every message taken was handled.
    Task<void> run();

    /// One lifecycle notification into the process tree.
    void apply(const EndpointNotification& notification);

    /// Decides one authorisation event: answered before it returns, or by an ask task it started. An
    /// exception inside is logged and the event answered with the fallback.
    void handle(std::uint64_t id, const EndpointAuthRequest& request, Instant deadline);

    /// The executable-path prefixes to mute: paths of exclusions whose application carries no lock.
    static std::vector<FilePath> mutedPrefixes(const SnapshotEnvelope& in);

    /// Thread-safe, for health: authorisation events answered with the fallback because the inbox was
    /// full, since start.
    std::uint64_t overflowAnswered() const { return inbox_->overflowAnswered.load(std::memory_order_relaxed); }
    /// Thread-safe: lifecycle notifications dropped, oldest first, because more than
    /// `notificationsPerHighWaterMark` times the high-water mark were waiting (the tree then fills in
    /// from lookups of running processes).
    std::uint64_t droppedNotifications() const {
        return inbox_->droppedNotifications.load(std::memory_order_relaxed);
    }
    static constexpr std::size_t notificationsPerHighWaterMark = 8;
    /// Thread-safe: messages waiting in the inbox.
    std::size_t waitingMessages() const;

    // Exposed for tests of the pieces; all on the executor.
    std::optional<ProcessIdentity> actingProcess(const EndpointAuthRequest& of);
    ProcessPolicyResolver::Attribution attribution(const ProcessIdentity& process, const SnapshotEnvelope& in);
    void completeAncestry(std::int32_t from, int maxDepth);
    FileCheck check(const FilePath& path, FileOperationSet requested, const EffectiveFilePolicy& policy,
                    const std::string& appKey) const;
    /// The check of a process whose governing application cannot be established: what every policy of
    /// the snapshot allows (the default's and each application's), nothing asked.
    static FileCheck strictestCheck(const FilePath& path, FileOperationSet requested, const PolicySnapshot& snapshot,
                                    const std::string& appKey);
    /// The policy's part of `check`: without the remembered answers.
    static FileCheck policyCheck(const FilePath& path, FileOperationSet requested, const EffectiveFilePolicy& policy,
                                 const std::string& appKey);
    /// The key a process's file asks and remembered answers go under.
    static std::string applicationKey(const ProcessPolicyResolver::Attribution& attribution,
                                      const ProcessIdentity& process);
    /// Thread-safe: what decides plain opens on arrival; none when the option is off.
    const std::shared_ptr<EndpointFastDecider>& fastDecider() const { return inbox_->fast; }
    static PolicySource reportSource(const std::vector<FileCheck>& checks);
    /// Remembered answers held, expired ones included; keys with waiters; pending asks.
    std::size_t fileAnswerMemoryCount() const { return fileAskMemo_.size(); }
    std::size_t fileWaiterTableCount() const { return fileAskWaiters_.size(); }
    std::size_t pendingFileAskCount() const { return pendingFileAsks_.size(); }

private:
    struct TrustedKeyHash {
        std::size_t operator()(const TrustedKey& key) const noexcept;
    };
    struct FileAskKeyHash {
        std::size_t operator()(const FileAskKey& key) const noexcept;
    };
    struct RememberedAnswer {
        bool allowed;
        Instant expires;
    };
    using Answer = std::optional<NetworkVerdict>;
    struct Waiter {
        OneShot<Answer> reply;
        ScopedTimer timer;
    };

    // The hand-over between the source's thread and the executor. Shared with the source's callbacks,
    // which may outlive the enforcer.
    struct Inbox {
        struct Queued {
            std::uint64_t sequence;
            EndpointMessage::Value message;
            // The fast decider's generation when the message arrived: what the attribution of an event
            // may be kept under.
            std::uint64_t generation = 0;
        };
        std::mutex mutex;
        std::deque<Queued> auths;          // authorisation events, oldest first
        std::deque<Queued> notifications;  // lifecycle notifications, oldest first
        std::uint64_t nextSequence = 0;
        bool drainPosted = false;
        // Notifications queued without waking the executor (more were on their way); the next message
        // wakes it, even one decided on arrival. Written under the mutex.
        std::atomic<bool> unposted{false};
        bool streamEnded = false;
        bool closed = false;  // the enforcer went away
        std::atomic<std::uint64_t> overflowAnswered{0};
        std::atomic<std::uint64_t> droppedNotifications{0};
        // How an overflowing event is answered, readable without the enforcer: see OverflowAnswer.
        std::atomic<int> overflowAnswer{0};
        std::shared_ptr<EventPathWatchdog> watchdog;
        // Set before the stream starts; none: every event waits for the executor.
        std::shared_ptr<EndpointFastDecider> fast;
    };
    enum OverflowAnswer { allowEverything = 0, fallbackAllow = 1, fallbackAsk = 2, fallbackBlock = 3 };

    static void enqueue(const std::shared_ptr<Inbox>& inbox, EndpointEventSource& source, Executor& executor,
                        std::size_t highWaterMark, EndpointMessage message, std::weak_ptr<EndpointEnforcer*> owner);
    static EndpointVerdict overflowVerdict(int mode, const EndpointAuthRequest& request);
    // After an event decided on arrival: wakes the executor for notifications queued without a wake-up.
    static void wakeForUnposted(const std::shared_ptr<Inbox>& inbox, Executor& executor,
                                const std::weak_ptr<EndpointEnforcer*>& owner);
    static void postDrain(Executor& executor, const std::weak_ptr<EndpointEnforcer*>& owner);
    // On the source's thread: answers a plain open at once when the fast decider can; false otherwise.
    static bool decideOnArrival(const std::shared_ptr<Inbox>& inbox, EndpointEventSource& source, Executor& executor,
                                const EndpointMessage::Auth& auth, const std::weak_ptr<EndpointEnforcer*>& owner);
    void drain();
    void reportDecidedOnArrival();
    void scheduleArrivalReport();
    void noteOverflowForLog();

    void answer(std::uint64_t id, const EndpointVerdict& verdict);
    void report(const EndpointActivityRecord& record);
    EndpointVerdict fallbackFor(const EndpointAuthRequest& request) const;

    void applyMuting(const SnapshotEnvelope& envelope);
    void countTrustedApple(const ProcessIdentity& process, const ProcessPolicyResolver::Attribution& attribution,
                           const EndpointAuthRequest& request);
    void flushTrustedCounts();
    ProcessPolicyResolver::TrustTest trustTest(const SnapshotEnvelope& envelope) const;

    // Launches.
    void decideLaunch(std::uint64_t id, const EndpointAuthRequest::Exec& exec, Instant deadline,
                      const std::shared_ptr<const SnapshotEnvelope>& envelope,
                      std::optional<ProcessPolicyResolver::Attribution> parentAttribution);
    Task<void> launchAskTask(std::uint64_t id, ProcessIdentity child, ProcessPolicyResolver::ExecDecision decision,
                             Instant deadline, std::shared_ptr<const SnapshotEnvelope> envelope, Lineage lineage);
    // An allowed launch: the tree holds the process as running the program.
    void noteLaunched(const ProcessIdentity& program);
    Task<EndpointVerdict> askExec(ProcessIdentity child, std::optional<AppIdentity> parentApp, Instant deadline,
                                  const EnforcementSettings& settings);

    // Files.
    void decideFile(std::uint64_t id, const ProcessIdentity& process, const std::vector<PathToCheck>& paths,
                    Instant deadline, const std::shared_ptr<const SnapshotEnvelope>& envelope,
                    const FileVerdictRule& finish, const ProcessPolicyResolver::Attribution* knownAttribution);
    Task<void> fileAskTask(std::uint64_t id, ProcessIdentity process, std::vector<FileCheck> checks, Instant deadline,
                           std::shared_ptr<const SnapshotEnvelope> envelope, FileVerdictRule finish,
                           std::optional<AppIdentity> governingApp, Lineage lineage);
    Task<bool> askFile(FileAskRequest request, FileAskKey key, Instant deadline, const EnforcementSettings& settings);
    Task<Answer> awaitFileAnswer(FileAskKey key, Duration budget);
    Task<void> pendingFileAsk(FileAskKey key, FileAskRequest request, Duration limit);
    void resumeFileWaiter(const FileAskKey& key, std::uint64_t waiter, Answer answer);
    void finishFileAsk(const FileAskKey& key, Answer answer);
    void rememberFileAnswer(const FileAskKey& key, bool allowed);

    EndpointEventSource& source_;
    Executor& executor_;
    Clock& clock_;
    const AskForwarder askForwarder_;
    const FileAskForwarder fileAskForwarder_;
    const ActivitySink activitySink_;
    const Log& log_;
    const Options options_;

    ProcessTree tree_;
    // Notifications were dropped since the start: a process the tree lacks may be one whose creation
    // was among them, so it is recorded without a lineage instead of under its live parents. Every
    // process running at the start was read then; only a failed reading leaves others unknown.
    bool newsLost_ = false;
    std::uint64_t droppedSeen_ = 0;
    // Records `process`, which the tree lacks: under its live parents, or without a lineage once
    // news were lost.
    void recordUnknown(const ProcessIdentity& process);
    std::shared_ptr<const SnapshotEnvelope> envelope_;
    std::unordered_map<FileAskKey, TaskHandle, FileAskKeyHash> pendingFileAsks_;
    std::unordered_map<FileAskKey, RememberedAnswer, FileAskKeyHash> fileAskMemo_;
    std::unordered_map<FileAskKey, std::unordered_map<std::uint64_t, Waiter>, FileAskKeyHash> fileAskWaiters_;
    std::vector<FilePath> mutedPrefixes_;
    std::unordered_map<TrustedKey, std::int64_t, TrustedKeyHash> trustedCounts_;
    std::int64_t trustedMinute_ = 0;

    std::uint64_t nextWaiterID_ = 0;
    std::size_t memoSweepAt_ = 64;  // sweep expired answers once the memory reaches this size

    // Events whose ask task has not answered yet, with the answer they get if the enforcer goes first.
    std::unordered_map<std::uint64_t, EndpointVerdict> askedEvents_;

    // The event being handled synchronously, so that a failure can still answer it once.
    std::optional<std::uint64_t> handlingID_;
    // The generation it arrived under, when it came through the inbox.
    std::optional<std::uint64_t> handlingGeneration_;
    bool handlingAnswered_ = false;

    const std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    std::optional<OneShot<bool>::Producer> streamFinished_;  // dropped with the enforcer: run() then ends
    bool running_ = false;
    bool fallbackTold_ = false;
    std::uint64_t overflowLogged_ = 0;
    std::uint64_t droppedLogged_ = 0;
    std::optional<Instant> overflowLoggedAt_;
    ScopedTimer overflowLogTimer_;
    ScopedTimer arrivalReportTimer_;

    // Jobs and callbacks that may run after the enforcer went hold this weakly and check it on the executor.
    const std::shared_ptr<EndpointEnforcer*> alive_ = std::make_shared<EndpointEnforcer*>(this);
    TaskScope tasks_;  // last: its tasks are abandoned before the state they use goes
};

}  // namespace harrowmet
