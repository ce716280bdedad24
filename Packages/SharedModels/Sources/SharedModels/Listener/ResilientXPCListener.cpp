/*
 * Keeps a service's listener registered by probing it and choosing a recovery when probes fail.
 * start() registers and schedules a probe; its outcome is posted to the executor, where
 * probeFinished() counts failures, registers again or ends the process, and usually schedules the
 * next probe, closing the loop. The flags, the failure count and the next timer are shared under
 * mutex_, which is released before events are raised. Callbacks hold weak references, so a pending
 * one does not keep the listener alive.
 */
#include "SharedModels/Listener/ResilientXPCListener.h"

#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/XPC/XPCSocketPath.h"
#include "SharedModels/Listener/XPCPeerVerifier.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harrowmet {

namespace {

/// The first of reply, error and timeout to finish a probe wins; each probe has its own.
class OnceFlag {
public:
    // exchange returns the previous value, so exactly one caller gets true even when a reply and
    // the timeout race on two threads.
    bool claim() { return !claimed_.exchange(true); }

private:
    std::atomic<bool> claimed_{false};
};

}  // namespace

std::shared_ptr<ResilientXPCListener> ResilientXPCListener::make(Configuration configuration,
                                                                 std::weak_ptr<XPCListenerDelegate> delegate,
                                                                 std::unique_ptr<Backend> backend, Clock& clock,
                                                                 Executor& executor, EventHandler onEvent) {
    // The constructor is private, which rules out make_shared. Shared ownership is required
    // because weak_from_this() supplies the reference held by timers and probes.
    return std::shared_ptr<ResilientXPCListener>(new ResilientXPCListener(
        std::move(configuration), std::move(delegate), std::move(backend), clock, executor, std::move(onEvent)));
}

ResilientXPCListener::ResilientXPCListener(Configuration configuration, std::weak_ptr<XPCListenerDelegate> delegate,
                                           std::unique_ptr<Backend> backend, Clock& clock, Executor& executor,
                                           EventHandler onEvent)
    : configuration_(std::move(configuration)),
      delegate_(std::move(delegate)),
      backend_(std::move(backend)),
      clock_(clock),
      executor_(executor),
      onEvent_(std::move(onEvent)) {}

ResilientXPCListener::~ResilientXPCListener() { nextProbe_.cancel(); }

void ResilientXPCListener::start() {
    registerListener();
    scheduleProbe(firstProbeDelay);
}

void ResilientXPCListener::stop() {
    std::lock_guard lock(mutex_);
    isStopped_ = true;
    nextProbe_.cancel();
    if (registered_) backend_->unregisterListener();
    registered_ = false;
}

void ResilientXPCListener::peerAccepted() {
    std::lock_guard lock(mutex_);
    hasAcceptedPeer_ = true;
}

int ResilientXPCListener::consecutiveFailures() const {
    std::lock_guard lock(mutex_);
    return consecutiveFailures_;
}

void ResilientXPCListener::registerListener() {
    // Under the lock so that a concurrent stop() cannot be followed by a registration.
    std::lock_guard lock(mutex_);
    if (isStopped_ || delegate_.expired()) return;
    // The backend runs with mutex_ held, so it must not call back into a method of this listener
    // that takes the lock.
    backend_->registerListener(configuration_.machServiceName, delegate_);
    registered_ = true;
}

void ResilientXPCListener::scheduleProbe(Duration after) {
    std::weak_ptr<ResilientXPCListener> weakSelf = weak_from_this();
    Timer timer = clock_.scheduleAfter(after, executor_, [weakSelf] {
        if (std::shared_ptr<ResilientXPCListener> self = weakSelf.lock()) self->probe();
    });
    std::lock_guard lock(mutex_);
    nextProbe_ = timer;
    // stop() may have run between scheduling and taking the lock, when it could cancel just the
    // older timer. Checking again here cancels the new one.
    if (isStopped_) nextProbe_.cancel();
}

void ResilientXPCListener::probe() {
    {
        std::lock_guard lock(mutex_);
        if (hasAcceptedPeer_ || isStopped_) return;  // probing stops for good
    }
    auto flag = std::make_shared<OnceFlag>();
    std::weak_ptr<ResilientXPCListener> weakSelf = weak_from_this();
    // finish can outlive the listener, so it refers to the executor directly instead of through
    // this. The executor must outlive every outstanding probe.
    Executor& executor = executor_;
    // Whatever thread ends the probe, its outcome is handled on the executor, one probe at a time.
    auto finish = [flag, weakSelf, &executor](bool registered) {
        if (!flag->claim()) return;
        executor.post([weakSelf, registered] {
            if (std::shared_ptr<ResilientXPCListener> self = weakSelf.lock()) self->probeFinished(registered);
        });
    };
    // Scheduled before the backend is asked, so a backend that does not answer still yields a
    // failure after 2 s. If it answers first, even from within the call, the flag turns the
    // timeout into a no-op.
    clock_.scheduleAfter(probeTimeout, executor_, [finish] { finish(false); });
    backend_->probe(configuration_.machServiceName, finish);
}

void ResilientXPCListener::probeFinished(bool registered) {
    int failures = 0;
    {
        std::lock_guard lock(mutex_);
        consecutiveFailures_ = registered ? 0 : consecutiveFailures_ + 1;
        failures = consecutiveFailures_;
        // An outcome that arrives after stop() or an accepted peer still updates the count, but
        // raises no event and schedules nothing, which ends the loop.
        if (hasAcceptedPeer_ || isStopped_) return;
    }
    if (registered) {
        raise(Event::registered());
        scheduleProbe(healthyProbeInterval);
        return;
    }
    switch (recoveryStep(failures, configuration_.relaunchesOnFailure)) {
    case RecoveryStep::reregister:
        raise(Event::reregistering(failures));
        registerListener();
        scheduleProbe(failingProbeInterval);
        return;
    case RecoveryStep::relaunch:
        // The marker is written before the process ends, so the next instance finds it and the
        // cooldown holds across restarts.
        if (recordRelaunch(configuration_.stateFolder, configuration_.machServiceName, clock_.currentDate())) {
            raise(Event::relaunching());
            std::function<void()> endProcess = configuration_.endProcess;
            if (!endProcess) endProcess = [] { ::_exit(0); };
            // The callback owns a copy of endProcess and so does not need the listener to exist
            // when it runs.
            clock_.scheduleAfter(relaunchDelay, executor_, [endProcess] { endProcess(); });
            return;  // no further probe
        }
        raise(Event::relaunchSuppressed());
        // The failure count is kept, so another failed probe a minute later returns to this case
        // and tries the marker again.
        scheduleProbe(pastThresholdProbeInterval);
        return;
    case RecoveryStep::keepProbing:
        raise(Event::stillUnregistered(failures));
        registerListener();
        scheduleProbe(pastThresholdProbeInterval);
        return;
    }
}

void ResilientXPCListener::raise(const Event& event) {
    if (!onEvent_) return;
    try {
        onEvent_(event);
    } catch (...) {
        // The owner only logs; a failure there must not stop the probing.
    }
}

bool ResilientXPCListener::isSelfProbe(const XPCPeerCredentials& peer) { return peer.pid == ::getpid(); }

bool ResilientXPCListener::admits(const XPCPeerCredentials& peer, XPCPeerVerifying& verifier) {
    if (isSelfProbe(peer)) return true;
    XPCPeerVerifier::Outcome outcome = verifier.verify(peer);
    if (outcome.isAccepted()) return true;
    Log::ipc().error("Refused connection from pid " + std::to_string(peer.pid) + " (uid " + std::to_string(peer.uid) +
                     "): " + outcome.reason);
    return false;
}

ResilientXPCListener::RecoveryStep ResilientXPCListener::recoveryStep(int consecutiveFailures,
                                                                      bool relaunchesOnFailure) {
    // With a threshold of 6, failures 1 to 5 register again; the sixth and later ones relaunch or
    // keep probing.
    if (consecutiveFailures < relaunchAfterFailures) return RecoveryStep::reregister;
    return relaunchesOnFailure ? RecoveryStep::relaunch : RecoveryStep::keepProbing;
}

bool ResilientXPCListener::recordRelaunch(const std::string& stateFolder, std::string_view serviceName, Date now) {
    if (!XPCSocketPath::isValidServiceName(serviceName) || stateFolder.empty()) return false;
    const std::string name = std::string(serviceName) + ".relaunch";

    // The folder is root's own: a marker anyone else could write would let them suppress relaunches.
    if (::mkdir(stateFolder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // All later steps go through this descriptor, so they act on the very folder that was checked
    // even if its path is renamed meanwhile. O_NOFOLLOW rejects a symbolic link as the last path
    // component.
    const int folder = ::open(stateFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } folderCloser{folder};
    struct stat folderInfo {};
    // Mode 0700 or 0755 passes; 0775 fails because the group could write.
    if (::fstat(folder, &folderInfo) != 0 || folderInfo.st_uid != ::geteuid() ||
        (folderInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;

    struct stat marker {};
    // A missing marker, or one that is not a regular file, counts as no earlier relaunch.
    if (::fstatat(folder, name.c_str(), &marker, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(marker.st_mode)) {
        const double modified = double(marker.st_mtim.tv_sec) + double(marker.st_mtim.tv_nsec) / 1e9;
        const double age = now.secondsSince1970 - modified;
        // With a marker dated 1000, now 1599 gives 599 and is refused, while 1600 gives 600 and
        // passes. A marker dated 2000 gives a negative age and is refused too.
        if (age < double(relaunchCooldown.count())) return false;  // includes a date in the future
    }

    // A file left under this name by an earlier process with the same pid is removed first, since
    // O_EXCL would otherwise fail.
    const std::string temporary = "." + name + "." + std::to_string(::getpid());
    ::unlinkat(folder, temporary.c_str(), 0);
    const int file = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) return false;
    // Dated by the caller's clock, the same clock the next check compares with.
    const double whole = std::floor(now.secondsSince1970);
    // Splits the date into seconds and nanoseconds: 12.25 becomes 12 and 250000000. Access and
    // modification time get the same value.
    const timespec times[2] = {
        {static_cast<time_t>(whole), static_cast<long>((now.secondsSince1970 - whole) * 1e9)},
        {static_cast<time_t>(whole), static_cast<long>((now.secondsSince1970 - whole) * 1e9)},
    };
    const bool written = ::futimens(file, times) == 0;
    // Closed in a separate statement so that the descriptor is released even when setting the
    // times failed.
    const bool closed = ::close(file) == 0;
    // The rename replaces the old marker in one step, so a reader sees either the old or the new
    // one. Any failure returns false, so no relaunch goes ahead unrecorded.
    if (!written || !closed || ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return false;
    }
    return true;
}

}  // namespace harrowmet
