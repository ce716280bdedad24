/*
 * Supplies the filter tests with made-up processes, flows, policies and an application to talk to.
 * ProcessTable stands behind the inspector and the ancestry builder that a FlowClassifier is made
 * from, and tokenOf and tcpFlow make flows whose tokens match its entries. The fixed processes
 * further down are used twice, as entries of the table through addAll and as application
 * identities in makeSnapshot and makeEnvelope, so a flow from one of them meets the policy meant
 * for it. FakeAppLink records what the service sends and lets the test decide when an ask is
 * answered. The table and the link each guard their state with a mutex, as the code under test may
 * call them from other threads.
 */
#pragma once

// Fixtures of the filter tests: a table of running processes and code identities behind the audit
// tokens, a small snapshot with one application per verdict, and a fake application connection.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FirewallCore/Policy/PolicyCatalog.h"
#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "NetworkFilterKit/Flow/AuditTokenInspector.h"
#include "NetworkFilterKit/Flow/FilterFlow.h"
#include "NetworkFilterKit/Flow/FlowClassifier.h"
#include "NetworkFilterKit/Service/AppLink.h"
#include "SharedModels/Activity/ActivityBatch.h"
#include "SharedModels/Asks/AskRequest.h"
#include "SharedModels/IPC/XPCPayload.h"
#include "SharedModels/Snapshot/SnapshotEnvelope.h"

namespace harrowmet::testing {

/// The processes and files the inspector sees, with counts of look-ups.
class ProcessTable {
public:
    // The order of the fields matters, since the tests fill them by position. `startTicks` doubles
    // as the token's version: a token made with another number does not match the process.
    struct Process {
        std::int32_t pid;
        std::int32_t parent = 1;
        std::string path;
        std::optional<std::string> signing;
        std::optional<std::string> team;
        bool platform = false;
        std::uint64_t startTicks = 5000;
    };

    // A process with a pid already in the table replaces the old one, which is how a test can hand
    // a pid to another process.
    void add(const Process& p) {
        std::lock_guard lock(mutex_);
        processes_[p.pid] = p;
    }
    // Adds an identity for a path on disk, such as a bundle folder. It is separate from the
    // processes: a path in `processes_` is not found here unless it was added too.
    void addFile(const std::string& path, std::optional<std::string> signing, std::optional<std::string> team) {
        std::lock_guard lock(mutex_);
        files_[path] = ExecutableIdentity{ExecutableIdentity::Kind::product, path, std::move(signing), std::move(team)};
    }
    int processLookups() const {
        std::lock_guard lock(mutex_);
        return processLookups_;
    }
    int fileLookups() const {
        std::lock_guard lock(mutex_);
        return fileLookups_;
    }

    // Takes no lock, and must not: the callbacks below call it while they hold `mutex_`, which a
    // thread cannot lock twice. The signing identifier also serves as the bundle identifier, and
    // the responsible process is left empty for the classifier to fill in.
    static ProcessIdentity identity(const Process& p) {
        const CodeIdentity code = p.platform ? CodeIdentity(SignerType::platform, true) : CodeIdentity::unknown;
        return ProcessIdentity(p.pid, p.parent, FilePath(p.path), p.signing, p.signing, p.team, p.platform, code,
                               std::nullopt, std::nullopt, false);
    }

    // The three callbacks keep a pointer to this table, so the table must outlive the inspector
    // and whatever is built from it. They read the entries at the time of the call, so processes
    // added later are seen as well.
    AuditTokenInspector inspector() {
        return AuditTokenInspector(
            [this](std::int32_t pid) -> std::optional<ProcessInspector::Inspection> {
                std::lock_guard lock(mutex_);
                // Counted before the search, so a look-up of an unknown pid counts too; tests rely
                // on this to show that failures are not cached.
                ++processLookups_;
                auto found = processes_.find(pid);
                if (found == processes_.end()) return std::nullopt;
                return ProcessInspector::Inspection{identity(found->second), found->second.startTicks};
            },
            [this](const FilePath& path) -> std::optional<ExecutableIdentity> {
                std::lock_guard lock(mutex_);
                ++fileLookups_;
                auto found = files_.find(path.string());
                if (found == files_.end()) return std::nullopt;
                return found->second;
            },
            [this](std::int32_t pid) -> std::optional<AuditTokenInspector::ExecutableFile> {
                std::lock_guard lock(mutex_);
                auto found = processes_.find(pid);
                if (found == processes_.end()) return std::nullopt;
                // The file key is left at its default for each process, so here two programs
                // differ by path alone. This read is not counted as a process look-up.
                return AuditTokenInspector::ExecutableFile{found->second.path, {}};
            });
    }

    // These callbacks read the same entries without touching the counters. Otherwise the walk up
    // to the parents would add to processLookups(), and a test could not tell whether the
    // inspection itself was cached.
    std::shared_ptr<AncestryBuilder> ancestry() {
        return std::make_shared<AncestryBuilder>(
            [this](std::int32_t pid) -> std::optional<ProcessIdentity> {
                std::lock_guard lock(mutex_);
                auto found = processes_.find(pid);
                if (found == processes_.end()) return std::nullopt;
                return identity(found->second);
            },
            [this](std::int32_t pid) -> std::optional<std::int64_t> {
                std::lock_guard lock(mutex_);
                auto found = processes_.find(pid);
                if (found == processes_.end()) return std::nullopt;
                return static_cast<std::int64_t>(found->second.startTicks);
            });
    }

    // Each call makes a new classifier. A test about caching has to keep the one it got and send
    // its flows through that.
    FlowClassifier classifier() { return FlowClassifier(inspector(), ancestry()); }

private:
    mutable std::mutex mutex_;
    std::map<std::int32_t, Process> processes_;
    std::map<std::string, ExecutableIdentity> files_;
    int processLookups_ = 0;
    int fileLookups_ = 0;
};

/// The token with its exec generation left out: the pid and pid version it names, as tokenOf and
/// FilterFlow::auditToken(pid, version) make them.
inline std::optional<std::string> withoutExecGeneration(std::optional<std::string> token) {
    // A token shorter than 32 bytes is returned as it is, and so is an absent one; this also keeps
    // the writes below inside the string.
    if (token && token->size() >= 32) {
        // Clears bytes 16 to 19 and 24 to 27, which are words 4 and 6. The pid in word 5 and the
        // version in word 7 lie between and after them and stay untouched, so tokens with and
        // without a generation can be compared.
        std::fill_n(token->begin() + 16, 4, '\0');
        std::fill_n(token->begin() + 24, 4, '\0');
    }
    return token;
}

// The version has 32 bits, so just the low half of the start time goes in: 5000 stays 5000, while
// 4294967301 would become 5.
inline std::string tokenOf(const ProcessTable::Process& p) {
    return FilterFlow::auditToken(p.pid, static_cast<std::uint32_t>(p.startTicks));
}

/// An outbound TCP flow from `token` to 203.0.113.5:443.
inline FilterFlow tcpFlow(std::uint64_t identifier, std::optional<std::string> token,
                          std::optional<std::string> hostname = std::nullopt) {
    FilterFlow flow;
    flow.identifier = identifier;
    flow.sourceProcessAuditToken = std::move(token);
    flow.remoteFlowEndpoint = FlowEndpoint{std::array<std::uint8_t, 4>{203, 0, 113, 5}, 443};
    flow.remoteHostname = std::move(hostname);
    // 6 is the protocol number of TCP, the value of IPPROTO_TCP.
    flow.socketProtocol = 6;
    return flow;
}

// One process per row of the verdict table.
inline const ProcessTable::Process allowedApp{101, 1, "/opt/allowed/bin/allowed", "com.example.allowed", "TEAMA"};
// The parent of these processes is pid 1, which addAll does not add. Their start time is the
// default 5000.
inline const ProcessTable::Process blockedApp{102, 1, "/opt/blocked/bin/blocked", "com.example.blocked", "TEAMB"};
inline const ProcessTable::Process askingApp{103, 1, "/opt/asking/bin/asking", "com.example.asking", "TEAMC"};
inline const ProcessTable::Process trustedApp{104, 1, "/opt/trusted/bin/trusted", "com.example.trusted", "TEAMD"};
inline const ProcessTable::Process lockedTrustedApp{105, 1, "/opt/locked/bin/locked", "com.example.locked", "TEAME"};
// This process and the next have no signing identifier, so they get no application policy in
// makeSnapshot and must not be passed to identityOf.
inline const ProcessTable::Process platformTool{106, 1, "/usr/bin/curl", std::nullopt, std::nullopt, true};
inline const ProcessTable::Process unknownTool{107, 1, "/home/u/bin/tool", std::nullopt, std::nullopt};

// The process must have a signing identifier: dereferencing an empty optional is undefined
// behaviour.
inline AppIdentity identityOf(const ProcessTable::Process& p) { return AppIdentity(*p.signing, p.team, p.signing); }

inline void addAll(ProcessTable& table) {
    for (const auto& p : {allowedApp, blockedApp, askingApp, trustedApp, lockedTrustedApp, platformTool, unknownTool})
        table.add(p);
}

inline PolicySnapshot makeSnapshot(std::uint64_t version) {
    // Makes a policy with network settings of the application's own; files and child processes
    // still follow the global policy, so the network mode is what sets these applications apart.
    auto own = [](const AppIdentity& app, NetworkMode mode) {
        return AppPolicy(app, AppNetworkPolicy::own(OwnNetworkPolicy(mode, {}, {}, true, true)),
                         AppFilePolicy::followGlobal(), AppChildProcessPolicy::followGlobal());
    };
    PolicyCatalog::AppPolicies apps;
    // Follows the global policy, whose network mode below is allowByDefault. The trusted
    // applications have the same entry; what sets them apart is the exclusion list in
    // makeEnvelope.
    apps.emplace(identityOf(allowedApp), AppPolicy::followGlobal(identityOf(allowedApp)));
    apps.emplace(identityOf(blockedApp), own(identityOf(blockedApp), NetworkMode::blockAll));
    apps.emplace(identityOf(askingApp), own(identityOf(askingApp), NetworkMode::askOnNewAddress));
    apps.emplace(identityOf(trustedApp), AppPolicy::followGlobal(identityOf(trustedApp)));
    apps.emplace(identityOf(lockedTrustedApp), AppPolicy::followGlobal(identityOf(lockedTrustedApp)));
    PolicyCatalog::ForcedPolicies locks;
    // Puts a forced network policy on this one application. As makeEnvelope also excludes it from
    // monitoring, tests can see how a lock and an exclusion work together.
    locks.emplace(identityOf(lockedTrustedApp), ForcedPolicy(ForcedNetworkPolicy(true, {}), ForcedFilePolicy()));
    const PolicyCatalog catalog(GlobalPolicy(NetworkPolicy(NetworkMode::allowByDefault, {}, {}),
                                             GlobalFilePolicy{FileAccessGrant::fullAccess, {}},
                                             ChildProcessPolicy::followParent),
                                std::move(apps), ForcedPolicy::none(), std::move(locks));
    const PolicyCompiler compiler{EffectivePolicyResolver(FilePathMatchingOptions::default_)};
    // The time is fixed, so a snapshot does not depend on when the test runs; callers tell
    // snapshots apart by `version`.
    return compiler.compile(catalog, version, Date::fromSecondsSince1970(1'750'000'000));
}

// Trust is expressed here and not in the snapshot, so a test that uses makeSnapshot alone sees the
// trusted applications as ordinary followers of the global policy.
inline SnapshotEnvelope makeEnvelope(std::uint64_t version, NetworkVerdict fallback = NetworkVerdict::block,
                                     double askTimeoutSeconds = 15) {
    std::vector<MonitoringExclusion> excluded{MonitoringExclusion(identityOf(trustedApp), std::nullopt),
                                              MonitoringExclusion(identityOf(lockedTrustedApp), std::nullopt)};
    return SnapshotEnvelope(makeSnapshot(version),
                            EnforcementSettings(askTimeoutSeconds, fallback, true, std::move(excluded), true));
}

/// The application's end of the connection: keeps what the service sends; asks wait for answer().
class FakeAppLink final : public AppLink {
public:
    // Pushes one element to each of the three vectors, so an index names the same ask in
    // requests(), timeouts() and answer(). The timeout is recorded but not enforced: an ask that
    // the test leaves alone gets no reply from here.
    void requestVerdict(std::string request, Duration timeout, Reply reply) override {
        std::lock_guard lock(mutex_);
        requests_.push_back(xpc::decodePayload<AskRequest>(request));
        timeouts_.push_back(timeout);
        replies_.push_back(std::move(reply));
    }
    void deliverActivityEvents(std::string batch) override {
        std::lock_guard lock(mutex_);
        batches_.push_back(JsonCodec<ActivityBatch>::decodeText(batch, JsonChannel::xpc));
    }
    // Notes the call and does nothing else. Replies already held stay usable, so a test can also
    // answer after the connection was given up.
    void invalidate() override {
        std::lock_guard lock(mutex_);
        invalidated_ = true;
    }

    /// Answers the ask `index` with `data` (none: no reply data).
    void answer(std::size_t index, std::optional<std::string> data) {
        Reply reply;
        {
            std::lock_guard lock(mutex_);
            // Throws std::out_of_range when no such ask has arrived yet, so a test must wait for
            // the request first. The reply is copied and stays in the list, which lets a test
            // answer the same ask twice.
            reply = replies_.at(index);
        }
        // Called after the lock is released, because the reply runs the service's code on this
        // thread, and that may send the next ask or a batch through this link; with the mutex
        // still held, that would deadlock.
        reply(std::move(data));
    }
    // Like the other readers below, returns a copy taken under the lock, so the test can go
    // through it while the service goes on sending.
    std::vector<AskRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<Duration> timeouts() const {
        std::lock_guard lock(mutex_);
        return timeouts_;
    }
    std::vector<ActivityBatch> batches() const {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    /// Every event of every batch, in order.
    std::vector<ActivityEvent> events() const {
        // Locks by itself and reads `batches_` directly; calling batches() from here would lock
        // the same mutex twice.
        std::lock_guard lock(mutex_);
        std::vector<ActivityEvent> all;
        for (const auto& batch : batches_) all.insert(all.end(), batch.events.begin(), batch.events.end());
        return all;
    }
    bool invalidated() const {
        std::lock_guard lock(mutex_);
        return invalidated_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<AskRequest> requests_;
    std::vector<Duration> timeouts_;
    std::vector<Reply> replies_;
    std::vector<ActivityBatch> batches_;
    bool invalidated_ = false;
};

/// A private folder, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "harrowmet-netfilter-XXXXXX").string();
        // mkdtemp replaces the six X in the buffer with a unique ending and creates the folder. On
        // failure `path_` stays empty, so a test that needs the folder should check path() first.
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        // The empty path is skipped because nothing was created. The overload with an error code
        // is used so that a failed removal does not throw out of the destructor.
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    // Not copyable, since the first copy to be destroyed would delete the folder under the other.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace harrowmet::testing
