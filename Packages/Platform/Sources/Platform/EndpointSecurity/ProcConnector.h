#pragma once

// The netlink process-events connector: fork, exec and exit of every process on the machine. It works
// only in the initial network and PID namespaces; elsewhere `open` reports that (found by a probe: a
// child forked at opening must be heard of), and the caller keeps its process table from /proc instead.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

#include "Platform/EndpointSecurity/KernelClientError.h"

namespace harrowmet {

struct ProcEvent {
    enum class Kind { fork, exec, exit };
    Kind kind;
    /// fork: the parent's thread and process; exec and exit: the thread and its process.
    pid_t threadID = 0;
    pid_t processID = 0;
    /// fork only: the new thread and its process (equal for a new process).
    pid_t childThreadID = 0;
    pid_t childProcessID = 0;

    friend bool operator==(const ProcEvent&, const ProcEvent&) = default;
};

class ProcConnector {
public:
    /// Why the connector is not available here.
    struct Unavailable {
        /// Outside the initial namespaces the kernel sends no process events: not a failure of ours.
        bool namespaceLimit = false;
        KernelClientError error;
    };

    static std::variant<ProcConnector, Unavailable> open();

    /// Whether this process runs in the initial network and PID namespaces, where process events exist.
    static bool inInitialNamespaces();

    ProcConnector(ProcConnector&& other) noexcept;
    ProcConnector& operator=(ProcConnector&& other) noexcept;
    ProcConnector(const ProcConnector&) = delete;
    ProcConnector& operator=(const ProcConnector&) = delete;
    ~ProcConnector();

    int descriptor() const { return fd_; }

    struct Batch {
        std::vector<ProcEvent> events;
        /// The socket overflowed (ENOBUFS): events were lost, the caller must resynchronise.
        bool lost = false;
    };
    /// Everything waiting now, without blocking.
    /// Lost news that stopped a drain's last receive are reported by the next drain, before its events;
    /// meanwhile the socket polls as in error (POLLERR), so a poller counts that as something to read.
    Batch drain();

    /// Parses one received datagram (netlink header, connector message, proc event); for tests.
    static std::optional<ProcEvent> parse(const void* data, std::size_t length);

private:
    explicit ProcConnector(int fd) : fd_(fd) {}
    // Whether events of a child we fork reach us (at most half a second).
    bool hears();
    int fd_ = -1;
};

}  // namespace harrowmet
