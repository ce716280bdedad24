#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/SystemExtensions/SystemExtensionRequest.h"

namespace harrowmet {

/// Starts the helper and waits for it.
class HelperRunner {
public:
    struct Run {
        int exitStatus = -1;
        std::string output;  // standard output, bounded
    };
    virtual ~HelperRunner() = default;
    /// `privileged`: through pkexec. Arguments go to the program as they are (no shell).
    virtual Run run(const std::vector<std::string>& arguments, bool privileged) = 0;
};

/// pkexec /usr/libexec/harrowmet/harrowmet-helper ..., started with posix_spawn and a fixed
/// environment; its output read up to 4 KiB.
class ProcessHelperRunner final : public HelperRunner {
public:
    static constexpr const char* helperPath = "/usr/libexec/harrowmet/harrowmet-helper";
    static constexpr const char* pkexecPath = "/usr/bin/pkexec";
    Run run(const std::vector<std::string>& arguments, bool privileged) override;
};

/// Carries requests out with the root helper: an activation first asks the helper (unprivileged)
/// what is installed and what the package offers, puts the replacement question to the delegate when
/// a build is installed, and then runs "install" through pkexec; a deactivation runs "remove". The
/// helper's exit status becomes the finish or the failure. A deactivation removes every installed
/// service in one helper request (one authentication for an uninstall); a later deactivation of a
/// service that is no longer installed finishes at once. The helper runs on the backend's own
/// thread; every delegate call is posted to `delegateExecutor`.
class HelperSystemExtensionBackend final : public SystemExtensionBackend,
                                           public std::enable_shared_from_this<HelperSystemExtensionBackend> {
public:
    HelperSystemExtensionBackend(std::shared_ptr<HelperRunner> runner, Executor& delegateExecutor)
        : runner_(std::move(runner)), delegateExecutor_(delegateExecutor) {}

    void submit(std::shared_ptr<SystemExtensionRequest> request) override;

    /// Removes the network service's packet-filter rules with the helper ("clear-filter", through
    /// pkexec), on the backend's thread after the requests submitted before: for a network service that
    /// cannot be reached to switch its filter off. True when the helper succeeded.
    Task<bool> removeFilterRules();

    /// The helper's "query" output: "installed <build> active|inactive" or "none", then
    /// "offered <build>" or nothing.
    struct Query {
        std::optional<SystemExtensionProperties> installed;
        std::optional<std::string> offered;
    };
    static Query parseQuery(const std::string& output);

private:
    /// Runs `work` on the backend's thread unless the backend is going by then. The job holds no reference
    /// to it (the last one, dropped in the job, would end the backend and its thread on that very thread):
    /// it needs none, as ending the backend ends `worker_` first, which waits for the job under way while
    /// the members it uses are still there.
    void onWorker(std::function<void(HelperSystemExtensionBackend&)> work);
    void activate(const std::shared_ptr<SystemExtensionRequest>& request);
    void deactivate(const std::shared_ptr<SystemExtensionRequest>& request);
    Query query(const std::string& identifier);
    void runPrivileged(const std::shared_ptr<SystemExtensionRequest>& request, const std::string& verb);
    void finish(const std::shared_ptr<SystemExtensionRequest>& request, int exitStatus);

    std::shared_ptr<HelperRunner> runner_;
    Executor& delegateExecutor_;
    SerialQueue worker_{"service-helper"};
};

}  // namespace harrowmet
