#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "FirewallCore/Identity/ProgramOrigin.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Signal.h"

namespace harrowmet {

/// Where the programs the window shows come from, looked up once per path. Finding a path's Debian
/// package reads all of dpkg's file lists (well over a tenth of a second), so lookups run on the
/// background executor, several paths per pass, and the answer reaches the main thread later.
/// Main thread only, apart from the lookup itself.
class ProgramOrigins : public std::enable_shared_from_this<ProgramOrigins> {
public:
    /// The package of each path that has one (DpkgOwners::find in the application).
    using Lookup = std::function<std::map<std::string, std::string>(const std::set<std::string>&)>;

    ProgramOrigins(Executor& main, Executor& background, Lookup lookup);

    /// The origin of the program at `path` once known; none while it is looked up (which this starts).
    std::optional<ProgramOrigin> origin(const std::string& path);
    /// Told once per finished pass.
    Subscription observe(std::function<void()> observer) { return changed_.connect(std::move(observer)); }

private:
    void startPass();
    void finishPass(std::set<std::string> asked, std::map<std::string, std::string> owners);

    Executor& main_;
    Executor& background_;
    Lookup lookup_;
    std::map<std::string, ProgramOrigin> known_;
    std::set<std::string> waiting_;
    /// The paths the running pass reads.
    std::set<std::string> inFlight_;
    bool running_ = false;
    Signal<> changed_;
};

}  // namespace harrowmet
