/*
 * Keeps a ProcessLineages current with the forks, execs and exits of running processes, applied by
 * one background thread. The news comes from the eBPF ring or, when that cannot be opened or was
 * not asked for, from the proc connector. start() subscribes first, seeds the lineages from the
 * process table, then starts the thread, which polls the source and applies what it drains. The
 * callback given to the lineages rings an eventfd, so news can be read ahead of the next event,
 * and newsRead() reports the round once its news is applied. Lost news is made up for by reading
 * the process table again.
 */
#include "NetworkFilterKit/Source/ProcessLineageFeed.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "HarrowmetSupport/Logging/Log.h"

namespace harrowmet {

namespace {

// The longest the thread sleeps without looking whether it should stop.
constexpr int pollMilliseconds = 500;

// Clock ticks since boot now, the unit of processes' start times.
std::uint64_t ticksNow() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    // sysconf gives -1 on failure, so 100 ticks a second stands in. The division rounds down:
    // 12.345 s at 100 ticks is 1200 + 34 = 1234.
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    const std::uint64_t ticks = perSecond > 0 ? std::uint64_t(perSecond) : 100;
    return std::uint64_t(now.tv_sec) * ticks + std::uint64_t(now.tv_nsec) * ticks / 1'000'000'000u;
}

}  // namespace

// Owns the eventfd. The feed and the callback given to the lineages share it, so the descriptor
// stays open until the last of them lets go and a late ring cannot write to a closed one.
struct ProcessLineageFeed::WakeSignal {
    const int fd;
    explicit WakeSignal(int descriptor) : fd(descriptor) {}
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;
    ~WakeSignal() { ::close(fd); }
    // Rings add up in the eventfd's counter, so several before a take() wake the thread once. A
    // write refused because the counter is full loses nothing: the descriptor is readable already.
    void ring() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
    }
    // One read sets the counter back to zero; without it poll would return at once on each round.
    // The descriptor does not block, so an empty counter is no wait.
    void take() const {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(fd, &count, sizeof count);
    }
};

std::variant<std::unique_ptr<ProcessLineageFeed>, std::string> ProcessLineageFeed::start(
    std::shared_ptr<ProcessLineages> lineages, const ProcessInspector& inspector, ProcessNewsMethod method) {
    if (!lineages) return std::string("no lineages to keep");
    std::unique_ptr<ProcessNewsRing> ring;
    std::optional<ProcConnector> connector;
    if (method == ProcessNewsMethod::automatic) {
        auto loaded = ProcessNewsRing::open();
        if (auto* why = std::get_if<std::string>(&loaded))
            Log::network().warning("Process news from the proc connector, whose execs name only the program running "
                                   "when they are read (the eBPF program is unavailable: " + *why + ")");
        else
            ring = std::move(std::get<std::unique_ptr<ProcessNewsRing>>(loaded));
    }
    // From here on exactly one of `ring` and `connector` is set, which run() relies on when it
    // picks its descriptor.
    if (!ring) {
        auto opened = ProcConnector::open();
        if (auto* unavailable = std::get_if<ProcConnector::Unavailable>(&opened))
            return unavailable->error.description.empty() ? std::string("the proc connector is unavailable")
                                                          : unavailable->error.description;
        connector.emplace(std::move(std::get<ProcConnector>(opened)));
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return std::string("eventfd: ") + std::strerror(errno);
    std::unique_ptr<ProcessLineageFeed> feed(new ProcessLineageFeed(std::move(ring), std::move(connector),
                                                                    std::make_shared<WakeSignal>(wake),
                                                                    std::move(lineages), inspector));
    // Subscribed before the table is read: what changes meanwhile comes as news after it, and what
    // starts from now on has news of its making.
    const std::uint64_t since = ticksNow();
    std::vector<ProcessIdentity> running;
    // A process that ends between the listing and the look at it has no identity and is left out.
    for (const std::int32_t pid : inspector.runningProcessIDs())
        if (auto identity = inspector.identity(pid)) running.push_back(std::move(*identity));
    feed->lineages_->seed(running, since);
    feed->lineages_->setNewsReader([wake = feed->wake_] { wake->ring(); });
    // Last, when the fields run() reads are set. The raw pointer holds because the destructor
    // joins the thread.
    feed->thread_ = std::thread([raw = feed.get()] { raw->run(); });
    return feed;
}

ProcessLineageFeed::ProcessLineageFeed(std::unique_ptr<ProcessNewsRing> ring, std::optional<ProcConnector> connector,
                                       std::shared_ptr<WakeSignal> wake, std::shared_ptr<ProcessLineages> lineages,
                                       const ProcessInspector& inspector)
    : ring_(std::move(ring)),
      connector_(std::move(connector)),
      wake_(std::move(wake)),
      lineages_(std::move(lineages)),
      inspector_(inspector) {}

ProcessLineageFeed::~ProcessLineageFeed() {
    // Nobody waits for news that no longer come.
    lineages_->setNewsReader(nullptr);
    // Set before the ring, so that the woken thread finds it; the poll's time-out bounds the wait
    // in any case.
    stopping_.store(true, std::memory_order_relaxed);
    wake_->ring();
    if (thread_.joinable()) thread_.join();
}

void ProcessLineageFeed::resynchronise() {
    std::vector<ProcessIdentity> running;
    for (const std::int32_t pid : inspector_.runningProcessIDs())
        if (auto identity = inspector_.identity(pid)) running.push_back(std::move(*identity));
    lineages_->resynchronise(running);
}

bool ProcessLineageFeed::readConnector() {
    const ProcConnector::Batch batch = connector_->drain();
    for (const ProcEvent& event : batch.events) {
        switch (event.kind) {
            case ProcEvent::Kind::fork:
                // The connector reports new threads as forks too. Process 40 starting thread 41
                // gives child process 40 and child thread 41, which is skipped; a new process 41
                // has 41 in both.
                if (event.childThreadID == event.childProcessID)
                    lineages_->recordFork(event.processID, event.childProcessID);
                break;
            case ProcEvent::Kind::exec:
                // Looked up now, not at the exec: a process already gone is skipped, and one that
                // ran another program since is recorded as that one.
                if (auto identity = inspector_.identity(event.processID)) lineages_->recordExec(*identity);
                break;
            case ProcEvent::Kind::exit:
                // Other threads end without ending the process; only the one whose id is the
                // process id counts.
                if (event.threadID == event.processID) lineages_->recordExit(event.processID);
                break;
        }
    }
    return batch.lost;
}

bool ProcessLineageFeed::readRing() {
    const ProcessNewsRing::Batch batch = ring_->drain();
    for (const ProcessNews& news : batch.news) {
        switch (news.kind) {
            case ProcessNews::Kind::fork: lineages_->recordFork(news.parentProcessID, news.processID); break;
            case ProcessNews::Kind::exec: {
                // The identity is built from the image the news carries, so it is that of this
                // exec even when the process has moved on. Without an image only this item is
                // dropped.
                const auto image = ProcessInspector::ExecImage::of(news);
                if (!image) break;
                if (auto identity = inspector_.identityAtExec(*image)) lineages_->recordExec(*identity);
                break;
            }
            case ProcessNews::Kind::exit: lineages_->recordExit(news.processID); break;
        }
    }
    // Told after the drained news is applied, so the table read that follows has the last word.
    return batch.lost;
}

void ProcessLineageFeed::run() {
    const int news = ring_ ? ring_->descriptor() : connector_->descriptor();
    while (!stopping_.load(std::memory_order_relaxed)) {
        pollfd fds[2] = {{news, POLLIN, 0}, {wake_->fd, POLLIN, 0}};
        // An interrupted poll leaves both `revents` at zero, as a time-out does, and the round
        // ends at the `continue` below. Another error ends the thread, so the callback is
        // withdrawn first.
        if (::poll(fds, 2, pollMilliseconds) < 0 && errno != EINTR) {
            Log::network().error(std::string("Process news not read: ") + std::strerror(errno));
            lineages_->setNewsReader(nullptr);
            return;
        }
        if (stopping_.load(std::memory_order_relaxed)) return;
        // Woken by a flow thread: what waits is read now, and the round is told even when it was empty.
        const bool woken = (fds[1].revents & POLLIN) != 0;
        // Taken before the news is read: a ring that comes during the read leaves the descriptor
        // readable and gets a round of its own.
        if (woken) wake_->take();
        // In error: lost news, which the read reports.
        if (!woken && !(fds[0].revents & (POLLIN | POLLERR))) continue;
        try {
            if (ring_ ? readRing() : readConnector()) {
                // What was lost is read from the table: a program changed at a known pid counts as its exec.
                resynchronisations_.fetch_add(1, std::memory_order_relaxed);
                Log::network().warning("Process news were lost; reading the process table again");
                resynchronise();
            }
        } catch (const std::exception& error) {
            Log::network().error("Process news not applied", error);
        }
        // Reached after a failed read as well, so an exception does not keep the round from being
        // reported.
        lineages_->newsRead();
    }
}

}  // namespace harrowmet
