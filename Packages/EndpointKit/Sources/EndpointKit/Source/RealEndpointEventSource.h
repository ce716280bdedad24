#pragma once

// The endpoint service's kernel event source on Linux: fanotify permission events for launches
// (FAN_OPEN_EXEC_PERM -> exec) and opens (FAN_OPEN_PERM -> fileAccess) on the configured mounts and
// folders, and the netlink proc connector for fork, exec and exit.
//
// A held event blocks the thread that execs or opens, and the service's own opens of marked files are
// held too. So the reader thread answers at once, without queueing, everything that must not wait: the
// service's own opens, the opens of muted executables, the open that accompanies an allowed exec and
// events whose process vanished. It reads only /proc, never a file a mark might cover. Identities (which
// may read the package database) are built on a second thread, the converter, which hands the messages
// on; while it has nothing else to do it opens a new process's system call file at the fork, ahead of the
// launch that mostly follows. While the converter is idle, the reader converts an open of a short batch
// itself when /proc tells all it needs: the exec's own open, or an open of a process whose identity it
// holds (each hand-over is a wake-up the opener waits for); so too a launch whose program's code is known
// without reading a file, and the process news that need no identity read (forks, exits, the exec of a
// program a launch was just decided for), holding their notifications to the end of its batch; a long
// batch goes to the converter, which hands its decisions to the enforcer while more waits. The reader's own answers to a batch go out
// together once the batch is decided: every answer wakes every opener the group holds. Every wait has a
// timeout. Process news are read before every batch of fanotify events (their order
// needs it), unless the eBPF process news show that none can be waiting;
// after news the reader leaves the connector's socket unwatched for a short spell, so that the forks,
// execs and exits of a busy machine wait there for that read instead of each waking the reader (a
// wake-up the launching process pays for). Each event carries its deadline from the moment it is read:
// one still waiting for the converter or the enforcer at its deadline is answered by the reader with the
// policy's fallback, as is one whose process could not be read while the opener still exists. Events
// that arrive before the enforcer reads the stream are held, in order, and handed over when it does.
// Stopping allows whatever is left (as closing the group would).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "EndpointKit/Messages/EndpointEventSource.h"
#include "EndpointKit/Source/LoaderLaunches.h"
#include "EndpointKit/Service/EndpointSetupError.h"
#include "EndpointKit/Service/EventPathWatchdog.h"
#include "Platform/CodeSigning/ExecutableIdentity.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/EndpointSecurity/DescriptorReserve.h"
#include "Platform/EndpointSecurity/FanotifyGroup.h"
#include "Platform/EndpointSecurity/MountTracker.h"
#include "Platform/EndpointSecurity/OpenSyscall.h"
#include "Platform/EndpointSecurity/ProcConnector.h"
#include "Platform/EndpointSecurity/ProcessNewsRing.h"
#include "SharedModels/ProcessInspection/ProcessInspector.h"

namespace harrowmet {

class RealEndpointEventSource final : public EndpointEventSource {
public:
    struct Options {
        /// Every file system that can hold programs or data mounted at or below these folders is marked
        /// whole, in every mount namespace, following mounts as they come and go: {"/"} for the whole
        /// machine; a test gives a tmpfs of its own.
        std::vector<std::string> fileSystems;
        /// Folders marked with their direct entries (tests mark a private temporary folder).
        std::vector<std::string> folders;
        /// The service's own process, whose opens are allowed at once. 0: this process.
        std::int32_t servicePid = 0;
        /// How long the enforcer may take over one event (fanotify itself has no deadline).
        Duration decisionBudget = std::chrono::seconds(30);
        /// Off: keep the process table from /proc only (tests of that mode).
        bool useProcConnector = true;
        /// With the proc connector: also the eBPF process news, which name the task that made each
        /// process where the connector names the parent the kernel gave it (another with CLONE_PARENT).
        bool useProcessNews = true;
        /// Null: ProcessInspector::system() and the process-wide code-signing reader.
        const ProcessInspector* inspector = nullptr;
        std::shared_ptr<ExecutableIdentitySource> code;
        /// Told of the reader's turns and the converter's progress; none: nobody watches.
        std::shared_ptr<EventPathWatchdog> watchdog;
        /// Runs on the converter before each unit of work (tests stop the converter with it).
        std::function<void()> beforeConversion;
        /// Placeholder descriptors the reader holds back for the event path.
        std::size_t descriptorReserve = 64;
        /// The dynamic loaders whose direct runs are launches of the program they load. Empty: the
        /// system's (DynamicLoaders::system()).
        std::vector<std::string> dynamicLoaders;
    };

    /// What health and the logs report besides the client state. Counters are since start.
    struct Health {
        bool procConnectorRunning = false;
        /// Why it is not running (the namespace limit, a failed socket); empty when it runs.
        std::string procConnectorProblem;
        /// The eBPF process news name each fork's maker; without them a fork is judged by the parent the
        /// connector names, which a child made with CLONE_PARENT does not have.
        bool processNewsRunning = false;
        /// Why they are not read; empty when they are.
        std::string processNewsProblem;
        bool namespaceLimit = false;
        bool auditEnabled = false;
        std::uint64_t emitted = 0;            // authorisation events handed to the enforcer
        std::uint64_t ownOpens = 0;           // the service's own opens, allowed at once
        std::uint64_t mutedAnswered = 0;      // events of muted executables, allowed at once
        std::uint64_t foldedExecOpens = 0;    // opens (and interpreter loads) of an allowed exec
        std::uint64_t vanished = 0;           // opener gone before it could be read: allowed
        std::uint64_t unreadableProcess = 0;  // opener still there but not readable: the fallback
        std::uint64_t unreadableFlags = 0;    // opens decided as read and write
        std::uint64_t expired = 0;            // no verdict within the budget: the fallback
        std::uint64_t heldBeforeStart = 0;    // arrived before the enforcer read the stream: held for it
        std::uint64_t descriptorShortages = 0; // reads that failed for want of descriptors
        std::uint64_t answeredAtStop = 0;     // pending when the source stopped: allowed
        std::uint64_t resynchronisations = 0; // process table rebuilt from /proc
        std::uint64_t loaderLaunches = 0;     // a loader's open of its program decided as a launch
        std::uint64_t overlayBackingOpens = 0; // an overlay's open of the file beneath one just allowed
        std::uint64_t renamed = 0;            // files named again through a mount of this namespace
        std::uint64_t unplaceable = 0;        // files no mount of this namespace reaches: decided as unnamed
        std::uint64_t namedElsewhere = 0;     // files of file systems only other namespaces mount: their path there
        std::uint64_t connectorReadsSpared = 0; // batches taken without reading the connector: nothing could wait there
        std::uint64_t markedFileSystems = 0;  // file-system marks set (again at each mount change)
        std::uint64_t unmarkedMounts = 0;     // mounts that could not be reached or marked
        std::size_t mountNamespaces = 0;      // mount namespaces followed
    };

    /// Opens the fanotify group with its marks and the proc connector, and starts reading. Messages that
    /// arrive before `messages` is called are held in order (events within their deadline) for it.
    static std::variant<std::unique_ptr<RealEndpointEventSource>, EndpointSetupError> make(Options options);

    /// The service's factory: `make` with these options on every attempt.
    static EndpointSourceFactory factory(Options options);

    RealEndpointEventSource(const RealEndpointEventSource&) = delete;
    RealEndpointEventSource& operator=(const RealEndpointEventSource&) = delete;
    ~RealEndpointEventSource() override;

    void messages(MessageHandler onMessage, FinishHandler onFinished) override;
    void respond(std::uint64_t id, const EndpointVerdict& verdict) override;
    std::vector<ProcessIdentity> runningProcesses() override;
    std::optional<ProcessIdentity> identityOfRunningProcess(std::int32_t processID) override;
    /// Executables at or below these paths are answered at once, by their process's executable as
    /// identified by (pid, start time). Always applied: nothing in the kernel can refuse it.
    bool mute(const std::vector<FilePath>& executablePathPrefixes) override;
    void setFallback(bool allowsLaunches, bool allowsFileAccess) override;
    bool hasMoreWaiting() const override;

    /// Stops reading, allows every pending event, removes the marks and finishes the stream. Idempotent;
    /// the destructor calls it.
    void stop();

    Health health() const;

    /// Authorisation events not yet answered.
    std::size_t pendingCount() const;

private:
    // An answer the reader holds back until its batch is decided.
    struct HeldAnswer {
        int fd;
        bool allow;
    };
    struct Pending {
        int fd;
        Instant deadline;
        FileOperationSet requested;
        bool isExec;
        // An exec's thread and system call: once allowed, the interpreter loads of the same call fold in.
        std::int32_t threadID;
        std::optional<SyscallLine> line;
        // An overlay's own file: once allowed, the opens beneath it in the same call fold in.
        bool stacked = false;
        std::string name;
    };
    // An overlay file just allowed to a thread, and the system call that opened it.
    struct OverlayOpen {
        SyscallLine line;
        std::string name;
    };

    // One unit of work for the resolver thread, in arrival order.
    struct Work {
        enum class Kind { exec, open, fork, execNotice, exit, resynchronise };
        Kind kind;
        FanotifyEvent event{};
        std::int32_t processID = 0;
        std::int32_t otherProcessID = 0;
        FileOperationSet operations;  // open: what it asks for, once read
        Instant deadline{};            // exec and open: from the moment the event was read
        /// fork: who made the child is not known (its parent is not `otherProcessID` for certain).
        bool makerUnknown = false;
        /// execNotice: the image the exec loaded, from the process news; none: read from /proc.
        std::optional<ProcessInspector::ExecImage> image{};
        /// open: how often the converter put it back behind other work while its opener was running.
        std::uint8_t putBack = 0;
    };
    // The event the converter works on, answerable by the reader once overdue (under workMutex_).
    struct InHand {
        int fd;
        bool isExec;
        Instant deadline;
        bool answered = false;
    };

    // Reader-thread caches (trusted only while the proc connector runs: its exit and exec
    // notifications arrive before any later event of a reused pid).
    struct MutedState {
        std::uint64_t startTicks = 0;
        std::uint64_t generation = 0;
        bool muted = false;
    };

    RealEndpointEventSource(Options options, FanotifyGroup group, std::optional<ProcConnector> connector,
                            std::string connectorProblem, bool namespaceLimit, std::unique_ptr<ProcessNewsRing> news,
                            std::string newsProblem);

    const ProcessInspector& inspector() const;

    void readLoop();
    // Reads the group of stacked file systems and hands its events to the reader (whose thread must not
    // do that read: it answers the opens the read causes beneath).
    void stackedReadLoop();
    // The events the stacked reader handed over.
    std::vector<FanotifyEvent> takeStackedEvents();
    // Names the event's file in this mount namespace (`path` changes when another namespace's mount
    // named it, and says so when no mount of ours reaches the file). True when the event is answered
    // already: the open beneath an overlay file just allowed in the same call.
    bool answeredWhileNaming(const Work& work, DescriptorPath& path, const std::optional<SyscallLine>& line);
    void resolveLoop();
    void handleFanotify(const FanotifyEvent& event, Instant deadline);
    void handleConnector(const ProcConnector::Batch& batch);
    // Takes the process news waiting now: the maker of each fork, until its connector news is handled.
    void takeProcessNews();
    // Whether the connector may hold news that a batch of fanotify events read now must come after.
    bool connectorMayHoldNews() const;
    // The connector told the exec or exit of `processID` that the news told before it.
    void connectorTold(std::int32_t processID, ProcessNews::Kind kind);
    // The connector is read before every batch from now on.
    void readConnectorAlways(const char* why);
    // The task that made `processID`, from the process news; they follow the connector's news of the
    // fork closely (the child runs only after both), so they are waited for a little, unless news were
    // lost or late just now. None when they do not come.
    std::optional<std::int32_t> makerOf(std::int32_t processID);
    // Every answer to the kernel: held back while the reader works through a batch, else written now.
    void answer(int fd, bool allow);
    // Writes the answers the reader held back (reader thread).
    void sendHeldAnswers();
    void answerNow(int fd, bool allow, std::atomic<std::uint64_t>& counter);
    void answerOverdue();
    bool fallbackAllows(bool isExec) const;
    // An event whose process or file could not be read: allowed when the opener has gone, else the fallback.
    void answerUnreadable(const FanotifyEvent& event, bool isExec);
    // The converter's claim on its event; false when the reader answered it meanwhile (then it is not ours).
    bool claimInHand();
    void deliver(EndpointMessage message);
    // A notification from the converter: held while more work waits, else handed on with those held.
    void notify(EndpointMessage message);
    // Hands on the held notifications in order; `more`: a message follows them at once.
    void flushHeld(bool more);
    void noteDescriptorShortage();
    // Queues work for the resolver; it is woken by wakeConverter, once per batch of the reader's.
    void post(Work work);
    void wakeConverter();
    // Converts at once on the reader when the resolver is idle and the work is quick; else posts.
    void dispatch(Work work);
    // The converter's open whose opener is still running goes back behind the work that waits (true);
    // false when nothing else waits (or it was put back often enough): then the converter waits for it.
    bool putBackRunning(const Work& work);
    void resolveGuarded(const Work& work);
    // The thread's system call line, through its cached syscall file (opened and kept when `keepFile`).
    // With `running`: read again at once a few times, and none with *running set while the thread is
    // still on a processor after that.
    std::optional<SyscallLine> syscallLine(std::int32_t threadID, bool keepFile, bool* running = nullptr);
    // Opens and keeps the thread's syscall file; end() when it could not be opened.
    std::unordered_map<std::int32_t, int>::iterator keepSyscallFile(std::int32_t threadID);
    void forgetSyscallFile(std::int32_t threadID);
    std::optional<std::int32_t> processOf(std::int32_t threadID);
    bool isMuted(std::int32_t processID);
    void seedKnownProcesses();
    // The process's exe link as the kernel gives it; empty when unreadable.
    std::string programOf(std::int32_t processID) const;
    void resynchronise();
    void resolve(const Work& work);
    // An open's request. On the reader (`onReader`) false, with nothing read that could wait on a mark and
    // nothing answered, when the open is the converter's: a process not read yet, a loader's open, a file
    // named through another namespace's mount.
    bool convertOpen(const Work& work, bool onReader);
    // `overlayFile`: the name of an overlay's own file, whose opens beneath fold in once it is allowed.
    void emit(const EndpointAuthRequest& request, const Work& work, std::optional<SyscallLine> line,
              std::string overlayFile = {});
    std::optional<ProcessIdentity> identityFor(std::int32_t processID);
    // What a launch needs of the process that makes it: the process it came from, its terminal, and
    // whether its own program has a path too long to name.
    struct Launcher {
        std::int32_t parentProcessID = 0;
        std::optional<bool> hasControllingTerminal;
        bool programUnnamed = false;

        static Launcher of(const ProcessIdentity& identity) {
            return {identity.parentProcessID(), identity.hasControllingTerminal(), false};
        }
    };
    // From the identity held for the process, else from its stat and its program's link; none when it
    // is gone.
    std::optional<Launcher> launcherOf(std::int32_t processID);
    // The request of a launch of the program open at `fd` (the event's descriptor).
    EndpointAuthRequest launchRequest(std::int32_t processID, const Launcher& launcher, int fd, const DescriptorPath& program);
    // The same of a named program whose code (and the key of its file) was looked up already.
    EndpointAuthRequest launchRequest(std::int32_t processID, const Launcher& launcher, const DescriptorPath& program,
                                      const std::optional<ExecutableIdentity>& file, const FileKey& key);
    // A launch's request. On the reader (`onReader`) false, with nothing answered and nothing read that
    // could wait on a mark, when the launch is the converter's: a launcher or program not named in our
    // own mounts, a program whose code is not known without reading a file, a thread still running.
    bool convertLaunch(const Work& work, bool onReader);
    // Whether the reader may take the work on while the converter is idle, and the taking: false when it
    // turned out to be the converter's after all (nothing done that the converter would not do again).
    bool takesOnReader(const Work& work) const;
    bool takeOnReader(const Work& work);
    // Hands on the notifications the reader held through its batch, unless the converter has work (it
    // hands them on then, in order before its own).
    void flushReaderNotifications();
    // options_.code, else the process-wide code-signing reader.
    ExecutableIdentitySource& code() const;

    const Options options_;
    const std::int32_t servicePid_;
    FanotifyGroup group_;
    std::optional<ProcConnector> connector_;
    const std::string connectorProblem_;
    const bool namespaceLimit_;
    std::unique_ptr<ProcessNewsRing> news_;
    const std::string newsProblem_;
    // Reader thread: the maker of each process whose fork the news told and the connector not yet,
    // oldest first by pid.
    std::unordered_map<std::int32_t, std::deque<std::int32_t>> makers_;
    // Reader thread: forks by pid given up on (their news did not come in time), whose news are dropped
    // when they come.
    std::unordered_map<std::int32_t, int> makersOwed_;
    // Reader thread: the images of the execs the news told and the connector not yet, oldest first by
    // process. The news of an exec are written before the connector's.
    std::unordered_map<std::int32_t, std::deque<ProcessInspector::ExecImage>> execImages_;
    // Reader thread: per process, the execs and exits the news told and the connector not yet, oldest
    // first (the news of both are written before the connector's).
    std::unordered_map<std::int32_t, std::deque<ProcessNews::Kind>> connectorOwes_;
    // Reader thread: the news program's count read before the connector was last read; none until then.
    std::optional<std::uint64_t> toldBeforeConnector_;
    // Reader thread: news were lost, or too many owed: the connector is read before every batch again.
    bool connectorAlwaysRead_ = false;
    // Until then a fork's news are not waited for (some were lost or late just now): a flood of forks
    // must not hold the reader a wait each.
    std::chrono::steady_clock::time_point newsUnreliableUntil_{};
    int wakeFD_ = -1;  // eventfd that ends the reader's poll
    int ownDescriptors_ = -1;  // /proc/self/fd, where the converter reads an event's path

    // Handlers: written once by messages() before `started_` is set; read by the resolver after.
    MessageHandler onMessage_;
    FinishHandler onFinished_;
    std::atomic<bool> started_{false};
    // Messages converted before the enforcer read the stream, in order (under earlyMutex_).
    std::mutex earlyMutex_;
    std::deque<EndpointMessage> early_;
    std::atomic<bool> fallbackAllowsLaunches_{true};
    std::atomic<bool> fallbackAllowsFiles_{true};
    std::atomic<bool> stopping_{false};
    std::once_flag stopOnce_;

    // Guards pending_ and nextID_ only.
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Pending> pending_;  // ids grow with deadlines: the oldest is first
    std::uint64_t nextID_ = 1;
    // Shared by responders while they write; taken exclusively before the group closes.
    std::shared_mutex groupGuard_;

    // Muted executable prefixes, copied by the reader when the generation moves.
    mutable std::mutex mutedMutex_;
    std::vector<std::string> mutedPrefixes_;
    std::atomic<std::uint64_t> mutedGeneration_{1};

    // Allowed execs by thread, until the thread execs or exits (under mutex_).
    std::unordered_map<std::int32_t, SyscallLine> allowedExecs_;
    // Allowed overlay files by thread, until the thread opens another, execs or exits (under mutex_).
    std::unordered_map<std::int32_t, OverlayOpen> overlayOpens_;

    // The stacked group's reader and what it hands over.
    std::thread stackedReader_;
    std::atomic<bool> stackedStopping_{false};
    int stackedWakeFD_ = -1;   // ends the stacked reader's poll
    int stackedReadyFD_ = -1;  // tells the reader that stacked events wait
    std::mutex stackedMutex_;
    std::vector<FanotifyEvent> stackedInbox_;

    // Reader thread only.
    std::unordered_map<std::int32_t, std::int32_t> threadProcess_;
    std::unordered_map<std::int32_t, MutedState> mutedCache_;
    std::vector<std::string> mutedCopy_;
    std::uint64_t mutedCopyGeneration_ = 0;
    Instant lastResync_{};

    // Resolver hand-over.
    std::mutex workMutex_;
    // The converter sleeps on this count of wake-ups (a futex) while no work waits. Woken from a
    // condition variable it would take workMutex_ back marked as contended, and its next unlock would
    // be a futex call of its own at every wake-up.
    std::atomic<std::uint32_t> converterWakes_{0};
    std::atomic<bool> converterAsleep_{false};  // written under workMutex_
    std::deque<Work> work_;
    bool resolverBusy_ = true;  // until the resolver has seeded its table
    std::optional<InHand> inHand_;
    // How many units of work wait behind the one in hand (written under workMutex_, read anywhere).
    std::atomic<std::size_t> workWaiting_{0};
    // Reader thread only: the batch being handled is long (its opens go to the converter).
    bool longBatch_ = false;
    // Reader thread only: work was posted since the resolver was last woken.
    bool converterToWake_ = false;
    std::atomic<bool> shedSyscallFiles_{false};  // the reader ran short of descriptors
    // Reader thread only.
    std::vector<HeldAnswer> heldAnswers_;
    std::optional<DescriptorReserve> reserve_;
    bool shortageLogged_ = false;
    // Set before the threads start: how many syscall files the converter keeps open at most.
    std::size_t syscallFileLimit_ = 4096;
    // Resolver thread only: known processes and cached identities.
    struct Known {
        std::uint64_t start = 0;  // ticks since boot; 0 unknown
        std::string program;      // where its exe link pointed when last read; empty unknown
    };
    std::unordered_map<std::int32_t, Known> known_;
    std::unordered_map<std::int32_t, ProcessIdentity> identities_;
    // The program each process's last launch was decided for, until the exec's news: they mostly name
    // that very file, whose code then need not be looked up again.
    struct LaunchedProgram {
        FileKey key;
        std::string path;  // as the launch named it
        ExecutableIdentity code;
    };
    std::unordered_map<std::int32_t, LaunchedProgram> launchedPrograms_;
    // The identity of the image an exec's news name, from its launch's program when that is the same
    // file at the same path; none when it is not.
    std::optional<ProcessIdentity> identityFromLaunch(const ProcessInspector::ExecImage& image);
    std::unordered_map<std::int32_t, int> syscallFiles_;  // thread -> its open syscall file
    LoaderLaunches loaderLaunches_{options_.dynamicLoaders};
    std::vector<EndpointMessage> held_;  // notifications not yet handed on, in order
    std::chrono::steady_clock::time_point heldSince_{};
    // Declared after the group it marks; stopped first in stop().
    std::unique_ptr<MountTracker> mountTracker_;
    // The tracker as the converter sees it: set once it exists (the threads start before it does).
    std::atomic<MountTracker*> tracker_{nullptr};
    std::size_t markedAtStart_ = 0;

    struct Counters {
        std::atomic<std::uint64_t> emitted{0}, ownOpens{0}, mutedAnswered{0}, foldedExecOpens{0}, vanished{0},
            unreadableFlags{0}, expired{0}, heldBeforeStart{0}, answeredAtStop{0}, resynchronisations{0},
            unreadableProcess{0}, descriptorShortages{0}, loaderLaunches{0}, overlayBackingOpens{0}, renamed{0},
            unplaceable{0}, namedElsewhere{0}, connectorReadsSpared{0};
    };
    mutable Counters counters_;

    std::thread resolver_;
    std::thread reader_;
};

}  // namespace harrowmet
