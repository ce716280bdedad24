#include "EndpointKit/Source/RealEndpointEventSource.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "EndpointKit/Source/FanotifyConversion.h"
#include "EndpointKit/Source/LoaderLaunches.h"
#include "FirewallCore/Support/Text.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "HarrowmetSupport/Logging/Utf8Scan.h"
#include "Platform/CodeSigning/CodeSigningReader.h"
#include "Platform/EndpointSecurity/DynamicLoaders.h"
#include "Platform/EndpointSecurity/MountPlaces.h"

namespace harrowmet {

namespace {

constexpr auto idleWake = std::chrono::milliseconds(500);

// The converter's sleep is a futex on an atomic word.
static_assert(std::atomic<std::uint32_t>::is_always_lock_free && sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

// Sleeps while `word` holds `seen`, for `timeout` at most; a wake-up, a signal or a changed word ends it
// sooner (the caller looks again either way).
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen, std::chrono::milliseconds timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec relative{static_cast<time_t>(seconds.count()),
                            static_cast<long>(std::chrono::nanoseconds(timeout - seconds).count())};
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &relative, nullptr, 0);
}

void futexWake(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// After process news were read, how long the reader leaves the proc connector's socket unwatched. Its
// news are read before every fanotify batch anyway (their order needs it); unwatched, a busy machine's
// forks, execs and exits queue up for that read instead of each waking the reader (a wake-up that
// every launch pays for three times). The socket holds far more than a quiet spell brings, and the
// eBPF ring, drained with it, some 900 execs' news (20 000 a second over the spell).
constexpr auto connectorQuietSpell = std::chrono::milliseconds(40);
// Notifications the converter holds while more work waits, so that a run of them (a launch's exit,
// fork and exec news) reaches the enforcer with one wake-up: at most this many, for at most this long.
constexpr std::size_t heldNotificationLimit = 256;
constexpr auto heldNotificationSpell = std::chrono::milliseconds(1);
// Fanotify events read at once from which the reader hands the opens to the converter: below it the
// converter's and the enforcer's wake-ups cost more than working side by side spares.
constexpr std::size_t longBatch = 8;
// Without the proc connector the table is rebuilt from /proc at execs, at most this often.
constexpr auto limitedResyncInterval = std::chrono::milliseconds(250);
constexpr std::size_t allowedExecLimit = 8192;
constexpr std::size_t overlayOpenLimit = 8192;
constexpr std::size_t execImageLimit = 8192;
constexpr std::size_t makerLimit = 8192;
constexpr std::size_t launchedProgramLimit = 8192;
// Messages held for an enforcer that has not read the stream yet; past this the oldest go (an event with
// the fallback). The enforcer's own inbox holds as many.
constexpr std::size_t earlyMessageLimit = 20'000;

std::string repaired(std::string_view bytes) {
    return text::isValidUtf8(bytes) ? std::string(bytes) : logging_detail::validUtf8(bytes);
}

// Tgid of a thread from /proc/<tid>/status.
std::optional<std::int32_t> readProcessOf(std::int32_t threadID) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(threadID));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[512];
    const ssize_t length = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (length <= 0) return std::nullopt;
    const std::string_view text(buffer, static_cast<std::size_t>(length));
    const std::size_t at = text.find("\nTgid:");
    if (at == std::string_view::npos) return std::nullopt;
    std::int32_t value = 0;
    bool any = false;
    for (std::size_t i = at + 6; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t') {
            if (any) break;
            continue;
        }
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        any = true;
    }
    if (!any || value <= 0) return std::nullopt;
    return value;
}

// Whether the thread is gone, told without a descriptor (stat needs none): only ENOENT says gone.
bool threadGone(std::int32_t threadID) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(threadID));
    struct stat status {};
    return ::stat(path, &status) != 0 && errno == ENOENT;
}

// Whether the file beneath an overlay, named from its layer's root (`beneath`), is the overlay file `name`.
bool namesTheSameFile(const std::string& name, const std::string& beneath) {
    return !beneath.empty() && beneath.front() == '/' && name.ends_with(beneath);
}

// The source whose reader runs on this thread and holds its answers back while it works through a
// batch; none on every other thread.
thread_local const void* holdingReader = nullptr;

void wake(int eventFD) {
    if (eventFD < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(eventFD, &one, sizeof one);
}

bool underPrefix(const std::string& path, const std::string& prefix) {
    if (prefix.empty()) return false;
    if (path == prefix) return true;
    if (prefix == "/") return true;
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/';
}

}  // namespace

// ---- creation ----

std::variant<std::unique_ptr<RealEndpointEventSource>, EndpointSetupError> RealEndpointEventSource::make(Options options) {
    // Read before any mark exists: the library folders may lie on a marked file system.
    if (options.dynamicLoaders.empty()) options.dynamicLoaders = DynamicLoaders::system();
    auto opened = FanotifyGroup::open({options.folders});
    if (auto* error = std::get_if<KernelClientError>(&opened)) return FanotifyConversion::setupError(*error);
    FanotifyGroup group = std::move(std::get<FanotifyGroup>(opened));

    std::optional<ProcConnector> connector;
    std::string problem;
    bool namespaceLimit = false;
    if (options.useProcConnector) {
        auto proc = ProcConnector::open();
        if (auto* unavailable = std::get_if<ProcConnector::Unavailable>(&proc)) {
            if (!unavailable->namespaceLimit) return FanotifyConversion::setupError(unavailable->error);
            namespaceLimit = true;
            problem = unavailable->error.description;
            Log::endpointSecurity().warning("Process events unavailable (" + problem +
                                            "); the process table is kept from /proc at each exec");
        } else {
            connector.emplace(std::move(std::get<ProcConnector>(proc)));
        }
    } else {
        problem = "the proc connector is not used";
    }
    std::unique_ptr<ProcessNewsRing> news;
    std::string newsProblem;
    if (!connector) {
        newsProblem = "read only beside the proc connector";
    } else if (!options.useProcessNews) {
        newsProblem = "the eBPF process news are not used";
    } else {
        auto opened = ProcessNewsRing::open();
        if (auto* why = std::get_if<std::string>(&opened)) {
            newsProblem = *why;
            Log::endpointSecurity().warning("eBPF process news unavailable (" + newsProblem +
                                            "); a fork is taken as made by the parent the proc connector names");
        } else {
            news = std::move(std::get<0>(opened));
        }
    }
    std::unique_ptr<RealEndpointEventSource> source(new RealEndpointEventSource(
        std::move(options), std::move(group), std::move(connector), std::move(problem), namespaceLimit, std::move(news),
        std::move(newsProblem)));
    if (!source->options_.fileSystems.empty() && source->markedAtStart_ == 0)
        return EndpointSetupError::of(EndpointSetupError::Kind::invalidArgument, "no file system to mark was found");
    return source;
}

EndpointSourceFactory RealEndpointEventSource::factory(Options options) {
    return [options]() -> EndpointSourceResult {
        auto made = make(options);
        if (auto* error = std::get_if<EndpointSetupError>(&made)) return EndpointSourceResult(*error);
        return EndpointSourceResult(std::unique_ptr<EndpointEventSource>(std::move(std::get<0>(made))));
    };
}

RealEndpointEventSource::RealEndpointEventSource(Options options, FanotifyGroup group, std::optional<ProcConnector> connector,
                                                 std::string connectorProblem, bool namespaceLimit,
                                                 std::unique_ptr<ProcessNewsRing> news, std::string newsProblem)
    : options_(std::move(options)),
      servicePid_(options_.servicePid > 0 ? options_.servicePid : static_cast<std::int32_t>(::getpid())),
      group_(std::move(group)),
      connector_(std::move(connector)),
      connectorProblem_(std::move(connectorProblem)),
      namespaceLimit_(namespaceLimit),
      news_(std::move(news)),
      newsProblem_(std::move(newsProblem)) {
    wakeFD_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ownDescriptors_ = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (wakeFD_ >= 0 && options_.descriptorReserve > 0) reserve_.emplace(wakeFD_, options_.descriptorReserve);
    // Cached syscall files are the path's own descriptors: a small share of what the process may hold.
    syscallFileLimit_ = std::clamp<std::size_t>(DescriptorReserve::limit() / 16, 16, 4096);
    resolver_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "fanotify-conv");
        resolveLoop();
    });
    if (!options_.fileSystems.empty() && group_.stackedDescriptor() >= 0) {
        stackedWakeFD_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        stackedReadyFD_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    reader_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "fanotify-read");
        readLoop();
    });
    if (stackedWakeFD_ >= 0 && stackedReadyFD_ >= 0) {
        stackedReader_ = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "fanotify-ovl");
            stackedReadLoop();
        });
    }
    if (!options_.fileSystems.empty()) {
        // With the reader running: the tracker's own opens of marked folders are answered at once.
        const bool stackedRead = stackedReader_.joinable();
        mountTracker_ = std::make_unique<MountTracker>(
            MountTracker::Options{options_.fileSystems}, [this, stackedRead](int fd, const MountEntry& entry) {
                // Without a reader of its own an overlay stays unmarked; its files are still seen beneath it.
                if (MountInfo::isStacked(entry)) return stackedRead ? group_.markStackedMount(fd) : ENODEV;
                return group_.markFileSystem(fd);
            });
        tracker_.store(mountTracker_.get(), std::memory_order_release);
        markedAtStart_ = mountTracker_->markOwnNamespace();
        mountTracker_->start();
    }
}

RealEndpointEventSource::~RealEndpointEventSource() {
    stop();
    // Wait out any responder still writing before the group closes with this object.
    { std::unique_lock guard(groupGuard_); }
    for (const auto& [thread, fd] : syscallFiles_) ::close(fd);
    if (wakeFD_ >= 0) ::close(wakeFD_);
    if (stackedWakeFD_ >= 0) ::close(stackedWakeFD_);
    if (stackedReadyFD_ >= 0) ::close(stackedReadyFD_);
    if (ownDescriptors_ >= 0) ::close(ownDescriptors_);
}

void RealEndpointEventSource::stop() {
    std::call_once(stopOnce_, [this] {
        // First, while the reader still answers its opens: the tracker's, and those the stacked reader's
        // read causes beneath an overlay.
        if (mountTracker_) mountTracker_->stop();
        stackedStopping_.store(true);
        wake(stackedWakeFD_);
        if (stackedReader_.joinable()) stackedReader_.join();
        stopping_.store(true);
        if (wakeFD_ >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(wakeFD_, &one, sizeof one);
        }
        {
            std::lock_guard lock(workMutex_);
        }
        converterWakes_.fetch_add(1);
        futexWake(converterWakes_);
        if (reader_.joinable()) reader_.join();
        if (resolver_.joinable()) resolver_.join();
        if (options_.watchdog) options_.watchdog->detachReader();

        // Whatever is still held must not stay blocked: allow it.
        std::map<std::uint64_t, Pending> left;
        {
            std::lock_guard lock(mutex_);
            left.swap(pending_);
        }
        {
            std::shared_lock guard(groupGuard_);
            for (auto& [id, pending] : left) answerNow(pending.fd, true, counters_.answeredAtStop);
            // Work never handed over: its events are ours to answer.
            for (const Work& work : work_) {
                if (work.kind == Work::Kind::exec || work.kind == Work::Kind::open)
                    answerNow(work.event.fd, true, counters_.answeredAtStop);
            }
            work_.clear();
            workWaiting_.store(0, std::memory_order_relaxed);
            for (const FanotifyEvent& event : takeStackedEvents()) answerNow(event.fd, true, counters_.answeredAtStop);
            if (inHand_ && !inHand_->answered) {
                answerNow(inHand_->fd, true, counters_.answeredAtStop);
                inHand_->answered = true;
            }
            group_.removeMarks();
        }
        {
            std::lock_guard lock(earlyMutex_);
            early_.clear();
        }
        if (started_.load() && onFinished_) {
            try {
                onFinished_();
            } catch (const std::exception& error) {
                Log::endpointSecurity().error("Finishing the event stream failed", error);
            }
        }
    });
}

const ProcessInspector& RealEndpointEventSource::inspector() const {
    return options_.inspector ? *options_.inspector : ProcessInspector::system();
}

// ---- interface ----

void RealEndpointEventSource::messages(MessageHandler onMessage, FinishHandler onFinished) {
    {
        std::lock_guard lock(earlyMutex_);
        if (started_.load()) return;
        onMessage_ = std::move(onMessage);
        onFinished_ = std::move(onFinished);
        // What arrived before goes first, in order; anything converted meanwhile waits on the lock.
        while (!early_.empty()) {
            EndpointMessage message = std::move(early_.front());
            early_.pop_front();
            onMessage_(std::move(message));
        }
        started_.store(true, std::memory_order_release);
    }
    if (stopping_.load() && onFinished_) onFinished_();
}

bool RealEndpointEventSource::hasMoreWaiting() const { return workWaiting_.load(std::memory_order_relaxed) != 0; }

void RealEndpointEventSource::respond(std::uint64_t id, const EndpointVerdict& verdict) {
    std::shared_lock guard(groupGuard_);
    Pending pending{};
    bool allow = false;
    {
        std::lock_guard lock(mutex_);
        const auto it = pending_.find(id);
        if (it == pending_.end()) return;  // answered already, expired, or never issued
        pending = std::move(it->second);
        pending_.erase(it);
        allow = FanotifyConversion::allows(verdict, pending.requested, pending.isExec);
        if (allow && pending.isExec && pending.line) {
            if (allowedExecs_.size() >= allowedExecLimit) allowedExecs_.clear();
            allowedExecs_[pending.threadID] = *pending.line;
        }
        // Before the answer: overlayfs opens the file beneath as soon as the kernel has it.
        if (allow && pending.stacked && pending.line) {
            if (overlayOpens_.size() >= overlayOpenLimit) overlayOpens_.clear();
            overlayOpens_[pending.threadID] = OverlayOpen{*pending.line, std::move(pending.name)};
        }
    }
    answer(pending.fd, allow);
}

std::vector<ProcessIdentity> RealEndpointEventSource::runningProcesses() {
    std::vector<ProcessIdentity> result;
    for (const std::int32_t pid : inspector().runningProcessIDs()) {
        if (auto identity = inspector().identity(pid)) result.push_back(std::move(*identity));
    }
    return result;
}

std::optional<ProcessIdentity> RealEndpointEventSource::identityOfRunningProcess(std::int32_t processID) {
    return inspector().identity(processID);
}

void RealEndpointEventSource::setFallback(bool allowsLaunches, bool allowsFileAccess) {
    fallbackAllowsLaunches_.store(allowsLaunches, std::memory_order_relaxed);
    fallbackAllowsFiles_.store(allowsFileAccess, std::memory_order_relaxed);
}

bool RealEndpointEventSource::fallbackAllows(bool isExec) const {
    return (isExec ? fallbackAllowsLaunches_ : fallbackAllowsFiles_).load(std::memory_order_relaxed);
}

void RealEndpointEventSource::deliver(EndpointMessage message) {
    if (!started_.load(std::memory_order_acquire)) {
        std::unique_lock lock(earlyMutex_);
        if (!started_.load(std::memory_order_relaxed)) {
            if (std::holds_alternative<EndpointMessage::Auth>(message.value))
                counters_.heldBeforeStart.fetch_add(1, std::memory_order_relaxed);
            early_.push_back(std::move(message));
            if (early_.size() <= earlyMessageLimit) return;
            EndpointMessage oldest = std::move(early_.front());
            early_.pop_front();
            lock.unlock();
            if (const auto* auth = std::get_if<EndpointMessage::Auth>(&oldest.value)) {
                std::optional<Pending> pending;
                {
                    std::lock_guard pendingLock(mutex_);
                    if (const auto it = pending_.find(auth->id); it != pending_.end()) {
                        pending = it->second;
                        pending_.erase(it);
                    }
                }
                if (pending) {
                    std::shared_lock guard(groupGuard_);
                    answerNow(pending->fd, fallbackAllows(pending->isExec), counters_.expired);
                }
            }
            return;
        }
    }
    onMessage_(std::move(message));
}

bool RealEndpointEventSource::mute(const std::vector<FilePath>& executablePathPrefixes) {
    std::vector<std::string> wanted;
    wanted.reserve(executablePathPrefixes.size());
    for (const FilePath& path : executablePathPrefixes) wanted.push_back(path.string());
    std::size_t count = 0;
    {
        std::lock_guard lock(mutedMutex_);
        mutedPrefixes_ = std::move(wanted);
        count = mutedPrefixes_.size();
        mutedGeneration_.fetch_add(1);
    }
    Log::endpointSecurity().notice("Trusted app locations muted: " + std::to_string(count));
    return true;
}

RealEndpointEventSource::Health RealEndpointEventSource::health() const {
    Health health;
    health.procConnectorRunning = connector_.has_value();
    health.procConnectorProblem = connectorProblem_;
    health.processNewsRunning = news_ != nullptr;
    health.processNewsProblem = newsProblem_;
    health.namespaceLimit = namespaceLimit_;
    health.auditEnabled = group_.auditEnabled();
    const auto get = [](const std::atomic<std::uint64_t>& value) { return value.load(std::memory_order_relaxed); };
    health.emitted = get(counters_.emitted);
    health.ownOpens = get(counters_.ownOpens);
    health.mutedAnswered = get(counters_.mutedAnswered);
    health.foldedExecOpens = get(counters_.foldedExecOpens);
    health.vanished = get(counters_.vanished);
    health.unreadableFlags = get(counters_.unreadableFlags);
    health.expired = get(counters_.expired);
    health.heldBeforeStart = get(counters_.heldBeforeStart);
    health.unreadableProcess = get(counters_.unreadableProcess);
    health.descriptorShortages = get(counters_.descriptorShortages);
    health.answeredAtStop = get(counters_.answeredAtStop);
    health.resynchronisations = get(counters_.resynchronisations);
    health.loaderLaunches = get(counters_.loaderLaunches);
    health.overlayBackingOpens = get(counters_.overlayBackingOpens);
    health.renamed = get(counters_.renamed);
    health.unplaceable = get(counters_.unplaceable);
    health.namedElsewhere = get(counters_.namedElsewhere);
    health.connectorReadsSpared = get(counters_.connectorReadsSpared);
    if (mountTracker_) {
        const MountTracker::Health mounts = mountTracker_->health();
        health.markedFileSystems = mounts.marked;
        health.unmarkedMounts = mounts.failures;
        health.mountNamespaces = mounts.namespaces;
    }
    return health;
}

std::size_t RealEndpointEventSource::pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

// ---- reader thread ----

void RealEndpointEventSource::answer(int fd, bool allow) {
    if (holdingReader == this) return heldAnswers_.push_back({fd, allow});
    group_.respond(fd, allow);
}

void RealEndpointEventSource::sendHeldAnswers() {
    if (heldAnswers_.empty()) return;
    std::shared_lock guard(groupGuard_);
    for (const HeldAnswer& held : heldAnswers_) group_.respond(held.fd, held.allow);
    heldAnswers_.clear();
}

void RealEndpointEventSource::answerNow(int fd, bool allow, std::atomic<std::uint64_t>& counter) {
    // Counted first: whoever sees the opener go on sees the count.
    counter.fetch_add(1, std::memory_order_relaxed);
    answer(fd, allow);
}

void RealEndpointEventSource::readLoop() {
    // The connector goes last: it is left out of the poll for its quiet spell.
    pollfd fds[4] = {{group_.descriptor(), POLLIN, 0},
                     {wakeFD_, POLLIN, 0},
                     {stackedReadyFD_, POLLIN, 0},
                     {connector_ ? connector_->descriptor() : -1, POLLIN, 0}};
    std::chrono::steady_clock::time_point watchConnectorFrom{};
    while (!stopping_.load(std::memory_order_relaxed)) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(Duration(idleWake));
        nfds_t count = connector_ ? 4 : 3;
        if (const auto now = std::chrono::steady_clock::now(); now < watchConnectorFrom) {
            // Rounded up: a wait that ends early would only come round again.
            count = 3;
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(watchConnectorFrom - now));
        }
        std::optional<Instant> earliest;
        {
            std::lock_guard lock(mutex_);
            if (!pending_.empty()) earliest = pending_.begin()->second.deadline;
        }
        {
            // The converter's events were read before any now pending: theirs come first.
            std::lock_guard lock(workMutex_);
            if (inHand_ && !inHand_->answered) earliest = earliest ? std::min(*earliest, inHand_->deadline) : inHand_->deadline;
            for (const Work& work : work_) {
                if (work.kind != Work::Kind::exec && work.kind != Work::Kind::open) continue;
                earliest = earliest ? std::min(*earliest, work.deadline) : work.deadline;
                break;
            }
        }
        if (earliest) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*earliest - ContinuousClock::now());
            wait = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), wait);
        }
        const int ready = ::poll(fds, count, static_cast<int>(wait.count()));
        if (stopping_.load(std::memory_order_relaxed)) break;
        if (ready < 0 && errno != EINTR) {
            Log::endpointSecurity().error("poll on the fanotify group failed: " + std::to_string(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::vector<FanotifyEvent> events;
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            events = group_.readEvents();
            if (const int error = group_.lastReadError(); error == EMFILE || error == ENFILE) {
                noteDescriptorShortage();
            } else if (reserve_ && !reserve_->isWhole() && reserve_->refill()) {
                Log::endpointSecurity().notice("Descriptors are free again; the event path's reserve is whole");
                shortageLogged_ = false;
            }
        }
        if (ready > 0 && (fds[2].revents & POLLIN)) {
            std::vector<FanotifyEvent> stacked = takeStackedEvents();
            events.insert(events.end(), stacked.begin(), stacked.end());
        }
        // Every event's deadline runs from here, whoever holds it later.
        const Instant deadline = addSaturating(ContinuousClock::now(), options_.decisionBudget);
        // The batch's answers and notifications are held from here (see below).
        holdingReader = this;
        // Lifecycle news first: every exit of a reused pid was sent before the events just read.
        const bool connectorReady = count == 4 && ready > 0 && (fds[3].revents & (POLLIN | POLLERR));
        if (connector_ && (connectorReady || connectorMayHoldNews())) {
            // Read before the connector: news told after this may have their connector news after the read.
            if (news_ && !connectorAlwaysRead_) toldBeforeConnector_ = news_->told();
            ProcConnector::Batch batch = connector_->drain();
            if (!batch.events.empty() || batch.lost) watchConnectorFrom = std::chrono::steady_clock::now() + connectorQuietSpell;
            // After the connector: the news of a fork are written after the connector's.
            if (news_) takeProcessNews();
            handleConnector(batch);
        } else if (!events.empty()) {
            counters_.connectorReadsSpared.fetch_add(1, std::memory_order_relaxed);
        }
        // A short batch the reader converts itself; a long one goes to the converter, which hands its
        // decisions to the enforcer while more waits, so the three work side by side at one wake-up each.
        longBatch_ = events.size() >= longBatch;
        // The batch's answers go out together once it is decided. Each answer wakes every opener the
        // group holds (the kernel keeps one queue of them): one after another they find them awake still,
        // where work between answers would find them asleep again, and the system call files of the openers
        // not yet decided are read while they sleep (an opener woken reads "running" and is read again).
        for (const FanotifyEvent& event : events) {
            try {
                handleFanotify(event, deadline);
            } catch (const std::exception& error) {
                // Not yet handed over (post copies first): ours to answer.
                answer(event.fd, fallbackAllows(event.kind == FanotifyEvent::Kind::exec));
                Log::endpointSecurity().error("A fanotify event was answered with the fallback after a failure", error);
            }
        }
        wakeConverter();
        answerOverdue();
        holdingReader = nullptr;
        sendHeldAnswers();
        flushReaderNotifications();
        if (options_.watchdog) options_.watchdog->pulse(ContinuousClock::now());
    }
    holdingReader = nullptr;
    sendHeldAnswers();
}

void RealEndpointEventSource::stackedReadLoop() {

    pollfd fds[2] = {{group_.stackedDescriptor(), POLLIN, 0}, {stackedWakeFD_, POLLIN, 0}};
    while (!stackedStopping_.load(std::memory_order_relaxed)) {
        const int ready = ::poll(fds, 2, static_cast<int>(std::chrono::milliseconds(idleWake).count()));
        if (stackedStopping_.load(std::memory_order_relaxed)) break;
        if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;
        // May wait while overlayfs opens the files beneath for it: the reader answers those.
        std::vector<FanotifyEvent> events = group_.readStackedEvents();
        if (events.empty()) continue;
        {
            std::lock_guard lock(stackedMutex_);
            stackedInbox_.insert(stackedInbox_.end(), events.begin(), events.end());
        }
        wake(stackedReadyFD_);
    }
}

std::vector<FanotifyEvent> RealEndpointEventSource::takeStackedEvents() {
    if (stackedReadyFD_ >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto drained = ::read(stackedReadyFD_, &count, sizeof count);
    }
    std::vector<FanotifyEvent> events;
    std::lock_guard lock(stackedMutex_);
    events.swap(stackedInbox_);
    return events;
}

void RealEndpointEventSource::noteDescriptorShortage() {
    counters_.descriptorShortages.fetch_add(1, std::memory_order_relaxed);
    // The kernel refused the event it had no descriptor for; give the reserve up so the next ones and
    // their /proc reads have room, and shed the cached syscall files at the converter's next turn.
    if (reserve_) reserve_->release();
    shedSyscallFiles_.store(true, std::memory_order_relaxed);
    if (!shortageLogged_) {
        shortageLogged_ = true;
        Log::endpointSecurity().fault("The service ran out of descriptors; the kernel refused an event");
    }
}

void RealEndpointEventSource::answerOverdue() {
    struct Overdue {
        int fd;
        bool isExec;
    };
    std::vector<Overdue> overdue;
    const Instant now = ContinuousClock::now();
    {
        std::lock_guard lock(mutex_);
        while (!pending_.empty() && pending_.begin()->second.deadline <= now) {
            overdue.push_back({pending_.begin()->second.fd, pending_.begin()->second.isExec});
            pending_.erase(pending_.begin());
        }
    }
    {
        // Events still waiting for the converter, and the one it holds: their deadlines grow in
        // arrival order, so only a queue whose first event is overdue is looked through.
        std::lock_guard lock(workMutex_);
        if (inHand_ && !inHand_->answered && inHand_->deadline <= now) {
            overdue.push_back({inHand_->fd, inHand_->isExec});
            inHand_->answered = true;
        }
        const auto isEvent = [](const Work& work) { return work.kind == Work::Kind::exec || work.kind == Work::Kind::open; };
        const auto first = std::find_if(work_.begin(), work_.end(), isEvent);
        if (first != work_.end() && first->deadline <= now) {
            std::deque<Work> kept;
            for (Work& work : work_) {
                if (isEvent(work) && work.deadline <= now) {
                    overdue.push_back({work.event.fd, work.kind == Work::Kind::exec});
                } else {
                    kept.push_back(std::move(work));
                }
            }
            work_.swap(kept);
            workWaiting_.store(work_.size(), std::memory_order_relaxed);
        }
    }
    if (overdue.empty()) return;
    std::shared_lock guard(groupGuard_);
    for (const Overdue& event : overdue) answerNow(event.fd, fallbackAllows(event.isExec), counters_.expired);
    Log::endpointSecurity().warning("Events answered with the fallback for want of a verdict within the budget: " +
                                    std::to_string(overdue.size()));
}

void RealEndpointEventSource::answerUnreadable(const FanotifyEvent& event, bool isExec) {
    // Nobody waits on a thread that has gone; one that is still there gets the policy's answer, never
    // an allow that a starved /proc would hand to anyone.
    if (threadGone(event.threadID)) return answerNow(event.fd, true, counters_.vanished);
    answerNow(event.fd, fallbackAllows(isExec), counters_.unreadableProcess);
}

bool RealEndpointEventSource::claimInHand() {
    std::lock_guard lock(workMutex_);
    const bool ours = inHand_ && !inHand_->answered;
    inHand_.reset();
    return ours;
}

std::optional<std::int32_t> RealEndpointEventSource::processOf(std::int32_t threadID) {
    if (connector_) {
        if (const auto it = threadProcess_.find(threadID); it != threadProcess_.end()) return it->second;
    }
    const auto process = readProcessOf(threadID);
    if (process && connector_) threadProcess_.emplace(threadID, *process);
    return process;
}

bool RealEndpointEventSource::isMuted(std::int32_t processID) {
    const std::uint64_t generation = mutedGeneration_.load();
    if (generation != mutedCopyGeneration_) {
        std::lock_guard lock(mutedMutex_);
        mutedCopy_ = mutedPrefixes_;
        mutedCopyGeneration_ = mutedGeneration_.load();
    }
    if (mutedCopy_.empty()) return false;
    // Keyed by (pid, start time); while the proc connector runs its exec and exit news keep the
    // cache true without reading the start time again.
    if (connector_) {
        const auto it = mutedCache_.find(processID);
        if (it != mutedCache_.end() && it->second.generation == mutedCopyGeneration_) return it->second.muted;
    }
    const auto start = inspector().proc().startTimeTicks(processID);
    if (!start) return false;
    const auto exe = inspector().proc().executableLink(processID);
    bool muted = false;
    if (exe && !exe->isDeleted) {
        for (const std::string& prefix : mutedCopy_) muted = muted || underPrefix(exe->path, prefix);
    }
    if (connector_) mutedCache_[processID] = MutedState{*start, mutedCopyGeneration_, muted};
    return muted;
}

void RealEndpointEventSource::handleFanotify(const FanotifyEvent& event, Instant deadline) {
    const std::optional<std::int32_t> process = processOf(event.threadID);
    if (!process) return answerUnreadable(event, event.kind == FanotifyEvent::Kind::exec);
    // Our own opens: waiting on ourselves would block the machine's file access.
    if (*process == servicePid_) return answerNow(event.fd, true, counters_.ownOpens);
    if (isMuted(*process)) return answerNow(event.fd, true, counters_.mutedAnswered);

    // The open's flags are read on the resolver: reading a thread's system call waits until that thread
    // is off its processor, which the reader must not do.
    dispatch(Work{event.kind == FanotifyEvent::Kind::exec ? Work::Kind::exec : Work::Kind::open, event, *process, 0, {},
                  deadline});
}

std::unordered_map<std::int32_t, int>::iterator RealEndpointEventSource::keepSyscallFile(std::int32_t threadID) {
    if (const auto it = syscallFiles_.find(threadID); it != syscallFiles_.end()) return it;
    if (syscallFiles_.size() >= syscallFileLimit_) {
        for (const auto& [thread, fd] : syscallFiles_) ::close(fd);
        syscallFiles_.clear();
    }
    const int fd = OpenSyscall::openSyscallFile(threadID);
    if (fd < 0) return syscallFiles_.end();
    return syscallFiles_.emplace(threadID, fd).first;
}

std::optional<SyscallLine> RealEndpointEventSource::syscallLine(std::int32_t threadID, bool keepFile, bool* running) {
    // Without process events a cached file could outlive its thread unnoticed; read by path then.
    if (!connector_) return OpenSyscall::readLine(threadID);
    auto it = syscallFiles_.find(threadID);
    if (it == syscallFiles_.end()) {
        if (!keepFile) return OpenSyscall::readLine(threadID);
        it = keepSyscallFile(threadID);
        if (it == syscallFiles_.end()) return std::nullopt;
    }
    if (running) {
        // Read again at once a few times, never after a sleep: a thread still running then is left to
        // the caller.
        for (int retry = 0;; ++retry) {
            if (auto line = OpenSyscall::readLineFrom(it->second, running)) return line;
            if (!*running) break;
            if (retry == OpenSyscall::runningRetries) return std::nullopt;
            std::this_thread::yield();
        }
    } else if (auto line = OpenSyscall::readSettledLineFrom(it->second)) {
        return line;
    }
    // A file of a thread that has gone reads nothing (never another thread's line): read once more by path.
    forgetSyscallFile(threadID);
    return OpenSyscall::readLine(threadID);
}

void RealEndpointEventSource::forgetSyscallFile(std::int32_t threadID) {
    if (const auto it = syscallFiles_.find(threadID); it != syscallFiles_.end()) {
        ::close(it->second);
        syscallFiles_.erase(it);
    }
}

void RealEndpointEventSource::handleConnector(const ProcConnector::Batch& batch) {
    if (batch.lost) {
        // The execs and exits owed may be among what was lost: they would stay owed for good.
        if (news_) readConnectorAlways("process events were lost");
        // Lost news: nothing cached can be trusted; the resolver rebuilds the table from /proc.
        threadProcess_.clear();
        mutedCache_.clear();
        // A maker kept for a fork whose connector news were lost could be taken for a later process
        // under the same pid; so could an exec's image.
        makers_.clear();
        makersOwed_.clear();
        execImages_.clear();
        {
            std::lock_guard lock(mutex_);
            allowedExecs_.clear();
            overlayOpens_.clear();
        }
        post(Work{Work::Kind::resynchronise, {}, 0, 0, {}, {}});
        Log::endpointSecurity().warning("Process events were lost (ENOBUFS); resynchronising from /proc");
    }
    for (const ProcEvent& event : batch.events) {
        switch (event.kind) {
            case ProcEvent::Kind::fork:
                threadProcess_[event.childThreadID] = event.childProcessID;
                if (event.childThreadID == event.childProcessID) {
                    // The connector names the parent the child was given: with CLONE_PARENT the maker's
                    // own parent, whose lineage is not the maker's. The process news name the maker.
                    Work work{Work::Kind::fork, {}, event.childProcessID, event.processID, {}, {}};
                    if (news_) {
                        if (const std::optional<std::int32_t> maker = makerOf(event.childProcessID))
                            work.otherProcessID = *maker;
                        else
                            work.makerUnknown = true;
                    }
                    dispatch(std::move(work));
                }
                break;
            case ProcEvent::Kind::exec:
                connectorTold(event.processID, ProcessNews::Kind::exec);
                threadProcess_.erase(event.threadID);
                mutedCache_.erase(event.processID);
                {
                    std::lock_guard lock(mutex_);
                    allowedExecs_.erase(event.threadID);
                    allowedExecs_.erase(event.processID);
                    overlayOpens_.erase(event.threadID);
                    overlayOpens_.erase(event.processID);
                }
                {
                    Work work{Work::Kind::execNotice, {}, event.processID, 0, {}, {}};
                    if (const auto images = execImages_.find(event.processID); images != execImages_.end()) {
                        work.image = std::move(images->second.front());
                        images->second.pop_front();
                        if (images->second.empty()) execImages_.erase(images);
                    }
                    dispatch(std::move(work));
                }
                break;
            case ProcEvent::Kind::exit:
                threadProcess_.erase(event.threadID);
                {
                    std::lock_guard lock(mutex_);
                    allowedExecs_.erase(event.threadID);
                    overlayOpens_.erase(event.threadID);
                }
                // The makers and images kept for the pid stay: read from the ring with these news, they may
                // be of a process that took the pid after this one ended.
                if (event.threadID == event.processID) {
                    mutedCache_.erase(event.processID);
                    connectorTold(event.processID, ProcessNews::Kind::exit);
                }
                dispatch(Work{Work::Kind::exit, {}, event.processID, event.threadID, {}, {}});
                break;
        }
    }
}

namespace {
// How long after lost or late process news forks are not waited for.
constexpr auto unreliableNewsSpell = std::chrono::seconds(1);
}  // namespace

bool RealEndpointEventSource::connectorMayHoldNews() const {
    // The connector's socket is read before each batch so that the fork, exec or exit of a reused pid is
    // handled before a later event of that pid. It holds nothing such when the news program counted
    // nothing since the count read before the connector was last read, and every exec and exit the news
    // told before has had its connector news:
    // - a fork's connector news are sent before its news are counted (and before the child runs), so a
    //   fork counted before that read had its connector news read by it; the count takes in new threads,
    //   which have no news of their own but may take the id of one that ended;
    // - an exec's and an exit's news are counted before their connector news are sent; they were taken
    //   with that read (the news are taken after the connector), and are owed until the connector tells them;
    // - a thread's end has no news, but matters only to an event of its id, which a fork must reuse first.
    // Lost news (either side) or a program not running: read every time.
    if (!news_ || connectorAlwaysRead_ || !toldBeforeConnector_ || !connectorOwes_.empty()) return true;
    return news_->told() != *toldBeforeConnector_;
}

void RealEndpointEventSource::connectorTold(std::int32_t processID, ProcessNews::Kind kind) {
    const auto owed = connectorOwes_.find(processID);
    if (owed == connectorOwes_.end()) return;
    // Only the first of its kind: the pid's other news may still be on their way to the connector.
    if (const auto it = std::find(owed->second.begin(), owed->second.end(), kind); it != owed->second.end())
        owed->second.erase(it);
    if (owed->second.empty()) connectorOwes_.erase(owed);
}

void RealEndpointEventSource::readConnectorAlways(const char* why) {
    if (connectorAlwaysRead_) return;
    connectorAlwaysRead_ = true;
    connectorOwes_.clear();
    Log::endpointSecurity().notice(std::string("The proc connector is read before every batch of file events from now on (") +
                                   why + ")");
}

void RealEndpointEventSource::takeProcessNews() {
    ProcessNewsRing::Batch batch = news_->drain();
    if (batch.lost) {
        // An exec or exit among them would be owed by the connector unknown to us.
        readConnectorAlways("eBPF process news were lost");
        // A fork whose news were lost is not told as made by its given parent: it has no maker here
        // and stands without a lineage. Everything else is read again from /proc.
        makers_.clear();
        makersOwed_.clear();
        // An exec whose news were lost would take the image of an earlier one.
        execImages_.clear();
        newsUnreliableUntil_ = std::chrono::steady_clock::now() + unreliableNewsSpell;
        post(Work{Work::Kind::resynchronise, {}, 0, 0, {}, {}});
        Log::endpointSecurity().warning("eBPF process news were lost (ring full); resynchronising from /proc");
    }
    // Bounded: news whose connector news never come (lost with no word of it) go. A fork that finds no
    // maker then stands without a lineage.
    if (execImages_.size() >= execImageLimit) execImages_.clear();
    if (makers_.size() >= makerLimit) makers_.clear();
    if (makersOwed_.size() >= makerLimit) makersOwed_.clear();
    for (const ProcessNews& news : batch.news) {
        // Oldest first by pid: the pid may have been taken again within the news read at once.
        if (news.kind == ProcessNews::Kind::fork) {
            // The late news of a fork given up on are dropped.
            if (const auto owed = makersOwed_.find(news.processID); owed != makersOwed_.end()) {
                if (--owed->second == 0) makersOwed_.erase(owed);
                continue;
            }
            makers_[news.processID].push_back(news.parentProcessID);
        }
        if (auto image = ProcessInspector::ExecImage::of(news)) execImages_[news.processID].push_back(std::move(*image));
        if (news.kind != ProcessNews::Kind::fork && !connectorAlwaysRead_) {
            if (connectorOwes_.size() >= makerLimit) {
                readConnectorAlways("too many execs and exits wait for the connector's news");
                continue;
            }
            connectorOwes_[news.processID].push_back(news.kind);
        }
    }
}

std::optional<std::int32_t> RealEndpointEventSource::makerOf(std::int32_t processID) {
    constexpr auto patience = std::chrono::milliseconds(100);
    const auto now = std::chrono::steady_clock::now();
    const bool waits = now >= newsUnreliableUntil_;
    const auto until = waits ? now + patience : now;
    // Taken once more even when not waited for: they may be in the ring already.
    for (bool tookAgain = false;; tookAgain = true) {
        if (const auto it = makers_.find(processID); it != makers_.end()) {
            const std::int32_t maker = it->second.front();
            it->second.pop_front();
            if (it->second.empty()) makers_.erase(it);
            return maker;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 && tookAgain) break;
        if (left.count() > 0) {
            // What was posted before goes on meanwhile.
            wakeConverter();
            pollfd ready{news_->descriptor(), POLLIN, 0};
            ::poll(&ready, 1, int(std::min<long long>(left.count(), 10)));
        }
        takeProcessNews();
    }
    if (waits)
        Log::endpointSecurity().warning("No process news of the fork of " + std::to_string(processID) +
                                        "; it stands without a lineage");
    // Its news, should they come late, are not a maker for the next process under the pid.
    ++makersOwed_[processID];
    newsUnreliableUntil_ = std::chrono::steady_clock::now() + unreliableNewsSpell;
    return std::nullopt;
}

void RealEndpointEventSource::post(Work work) {
    {
        std::lock_guard lock(workMutex_);
        work_.push_back(std::move(work));
        workWaiting_.store(work_.size(), std::memory_order_relaxed);
        if (options_.watchdog) options_.watchdog->waiting(EventPathWatchdog::Stage::converter, ContinuousClock::now());
    }
    converterToWake_ = true;
}

void RealEndpointEventSource::wakeConverter() {
    if (!converterToWake_) return;
    converterToWake_ = false;
    converterWakes_.fetch_add(1);
    // Asleep is set under workMutex_, which the work was posted under since: a converter not asleep
    // finds the work before it sleeps, or the count moved past the one it sleeps on.
    if (converterAsleep_.load()) futexWake(converterWakes_);
}

void RealEndpointEventSource::dispatch(Work work) {
    bool posted = false;
    const bool isEvent = work.kind == Work::Kind::open || work.kind == Work::Kind::exec;
    {
        std::lock_guard lock(workMutex_);
        // Only the reader posts, so an idle resolver stays idle while the reader converts: the order
        // holds and the resolver's tables are the reader's for that long.
        const bool idle = work_.empty() && !resolverBusy_;
        if (!idle || !takesOnReader(work)) {
            work_.push_back(std::move(work));
            workWaiting_.store(work_.size(), std::memory_order_relaxed);
            if (options_.watchdog) options_.watchdog->waiting(EventPathWatchdog::Stage::converter, ContinuousClock::now());
            posted = true;
        } else if (isEvent) {
            inHand_ = InHand{work.event.fd, work.kind == Work::Kind::exec, work.deadline};
        }
    }
    // Woken once the batch is posted (wakeConverter), so the resolver does not wake only to wait for
    // the lock while the reader posts the rest.
    if (posted) {
        converterToWake_ = true;
        return;
    }
    // Work done here spares its wake-up of the converter, a step the launching or opening process waits for.
    bool taken = false;
    try {
        taken = takeOnReader(work);
    } catch (const std::exception& error) {
        Log::endpointSecurity().error("An event could not be converted and was answered with the fallback", error);
        if (isEvent && claimInHand()) {
            std::shared_lock guard(groupGuard_);
            answer(work.event.fd, fallbackAllows(work.kind == Work::Kind::exec));
        }
        return;
    }
    if (taken) return;
    {
        std::lock_guard lock(workMutex_);
        inHand_.reset();
        work_.push_back(std::move(work));
        workWaiting_.store(work_.size(), std::memory_order_relaxed);
        if (options_.watchdog) options_.watchdog->waiting(EventPathWatchdog::Stage::converter, ContinuousClock::now());
    }
    converterToWake_ = true;
}

bool RealEndpointEventSource::takesOnReader(const Work& work) const {
    switch (work.kind) {
        case Work::Kind::exit: return true;
        // A fork whose maker is unknown is told with the child's identity, which may read the package database.
        case Work::Kind::fork: return !work.makerUnknown;
        // Only with the image it loaded, whose code its launch may have looked up already.
        case Work::Kind::execNotice: return work.image.has_value();
        // A long batch's opens and launches go to the converter, which hands its decisions to the enforcer
        // while more waits. An open the reader hands over before reading anything that could wait on a
        // mark; so does a launch, whose file identity may read marked files, unless that is known.
        case Work::Kind::open: return connector_.has_value() && !longBatch_;
        case Work::Kind::exec: return connector_.has_value() && !longBatch_ && !work.event.stacked;
        case Work::Kind::resynchronise: return false;
    }
    return false;
}

bool RealEndpointEventSource::takeOnReader(const Work& work) {
    switch (work.kind) {
        case Work::Kind::open: return convertOpen(work, true);
        case Work::Kind::exec: return convertLaunch(work, true);
        case Work::Kind::execNotice:
            // Unless its launch named the very file, the image's code is looked up: the converter's.
            if (!identityFromLaunch(*work.image)) return false;
            resolveGuarded(work);
            return true;
        case Work::Kind::fork:
        case Work::Kind::exit:
            resolveGuarded(work);
            return true;
        case Work::Kind::resynchronise: return false;
    }
    return false;
}

void RealEndpointEventSource::flushReaderNotifications() {
    {
        std::lock_guard lock(workMutex_);
        if (!work_.empty() || resolverBusy_) return;
    }
    try {
        flushHeld(false);
    } catch (const std::exception& error) {
        Log::endpointSecurity().error("Process notifications could not be handed on", error);
    }
}

bool RealEndpointEventSource::putBackRunning(const Work& work) {
    // Bounded, so that its deadline stays close to those of the work it goes behind.
    constexpr std::uint8_t putBackLimit = 64;
    std::lock_guard lock(workMutex_);
    if (!inHand_ || inHand_->answered) {
        // The reader answered it meanwhile (past its deadline): nothing left to do.
        inHand_.reset();
        return true;
    }
    if (work_.empty() || work.putBack >= putBackLimit) return false;
    inHand_.reset();
    Work again = work;
    ++again.putBack;
    work_.push_back(std::move(again));
    workWaiting_.store(work_.size(), std::memory_order_relaxed);
    return true;
}

void RealEndpointEventSource::resolveGuarded(const Work& work) {
    try {
        resolve(work);
    } catch (const std::exception& error) {
        Log::endpointSecurity().error("An event could not be converted and was answered with the fallback", error);
        const bool isExec = work.kind == Work::Kind::exec;
        if ((isExec || work.kind == Work::Kind::open) && claimInHand()) {
            std::shared_lock guard(groupGuard_);
            answer(work.event.fd, fallbackAllows(isExec));
        }
    }
}

// ---- resolver thread ----

void RealEndpointEventSource::notify(EndpointMessage message) {
    // The reader holds them through its batch too: a launch's exit, fork and exec news and its request
    // then reach the enforcer with one wake-up.
    if ((holdingReader == this || workWaiting_.load(std::memory_order_relaxed) != 0) && held_.size() < heldNotificationLimit) {
        if (held_.empty()) heldSince_ = std::chrono::steady_clock::now();
        held_.push_back(std::move(message));
        return;
    }
    flushHeld(true);
    deliver(std::move(message));
}

void RealEndpointEventSource::flushHeld(bool more) {
    std::vector<EndpointMessage> held;
    held.swap(held_);
    for (std::size_t i = 0; i < held.size(); ++i) {
        held[i].moreFollows = more || i + 1 < held.size();
        deliver(std::move(held[i]));
    }
}

void RealEndpointEventSource::resolveLoop() {
    seedKnownProcesses();  // resolverBusy_ starts true, so the reader posts meanwhile
    for (;;) {
        Work work;
        {
            std::unique_lock lock(workMutex_);
            // The run of notifications ends when nothing waits behind it, or when it has waited long
            // enough. Handed on while still busy: the reader keeps off the converter's state meanwhile.
            if (!held_.empty() &&
                (work_.empty() || std::chrono::steady_clock::now() - heldSince_ >= heldNotificationSpell)) {
                lock.unlock();
                try {
                    flushHeld(false);
                } catch (const std::exception& error) {
                    Log::endpointSecurity().error("Process notifications could not be handed on", error);
                }
                lock.lock();
            }
            resolverBusy_ = false;
            if (work_.empty() && options_.watchdog)
                options_.watchdog->progressed(EventPathWatchdog::Stage::converter, false, ContinuousClock::now());
            while (work_.empty() && !stopping_.load()) {
                const std::uint32_t seen = converterWakes_.load();
                converterAsleep_.store(true);
                lock.unlock();
                futexWait(converterWakes_, seen, idleWake);
                lock.lock();
                converterAsleep_.store(false);
            }
            if (stopping_.load()) return;  // stop() answers what is left
            work = std::move(work_.front());
            work_.pop_front();
            workWaiting_.store(work_.size(), std::memory_order_relaxed);
            resolverBusy_ = true;
            if (work.kind == Work::Kind::exec || work.kind == Work::Kind::open)
                inHand_ = InHand{work.event.fd, work.kind == Work::Kind::exec, work.deadline};
            if (options_.watchdog)
                options_.watchdog->progressed(EventPathWatchdog::Stage::converter, true, ContinuousClock::now());
        }
        if (shedSyscallFiles_.exchange(false, std::memory_order_relaxed)) {
            for (const auto& [thread, fd] : syscallFiles_) ::close(fd);
            syscallFiles_.clear();
        }
        if (options_.beforeConversion) options_.beforeConversion();
        resolveGuarded(work);
    }
}

void RealEndpointEventSource::seedKnownProcesses() {
    for (const std::int32_t pid : inspector().runningProcessIDs())
        known_[pid] = Known{inspector().proc().startTimeTicks(pid).value_or(0), programOf(pid)};
}

std::string RealEndpointEventSource::programOf(std::int32_t processID) const {
    const std::optional<ExecutableLink> link = inspector().proc().executableLink(processID);
    return link ? link->path : std::string();
}

std::optional<ProcessIdentity> RealEndpointEventSource::identityFor(std::int32_t processID) {
    if (connector_) {
        if (const auto it = identities_.find(processID); it != identities_.end()) return it->second;
    }
    auto identity = inspector().identity(processID);
    if (identity && connector_) identities_.insert_or_assign(processID, *identity);
    return identity;
}

void RealEndpointEventSource::resynchronise() {
    counters_.resynchronisations.fetch_add(1, std::memory_order_relaxed);
    identities_.clear();
    launchedPrograms_.clear();
    for (const auto& [thread, fd] : syscallFiles_) ::close(fd);
    syscallFiles_.clear();
    std::unordered_map<std::int32_t, Known> now;
    for (const std::int32_t pid : inspector().runningProcessIDs())
        now[pid] = Known{inspector().proc().startTimeTicks(pid).value_or(0), programOf(pid)};
    for (const auto& [pid, known] : known_) {
        const auto it = now.find(pid);
        if (it == now.end() || (known.start != 0 && it->second.start != known.start))
            notify(EndpointMessage{EndpointMessage::Notify{EndpointNotification{EndpointNotification::Exit{pid}}}});
    }
    for (const auto& [pid, current] : now) {
        const auto it = known_.find(pid);
        if (it != known_.end() && (it->second.start == 0 || it->second.start == current.start)) {
            // The same process; an exec keeps the start time, so only its program tells that it ran
            // another one meanwhile.
            if (it->second.program.empty() || current.program.empty() || it->second.program == current.program) continue;
            if (auto identity = inspector().identity(pid))
                notify(EndpointMessage{EndpointMessage::Notify{EndpointNotification{EndpointNotification::Exec{*identity}}}});
            continue;
        }
        if (auto identity = inspector().identity(pid)) {
            // Made while the news were lost (without news at all nothing was lost: every process is
            // judged by its live parents): its parent now need not be the one that made it.
            notify(EndpointMessage{
                EndpointMessage::Notify{EndpointNotification{EndpointNotification::Exec{*identity, connector_.has_value()}}}});
        }
    }
    known_ = std::move(now);
}

void RealEndpointEventSource::resolve(const Work& work) {
    using Notification = EndpointNotification;
    switch (work.kind) {
        case Work::Kind::resynchronise: return resynchronise();
        case Work::Kind::fork: {
            // The child runs its parent's program until it execs.
            const auto parent = known_.find(work.otherProcessID);
            std::string program = parent != known_.end() ? parent->second.program : std::string();
            known_[work.processID] = Known{0, std::move(program)};
            identities_.erase(work.processID);
            launchedPrograms_.erase(work.processID);
            if (work.makerUnknown) {
                // What governs it cannot be established: the strictest that could apply.
                if (auto identity = identityFor(work.processID))
                    notify(EndpointMessage{EndpointMessage::Notify{Notification{Notification::Exec{std::move(*identity), true}}}});
                return;
            }
            notify(EndpointMessage{EndpointMessage::Notify{Notification{Notification::Fork{work.otherProcessID, work.processID}}}});
            // A new process mostly execs next, and that launch and the exec's open of its program read its
            // system call. While nothing else waits, its file is opened now. Not its identity: the launch
            // reads the launcher's stat anyway, and every fork of a busy machine would pay for it.
            if (workWaiting_.load(std::memory_order_relaxed) == 0) keepSyscallFile(work.processID);
            return;
        }
        case Work::Kind::execNotice: {
            identities_.erase(work.processID);
            loaderLaunches_.forget(work.processID);
            forgetSyscallFile(work.processID);
            // The image the exec loaded, as the news tell it: no stat and start time to read (the file's
            // code is looked up by the file), and right even when the process has run another program or
            // gone since. Mostly the file its launch was just decided for, whose code is known then.
            std::optional<ProcessIdentity> identity;
            bool launched = false;
            if (work.image) {
                identity = identityFromLaunch(*work.image);
                launched = identity.has_value();
                if (!identity) identity = inspector().identityAtExec(*work.image);
                if (identity) identities_.insert_or_assign(work.processID, *identity);
            } else {
                identity = identityFor(work.processID);
            }
            launchedPrograms_.erase(work.processID);
            // The launch named the program as the process's exe link does (the kernel's path in our view).
            if (const auto it = known_.find(work.processID); it != known_.end())
                it->second.program = launched ? work.image->path : programOf(work.processID);
            if (identity)
                notify(EndpointMessage{EndpointMessage::Notify{Notification{Notification::Exec{std::move(*identity)}}}});
            return;
        }
        case Work::Kind::exit:
            forgetSyscallFile(work.otherProcessID);
            if (work.otherProcessID != work.processID) return;  // one thread of a process that goes on
            known_.erase(work.processID);
            identities_.erase(work.processID);
            launchedPrograms_.erase(work.processID);
            loaderLaunches_.forget(work.processID);
            notify(EndpointMessage{EndpointMessage::Notify{Notification{Notification::Exit{work.processID}}}});
            return;
        case Work::Kind::open:
            convertOpen(work, false);
            return;
        case Work::Kind::exec:
            convertLaunch(work, false);
            return;
    }
}

bool RealEndpointEventSource::convertLaunch(const Work& work, bool onReader) {
    // Kept open: the exec's open of its program follows at once and reads the same line; the exec's news
    // close it. The reader leaves a thread still on a processor to the converter, which waits for it.
    bool running = false;
    const std::optional<SyscallLine> line = syscallLine(work.event.threadID, true, onReader ? &running : nullptr);
    if (running) return false;
    DescriptorPath path = DescriptorPath::of(work.event.fd, ownDescriptors_);
    std::optional<ExecutableIdentity> known;
    FileKey key;
    if (onReader) {
        // Only a program named through our own mounts (found again by handle otherwise: an open of its
        // folder), whose code is known without reading a file, by a launcher whose program is named too.
        if (path.state != DescriptorPath::State::named) return false;
        MountTracker* tracker = tracker_.load(std::memory_order_acquire);
        const std::shared_ptr<const MountPlaces> places = tracker ? tracker->places() : nullptr;
        // One status read tells both the mount and the code's key.
        struct statx status {};
        const unsigned wanted = STATX_INO | STATX_MTIME | STATX_SIZE | STATX_NLINK | (places ? STATX_MNT_ID : 0u);
        if (::statx(work.event.fd, "", AT_EMPTY_PATH, wanted, &status) != 0 || (status.stx_mask & wanted) != wanted ||
            status.stx_nlink == 0)
            return false;
        if (places && !places->namesOwn(static_cast<std::int64_t>(status.stx_mnt_id), path.path)) return false;
        key = FileKey::of(status);
        known = code().knownIdentityOfKey(key, path.path);
        if (!known) return false;
    }
    loaderLaunches_.forget(work.processID);
    // A launch in a mount namespace of its own: its mounts are looked at soon.
    if (MountTracker* tracker = tracker_.load(std::memory_order_acquire)) tracker->notice(work.processID);
    if (!onReader && answeredWhileNaming(work, path, line)) return true;
    if (line && OpenSyscall::isExec(line->number) && path.state == DescriptorPath::State::named &&
        loaderLaunches_.isLoader(path.path)) {
        // The system's loader, loaded by the exec just allowed for the program it runs, belongs to
        // that launch. Every other interpreter (a script's) is decided as a launch of its own.
        bool folded = false;
        {
            std::lock_guard lock(mutex_);
            const auto it = allowedExecs_.find(work.event.threadID);
            folded = it != allowedExecs_.end() && it->second == *line;
        }
        if (folded) {
            if (!claimInHand()) return true;
            std::shared_lock guard(groupGuard_);
            answerNow(work.event.fd, true, counters_.foldedExecOpens);
            return true;
        }
    }
    const std::optional<Launcher> launcher =
        path.state != DescriptorPath::State::gone ? launcherOf(work.processID) : std::nullopt;
    // The reader names no launch it cannot decide from what it read: unnamed ones take identities.
    if (onReader && (!launcher || launcher->programUnnamed)) return false;
    // A launch by a process whose own program cannot be named is unnamed too.
    if (launcher && launcher->programUnnamed) {
        emit(EndpointAuthRequest{EndpointAuthRequest::UnnamedFile{work.processID, std::nullopt, true}}, work, line);
        return true;
    }
    if (!launcher) {
        if (!claimInHand()) return true;
        std::shared_lock guard(groupGuard_);
        answerUnreadable(work.event, true);
        return true;
    }
    if (!connector_ && ContinuousClock::now() - lastResync_ >= limitedResyncInterval) {
        // No process events here: bring the table up to date before the launch is decided.
        lastResync_ = ContinuousClock::now();
        resynchronise();
    }
    EndpointAuthRequest request = known ? launchRequest(work.processID, *launcher, path, known, key)
                                        : launchRequest(work.processID, *launcher, work.event.fd, path);
    emit(request, work, line, work.event.stacked ? path.path : std::string());
    return true;
}

bool RealEndpointEventSource::convertOpen(const Work& work, bool onReader) {
    if (onReader && shedSyscallFiles_.exchange(false, std::memory_order_relaxed)) {
        for (const auto& [thread, fd] : syscallFiles_) ::close(fd);
        syscallFiles_.clear();
    }
    // An opener woken by another's answer is not asleep in its call again until it has had a processor,
    // which on a busy machine takes a while: neither thread waits for it while other work waits (nor
    // takes its open for read and write); the reader leaves it to the converter, which puts it back.
    bool running = false;
    std::optional<SyscallLine> line = syscallLine(work.event.threadID, true, &running);
    if (running) {
        if (onReader) return false;
        if (putBackRunning(work)) return true;
        line = syscallLine(work.event.threadID, true);
    }
    const OpenFlagsReading reading = line ? OpenSyscall::flagsOf(*line) : OpenFlagsReading{};
    // The open an exec makes of its program: the exec event before it was decided already.
    if (reading.source == OpenFlagsReading::Source::exec) {
        if (claimInHand()) {
            std::shared_lock guard(groupGuard_);
            answerNow(work.event.fd, true, counters_.foldedExecOpens);
        }
        return true;
    }
    if (onReader) {
        // Only a process the converter has read already: reading one may take the package database.
        const auto known = identities_.find(work.processID);
        if (known == identities_.end()) return false;
        // A loader's open of its program is a launch, whose file identity is the converter's to read.
        if (loaderLaunches_.isLoader(known->second.executablePath().string())) return false;
    }
    FileOperationSet operations;
    if (reading.source == OpenFlagsReading::Source::unreadable) {
        counters_.unreadableFlags.fetch_add(1, std::memory_order_relaxed);
        operations = FanotifyConversion::unreadableFlagsOperations;
    } else {
        operations = FanotifyConversion::operations(reading.flags);
    }
    DescriptorPath path = DescriptorPath::of(work.event.fd, ownDescriptors_);
    if (onReader) {
        // Named through another namespace's mount, the file is found again by handle: an open of its
        // folder, which the reader must not make. Through our own, naming has nothing to add.
        MountTracker* tracker = tracker_.load(std::memory_order_acquire);
        const std::shared_ptr<const MountPlaces> places =
            path.state == DescriptorPath::State::named && tracker ? tracker->places() : nullptr;
        if (places && !places->namesOwn(work.event.fd, path.path)) return false;
    } else if (answeredWhileNaming(work, path, line)) {
        return true;
    }
    auto process = path.state != DescriptorPath::State::gone ? identityFor(work.processID) : std::nullopt;
    Work decided = work;
    decided.operations = operations;
    if (!process && path.state != DescriptorPath::State::gone && programPathTooLong(work.processID)) {
        emit(EndpointAuthRequest{EndpointAuthRequest::UnnamedFile{work.processID, std::nullopt, false}}, decided, std::nullopt);
        return true;
    }
    if (!process) {
        if (claimInHand()) {
            std::shared_lock guard(groupGuard_);
            answerUnreadable(work.event, false);
        }
        return true;
    }
    if (loaderLaunches_.isFirstProgramOpen(work.processID, process->executablePath(), work.event.fd)) {
        // The loader run directly maps its program with this open: a launch of that program.
        counters_.loaderLaunches.fetch_add(1, std::memory_order_relaxed);
        Work launch = work;
        launch.kind = Work::Kind::exec;
        emit(launchRequest(launch.processID, Launcher::of(*process), work.event.fd, path), launch, std::nullopt);
        return true;
    }
    if (path.state == DescriptorPath::State::tooLong || path.state == DescriptorPath::State::unplaceable) {
        emit(EndpointAuthRequest{EndpointAuthRequest::UnnamedFile{work.processID, std::move(process), false}}, decided, std::nullopt);
        return true;
    }
    EndpointAuthRequest request{EndpointAuthRequest::FileAccess{std::move(*process), FilePath(repaired(path.path)), operations}};
    if (work.event.stacked) {
        emit(request, decided, line, path.path);
    } else {
        emit(request, decided, std::nullopt);
    }
    return true;
}

bool RealEndpointEventSource::answeredWhileNaming(const Work& work, DescriptorPath& path, const std::optional<SyscallLine>& line) {
    MountTracker* tracker = tracker_.load(std::memory_order_acquire);
    if (path.state != DescriptorPath::State::named || !tracker) return false;
    const std::shared_ptr<const MountPlaces> places = tracker->places();
    if (!places) return false;
    MountPlaces::Naming naming = places->name(work.event.fd, path.path);
    if (naming.kind == MountPlaces::Naming::Kind::own) return false;
    if (naming.kind == MountPlaces::Naming::Kind::elsewhere) {
        counters_.namedElsewhere.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (!work.event.stacked && line) {
        // Beneath an overlay file the kernel has just been allowed to open, in the same call: the file of
        // the layer, named from the layer's root through the overlay's private mount.
        bool beneath = false;
        {
            std::lock_guard lock(mutex_);
            const auto it = overlayOpens_.find(work.event.threadID);
            beneath = it != overlayOpens_.end() && it->second.line == *line && namesTheSameFile(it->second.name, path.path);
        }
        if (beneath) {
            if (!claimInHand()) return true;
            std::shared_lock guard(groupGuard_);
            answerNow(work.event.fd, true, counters_.overlayBackingOpens);
            return true;
        }
    }
    if (naming.kind == MountPlaces::Naming::Kind::translated) {
        counters_.renamed.fetch_add(1, std::memory_order_relaxed);
        path.path = std::move(naming.path);
        return false;
    }
    // Reached only through a mount we cannot place: no rule can be said to name it or not, so it is decided
    // as a file that cannot be named (the fallback, unless the process is trusted).
    counters_.unplaceable.fetch_add(1, std::memory_order_relaxed);
    path.state = DescriptorPath::State::unplaceable;
    return false;
}

std::optional<RealEndpointEventSource::Launcher> RealEndpointEventSource::launcherOf(std::int32_t processID) {
    // Not the whole identity: the program the process is about to leave plays no part in the launch
    // (its decision finds the launching process in the enforcer's tree), and naming and judging it
    // would cost three more reads of /proc while the launch waits. Its stat is read each time, even with
    // an identity held: the process may have taken a terminal or a new parent since it was read.
    const std::optional<ProcStat> stat = inspector().proc().stat(processID);
    if (!stat) return std::nullopt;
    // An identity held names the program, which cannot change before this exec; so does the program the
    // process is known to run (its parent's at the fork, the image of its last exec), read from its link.
    bool named = false;
    if (connector_) {
        const auto known = known_.find(processID);
        named = identities_.contains(processID) || (known != known_.end() && !known->second.program.empty());
    }
    return Launcher{stat->parentProcessID, stat->hasControllingTerminal(), !named && programPathTooLong(processID)};
}

ExecutableIdentitySource& RealEndpointEventSource::code() const {
    return options_.code ? *options_.code : *CodeSigningReader::system();
}

EndpointAuthRequest RealEndpointEventSource::launchRequest(std::int32_t processID, const Launcher& launcher, int fd,
                                                           const DescriptorPath& program) {
    // The launching process's identity decides an unnamed launch (a trusted one may make it).
    if (program.state != DescriptorPath::State::named)
        return EndpointAuthRequest{EndpointAuthRequest::UnnamedFile{processID, identityFor(processID), true}};
    FileKey key;
    const std::optional<ExecutableIdentity> file = code().identityAndKeyOfOpenFile(fd, program.path, key);
    return launchRequest(processID, launcher, program, file, key);
}

EndpointAuthRequest RealEndpointEventSource::launchRequest(std::int32_t processID, const Launcher& launcher,
                                                           const DescriptorPath& program,
                                                           const std::optional<ExecutableIdentity>& file, const FileKey& key) {
    // Only the process news name an exec's image, which this is kept for.
    if (file && news_) {
        if (launchedPrograms_.size() >= launchedProgramLimit) launchedPrograms_.clear();
        launchedPrograms_.insert_or_assign(processID, LaunchedProgram{key, program.path, *file});
    }
    const bool isPlatform = file && file->isPlatform();
    ProcessIdentity child(processID, launcher.parentProcessID, FilePath(repaired(file ? file->path : program.path)),
                          file ? file->signingIdentifier : std::nullopt, file ? file->signingIdentifier : std::nullopt,
                          file ? file->teamIdentifier : std::nullopt, isPlatform,
                          isPlatform ? CodeIdentity(SignerType::platform, true) : CodeIdentity::unknown, std::nullopt,
                          std::nullopt, launcher.hasControllingTerminal);
    return EndpointAuthRequest{EndpointAuthRequest::Exec{std::move(child), processID}};
}

std::optional<ProcessIdentity> RealEndpointEventSource::identityFromLaunch(const ProcessInspector::ExecImage& image) {
    const auto it = launchedPrograms_.find(image.processID);
    if (it == launchedPrograms_.end() || image.path.empty() || it->second.path != image.path ||
        it->second.key.device != image.device || it->second.key.inode != image.inode)
        return std::nullopt;
    return ProcessInspector::identityOfImage(image, it->second.code);
}

void RealEndpointEventSource::emit(const EndpointAuthRequest& request, const Work& work, std::optional<SyscallLine> line,
                                   std::string overlayFile) {
    // The reader may have answered it meanwhile (past its deadline); then it is not ours to hand on.
    if (!claimInHand()) return;
    const Instant deadline = work.deadline;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextID_++;
        pending_.emplace(id, Pending{work.event.fd, deadline, work.operations, work.kind == Work::Kind::exec,
                                     work.event.threadID, std::move(line), work.event.stacked, std::move(overlayFile)});
    }
    counters_.emitted.fetch_add(1, std::memory_order_relaxed);
    try {
        flushHeld(true);
        deliver(EndpointMessage{EndpointMessage::Auth{id, request, deadline}});
    } catch (...) {
        respond(id, fallbackAllows(work.kind == Work::Kind::exec) ? EndpointVerdict::allow() : EndpointVerdict::deny());
        throw;
    }
}

}  // namespace harrowmet
