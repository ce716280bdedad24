// The product end to end: both service programs on their real sources (fanotify on a private marked
// folder, NFQUEUE in a private network) and the headless application, each run from the path the code
// identity knows as the product's. The rules are set through the application's own policy store before
// it starts; the test client then connects, resolves, writes and launches, and the outcomes and the
// activity in the application's database are checked while the application runs, while it is away
// (the services on their cache, also after a restart of their own) and after it came back.
//
// Everything happens in private mount and network namespaces: overlays put the built programs at
// /usr/bin and /usr/libexec/harrowmet there, a tmpfs holds /run/harrowmet, and the machine's own
// folders, mounts and network rules are never touched. Needs root; skips with one line elsewhere.

#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Services/Policy/InProcessSnapshotDistributor.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "FirewallCore/Presets/FileAccessTemplates.h"
#include "Platform/CodeSigning/CodeSigningConfiguration.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/SystemExtensions/ProtectionOwner.h"
#include "SharedModels/IPC/IPCConstants.h"
#include "SharedModels/Snapshot/SnapshotCache.h"
#include "Storage/StorageStack.h"
#include "Support/PolicyDatabase.h"
#include "Support/Processes.h"
#include "Support/RemoteNetwork.h"

extern char** environ;

namespace harrowmet::endtoend {
namespace {

// The private network: this namespace's end and the far side's addresses.
constexpr const char* localAddress = "10.77.0.1";
constexpr const char* serverAddress = "10.77.0.2";  // allowed; also the DNS server
constexpr const char* blockedAddress = "10.77.0.3";
constexpr const char* blockedDomainAddress = "10.77.0.4";
constexpr const char* allowedDomainAddress = "10.77.0.5";
constexpr const char* blockedDomain = "blocked.e2e.test";
constexpr const char* allowedDomain = "allowed.e2e.test";
constexpr std::uint16_t serverPort = 8080;
constexpr const char* port = "8080";

constexpr auto startTimeout = 30s;
constexpr auto stopTimeout = 20s;
constexpr auto activityTimeout = 20s;
// The endpoint service's budget for one decision: what it answers by itself with its fallback past it.
constexpr auto decisionBudget = 30s;
// How soon a restarted service holds the application's snapshot again once it takes connections: the
// application looks for it every 200 ms, so this is a bound for a busy machine under sanitizers, far
// below the 20 s after which the application would resend anyway (the figures are printed).
constexpr auto resendWithin = 5000ms;

/// Where everything lives. `root` is a temporary folder of the machine; `ns` is covered by a tmpfs
/// inside the namespaces. The database stays outside, so the test can read it after the run.
struct Layout {
    fs::path root;

    fs::path data() const { return root / "data"; }
    fs::path home() const { return root / "home"; }
    fs::path logs() const { return root / "logs"; }
    fs::path database() const { return data() / "Harrowmet" / "harrowmet.sqlite"; }
    fs::path ns() const { return root / "ns"; }
    fs::path marked() const { return ns() / "marked"; }
    fs::path state() const { return ns() / "state"; }
    fs::path client() const { return ns() / "bin" / "harrowmet-e2e-client"; }
    /// The same program under another path: another application, with no rules of its own.
    fs::path otherClient() const { return ns() / "bin" / "other-client"; }
    fs::path secret() const { return marked() / "secret.txt"; }
    fs::path notes() const { return marked() / "notes.txt"; }
    fs::path forbiddenTool() const { return marked() / "forbidden-tool"; }
    fs::path allowedTool() const { return marked() / "allowed-tool"; }

    fs::path endpointLog() const { return logs() / "harrowmet-endpointd.log"; }
    fs::path networkLog() const { return logs() / "harrowmet-netfilterd.log"; }
    fs::path appLog() const { return logs() / "harrowmet.log"; }
};

/// A temporary folder of the machine, removed with everything in it.
struct TemporaryFolder {
    fs::path path;
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "harrowmet-e2e-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = fs::canonical(pattern);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

// ---- the rules, through the application's policy store ------------------------------------------

NetworkRule blockRule(HostMatcher host) {
    return NetworkRule(Uuid::random(), std::move(host), PortMatcher::any(), NetworkProtocol::any, NetworkDirection::any);
}

/// The client may do anything except connect to one address and one domain, write the secret file and
/// launch the forbidden tool.
AppPolicy clientRules(const Layout& layout) {
    OwnNetworkPolicy network(NetworkMode::allowByDefault, {},
                             {blockRule(HostMatcher::address(*IPAddress::parse(blockedAddress))),
                              blockRule(HostMatcher::domain(*DomainName::parse(blockedDomain), false))},
                             false, false);
    const FileOperationSet noWrite = FileOperationSet::all - FileOperationSet::create - FileOperationSet::modify;
    OwnFilePolicy file(FileAccessGrant::fullAccess,
                       {FileRule(Uuid::random(), FilePath(layout.secret().string()), false,
                                 FileAccessGrant(noWrite, FileOperationSet::none)),
                        FileRule(Uuid::random(), FilePath(layout.forbiddenTool().string()), false,
                                 FileAccessGrant(FileOperationSet::all - FileOperationSet::execute, FileOperationSet::none))},
                       false);
    return AppPolicy(AppIdentity(layout.client().string()), AppNetworkPolicy::own(std::move(network)),
                     AppFilePolicy::own(std::move(file)), AppChildProcessPolicy::followGlobal());
}

/// Writes the client's rules as the application would: an edit of its policy store.
void setRules(const Layout& layout, const AppPolicy& rules) {
    Database database(layout.database());
    ASSERT_TRUE(database.storage().policies);
    const auto catalog = database.run(database.storage().policies->loadCatalog());
    ASSERT_TRUE(catalog);
    auto distributor = std::make_shared<InProcessSnapshotDistributor>(database.main());
    auto store = std::make_unique<PolicyStore>(
        *catalog, database.storage().policies, ProtectionPresets(FileAccessTemplates(FilePath(layout.home().string()))),
        PolicyCompiler(EffectivePolicyResolver(FilePathMatchingOptions::default_)), distributor, 0,
        database.storage().settings, database.main(), database.clock());
    ASSERT_TRUE(database.run(store->updateAppPolicy(rules)));
    EXPECT_FALSE(store->lastError().has_value()) << store->lastError()->messageKey;
    ASSERT_TRUE(store->catalog().apps.count(rules.app()));
    store.reset();
    // A read queued behind the version write the edit started comes back only after that write, on the
    // database's own queue: nothing of the store's reaches the main loop once it is gone.
    database.run(database.storage().settings->storedJSON("policy.lastSnapshotVersion"));
}

// ---- the activity in the application's database ----------------------------------------------------

struct ActivityRow {
    std::int64_t id = 0;
    std::string kind, subject, target, outcome;
};

std::vector<ActivityRow> activityRows(const fs::path& database, std::string* failure = nullptr) {
    std::vector<ActivityRow> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        if (failure) *failure = db ? sqlite3_errmsg(db) : "cannot open the database";
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, kind, subject_id, target, outcome FROM activity_events ORDER BY id", -1,
                           &statement, nullptr) == SQLITE_OK) {
        const auto text = [&](int column) {
            const unsigned char* value = sqlite3_column_text(statement, column);
            return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
        };
        while (sqlite3_step(statement) == SQLITE_ROW)
            rows.push_back({sqlite3_column_int64(statement, 0), text(1), text(2), text(3), text(4)});
    } else if (failure) {
        *failure = sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

std::string describe(const std::vector<ActivityRow>& rows) {
    std::string text;
    for (const auto& r : rows)
        text += "  #" + std::to_string(r.id) + " " + r.kind + " " + r.outcome + " " + r.subject + " -> " + r.target + "\n";
    return text.empty() ? "  (none)\n" : text;
}

/// A decision the activity must show: kind, outcome, and a fragment of the target.
struct ExpectedActivity {
    std::string kind, outcome;
    std::vector<std::string> targets;  // any of these
    std::string what;
};

bool shows(const std::vector<ActivityRow>& rows, const std::string& subject, const ExpectedActivity& expected,
           std::int64_t afterID) {
    return std::any_of(rows.begin(), rows.end(), [&](const ActivityRow& r) {
        if (r.id <= afterID || r.subject != subject || r.kind != expected.kind || r.outcome != expected.outcome) return false;
        return std::any_of(expected.targets.begin(), expected.targets.end(),
                           [&](const std::string& t) { return r.target.find(t) != std::string::npos; });
    });
}

// ---- the run inside the namespaces ----------------------------------------------------------------

class Scenario {
public:
    explicit Scenario(Layout layout) : layout_(std::move(layout)) {}

    /// "" when everything held, else every failure, one per line.
    std::string run() {
        if (auto failure = prepare()) return *failure;
        if (auto failure = remote_.start({localAddress,
                                          {serverAddress, blockedAddress, blockedDomainAddress, allowedDomainAddress},
                                          serverPort,
                                          {{blockedDomain, blockedDomainAddress}, {allowedDomain, allowedDomainAddress}}}))
            return "private network: " + *failure;
        if (!startServices(false)) return report();
        if (!startApplication()) return report();

        // While the application runs: the rules hold, and every decision reaches its database.
        checkRules("while the application runs");
        expectClient({"connect", blockedAddress, port}, "ok", "another program connects to the blocked address",
                     layout_.otherClient());
        expectClient({"write", layout_.secret().string()}, "ok", "another program writes the secret file",
                     layout_.otherClient());
        const std::vector<ExpectedActivity> decisions = {
            {"network", "blocked", {blockedAddress}, "the connection to the blocked address"},
            {"network", "blocked", {blockedDomain, blockedDomainAddress}, "the connection to the blocked domain"},
            {"network", "allowed", {serverAddress}, "the allowed connection"},
            {"fileAccess", "blocked", {layout_.secret().string()}, "the refused write"},
            {"processLaunch", "blocked", {layout_.forbiddenTool().string()}, "the refused launch"},
            {"processLaunch", "allowed", {layout_.allowedTool().string()}, "the allowed launch"},
        };
        expectActivity(decisions, 0, "while the application runs");
        const std::vector<ActivityRow> before = activityRows(layout_.database());
        const std::int64_t lastIDBefore = before.empty() ? 0 : before.back().id;

        // The application stops cleanly; the services go on with what they hold.
        expectStop(app_, "the application");
        checkRules("while the application is away");

        // Restarted without the application, each service enforces the snapshot it cached.
        expectStop(endpoint_, "harrowmet-endpointd");
        expectStop(network_, "harrowmet-netfilterd");
        expect(runCommand({"nft", "list", "table", "inet", "harrowmet"}).exitStatus != 0,
               "the network service removes its nftables table when it stops");
        if (!startServices(true)) return report();
        checkRules("with the services restarted from their cache and the application away");

        // The application comes back: nothing it had is lost, and new decisions are recorded again.
        if (!startApplication()) return report();
        checkRules("after the application restarted");
        const std::vector<ActivityRow> after = activityRows(layout_.database());
        for (const auto& row : before)
            expect(std::any_of(after.begin(), after.end(), [&](const ActivityRow& r) {
                       return r.id == row.id && r.kind == row.kind && r.target == row.target && r.outcome == row.outcome;
                   }),
                   "activity row #" + std::to_string(row.id) + " (" + row.target + ") is still in the database");
        expectActivity({decisions[0], decisions[3], decisions[4]}, lastIDBefore, "after the application restarted");

        expectStop(app_, "the restarted application");
        expectStop(endpoint_, "harrowmet-endpointd at the end");
        expectStop(network_, "harrowmet-netfilterd at the end");
        return report();
    }

    /// The application stopped `rounds` times right after its start while work is under way between it
    /// and the services (their activity of a refused write and a refused connection on its way, its own
    /// calls just made): each stop ends with status 0, which a sanitizer's report would not.
    std::string runStops(int rounds) {
        if (auto failure = prepare()) return *failure;
        if (auto failure = remote_.start({localAddress,
                                          {serverAddress, blockedAddress, blockedDomainAddress, allowedDomainAddress},
                                          serverPort,
                                          {{blockedDomain, blockedDomainAddress}, {allowedDomain, allowedDomainAddress}}}))
            return "private network: " + *failure;
        if (!startServices(false)) return report();
        for (int round = 1; round <= rounds && failures_.empty(); ++round) {
            if (!startApplication()) return report();
            Program writer, connector;
            writer.start(layout_.client().string(), {"write", layout_.secret().string()}, layout_.logs() / "stop-clients.log");
            connector.start(layout_.client().string(), {"connect", blockedAddress, port}, layout_.logs() / "stop-clients.log");
            expectStop(app_, "the application (stop " + std::to_string(round) + " of " + std::to_string(rounds) + ")");
            (void)writer.stop(stopTimeout);
            (void)connector.stop(stopTimeout);
        }
        expectStop(endpoint_, "harrowmet-endpointd at the end");
        expectStop(network_, "harrowmet-netfilterd at the end");
        return report();
    }

    /// While the application runs: a second copy of each service is refused, naming the running one,
    /// and leaves it reachable; then each service is ended (SIGKILL or SIGTERM) and started again with
    /// its cache missing, damaged or valid, and each time its rules hold again soon after its socket is
    /// back and its activity reaches the database again, without the application being restarted.
    std::string runRestarts() {
        if (auto failure = prepare()) return *failure;
        if (auto failure = remote_.start({localAddress,
                                          {serverAddress, blockedAddress, blockedDomainAddress, allowedDomainAddress},
                                          serverPort,
                                          {{blockedDomain, blockedDomainAddress}, {allowedDomain, allowedDomainAddress}}}))
            return "private network: " + *failure;
        if (!startServices(false)) return report();
        if (!startApplication()) return report();

        // A second copy of each, on the same folders.
        for (Program* first : {&endpoint_, &network_}) {
            const bool isEndpoint = first == &endpoint_;
            const std::string name = isEndpoint ? "harrowmet-endpointd" : "harrowmet-netfilterd";
            const fs::path log = layout_.logs() / (name + "-second.log");
            Program second;
            expect(second.start(isEndpoint ? std::string(CodeSigningConfiguration::endpointServicePath)
                                           : std::string(CodeSigningConfiguration::networkServicePath),
                                serviceArguments(isEndpoint), log),
                   "a second " + name + " starts");
            expect(waitUntil([&] { return !second.running(); }, startTimeout), "the second " + name + " ends by itself");
            const std::optional<int> status = second.stop(stopTimeout);
            expect(status && *status != 0, "the second " + name + " ends with a failure status");
            expect(contents(log).find("pid " + std::to_string(first->pid())) != std::string::npos,
                   "the second " + name + " names the pid of the running one: " + contents(log));
            expect(first->running(), "the first " + name + " still runs");
        }
        checkRules("after a second copy of each service was refused");

        struct Restart {
            bool endpoint;
            bool kill;
            enum { missing, damaged, valid } cache;
        };
        std::vector<Restart> restarts;
        for (bool endpoint : {true, false})
            for (bool kill : {true, false})
                for (auto cache : {Restart::missing, Restart::damaged, Restart::valid}) restarts.push_back({endpoint, kill, cache});
        const fs::path cacheFile = layout_.state() / std::string(SnapshotCache::fileName);
        for (const Restart& restart : restarts) {
            if (!failures_.empty()) break;
            Program& service = restart.endpoint ? endpoint_ : network_;
            const fs::path log = restart.endpoint ? layout_.endpointLog() : layout_.networkLog();
            const std::string what = std::string(restart.endpoint ? "harrowmet-endpointd" : "harrowmet-netfilterd") +
                                     (restart.kill ? " killed" : " stopped") + " and started with its cache " +
                                     (restart.cache == Restart::missing   ? "missing"
                                      : restart.cache == Restart::damaged ? "damaged"
                                                                          : "valid");
            if (restart.kill) {
                service.kill();
            } else {
                expectStop(service, what);
            }
            std::error_code ignored;
            if (restart.cache == Restart::missing) fs::remove(cacheFile, ignored);
            if (restart.cache == Restart::damaged) std::ofstream(cacheFile, std::ios::trunc) << "{\"version\": 7, \"apps\"";
            const std::size_t from = sizeOf(log);
            const std::int64_t lastID = lastActivityID();
            if (!expect(service.start(restart.endpoint ? std::string(CodeSigningConfiguration::endpointServicePath)
                                                       : std::string(CodeSigningConfiguration::networkServicePath),
                                      serviceArguments(restart.endpoint), log),
                        what + ": it starts"))
                break;
            const std::string socket = *IPCConstants::socketPath(restart.endpoint ? IPCConstants::endpointMachServiceName
                                                                                  : IPCConstants::legacyFilterMachServiceName);
            // Held again: applied as the application sent it, or loaded from the cache (the valid one, or
            // the one the application's delivery wrote while the service was still starting).
            const std::string applied = restart.endpoint ? "Endpoint snapshot v" : "] Snapshot v";
            const std::string loaded = "Loaded cached snapshot v";
            const auto started = SteadyClock::now();
            // The service takes connections: from here on it is the application's turn.
            const bool listening = waitUntil([&] { return acceptsConnections(socket); }, startTimeout);
            const auto reachable = SteadyClock::now();
            const bool held = waitUntil(
                [&] {
                    const std::string text = contents(log);
                    return text.find(applied, from) != std::string::npos || text.find(loaded, from) != std::string::npos;
                },
                startTimeout);
            if (!expect(listening && held, what + ": it holds the application's snapshot again (\"" + applied +
                                               "\" or \"" + loaded + "\" logged)"))
                break;
            const auto now = SteadyClock::now();
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - reachable);
            std::cerr << what << ": snapshot held again " << took.count() << " ms after the service took connections ("
                      << std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count()
                      << " ms after its start)\n";
            // Well inside the application's 20 s deferred resend: the application noticed the restart.
            expect(took < resendWithin, what + ": the snapshot is held again within " +
                                            std::to_string(resendWithin.count()) + " ms of the service taking connections (took " +
                                            std::to_string(took.count()) + " ms)");
            expect(fs::exists(socket), what + ": its socket is there");
            if (restart.endpoint) {
                expectClient({"write", layout_.secret().string()}, "denied", what + ": the secret file stays closed",
                             layout_.client());
                expectClient({"launch", layout_.forbiddenTool().string()}, "denied",
                             what + ": the forbidden tool stays closed", layout_.client());
                expectActivity({{"fileAccess", "blocked", {layout_.secret().string()}, "the refused write"}}, lastID, what);
            } else {
                expect(waitUntil([&] { return runCommand({"nft", "list", "table", "inet", "harrowmet"}).exitStatus == 0; },
                                 startTimeout),
                       what + ": it filters again");
                expectClient({"connect", blockedAddress, port}, "refused", what + ": the blocked address stays blocked",
                             layout_.client());
                expectClient({"lookup-connect", blockedDomain, port, serverAddress}, "refused",
                             what + ": the blocked domain stays blocked", layout_.client());
                expectActivity({{"network", "blocked", {blockedAddress}, "the connection to the blocked address"}}, lastID,
                               what);
            }
            expect(app_.running(), what + ": the application keeps running");
        }
        if (!failures_.empty()) return report();

        // The database emptied while the application is away: it refuses to start, naming the file and
        // the copy it kept, sends nothing, and the services keep enforcing the rules they hold.
        expectStop(app_, "the application before its database is emptied");
        std::ofstream(layout_.database(), std::ios::trunc).close();
        const std::size_t endpointFrom = sizeOf(layout_.endpointLog()), networkFrom = sizeOf(layout_.networkLog());
        const std::size_t appFrom = sizeOf(layout_.appLog());
        if (startApplicationProcess()) {
            expect(waitUntil([&] { return !app_.running(); }, startTimeout), "the application refuses an emptied database");
            const std::optional<int> status = app_.stop(stopTimeout);
            expect(status && *status != 0, "the application ends with a failure status on an emptied database");
            const std::string said = contents(layout_.appLog()).substr(appFrom);
            expect(said.find(layout_.database().string() + " is empty (0 bytes)") != std::string::npos &&
                       said.find(layout_.database().string() + ".damaged-") != std::string::npos,
                   "the application names the emptied database and the copy it kept: " + said);
            expect(fs::file_size(layout_.database()) == 0, "the emptied database is left as it is");
            expect(contents(layout_.endpointLog()).find("Endpoint snapshot v", endpointFrom) == std::string::npos &&
                       contents(layout_.networkLog()).find("] Snapshot v", networkFrom) == std::string::npos,
                   "no snapshot reaches the services from the refused start");
            checkRules("with the database emptied and the application refusing to start");
        }
        expectStop(endpoint_, "harrowmet-endpointd at the end");
        expectStop(network_, "harrowmet-netfilterd at the end");
        return report();
    }

    /// Both services and the application for `duration` on a marked folder that holds an overlay, a bind
    /// mount and a tmpfs of its own, while programs read, write, launch and connect through all of them
    /// without pause: every operation ends within the decision budget, and the rules hold throughout.
    std::string runSoak(std::chrono::seconds duration) {
        if (auto failure = prepare()) return *failure;
        if (auto failure = prepareMountLayout()) return *failure;
        if (auto failure = remote_.start({localAddress,
                                          {serverAddress, blockedAddress, blockedDomainAddress, allowedDomainAddress},
                                          serverPort,
                                          {{blockedDomain, blockedDomainAddress}, {allowedDomain, allowedDomainAddress}}}))
            return "private network: " + *failure;
        if (!startServices(false)) return report();
        if (!startApplication()) return report();

        // Other programs keep the overlay and the bind busy meanwhile, each ended by its pid.
        const fs::path marked = layout_.marked();
        std::vector<std::unique_ptr<Program>> noise;
        for (const std::string& loop :
             {"while :; do cat " + (marked / "overlay" / "notes.txt").string() + " >/dev/null; done",
              "while :; do " + (marked / "overlay" / "allowed-tool").string() + "; done",
              "while :; do echo x > " + (marked / "bound" / "scratch.txt").string() + "; done",
              "while :; do cat " + (marked / "scratch" / "data.txt").string() + " >/dev/null; done"}) {
            noise.push_back(std::make_unique<Program>());
            expect(noise.back()->start("/bin/sh", {"-c", loop}, layout_.logs() / "soak-noise.log"), "a busy loop starts");
        }
        const fs::path c = layout_.client();
        struct Step {
            std::vector<std::string> arguments;
            std::string expected;
        };
        const std::vector<Step> steps = {
            {{"read", (marked / "overlay" / "notes.txt").string()}, "ok"},
            {{"write", (marked / "overlay" / "notes.txt").string()}, "ok"},
            {{"launch", (marked / "overlay" / "allowed-tool").string()}, "ok"},
            {{"read", (marked / "bound" / "notes.txt").string()}, "ok"},
            {{"write", (marked / "scratch" / "data.txt").string()}, "ok"},
            {{"connect", serverAddress, port}, "ok"},
            {{"write", layout_.secret().string()}, "denied"},
            {{"launch", layout_.forbiddenTool().string()}, "denied"},
            {{"connect", blockedAddress, port}, "refused"},
        };
        const auto end = SteadyClock::now() + duration;
        std::chrono::milliseconds longest{0};
        int rounds = 0;
        while (SteadyClock::now() < end && failures_.size() < 5) {
            for (const Step& step : steps) {
                const auto started = SteadyClock::now();
                const std::string got = client(step.arguments, c);
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started);
                longest = std::max(longest, took);
                expect(took < decisionBudget, step.arguments[0] + " " + step.arguments[1] + " took " + std::to_string(took.count()) +
                                                  " ms, longer than the decision budget");
                expect(got == step.expected, step.arguments[0] + " " + step.arguments[1] + ": expected \"" + step.expected +
                                                 "\", got \"" + got + "\" in round " + std::to_string(rounds + 1));
            }
            ++rounds;
        }
        for (auto& program : noise) program->kill();
        expect(rounds > 0, "the workload ran");
        std::fprintf(stderr, "[   SOAK   ] %d rounds in %lld s, the longest operation %lld ms\n", rounds,
                     static_cast<long long>(duration.count()), static_cast<long long>(longest.count()));
        expectStop(app_, "the application");
        expectStop(endpoint_, "harrowmet-endpointd at the end");
        expectStop(network_, "harrowmet-netfilterd at the end");
        return report();
    }

private:
    // ---- setting up -------------------------------------------------------------------------------

    /// In the marked folder: an overlay whose layers lie on the marked tmpfs, a bind mount of the marked
    /// folder's own files and a tmpfs of its own: every kind of mount a container or a desktop brings.
    std::optional<std::string> prepareMountLayout() {
        const fs::path marked = layout_.marked();
        std::error_code error;
        for (const char* name : {"layers/lower", "layers/upper", "layers/work", "overlay", "plain", "bound", "scratch"})
            fs::create_directories(marked / name, error);
        std::ofstream(marked / "layers" / "lower" / "notes.txt") << "notes\n";
        fs::copy_file("/bin/true", marked / "layers" / "lower" / "allowed-tool", error);
        ::chmod((marked / "layers" / "lower" / "allowed-tool").c_str(), 0755);
        std::ofstream(marked / "plain" / "notes.txt") << "notes\n";
        if (error) return "cannot lay out the mounts: " + error.message();
        const std::string options = "lowerdir=" + (marked / "layers" / "lower").string() + ",upperdir=" +
                                    (marked / "layers" / "upper").string() + ",workdir=" + (marked / "layers" / "work").string();
        if (::mount("overlay", (marked / "overlay").c_str(), "overlay", 0, options.c_str()) != 0)
            return std::string("skip: cannot mount an overlay: ") + std::strerror(errno);
        if (::mount((marked / "plain").c_str(), (marked / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return std::string("cannot bind a folder: ") + std::strerror(errno);
        if (::mount("harrowmet-scratch", (marked / "scratch").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        std::ofstream(marked / "scratch" / "data.txt") << "data\n";
        return std::nullopt;
    }

    std::vector<std::string> serviceArguments(bool endpoint) const {
        const std::string state = layout_.state().string();
        if (endpoint) return {"--foreground", "--mount", layout_.marked().string(), "--state-folder", state};
        return {"--foreground", "--state-folder", state};
    }

    /// Whether a service listens on the socket (a killed one leaves its socket file behind, unanswered).
    static bool acceptsConnections(const std::string& socket) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (socket.size() >= sizeof(address.sun_path)) return false;
        std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        return connected;
    }

    std::int64_t lastActivityID() const {
        const std::vector<ActivityRow> rows = activityRows(layout_.database());
        return rows.empty() ? 0 : rows.back().id;
    }

    std::optional<std::string> prepare() {
        std::error_code error;
        const fs::path scratch = layout_.ns() / "overlays";
        for (const auto& [target, name] : std::vector<std::pair<fs::path, std::string>>{
                 {"/usr/bin", "usr-bin"}, {"/usr/libexec", "usr-libexec"}, {"/run", "run"}}) {
            if (!fs::is_directory(target)) return "skip: " + target.string() + " is missing on this machine";
            if (auto failure = overlay(target, scratch / name)) return "skip: " + *failure;
        }
        // The socket folder on a tmpfs of its own, as systemd's RuntimeDirectory would be.
        fs::create_directories("/run/harrowmet", error);
        ::chmod("/run/harrowmet", 0755);
        if (::mount("harrowmet-run", "/run/harrowmet", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0)
            return std::string("cannot mount a tmpfs on /run/harrowmet: ") + std::strerror(errno);

        // The product's installed layout: root-owned, 0755, canonical paths.
        fs::create_directories("/usr/libexec/harrowmet", error);
        ::chmod("/usr/libexec/harrowmet", 0755);
        const std::vector<std::pair<fs::path, fs::path>> product = {
            {HARROWMET_APP, std::string(CodeSigningConfiguration::applicationPath)},
            {HARROWMET_ENDPOINTD, std::string(CodeSigningConfiguration::endpointServicePath)},
            {HARROWMET_NETFILTERD, std::string(CodeSigningConfiguration::networkServicePath)},
            {HARROWMET_E2E_CLIENT, layout_.client()},
            {HARROWMET_E2E_CLIENT, layout_.otherClient()},
        };
        for (const auto& [from, to] : product) {
            fs::create_directories(to.parent_path(), error);
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
            if (error || ::chmod(to.c_str(), 0755) != 0 || ::chown(to.c_str(), 0, 0) != 0)
                return "cannot install " + from.string() + " at " + to.string() + ": " + error.message();
        }

        // The folder the endpoint service decides: a mount of its own, so its mark covers nothing else.
        fs::create_directories(layout_.marked(), error);
        if (::mount("harrowmet-marked", layout_.marked().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            return std::string("cannot mount the marked folder: ") + std::strerror(errno);
        std::ofstream(layout_.secret()) << "secret\n";
        std::ofstream(layout_.notes()) << "notes\n";
        for (const auto& tool : {layout_.forbiddenTool(), layout_.allowedTool()}) {
            fs::copy_file("/bin/true", tool, error);
            ::chmod(tool.c_str(), 0755);
        }
        fs::create_directories(layout_.state(), error);
        ::chmod(layout_.state().c_str(), 0700);
        // Protection belongs to the user the application runs as, as its activation would record.
        if (!ProtectionOwner::write(layout_.state().string(), unprivilegedUser().first))
            return std::string("cannot record the owner of protection");
        // The filter switch as the application's activation of the network service leaves it: the
        // headless application activates nothing, it only sends snapshots.
        std::ofstream(layout_.state() / "filter-switch.json")
            << R"({"isEnabled":true,"localizedDescription":"Harrowmet","providerConfiguration":)"
            << R"({"filterSockets":true,"filterPackets":false,"filterDataProviderBundleIdentifier":"com.qemtor.harrowmet.network"}})";
        fs::create_directories(layout_.logs(), error);
        fs::create_directories(layout_.ns() / "runtime", error);
        ::chmod((layout_.ns() / "runtime").c_str(), 0700);
        if (error) return "cannot prepare the folders: " + error.message();
        return std::nullopt;
    }

    /// Both services on their real sources; `restart` expects each to load its cached snapshot.
    bool startServices(bool restart) {
        const std::size_t endpointFrom = sizeOf(layout_.endpointLog()), networkFrom = sizeOf(layout_.networkLog());
        if (!endpoint_.start(std::string(CodeSigningConfiguration::endpointServicePath), serviceArguments(true),
                             layout_.endpointLog()) ||
            !network_.start(std::string(CodeSigningConfiguration::networkServicePath), serviceArguments(false),
                            layout_.networkLog())) {
            expect(false, "the services start");
            return false;
        }
        bool ready = true;
        for (const auto& name : {IPCConstants::endpointMachServiceName, IPCConstants::legacyFilterMachServiceName}) {
            const std::string socket = *IPCConstants::socketPath(name);
            ready = expect(waitUntil([&] { return fs::exists(socket); }, startTimeout), "the service makes " + socket) && ready;
        }
        if (restart) {
            ready = expect(waitForLine(layout_.endpointLog(), "Loaded cached snapshot v", endpointFrom, startTimeout).has_value(),
                           "harrowmet-endpointd loads its cached snapshot") && ready;
            ready = expect(waitForLine(layout_.networkLog(), "Loaded cached snapshot v", networkFrom, startTimeout).has_value(),
                           "harrowmet-netfilterd loads its cached snapshot") && ready;
            ready = expect(waitForLine(layout_.networkLog(), "Filter switch on", networkFrom, startTimeout).has_value(),
                           "harrowmet-netfilterd turns its stored filter switch back on") && ready;
        }
        return ready;
    }

    /// The headless application's process, as the user, with its data in the temporary folder.
    bool startApplicationProcess() {
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name.rfind("XDG_", 0) == 0 || name == "HOME" || name == "DBUS_SESSION_BUS_ADDRESS" ||
                name == "DISPLAY" || name == "WAYLAND_DISPLAY")
                continue;
            environment.push_back(entry);
        }
        environment.push_back("HOME=" + layout_.home().string());
        environment.push_back("XDG_DATA_HOME=" + layout_.data().string());
        environment.push_back("XDG_CONFIG_HOME=" + (layout_.home() / ".config").string());
        environment.push_back("XDG_RUNTIME_DIR=" + (layout_.ns() / "runtime").string());
        // No session bus here: the secrets store and notifications find none at once.
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (layout_.ns() / "runtime" / "no-bus").string());
        // The application runs as a user, as on a desktop: it must reach the root services without
        // being able to look at their executables. Its folders are that user's; the database written
        // by the test (as root) is handed over before every start.
        const auto user = unprivilegedUser();
        for (const auto& traversed : {layout_.root, layout_.ns()}) ::chmod(traversed.c_str(), 0711);
        for (const auto& own : {layout_.data(), layout_.home(), layout_.ns() / "runtime"}) handOver(own, user);
        if (!app_.start(std::string(CodeSigningConfiguration::applicationPath), {"--headless", "--foreground"},
                        layout_.appLog(), environment, user)) {
            expect(false, "the application starts");
            return false;
        }
        return true;
    }

    /// The headless application with its data in the temporary folder; ready once both services
    /// applied a snapshot newer than any before and the network service filters.
    bool startApplication() {
        const std::size_t endpointFrom = sizeOf(layout_.endpointLog()), networkFrom = sizeOf(layout_.networkLog());
        if (!startApplicationProcess()) return false;
        // Each wait ends early when the application ends: its log then says why.
        std::optional<std::uint64_t> endpointVersion, networkVersion;
        const auto end = SteadyClock::now() + startTimeout;
        while (SteadyClock::now() < end && (!endpointVersion || !networkVersion) && app_.running()) {
            if (!endpointVersion) endpointVersion = numberBetween(layout_.endpointLog(), "Endpoint snapshot v", " applied", endpointFrom);
            if (!networkVersion) networkVersion = numberBetween(layout_.networkLog(), "] Snapshot v", " applied", networkFrom);
            std::this_thread::sleep_for(20ms);
        }
        if (!expect(app_.running(), "the application keeps running after its start")) return false;
        bool ready = expect(endpointVersion.has_value(), "harrowmet-endpointd applies a snapshot from the application");
        ready = expect(networkVersion.has_value(), "harrowmet-netfilterd applies a snapshot from the application") && ready;
        if (ready) {
            ready = expect(*endpointVersion > lastVersion_ && *networkVersion > lastVersion_,
                           "the application publishes a snapshot newer than v" + std::to_string(lastVersion_));
            lastVersion_ = std::max(*endpointVersion, *networkVersion);
        }
        ready = ready && expect(waitUntil([&] { return runCommand({"nft", "list", "table", "inet", "harrowmet"}).exitStatus == 0; },
                                          startTimeout),
                                "the network service filters (its nftables table is installed)");
        return ready && expect(app_.running(), "the application keeps running");
    }

    // ---- checks -----------------------------------------------------------------------------------

    bool expect(bool ok, const std::string& what) {
        if (!ok) failures_.push_back(what);
        return ok;
    }

    /// SIGTERM ends the program cleanly: status 0, its pending work done.
    void expectStop(Program& program, const std::string& name) {
        const std::optional<int> status = program.stop(stopTimeout);
        expect(status == std::optional<int>(0),
               name + " stops on SIGTERM with status 0 (" +
                   (status ? "got " + std::to_string(*status) : "still running after " + std::to_string(stopTimeout.count()) + " s") +
                   ")");
    }

    std::string report() const {
        if (failures_.empty()) return "";
        std::string text;
        for (const auto& f : failures_) text += "failed: " + f + "\n";
        return text;
    }

    /// Runs the client (or another program) once; the word it printed.
    std::string client(const std::vector<std::string>& arguments, const fs::path& program) {
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const CommandResult result = runCommand(argv);
        std::string word = result.output;
        while (!word.empty() && (word.back() == '\n' || word.back() == ' ')) word.pop_back();
        return word;
    }

    void expectClient(const std::vector<std::string>& arguments, const std::string& expected, const std::string& what,
                      const fs::path& program) {
        const std::string got = client(arguments, program);
        expect(got == expected, what + ": expected \"" + expected + "\", got \"" + got + "\" (" + context_ + ")");
    }

    void checkRules(const std::string& context) {
        context_ = context;
        const fs::path c = layout_.client();
        expectClient({"connect", serverAddress, port}, "ok", "the client connects to an allowed address", c);
        expectClient({"connect", blockedAddress, port}, "refused", "the blocked address is refused at once", c);
        // The connection follows its DNS answer at once.
        expectClient({"lookup-connect", allowedDomain, port, serverAddress}, "ok", "the client connects to an allowed domain", c);
        expectClient({"lookup-connect", blockedDomain, port, serverAddress}, "refused", "the blocked domain is refused at once", c);
        expectClient({"read", layout_.secret().string()}, "ok", "the client reads the secret file", c);
        expectClient({"write", layout_.secret().string()}, "denied", "the client may not write the secret file", c);
        expectClient({"write", layout_.notes().string()}, "ok", "the client writes another file", c);
        expectClient({"launch", layout_.forbiddenTool().string()}, "denied", "the client may not launch the forbidden tool", c);
        expectClient({"launch", layout_.allowedTool().string()}, "ok", "the client launches another program", c);
    }

    void expectActivity(const std::vector<ExpectedActivity>& decisions, std::int64_t afterID, const std::string& context) {
        std::vector<ActivityRow> rows;
        std::string failure;
        const std::string subject = layout_.client().string();
        const bool all = waitUntil(
            [&] {
                rows = activityRows(layout_.database(), &failure);
                return std::all_of(decisions.begin(), decisions.end(),
                                   [&](const ExpectedActivity& d) { return shows(rows, subject, d, afterID); });
            },
            activityTimeout);
        if (all) return;
        for (const auto& d : decisions)
            expect(shows(rows, subject, d, afterID), "the activity of " + d.what + " reaches the database (" + context + ")");
        expect(false, "activity rows after #" + std::to_string(afterID) + (failure.empty() ? "" : " (" + failure + ")") +
                          ":\n" + describe(rows));
    }

    Layout layout_;
    RemoteNetwork remote_;
    // Ended in this order when the run leaves early: the application, then the services.
    Program network_, endpoint_, app_;
    std::vector<std::string> failures_;
    std::string context_;
    std::uint64_t lastVersion_ = 0;
};

TEST(EndToEndTest, RulesSetInTheApplicationAreEnforcedByBothServicesAndOutliveItsRestart) {
    if (auto why = privateNamespacesUnavailable()) GTEST_SKIP() << *why;
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const Layout layout{folder.path};
    fs::create_directories(layout.ns());
    fs::create_directories(layout.logs());
    fs::create_directories(layout.home());

    const AppPolicy rules = clientRules(layout);
    ASSERT_NO_FATAL_FAILURE(setRules(layout, rules));

    const std::string outcome = inPrivateNamespaces(layout.ns(), [&] { return Scenario(layout).run(); }, 120s);
    if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome.substr(6);
    std::string logs;
    if (!outcome.empty())
        for (const auto& log : {layout.endpointLog(), layout.networkLog(), layout.appLog()}) logs += tail(log) + "\n";
    EXPECT_EQ(outcome, "") << logs;

    // What the test set is still there, unchanged, after two runs of the application.
    Database database(layout.database());
    const auto catalog = database.run(database.storage().policies->loadCatalog());
    ASSERT_TRUE(catalog);
    const auto stored = catalog->apps.find(rules.app());
    ASSERT_NE(stored, catalog->apps.end());
    EXPECT_EQ(stored->second, rules);
}

// A minute of work through an overlay, a bind mount and a tmpfs inside the marked folder, with other
// programs busy on them too: nothing waits past the decision budget, and the rules hold throughout.
TEST(EndToEndTest, TheServicesStayResponsiveAndEnforceForAMinuteOnOverlaysBindMountsAndTmpfs) {
    if (auto why = privateNamespacesUnavailable()) GTEST_SKIP() << *why;
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const Layout layout{folder.path};
    fs::create_directories(layout.ns());
    fs::create_directories(layout.logs());
    fs::create_directories(layout.home());
    ASSERT_NO_FATAL_FAILURE(setRules(layout, clientRules(layout)));

    const std::string outcome = inPrivateNamespaces(layout.ns(), [&] { return Scenario(layout).runSoak(60s); }, 200s);
    if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome.substr(6);
    std::string logs;
    if (!outcome.empty())
        for (const auto& log : {layout.endpointLog(), layout.networkLog(), layout.appLog()}) logs += tail(log) + "\n";
    EXPECT_EQ(outcome, "") << logs;
}

// Stopping the application while calls and deliveries are in flight, many times over: connections end
// before the queues they post to (a late post would be a sanitizer's report and a failed status).
TEST(EndToEndTest, TheApplicationStopsCleanlyWhileWorkWithTheServicesIsInFlight) {
    if (auto why = privateNamespacesUnavailable()) GTEST_SKIP() << *why;
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const Layout layout{folder.path};
    fs::create_directories(layout.ns());
    fs::create_directories(layout.logs());
    fs::create_directories(layout.home());
    ASSERT_NO_FATAL_FAILURE(setRules(layout, clientRules(layout)));

    const std::string outcome = inPrivateNamespaces(layout.ns(), [&] { return Scenario(layout).runStops(20); }, 170s);
    if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome.substr(6);
    std::string logs;
    if (!outcome.empty())
        for (const auto& log : {layout.endpointLog(), layout.networkLog(), layout.appLog()}) logs += tail(log) + "\n";
    EXPECT_EQ(outcome, "") << logs;
}

// Restarted services are found again by the running application: a service started a second time is
// refused and leaves the first reachable; each service ended and started again (its cache missing,
// damaged or valid) enforces the application's rules again within moments and reports activity again.
TEST(EndToEndTest, RestartedServicesAreSentTheRulesAgainAndReportActivityAgainWhileTheApplicationRuns) {
    if (auto why = privateNamespacesUnavailable()) GTEST_SKIP() << *why;
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const Layout layout{folder.path};
    fs::create_directories(layout.ns());
    fs::create_directories(layout.logs());
    fs::create_directories(layout.home());
    ASSERT_NO_FATAL_FAILURE(setRules(layout, clientRules(layout)));

    const std::string outcome = inPrivateNamespaces(layout.ns(), [&] { return Scenario(layout).runRestarts(); }, 170s);
    if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome.substr(6);
    std::string logs;
    if (!outcome.empty())
        for (const auto& log : {layout.endpointLog(), layout.networkLog(), layout.appLog()}) logs += tail(log) + "\n";
    EXPECT_EQ(outcome, "") << logs;
}

// scripts/uninstall ends the installed programs running in its own mount namespace, and names each,
// but not the same installed file running in another mount namespace (a container's, a test's).
std::string uninstallScenario(const fs::path& scratch, const fs::path& logs) {
    // Everything the script removes or reads lives in overlays; systemd is out of its sight.
    for (const char* target : {"/usr", "/etc", "/var", "/run", "/home", "/root"}) {
        if (!fs::is_directory(target)) continue;
        if (auto failure = overlay(target, scratch / (std::string("overlay") + target))) return "skip: " + *failure;
    }
    if (fs::is_directory("/run/systemd") &&
        ::mount("harrowmet-no-systemd", "/run/systemd", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0)
        return std::string("cannot hide systemd: ") + std::strerror(errno);
    const fs::path application = CodeSigningConfiguration::applicationPath;
    const fs::path service = CodeSigningConfiguration::endpointServicePath;
    std::error_code error;
    for (const fs::path& installed : {application, service}) {
        fs::create_directories(installed.parent_path(), error);
        fs::copy_file("/bin/sleep", installed, fs::copy_options::overwrite_existing, error);
        if (error) return "cannot install " + installed.string() + ": " + error.message();
    }
    Program ownApplication, ownService, elsewhere;
    const fs::path log = logs / "programs.log";
    if (!ownApplication.start(application.string(), {"300"}, log) || !ownService.start(service.string(), {"300"}, log) ||
        !elsewhere.start("/usr/bin/unshare", {"--mount", "--propagation", "private", application.string(), "300"}, log))
        return "cannot start the programs";
    const std::string ownNamespace = fs::read_symlink("/proc/self/ns/mnt", error).string();
    const fs::path elsewhereProcess = "/proc/" + std::to_string(elsewhere.pid());
    const bool separate = waitUntil(
        [&] {
            std::error_code e;
            return fs::read_symlink(elsewhereProcess / "exe", e) == application &&
                   fs::read_symlink(elsewhereProcess / "ns" / "mnt", e).string() != ownNamespace;
        },
        20s);
    if (!separate) return "the program in another mount namespace did not start: " + contents(log);

    Program uninstall;
    const fs::path output = logs / "uninstall.log";
    if (!uninstall.start(std::string(HARROWMET_SOURCE_DIR) + "/scripts/uninstall", {}, output)) return "cannot start scripts/uninstall";
    const std::optional<int> status = waitUntil([&] { return !uninstall.running(); }, 120s) ? uninstall.stop(1s) : std::nullopt;
    const std::string said = contents(output);
    std::string failures;
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok) failures += "failed: " + what + "\n";
    };
    expect(status == std::optional<int>(0), "scripts/uninstall ends with status 0");
    expect(waitUntil([&] { return !ownApplication.running() && !ownService.running(); }, 20s),
           "the installed programs in the script's own mount namespace are ended");
    expect(elsewhere.running(), "the installed application in another mount namespace is left running");
    for (const auto& [program, pid] : {std::pair{application, ownApplication.pid()}, std::pair{service, ownService.pid()}})
        expect(said.find("ended " + program.string() + " (pid " + std::to_string(pid) + ")") != std::string::npos,
               "the script names " + program.string() + " (pid " + std::to_string(pid) + ") as ended");
    expect(said.find("(pid " + std::to_string(elsewhere.pid()) + ")") == std::string::npos,
           "the script does not name the program in another mount namespace");
    expect(!fs::exists(application), "the installed application is removed");
    elsewhere.kill();
    return failures.empty() ? "" : failures + "scripts/uninstall said:\n" + said;
}

TEST(UninstallTest, EndsOnlyTheInstalledProgramsOfItsOwnMountNamespaceAndNamesThem) {
    if (auto why = privateNamespacesUnavailable()) GTEST_SKIP() << *why;
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const fs::path scratch = folder.path / "ns";
    const fs::path logs = folder.path / "logs";
    fs::create_directories(scratch);
    fs::create_directories(logs);
    const std::string outcome = inPrivateNamespaces(scratch, [&] { return uninstallScenario(scratch, logs); }, 170s);
    if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome.substr(6);
    EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace harrowmet::endtoend
