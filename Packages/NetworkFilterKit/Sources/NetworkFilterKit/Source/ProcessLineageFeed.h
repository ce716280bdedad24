#pragma once

// Keeps ProcessLineages current from the kernel's process news (fork, exec, exit), so that the network
// filter judges a flow's process by the lineage it was made with, as the endpoint service does. The news
// come from an eBPF program of the service's own (ProcessNewsRing), whose exec names the image it loaded
// as it happens; where that cannot load, from the netlink proc connector, whose exec names only the
// program the process runs when the news are read (an image left again by then is missing). Both work
// only in the initial network and PID namespaces, where the services run; elsewhere `start` says why,
// and flows are judged by their running parents alone.
//
// One thread of its own reads the news (and the process table when news were lost); every wait has a
// timeout. Stopped and joined by the destructor. A flow thread that finds no lineage for a process made
// since the news were followed wakes it to read what waits (ProcessLineages::lineageFor).

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "Platform/EndpointSecurity/ProcessNewsRing.h"
#include "Platform/EndpointSecurity/ProcConnector.h"
#include "SharedModels/ProcessInspection/ProcessInspector.h"
#include "SharedModels/ProcessInspection/ProcessLineages.h"

namespace harrowmet {

enum class ProcessNewsMethod {
    /// The eBPF program where it loads, else the proc connector (the log says why, once).
    automatic,
    /// The proc connector only.
    procConnector,
};

class ProcessLineageFeed {
public:
    /// Subscribes first, then reads the running processes into `lineages`, then follows the news.
    /// `inspector` must outlive the feed (ProcessInspector::system() does). An error: why it could not.
    static std::variant<std::unique_ptr<ProcessLineageFeed>, std::string> start(
        std::shared_ptr<ProcessLineages> lineages, const ProcessInspector& inspector = ProcessInspector::system(),
        ProcessNewsMethod method = ProcessNewsMethod::automatic);

    ProcessLineageFeed(const ProcessLineageFeed&) = delete;
    ProcessLineageFeed& operator=(const ProcessLineageFeed&) = delete;
    ~ProcessLineageFeed();

    /// Times the process table was read again because news were lost.
    std::uint64_t resynchronisations() const { return resynchronisations_.load(std::memory_order_relaxed); }
    /// Whether the news come from the eBPF program (each exec naming its image), not the proc connector.
    bool namesEveryImage() const { return ring_ != nullptr; }

private:
    struct WakeSignal;
    ProcessLineageFeed(std::unique_ptr<ProcessNewsRing> ring, std::optional<ProcConnector> connector,
                       std::shared_ptr<WakeSignal> wake, std::shared_ptr<ProcessLineages> lineages,
                       const ProcessInspector& inspector);
    void run();
    // One round of news: true when some were lost.
    bool readRing();
    bool readConnector();
    void resynchronise();

    // One of the two.
    std::unique_ptr<ProcessNewsRing> ring_;
    std::optional<ProcConnector> connector_;
    // Shared with the lineages' reader hook, which may still hold it while the feed goes.
    const std::shared_ptr<WakeSignal> wake_;
    const std::shared_ptr<ProcessLineages> lineages_;
    const ProcessInspector& inspector_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> resynchronisations_{0};
    std::thread thread_;
};

}  // namespace harrowmet
