// The enforcer decides every open and launch the kernel holds: watch how many file decisions one thread
// makes through the whole path (inbox, attribution, checks, answer, report) and what one launch decision
// costs with a warm process tree.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "EndpointKit/Enforcer/EndpointEnforcer.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/VirtualClock.h"

namespace {

using namespace harrowmet;
using namespace std::chrono_literals;

// Runs the enforcer in one process on one thread, with a scripted event source, a hand-driven
// executor and a virtual clock, so no kernel or timer delay enters the numbers. World starts the
// enforcer on a small process tree. The file benchmarks push batches through the source's message
// handler and drain the executor, while the launch benchmark calls handle() directly. The source
// counts the answers, and these totals are compared with the number of events sent. Pushing needs
// a registered handler, which is why World drains the executor once before a benchmark begins.
class BenchSource final : public EndpointEventSource {
public:
    // Stores the handlers for later use by push(), so push() may be called only after the enforcer
    // has subscribed.
    void messages(MessageHandler onMessage, FinishHandler onFinished) override {
        onMessage_ = std::move(onMessage);
        onFinished_ = std::move(onFinished);
    }
    // Counts answers without looking at the id; the benchmarks compare the total with the last id
    // they gave out.
    void respond(std::uint64_t, const EndpointVerdict& verdict) override {
        ++answered;
        if (!verdict.isAllow()) ++refused;
    }
    std::vector<ProcessIdentity> runningProcesses() override { return running; }
    // Finds no process, so the enforcer can learn of processes only from the running list and from
    // the events themselves.
    std::optional<ProcessIdentity> identityOfRunningProcess(std::int32_t) override { return std::nullopt; }
    bool mute(const std::vector<FilePath>&) override { return true; }

    // Calls the handler on the caller's thread, so the time of taking a message in is part of the
    // measured loop.
    void push(EndpointMessage message) { onMessage_(std::move(message)); }

    std::vector<ProcessIdentity> running;
    std::uint64_t answered = 0;
    std::uint64_t refused = 0;

private:
    MessageHandler onMessage_;
    FinishHandler onFinished_;
};

Sourced<FileRule> fileRule(const std::string& path, FileAccessGrant grant) {
    return Sourced(FileRule(Uuid::random(), FilePath(path), true, grant), PolicySource::app);
}

// Serves as the default policy and as an application's policy: only the identity and the file
// rules differ. A path that no rule covers falls to the global full access.
EffectivePolicy policyFor(std::optional<AppIdentity> app, std::vector<Sourced<FileRule>> rules) {
    return EffectivePolicy(std::move(app),
                           EffectiveNetworkPolicy(Sourced(NetworkMode::allowByDefault, PolicySource::global), false, {}, {}),
                           EffectiveFilePolicy(Sourced(FileAccessGrant::fullAccess, PolicySource::global), std::move(rules),
                                               {}, FilePathMatchingOptions::default_),
                           Sourced(ChildProcessPolicy::followParent, PolicySource::global));
}

/// Allow-all: no applications, a default policy without rules.
PolicySnapshot allowAll() {
    return PolicySnapshot(1, Date::fromSecondsSince1970(1'700'000'000), policyFor(std::nullopt, {}), {});
}

/// 1000 applications known by bundle identifier, each with a handful of file rules.
PolicySnapshot thousandApps() {
    PolicySnapshot::AppPolicies apps;
    // Five rules for each of 1000 applications, 5000 in all. For i = 501 the first rule covers
    // /home/user/.config/app501, a folder the file benchmark reads from.
    for (int i = 0; i < 1000; ++i) {
        const AppIdentity id("com.example.app" + std::to_string(i));
        const std::string home = "/home/user/.config/app" + std::to_string(i);
        apps.insert_or_assign(id, policyFor(id, {fileRule(home, FileAccessGrant::fullAccess),
                                                 fileRule("/home/user/.ssh", FileAccessGrant::noAccess),
                                                 fileRule("/home/user/Documents", FileAccessGrant::readWrite),
                                                 fileRule("/etc", FileAccessGrant::readOnly),
                                                 fileRule("/var/lib/app" + std::to_string(i), FileAccessGrant::readWrite)}));
    }
    return PolicySnapshot(1, Date::fromSecondsSince1970(1'700'000'000), policyFor(std::nullopt, {}), std::move(apps));
}

// Both snapshots get the same settings, so a difference between the two file benchmarks comes from
// the policies alone.
SnapshotEnvelope envelopeOf(PolicySnapshot snapshot) {
    return SnapshotEnvelope(std::move(snapshot), EnforcementSettings(15, NetworkVerdict::block, true, {}, true));
}

// The bundle identifier has to be spelled as in thousandApps(): app 501 gives com.example.app501,
// which is a key of that snapshot. A number of 1000 or more would have no policy of its own.
ProcessIdentity appProcess(std::int32_t pid, std::int32_t parent, int app) {
    return ProcessIdentity(pid, parent, FilePath("/opt/app" + std::to_string(app) + "/bin/app"),
                           std::string("com.example.app" + std::to_string(app)), std::nullopt, std::nullopt, false,
                           CodeIdentity(SignerType::developerID, true), std::nullopt, std::nullopt, std::nullopt);
}

// The enforcer refers to the executor, clock and source, so they are declared before it and
// outlive it.
struct World {
    ManualExecutor executor;
    VirtualClock clock;
    BenchSource source;
    std::uint64_t reported = 0;
    std::unique_ptr<EndpointEnforcer> enforcer;

    explicit World(const SnapshotEnvelope& envelope) {
        // A process of app 501 under a shell, under its session.
        source.running = {appProcess(10, 1, 900), appProcess(11, 10, 901), appProcess(12, 11, 501)};
        enforcer = std::make_unique<EndpointEnforcer>(source, executor, clock, nullptr, nullptr,
                                                      [this](const EndpointActivityRecord&) { ++reported; });
        // The policy is in place before the run starts, so no message is met without one.
        enforcer->update(envelope);
        // Spawning and draining lets run() get as far as it can without events. Without this step
        // the first push could find no handler.
        spawn(executor, enforcer->run());
        executor.runUntilIdle();
    }
    ~World() {
        // Destroys the enforcer first and then runs what is still queued, while the source and the
        // clock still exist.
        enforcer.reset();
        executor.runUntilIdle();
    }
};

// Open loop: a batch of opens arrives, then the enforcer drains it on this one thread.
void fileDecisions(benchmark::State& state, const SnapshotEnvelope& envelope) {
    World world(envelope);
    // Same pid, parent and application as the last entry of the running list, so the requests
    // belong to a process the tree already holds.
    const ProcessIdentity process = appProcess(12, 11, 501);
    // With the 1000-application snapshot these meet different rules in turn: read and write, read
    // only, no rule, and the application's own folder. With the allow-all snapshot all four fall
    // to the default.
    const std::vector<std::string> paths = {"/home/user/Documents/report.txt", "/etc/hosts", "/usr/share/doc/readme",
                                            "/home/user/.config/app501/settings.json"};
    std::vector<EndpointAuthRequest> requests;
    for (const std::string& path : paths) {
        requests.push_back(EndpointAuthRequest{EndpointAuthRequest::FileAccess{process, FilePath(path), FileOperationSet::read}});
    }
    constexpr int batch = 1000;
    std::uint64_t id = 0;
    // The virtual clock stands still during the loop, so this deadline cannot pass however long
    // the run takes.
    const Instant deadline = world.clock.now() + 60s;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            // Braces evaluate left to right, so the id is raised before it picks the request: id 1
            // takes /etc/hosts and id 4 wraps to the first path. A batch of 1000 holds each path
            // 250 times.
            world.source.push(EndpointMessage{EndpointMessage::Auth{++id, requests[id % requests.size()], deadline}});
        }
        world.executor.runUntilIdle();
    }
    // Counts single decisions, not batches: 3 iterations are 3000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * batch);
    // Opens decided on arrival are reported together a little later.
    world.clock.advance(EndpointEnforcer::arrivalReportDelay, world.executor);
    // The id equals the number of events pushed. The check stands after the clock's advance
    // because delayed reports would still be missing before it.
    if (world.source.answered != id || world.reported != id) state.SkipWithError("an event was not answered and reported");
}

void BM_FileDecisions_AllowAll(benchmark::State& state) {
    // Static, because the library may call the function several times to settle the iteration
    // count, and the envelope need not be rebuilt.
    static const SnapshotEnvelope envelope = envelopeOf(allowAll());
    fileDecisions(state, envelope);
}
BENCHMARK(BM_FileDecisions_AllowAll)->Unit(benchmark::kMillisecond);

void BM_FileDecisions_ThousandApps(benchmark::State& state) {
    static const SnapshotEnvelope envelope = envelopeOf(thousandApps());
    fileDecisions(state, envelope);
}
BENCHMARK(BM_FileDecisions_ThousandApps)->Unit(benchmark::kMillisecond);

// One launch decided in handle(), the parent and its ancestors already in the tree.
void BM_ExecDecision_WarmTree(benchmark::State& state) {
    static const SnapshotEnvelope envelope = envelopeOf(thousandApps());
    World world(envelope);
    // The program has no bundle identifier, so its link to app 501 is its parent: 99 leads to 12,
    // then to 11 and 10.
    const EndpointAuthRequest launch{EndpointAuthRequest::Exec{
        ProcessIdentity(99, 12, FilePath("/usr/bin/git"), std::nullopt, std::nullopt, std::nullopt, false,
                        CodeIdentity::unknown, std::nullopt, std::nullopt, std::nullopt),
        12}};
    const Instant deadline = world.clock.now() + 60s;
    std::vector<double> micros;
    // Room for 1,048,576 samples is taken up front, so storing one never reallocates inside the
    // loop.
    micros.reserve(1 << 20);
    std::uint64_t id = 0;
    for (auto _ : state) {
        // Own time stamps enclose handle() alone. The cost of storing the sample counts in the
        // library's time but not in the percentiles.
        const auto begin = std::chrono::steady_clock::now();
        world.enforcer->handle(++id, launch, deadline);
        const auto end = std::chrono::steady_clock::now();
        // Samples beyond the reserved room are dropped; the launches themselves go on and are
        // still counted by id.
        if (micros.size() < micros.capacity()) micros.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        // With 1000 samples these are the elements 500 and 990 of the sorted list. The integer
        // division keeps the second index below the size, even for a single sample.
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    }
    // The executor is not drained before this check, so it holds only if each answer was given
    // within handle() itself.
    if (world.source.answered != id) state.SkipWithError("a launch was not answered");
}
BENCHMARK(BM_ExecDecision_WarmTree)->Unit(benchmark::kMicrosecond);

}  // namespace
