#include "NetworkFilterKit/Source/ProcessLineageFeed.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "HarrowmetSupport/Logging/Log.h"

namespace harrowmet {

namespace {

// The longest the thread sleeps without looking whether it should stop.
constexpr int pollMilliseconds = 500;

}  // namespace

std::variant<std::unique_ptr<ProcessLineageFeed>, std::string> ProcessLineageFeed::start(
    std::shared_ptr<ProcessLineages> lineages, const ProcessInspector& inspector) {
    if (!lineages) return std::string("no lineages to keep");
    auto opened = ProcConnector::open();
    if (auto* unavailable = std::get_if<ProcConnector::Unavailable>(&opened))
        return unavailable->error.description.empty() ? std::string("the proc connector is unavailable")
                                                      : unavailable->error.description;
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return std::string("eventfd: ") + std::strerror(errno);
    std::unique_ptr<ProcessLineageFeed> feed(
        new ProcessLineageFeed(std::move(std::get<ProcConnector>(opened)), wake, std::move(lineages), inspector));
    // Subscribed before the table is read: what changes meanwhile comes as news after it.
    feed->resynchronise();
    feed->thread_ = std::thread([raw = feed.get()] { raw->run(); });
    return feed;
}

ProcessLineageFeed::ProcessLineageFeed(ProcConnector connector, int wakeFD, std::shared_ptr<ProcessLineages> lineages,
                                       const ProcessInspector& inspector)
    : connector_(std::move(connector)), wakeFD_(wakeFD), lineages_(std::move(lineages)), inspector_(inspector) {}

ProcessLineageFeed::~ProcessLineageFeed() {
    stopping_.store(true, std::memory_order_relaxed);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFD_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(wakeFD_);
}

void ProcessLineageFeed::resynchronise() {
    std::vector<ProcessIdentity> running;
    for (const std::int32_t pid : inspector_.runningProcessIDs())
        if (auto identity = inspector_.identity(pid)) running.push_back(std::move(*identity));
    lineages_->resynchronise(running);
}

void ProcessLineageFeed::run() {
    while (!stopping_.load(std::memory_order_relaxed)) {
        pollfd fds[2] = {{connector_.descriptor(), POLLIN, 0}, {wakeFD_, POLLIN, 0}};
        if (::poll(fds, 2, pollMilliseconds) < 0 && errno != EINTR) {
            Log::network().error(std::string("Process news not read: ") + std::strerror(errno));
            return;
        }
        if (stopping_.load(std::memory_order_relaxed)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        try {
            const ProcConnector::Batch batch = connector_.drain();
            for (const ProcEvent& event : batch.events) {
                switch (event.kind) {
                    case ProcEvent::Kind::fork:
                        if (event.childThreadID == event.childProcessID)
                            lineages_->recordFork(event.processID, event.childProcessID);
                        break;
                    case ProcEvent::Kind::exec:
                        if (auto identity = inspector_.identity(event.processID)) lineages_->recordExec(*identity);
                        break;
                    case ProcEvent::Kind::exit:
                        if (event.threadID == event.processID) lineages_->recordExit(event.processID);
                        break;
                }
            }
            if (batch.lost) {
                // What was lost is read from the table: a program changed at a known pid counts as its exec.
                resynchronisations_.fetch_add(1, std::memory_order_relaxed);
                Log::network().warning("Process news were lost; reading the process table again");
                resynchronise();
            }
        } catch (const std::exception& error) {
            Log::network().error("Process news not applied", error);
        }
    }
}

}  // namespace harrowmet
