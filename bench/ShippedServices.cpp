// What the shipped services cost, measured on the built programs themselves: harrowmet-endpointd and
// harrowmet-netfilterd run as the separate processes they are, from the paths their code identity knows
// as the product's, holding a 300-application, 7000-rule snapshot, beside the bare responders (an
// allow-all fanotify group and an accept-all NFQUEUE reader, a thread per queue) in the same run, taking
// turns round by round. Each bare responder runs twice a round: as a process of its own (the
// ShippedServicesBareResponder program beside this one), so that every answer switches address spaces
// as the services' answers do, and on threads of this process, the same one as the openers, the
// launcher and the connecting clients. Reported as ratios against the bare process ("bare" in the
// counters' names, such as service_over_bare), against the bare threads ("bare_thread", such as
// service_over_bare_thread) and against no responder:
//   - opens per second at 1, 4 and 16 openers, read-only and append, on a marked private file system;
//   - launches: microseconds each exec gains over no responder;
//   - new TCP flows per second and connect p50/p99 within the per-user burst, with the owners recorded
//     at connect time (eBPF) and with the sock_diag and /proc fallback (the service's --flow-owners);
//   - processor time and context switches per decision (from /proc: schedstat and *_ctxt_switches of
//     every thread of the responder: all threads of a service or of the bare process, the answering
//     threads alone of the bare threads), and system calls per decision (perf's raw_syscalls
//     tracepoint, counted in a separate untimed pass, since tracing slows the traced);
//   - the first and the steady publication of a snapshot to both services, from a publisher that runs
//     at the application's installed path (the services serve only the product's own application).
//
// The whole run happens in private mount and network namespaces made at the start: overlays put the
// programs at /usr/bin and /usr/libexec/harrowmet there, tmpfs mounts hold the marked folder, the state
// and the sockets, and the machine's own folders, mounts and network rules are never touched. The load
// of the machine (/proc/loadavg) is reported with every figure. Needs root; each benchmark skips with
// one line elsewhere.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "Application/Enforcement/AppXPCReceiver.h"
#include "Application/Enforcement/XPCSnapshotDistributor.h"
#include "Application/Services/Policy/BroadcastSnapshotDistributor.h"
#include "Application/Services/Policy/InProcessSnapshotDistributor.h"
#include "FanotifyBenchSupport.h"
#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "PacketQueueBenchSupport.h"
#include "Platform/CodeSigning/CodeSigningConfiguration.h"
#include "Platform/CodeSigning/CodeSigningReader.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "PolicyCatalogBenchSupport.h"
#include "SharedModels/IPC/IPCConstants.h"
#include "SharedModels/Listener/XPCPeerVerifier.h"
#include "SharedModels/Snapshot/SnapshotCache.h"
#include "Support/Processes.h"

namespace {

using namespace harrowmet;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using endtoend::Program;
using endtoend::contents;
using endtoend::waitUntil;

constexpr int rounds = 5;
constexpr const char* publishCommand = "--shipped-services-publish";

// ---- the private world, made once before any thread starts -----------------------------------------

struct World {
    fs::path root;  // a machine folder covered by a private tmpfs
    fs::path marked() const { return root / "marked"; }
    fs::path data() const { return marked() / "data"; }
    fs::path launched() const { return marked() / "true"; }
    fs::path sockets() const { return root / "run"; }
    fs::path endpointState() const { return root / "state-endpoint"; }
    fs::path networkState() const { return root / "state-network"; }
    fs::path logs() const { return root / "logs"; }
    fs::path endpointLog() const { return logs() / "harrowmet-endpointd.log"; }
    fs::path networkLog() const { return logs() / "harrowmet-netfilterd.log"; }
    fs::path endpointSocket() const {
        return *IPCConstants::socketPath(IPCConstants::endpointMachServiceName, sockets().string());
    }
    fs::path networkSocket() const {
        return *IPCConstants::socketPath(IPCConstants::legacyFilterMachServiceName, sockets().string());
    }
};

World world;
std::optional<std::string> unavailable = std::string("not prepared");
// The machine's network namespace and the run's own.
int initialNetwork = -1, privateNetwork = -1;

SnapshotEnvelope shippedEnvelope(std::uint64_t version) {
    const PolicyCompiler compiler(EffectivePolicyResolver(FilePathMatchingOptions::default_));
    return SnapshotEnvelope(compiler.compile(bench::makeCatalog(300), version, bench::generatedAt),
                            EnforcementSettings(15, NetworkVerdict::block, true, {}, true));
}

std::optional<std::string> install(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::create_directories(to.parent_path(), error);
    ::chmod(to.parent_path().c_str(), 0755);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (error || ::chmod(to.c_str(), 0755) != 0 || ::chown(to.c_str(), 0, 0) != 0)
        return "cannot install " + from.string() + " at " + to.string() + ": " + error.message();
    return std::nullopt;
}

/// Why the benchmarks cannot run, or none once the namespaces, the installed layout, the marked file
/// system and both services' state (snapshot cache, filter switch on) are in place.
std::optional<std::string> prepareWorld() {
    if (auto why = endtoend::privateNamespacesUnavailable()) return *why;
    std::string pattern = (fs::temp_directory_path() / "harrowmet-shipped-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return "cannot make a temporary folder";
    world.root = pattern;
    initialNetwork = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return std::string("cannot unshare: ") + std::strerror(errno);
    privateNetwork = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (initialNetwork < 0 || privateNetwork < 0) return "cannot hold the network namespaces";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make the mounts private";
    if (runCommand({"ip", "link", "set", "lo", "up"}).exitStatus != 0) return "cannot bring loopback up";
    if (::mount("harrowmet-bench", world.root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return "cannot mount a tmpfs on " + world.root.string();
    for (const auto& [target, name] : std::vector<std::pair<fs::path, std::string>>{{"/usr/bin", "usr-bin"},
                                                                                    {"/usr/libexec", "usr-libexec"}})
        if (auto failure = endtoend::overlay(target, world.root / "overlays" / name)) return *failure;
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    for (const auto& [from, to] : std::vector<std::pair<fs::path, fs::path>>{
             {HARROWMET_ENDPOINTD, std::string(CodeSigningConfiguration::endpointServicePath)},
             {HARROWMET_NETFILTERD, std::string(CodeSigningConfiguration::networkServicePath)},
             // The publisher: this program at the application's path, the only client the services serve.
             {self, std::string(CodeSigningConfiguration::applicationPath)}})
        if (auto failure = install(from, to)) return *failure;

    fs::create_directories(world.marked(), error);
    if (::mount("harrowmet-marked", world.marked().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return "cannot mount the marked folder";
    std::ofstream(world.data()) << "data\n";
    fs::copy_file("/bin/true", world.launched(), error);
    ::chmod(world.launched().c_str(), 0755);
    for (const auto& folder : {world.sockets(), world.logs()}) fs::create_directories(folder, error);
    ::chmod(world.sockets().c_str(), 0755);
    const SnapshotEnvelope envelope = shippedEnvelope(1);
    for (const auto& state : {world.endpointState(), world.networkState()}) {
        fs::create_directories(state, error);
        ::chmod(state.c_str(), 0700);
        try {
            if (!SnapshotCache(state / std::string(SnapshotCache::fileName)).store(envelope)) return "cannot cache the snapshot";
        } catch (const std::exception& failure) {
            return std::string("cannot cache the snapshot: ") + failure.what();
        }
    }
    // The filter switch as the application's activation leaves it: the rules go in at the start.
    std::ofstream(world.networkState() / "filter-switch.json")
        << R"({"isEnabled":true,"localizedDescription":"Harrowmet","providerConfiguration":)"
        << R"({"filterSockets":true,"filterPackets":false,"filterDataProviderBundleIdentifier":"com.qemtor.harrowmet.network"}})";
    if (error) return "cannot prepare the folders: " + error.message();
    return std::nullopt;
}

void removeWorld() {
    if (world.root.empty()) return;
    ::umount2(world.root.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove(world.root, ignored);
}

// ---- what a responder costs: processor time and context switches from /proc, system calls from perf ----

std::string loadAverage() {
    std::string text = contents("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

double load1() { return std::atof(contents("/proc/loadavg").c_str()); }

/// Processes made on the machine since boot (every fork and clone of a process), from /proc/stat.
double machineForks() {
    std::istringstream stat(contents("/proc/stat"));
    for (std::string line; std::getline(stat, line);)
        if (line.rfind("processes ", 0) == 0) return std::atof(line.c_str() + 10);
    return 0;
}

std::vector<pid_t> threadsOf(pid_t pid) {
    std::vector<pid_t> threads;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end; !error && it != end; it.increment(error))
        threads.push_back(pid_t(std::atoi(it->path().filename().c_str())));
    return threads;
}

struct Usage {
    double cpuSeconds = 0;
    double contextSwitches = 0;
    Usage operator-(const Usage& o) const { return {cpuSeconds - o.cpuSeconds, contextSwitches - o.contextSwitches}; }
};

/// The time on a processor and the context switches of the given threads of `pid` until now.
Usage usageOf(pid_t pid, const std::vector<pid_t>& threads) {
    Usage usage;
    for (const pid_t tid : threads) {
        const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
        usage.cpuSeconds += std::atof(contents(task + "/schedstat").c_str()) / 1e9;
        std::istringstream status(contents(task + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                usage.contextSwitches += std::atof(line.substr(line.find(':') + 1).c_str());
    }
    return usage;
}

/// System calls of the given threads (or a whole process) while it is on, counted by `perf stat` on
/// the raw_syscalls tracepoint, switched on and off through its control pipes so that its own start
/// and end fall outside. Unavailable (negative) where perf or the tracepoint is missing.
class SyscallCounter {
public:
    SyscallCounter(pid_t pid, const std::vector<pid_t>& threads) {
        static int serial = 0;
        const std::string stem = (world.root / ("perf-" + std::to_string(++serial))).string();
        control_ = stem + ".ctl", ack_ = stem + ".ack", output_ = stem + ".out";
        if (::mkfifo(control_.c_str(), 0600) != 0 || ::mkfifo(ack_.c_str(), 0600) != 0) return;
        std::vector<std::string> arguments{"stat", "-x,", "-e", "raw_syscalls:sys_enter", "-D", "-1", "--control",
                                           "fifo:" + control_ + "," + ack_, "-o", output_};
        if (threads.empty()) {
            arguments.insert(arguments.end(), {"-p", std::to_string(pid)});
        } else {
            std::string list;
            for (const pid_t tid : threads) list += (list.empty() ? "" : ",") + std::to_string(tid);
            arguments.insert(arguments.end(), {"-t", list});
        }
        if (!perf_.start("/usr/bin/perf", arguments, world.logs() / "perf.log")) return;
        // perf opens its control pipe for reading once it is attached.
        waitUntil([&] { return (controlFd_ = ::open(control_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0 || !perf_.running(); },
                  10s);
        ackFd_ = ::open(ack_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~SyscallCounter() {
        if (controlFd_ >= 0) ::close(controlFd_);
        if (ackFd_ >= 0) ::close(ackFd_);
        perf_.kill();
        std::error_code ignored;
        for (const auto& file : {control_, ack_, output_}) fs::remove(file, ignored);
    }
    bool enable() { return command("enable\n"); }
    /// Counting ends; the calls counted, or a negative value.
    double finish() {
        if (!command("disable\n")) return -1;
        ::kill(perf_.pid(), SIGINT);
        if (!waitUntil([&] { return !perf_.running(); }, 10s)) return -1;
        std::istringstream text(contents(output_));
        for (std::string line; std::getline(text, line);)
            if (line.find("raw_syscalls:sys_enter") != std::string::npos && std::isdigit(static_cast<unsigned char>(line[0])))
                return std::atof(line.c_str());
        return -1;
    }

private:
    bool command(const char* what) {
        if (controlFd_ < 0 || ackFd_ < 0) return false;
        if (::write(controlFd_, what, std::strlen(what)) != ssize_t(std::strlen(what))) return false;
        pollfd p{ackFd_, POLLIN, 0};
        char reply[16];
        return ::poll(&p, 1, 10'000) > 0 && ::read(ackFd_, reply, sizeof reply) > 0;
    }
    std::string control_, ack_, output_;
    Program perf_;
    int controlFd_ = -1, ackFd_ = -1;
};

/// What one responder costs per decision over a run of `decisions`.
struct Cost {
    double cpuMicroseconds = 0;
    double contextSwitches = 0;
    double syscalls = -1;
};

/// The share of each thread of a service (by name) in its last measured run, for the report: which
/// threads hand work to each other, wake up or spin.
std::string threadBreakdown;

/// Measures `work` (which makes `decisions` decisions) on the responder's threads: processor time and
/// context switches. `threads` empty: every thread of `pid`, each also noted in threadBreakdown.
Cost costOf(pid_t pid, std::vector<pid_t> threads, int decisions, const std::function<void()>& work) {
    const bool whole = threads.empty();
    const std::vector<pid_t> measured = whole ? threadsOf(pid) : threads;
    std::vector<Usage> before;
    for (const pid_t tid : measured) before.push_back(usageOf(pid, {tid}));
    work();
    Usage used;
    std::ostringstream breakdown;
    for (std::size_t i = 0; i < measured.size(); ++i) {
        const Usage thread = usageOf(pid, {measured[i]}) - before[i];
        used.cpuSeconds += thread.cpuSeconds;
        used.contextSwitches += thread.contextSwitches;
        if (!whole || (thread.cpuSeconds <= 0 && thread.contextSwitches <= 0)) continue;
        std::string name = contents("/proc/" + std::to_string(pid) + "/task/" + std::to_string(measured[i]) + "/comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        breakdown << "  " << name << ": " << thread.cpuSeconds * 1e6 / decisions << " us, "
                  << thread.contextSwitches / decisions << " switches per decision\n";
    }
    if (whole) threadBreakdown = breakdown.str();
    return {used.cpuSeconds * 1e6 / decisions, used.contextSwitches / decisions, -1};
}

/// System calls per decision of `work`, counted in a pass of its own.
double syscallsOf(pid_t pid, const std::vector<pid_t>& threads, int decisions, const std::function<void()>& work) {
    SyscallCounter counter(pid, threads);
    if (!counter.enable()) return -1;
    work();
    const double calls = counter.finish();
    return calls < 0 ? -1 : calls / decisions;
}

double medianOf(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double percentileOf(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(fraction * double(values.size())))];
}

void spread(benchmark::State& state, const std::string& name, const std::vector<double>& ratios) {
    state.counters[name] = medianOf(ratios);
    state.counters[name + "_min"] = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
    state.counters[name + "_max"] = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
}

void reportCosts(benchmark::State& state, const std::string& who, const std::vector<Cost>& costs) {
    std::vector<double> cpu, switches, calls;
    for (const Cost& c : costs) {
        cpu.push_back(c.cpuMicroseconds);
        switches.push_back(c.contextSwitches);
        if (c.syscalls >= 0) calls.push_back(c.syscalls);
    }
    state.counters[who + "_cpu_us_per_decision"] = medianOf(cpu);
    state.counters[who + "_ctxsw_per_decision"] = medianOf(switches);
    state.counters[who + "_syscalls_per_decision"] = calls.empty() ? -1 : medianOf(calls);
}

// ---- the endpoint side ----------------------------------------------------------------------------

/// A bare responder as a program of its own (ShippedServicesBareResponder, built beside this one),
/// started as the services are (fork and exec, in this run's namespaces) and ended by its pid: SIGTERM,
/// SIGKILL when it has not ended within the timeout, reaped. Its costs are read over all its threads,
/// as the services' are.
class BareResponderProcess {
public:
    /// None once it answers (it says "ready"), else what failed.
    std::optional<std::string> start(const std::vector<std::string>& arguments) {
        const fs::path log = world.logs() / "bare-responder.log";
        const std::size_t from = endtoend::sizeOf(log);
        if (!program_.start(HARROWMET_BARE_RESPONDER, arguments, log))
            return std::string("the bare responder did not start: ") + std::strerror(errno);
        if (!waitUntil([&] { return contents(log).find("ready", from) != std::string::npos || !program_.running(); }, 10s) ||
            !program_.running())
            return "the bare responder does not answer:\n" + endtoend::tail(log);
        return std::nullopt;
    }
    pid_t pid() const { return program_.pid(); }
    bool stop() { return program_.stop(5s) == std::optional<int>(0); }

private:
    Program program_;
};

/// harrowmet-endpointd deciding the marked file system from its cached snapshot, started as systemd
/// would start it (its own process, root, the installed path), ended by SIGTERM.
class ShippedEndpoint {
public:
    /// None once it decides opens, else what failed.
    std::optional<std::string> start() {
        const std::size_t from = endtoend::sizeOf(world.endpointLog());
        // Process news (the proc connector) come only to the machine's network namespace: the service
        // runs there, as it does on a machine, and hears of every fork and exec on it. It sends nothing.
        if (::setns(initialNetwork, CLONE_NEWNET) != 0) return "cannot enter the machine's network namespace";
        const bool started = program_.start(std::string(CodeSigningConfiguration::endpointServicePath),
                                            {"--foreground", "--mount", world.marked().string(), "--state-folder",
                                             world.endpointState().string(), "--socket-folder", world.sockets().string()},
                                            world.endpointLog());
        if (::setns(privateNetwork, CLONE_NEWNET) != 0) return "cannot return to the private network namespace";
        if (!started) return std::string("harrowmet-endpointd did not start: ") + std::strerror(errno);
        if (!endtoend::waitForLine(world.endpointLog(), "Loaded cached snapshot v", from, 30s))
            return "harrowmet-endpointd did not load its snapshot:\n" + endtoend::tail(world.endpointLog());
        if (!waitUntil([&] { return fs::exists(world.endpointSocket()) || !program_.running(); }, 30s) || !program_.running())
            return "harrowmet-endpointd made no socket:\n" + endtoend::tail(world.endpointLog());
        return std::nullopt;
    }
    pid_t pid() const { return program_.pid(); }
    bool stop() { return program_.stop(20s) == std::optional<int>(0); }

private:
    Program program_;
};

struct Rate {
    double perSecond = 0;
    double medianMicroseconds = 0;
};

/// `threads` openers, each opening and closing the marked file `count` times with `flags`.
Rate openLoop(int threads, int count, int flags) {
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> openers;
    for (int t = 0; t < threads; ++t)
        openers.emplace_back([&, t] {
            auto& mine = latencies[static_cast<std::size_t>(t)];
            mine.reserve(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i) {
                const auto before = std::chrono::steady_clock::now();
                const int fd = ::open(world.data().c_str(), flags | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
                mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count());
            }
        });
    for (auto& opener : openers) opener.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> all;
    for (auto& part : latencies) all.insert(all.end(), part.begin(), part.end());
    return {double(all.size()) / seconds, medianOf(all)};
}

/// `count` launches of the program in the marked folder, one after another, each to its end reaped.
Rate launchLoop(int count) {
    std::vector<double> latencies;
    const std::string program = world.launched().string();
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    char* const envp[] = {nullptr};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const auto before = std::chrono::steady_clock::now();
        pid_t child = -1;
        if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp) == 0) ::waitpid(child, nullptr, 0);
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {double(count) / seconds, medianOf(latencies)};
}

bool skipped(benchmark::State& state) {
    if (!unavailable) return false;
    state.SkipWithError(unavailable->c_str());
    return true;
}

/// One round's measurement of a responder: the timed rate, then its cost (the same work again, measured
/// on the responder's threads), then its system calls in a pass of their own.
struct Measured {
    Rate rate;
    Cost cost;
};

Measured measure(pid_t pid, const std::vector<pid_t>& threads, const std::function<Rate()>& timed, int decisions,
                 const std::function<void()>& again, int againDecisions) {
    Measured m;
    m.cost = costOf(pid, threads, decisions, [&] { m.rate = timed(); });
    m.cost.syscalls = syscallsOf(pid, threads, againDecisions, again);
    return m;
}

void BM_ShippedEndpointOpens(benchmark::State& state) {
    if (skipped(state)) return;
    const int threads = int(state.range(0));
    const bool append = state.range(1) == 1;
    const int flags = append ? O_WRONLY | O_APPEND : O_RDONLY;
    const int count = 12000 / threads;
    const int again = threads * (2000 / threads);  // the opens of the pass that counts system calls
    const double loadBefore = load1();
    std::vector<double> ratios, threadRatios, overNone, bareOverNone, bareThreadOverNone, bareRates, bareThreadRates, serviceRates;
    std::vector<Cost> bareCosts, bareThreadCosts, serviceCosts;
    for (auto _ : state) {
        openLoop(threads, 2000 / threads, flags);  // warm caches
        for (int round = 0; round < rounds; ++round) {
            const Rate none = openLoop(threads, count, flags);
            Measured bareThread, bare, service;
            {
                bench::BareFanotifyResponder responder(world.marked());
                if (!responder.ok()) {
                    state.SkipWithError("fanotify group not opened");
                    return;
                }
                openLoop(threads, 500 / threads + 1, flags);
                bareThread = measure(::getpid(), {responder.tid()}, [&] { return openLoop(threads, count, flags); },
                                     threads * count, [&] { openLoop(threads, 2000 / threads, flags); }, again);
            }
            {
                BareResponderProcess responder;
                if (auto failure = responder.start({"fanotify", world.marked().string()})) {
                    state.SkipWithError(failure->c_str());
                    return;
                }
                openLoop(threads, 500 / threads + 1, flags);
                bare = measure(responder.pid(), {}, [&] { return openLoop(threads, count, flags); }, threads * count,
                               [&] { openLoop(threads, 2000 / threads, flags); }, again);
                if (!responder.stop()) {
                    state.SkipWithError("the bare responder did not stop cleanly on SIGTERM");
                    return;
                }
            }
            {
                ShippedEndpoint service_;
                if (auto failure = service_.start()) {
                    state.SkipWithError(failure->c_str());
                    return;
                }
                openLoop(threads, 500 / threads + 1, flags);
                service = measure(service_.pid(), {}, [&] { return openLoop(threads, count, flags); }, threads * count,
                                  [&] { openLoop(threads, 2000 / threads, flags); }, again);
                if (!service_.stop()) {
                    state.SkipWithError("harrowmet-endpointd did not stop cleanly on SIGTERM");
                    return;
                }
            }
            ratios.push_back(service.rate.perSecond / bare.rate.perSecond);
            threadRatios.push_back(service.rate.perSecond / bareThread.rate.perSecond);
            overNone.push_back(service.rate.perSecond / none.perSecond);
            bareOverNone.push_back(bare.rate.perSecond / none.perSecond);
            bareThreadOverNone.push_back(bareThread.rate.perSecond / none.perSecond);
            bareRates.push_back(bare.rate.perSecond);
            bareThreadRates.push_back(bareThread.rate.perSecond);
            serviceRates.push_back(service.rate.perSecond);
            bareCosts.push_back(bare.cost);
            bareThreadCosts.push_back(bareThread.cost);
            serviceCosts.push_back(service.cost);
        }
    }
    state.counters["bare_opens_per_s"] = medianOf(bareRates);
    state.counters["bare_thread_opens_per_s"] = medianOf(bareThreadRates);
    state.counters["service_opens_per_s"] = medianOf(serviceRates);
    spread(state, "service_over_bare", ratios);
    spread(state, "service_over_bare_thread", threadRatios);
    state.counters["service_over_none"] = medianOf(overNone);
    state.counters["bare_over_none"] = medianOf(bareOverNone);
    state.counters["bare_thread_over_none"] = medianOf(bareThreadOverNone);
    reportCosts(state, "bare", bareCosts);
    reportCosts(state, "bare_thread", bareThreadCosts);
    reportCosts(state, "service", serviceCosts);
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = load1();
    state.SetLabel(std::string(append ? "append" : "read") + ", load " + loadAverage());
    std::cerr << "harrowmet-endpointd's threads, " << threads << (append ? " appending" : " reading")
              << " openers, last round:\n" << threadBreakdown;
}
BENCHMARK(BM_ShippedEndpointOpens)
    ->ArgNames({"openers", "append"})
    ->ArgsProduct({{1, 4, 16}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ShippedEndpointLaunches(benchmark::State& state) {
    if (skipped(state)) return;
    constexpr int count = 300;
    const double loadBefore = load1();
    std::vector<double> none, bareMedians, bareThreadMedians, serviceMedians, added, bareAdded, bareThreadAdded, ratios,
        threadRatios, idleShares, idleSwitches, idlePerFork, idleSwitchesPerFork;
    std::vector<Cost> bareCosts, bareThreadCosts, serviceCosts;
    for (auto _ : state) {
        launchLoop(50);
        for (int round = 0; round < rounds; ++round) {
            const Rate plain = launchLoop(count);
            Measured bareThread, bare, service;
            {
                bench::BareFanotifyResponder responder(world.marked());
                if (!responder.ok()) {
                    state.SkipWithError("fanotify group not opened");
                    return;
                }
                launchLoop(20);
                bareThread = measure(::getpid(), {responder.tid()}, [&] { return launchLoop(count); }, count,
                                     [&] { launchLoop(count); }, count);
            }
            {
                BareResponderProcess responder;
                if (auto failure = responder.start({"fanotify", world.marked().string()})) {
                    state.SkipWithError(failure->c_str());
                    return;
                }
                launchLoop(20);
                bare = measure(responder.pid(), {}, [&] { return launchLoop(count); }, count, [&] { launchLoop(count); }, count);
                if (!responder.stop()) {
                    state.SkipWithError("the bare responder did not stop cleanly on SIGTERM");
                    return;
                }
            }
            {
                ShippedEndpoint service_;
                if (auto failure = service_.start()) {
                    state.SkipWithError(failure->c_str());
                    return;
                }
                launchLoop(20);
                // Idle here: what the machine's other processes' forks and execs cost it meanwhile.
                constexpr auto idle = 2s;
                const double forksBefore = machineForks();
                const Cost quiet = costOf(service_.pid(), {}, 1, [&] { std::this_thread::sleep_for(idle); });
                const double forks = std::max(1.0, machineForks() - forksBefore);
                idleShares.push_back(quiet.cpuMicroseconds / 1e6 / std::chrono::duration<double>(idle).count() * 100);
                idleSwitches.push_back(quiet.contextSwitches / std::chrono::duration<double>(idle).count());
                // Per process the machine made meanwhile: the idle cost whatever the machine's pace.
                idlePerFork.push_back(quiet.cpuMicroseconds / forks);
                idleSwitchesPerFork.push_back(quiet.contextSwitches / forks);
                service = measure(service_.pid(), {}, [&] { return launchLoop(count); }, count, [&] { launchLoop(count); }, count);
                if (!service_.stop()) {
                    state.SkipWithError("harrowmet-endpointd did not stop cleanly on SIGTERM");
                    return;
                }
            }
            none.push_back(plain.medianMicroseconds);
            bareMedians.push_back(bare.rate.medianMicroseconds);
            bareThreadMedians.push_back(bareThread.rate.medianMicroseconds);
            serviceMedians.push_back(service.rate.medianMicroseconds);
            added.push_back(service.rate.medianMicroseconds - plain.medianMicroseconds);
            bareAdded.push_back(bare.rate.medianMicroseconds - plain.medianMicroseconds);
            bareThreadAdded.push_back(bareThread.rate.medianMicroseconds - plain.medianMicroseconds);
            ratios.push_back(service.rate.medianMicroseconds / bare.rate.medianMicroseconds);
            threadRatios.push_back(service.rate.medianMicroseconds / bareThread.rate.medianMicroseconds);
            bareCosts.push_back(bare.cost);
            bareThreadCosts.push_back(bareThread.cost);
            serviceCosts.push_back(service.cost);
        }
    }
    state.counters["none_median_us"] = medianOf(none);
    state.counters["bare_median_us"] = medianOf(bareMedians);
    state.counters["bare_thread_median_us"] = medianOf(bareThreadMedians);
    state.counters["service_median_us"] = medianOf(serviceMedians);
    state.counters["service_added_us"] = medianOf(added);
    state.counters["bare_added_us"] = medianOf(bareAdded);
    state.counters["bare_thread_added_us"] = medianOf(bareThreadAdded);
    state.counters["service_idle_cpu_percent"] = medianOf(idleShares);
    state.counters["service_idle_ctxsw_per_s"] = medianOf(idleSwitches);
    state.counters["service_idle_cpu_us_per_machine_fork"] = medianOf(idlePerFork);
    state.counters["service_idle_ctxsw_per_machine_fork"] = medianOf(idleSwitchesPerFork);
    spread(state, "service_over_bare_latency", ratios);
    spread(state, "service_over_bare_latency_thread", threadRatios);
    reportCosts(state, "bare", bareCosts);
    reportCosts(state, "bare_thread", bareThreadCosts);
    reportCosts(state, "service", serviceCosts);
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = load1();
    state.SetLabel("load " + loadAverage());
    std::cerr << "harrowmet-endpointd's threads, launches, last round:\n" << threadBreakdown;
}
BENCHMARK(BM_ShippedEndpointLaunches)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the network side -----------------------------------------------------------------------------

constexpr std::uint16_t flowPort = 7420;
// Within the per-user burst (2000 at 1000 a second): every measured loop starts with a full bucket.
constexpr int flows = 1000;
constexpr auto bucketRefill = 2500ms;

/// harrowmet-netfilterd filtering this namespace's new flows with its stored switch on.
class ShippedNetwork {
public:
    std::optional<std::string> start(const std::string& owners) {
        const std::size_t from = endtoend::sizeOf(world.networkLog());
        if (!program_.start(std::string(CodeSigningConfiguration::networkServicePath),
                            {"--foreground", "--state-folder", world.networkState().string(), "--socket-folder",
                             world.sockets().string(), "--flow-owners", owners},
                            world.networkLog()))
            return std::string("harrowmet-netfilterd did not start: ") + std::strerror(errno);
        if (!endtoend::waitForLine(world.networkLog(), "Filter switch on", from, 30s) ||
            !waitUntil([&] { return runCommand({"nft", "list", "table", "inet", "harrowmet"}).exitStatus == 0 || !program_.running(); },
                       30s) ||
            !program_.running())
            return "harrowmet-netfilterd does not filter:\n" + endtoend::tail(world.networkLog());
        const std::string log = contents(world.networkLog()).substr(from);
        const auto at = log.find("Network filter: ");
        method_ = at == std::string::npos ? "?" : log.substr(at + 16, log.find('\n', at) - at - 16);
        return std::nullopt;
    }
    pid_t pid() const { return program_.pid(); }
    const std::string& method() const { return method_; }
    bool stop() { return program_.stop(20s) == std::optional<int>(0); }

private:
    Program program_;
    std::string method_;
};

struct Flows {
    double perSecond = 0;
    std::vector<double> connectMicroseconds;
    bool failed = false;
};

Flows flowLoop(int count) {
    Flows result;
    result.connectMicroseconds.reserve(std::size_t(count));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const double seconds = bench::connectOnce(flowPort);
        if (seconds < 0) {
            result.failed = true;
            return result;
        }
        result.connectMicroseconds.push_back(seconds * 1e6);
    }
    result.perSecond = count / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

/// Threads of this process that appeared since `before` (the bare responder's readers).
std::vector<pid_t> newThreads(const std::vector<pid_t>& before) {
    std::vector<pid_t> now = threadsOf(::getpid()), added;
    for (const pid_t tid : now)
        if (std::find(before.begin(), before.end(), tid) == before.end()) added.push_back(tid);
    return added;
}

void networkRounds(benchmark::State& state, const std::string& owners) {
    if (skipped(state)) return;
    const double loadBefore = load1();
    bench::LoopbackListener listener(flowPort);
    // The bare responder's rules are the service's own (same queues, same per-user limit).
    NetfilterRules rules{NetfilterRulesConfiguration{}};
    std::vector<double> ratios, threadRatios, p50Ratios, p50ThreadRatios, p99Ratios, p99ThreadRatios, none50, bare50, bare99,
        bareThread50, bareThread99, service50, service99, bareRates, bareThreadRates, serviceRates;
    std::vector<Cost> bareCosts, bareThreadCosts, serviceCosts;
    std::string method;
    bool failed = false;
    const NetfilterRulesConfiguration queues;
    for (auto _ : state) {
        for (int round = 0; round < rounds && !failed; ++round) {
            const Flows none = flowLoop(flows);
            Flows bareThread, bare, service;
            Cost bareThreadCost, bareCost, serviceCost;
            {
                const auto installed = rules.install();
                if (auto* error = std::get_if<std::string>(&installed)) {
                    state.SkipWithError(("rules: " + *error).c_str());
                    return;
                }
                const std::vector<pid_t> before = threadsOf(::getpid());
                bench::BareResponder responder(queues.queueNumber, queues.queueCount);
                const std::vector<pid_t> lanes = newThreads(before);
                if (!responder.ok()) {
                    state.SkipWithError("the bare responder's queues not bound");
                    return;
                }
                std::this_thread::sleep_for(bucketRefill);
                bareThreadCost = costOf(::getpid(), lanes, flows, [&] { bareThread = flowLoop(flows); });
                std::this_thread::sleep_for(bucketRefill);
                bareThreadCost.syscalls = syscallsOf(::getpid(), lanes, flows, [&] { flowLoop(flows); });
                rules.remove();
            }
            {
                const auto installed = rules.install();
                if (auto* error = std::get_if<std::string>(&installed)) {
                    state.SkipWithError(("rules: " + *error).c_str());
                    return;
                }
                BareResponderProcess responder;
                if (auto failure = responder.start({"nfqueue", std::to_string(queues.queueNumber), std::to_string(queues.queueCount)})) {
                    state.SkipWithError(failure->c_str());
                    return;
                }
                std::this_thread::sleep_for(bucketRefill);
                bareCost = costOf(responder.pid(), {}, flows, [&] { bare = flowLoop(flows); });
                std::this_thread::sleep_for(bucketRefill);
                bareCost.syscalls = syscallsOf(responder.pid(), {}, flows, [&] { flowLoop(flows); });
                const bool stopped = responder.stop();
                rules.remove();
                if (!stopped) {
                    state.SkipWithError("the bare responder did not stop cleanly on SIGTERM");
                    return;
                }
            }
            {
                ShippedNetwork service_;
                if (auto failure = service_.start(owners)) {
                    state.SkipWithError(failure->c_str());
                    return;
                }
                method = service_.method();
                flowLoop(50);
                std::this_thread::sleep_for(bucketRefill);
                serviceCost = costOf(service_.pid(), {}, flows, [&] { service = flowLoop(flows); });
                std::this_thread::sleep_for(bucketRefill);
                serviceCost.syscalls = syscallsOf(service_.pid(), {}, flows, [&] { flowLoop(flows); });
                if (!service_.stop()) {
                    state.SkipWithError("harrowmet-netfilterd did not stop cleanly on SIGTERM");
                    return;
                }
            }
            if (none.failed || bareThread.failed || bare.failed || service.failed) {
                failed = true;
                break;
            }
            ratios.push_back(service.perSecond / bare.perSecond);
            threadRatios.push_back(service.perSecond / bareThread.perSecond);
            const double b50 = percentileOf(bare.connectMicroseconds, 0.5), s50 = percentileOf(service.connectMicroseconds, 0.5);
            const double b99 = percentileOf(bare.connectMicroseconds, 0.99), s99 = percentileOf(service.connectMicroseconds, 0.99);
            const double t50 = percentileOf(bareThread.connectMicroseconds, 0.5), t99 = percentileOf(bareThread.connectMicroseconds, 0.99);
            p50Ratios.push_back(s50 / b50);
            p99Ratios.push_back(s99 / b99);
            p50ThreadRatios.push_back(s50 / t50);
            p99ThreadRatios.push_back(s99 / t99);
            none50.push_back(percentileOf(none.connectMicroseconds, 0.5));
            bare50.push_back(b50);
            bare99.push_back(b99);
            bareThread50.push_back(t50);
            bareThread99.push_back(t99);
            service50.push_back(s50);
            service99.push_back(s99);
            bareRates.push_back(bare.perSecond);
            bareThreadRates.push_back(bareThread.perSecond);
            serviceRates.push_back(service.perSecond);
            bareCosts.push_back(bareCost);
            bareThreadCosts.push_back(bareThreadCost);
            serviceCosts.push_back(serviceCost);
        }
    }
    if (failed) {
        state.SkipWithError("a connection failed");
        return;
    }
    state.counters["bare_flows_per_s"] = medianOf(bareRates);
    state.counters["bare_thread_flows_per_s"] = medianOf(bareThreadRates);
    state.counters["service_flows_per_s"] = medianOf(serviceRates);
    spread(state, "service_over_bare_flows", ratios);
    spread(state, "service_over_bare_flows_thread", threadRatios);
    spread(state, "connect_p50_over_bare", p50Ratios);
    spread(state, "connect_p50_over_bare_thread", p50ThreadRatios);
    spread(state, "connect_p99_over_bare", p99Ratios);
    spread(state, "connect_p99_over_bare_thread", p99ThreadRatios);
    state.counters["none_connect_p50_us"] = medianOf(none50);
    state.counters["bare_connect_p50_us"] = medianOf(bare50);
    state.counters["bare_connect_p99_us"] = medianOf(bare99);
    state.counters["bare_thread_connect_p50_us"] = medianOf(bareThread50);
    state.counters["bare_thread_connect_p99_us"] = medianOf(bareThread99);
    state.counters["service_connect_p50_us"] = medianOf(service50);
    state.counters["service_connect_p99_us"] = medianOf(service99);
    reportCosts(state, "bare", bareCosts);
    reportCosts(state, "bare_thread", bareThreadCosts);
    reportCosts(state, "service", serviceCosts);
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = load1();
    state.SetLabel(method + ", load " + loadAverage());
    std::cerr << "harrowmet-netfilterd's threads (" << method << "), last round:\n" << threadBreakdown;
}

// The owners the service's kernel programs record at connect time (where this kernel loads them; the
// label names the way the service actually used).
void BM_ShippedNetworkFlowsConnectTimeOwners(benchmark::State& state) { networkRounds(state, "connect-time"); }
BENCHMARK(BM_ShippedNetworkFlowsConnectTimeOwners)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShippedNetworkFlowsProcOwners(benchmark::State& state) { networkRounds(state, "proc"); }
BENCHMARK(BM_ShippedNetworkFlowsProcOwners)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- publishing to both services -----------------------------------------------------------------------

Task<EnforcementSettings> publishedSettings() { co_return EnforcementSettings(15, NetworkVerdict::block, true, {}, true); }

Task<void> markDone(Task<void> task, bool* done) {
    co_await std::move(task);
    *done = true;
}

/// The publisher's side, run at the application's installed path: the application's distributors with
/// its real checks of each service, publishing `count` snapshots after the first; prints
/// "first <ms> steady <ms> <ms>..." and whether both services acknowledged.
int publishAndReport(const std::string& socketFolder, int count, std::uint64_t version) {
    SystemClock clock;
    RunLoopExecutor main;
    SerialQueue filterQueue("filter-dist"), endpointQueue("endpoint-dist"), inProcessQueue("in-process");
    auto receiver = std::make_shared<AppXPCReceiver>(main);
    auto cache = std::make_shared<EnvelopeEncodingCache>();
    const std::shared_ptr<ExecutableIdentitySource> identities = CodeSigningReader::system();
    auto proc = std::make_shared<ProcReader>();
    auto filterVerifier = std::make_shared<XPCPeerVerifier>(
        XPCPeerVerifier::forService(std::string(CodeSigningConfiguration::networkServiceIdentifier), identities, proc));
    auto endpointVerifier = std::make_shared<XPCPeerVerifier>(
        XPCPeerVerifier::forService(std::string(CodeSigningConfiguration::endpointServiceIdentifier), identities, proc));
    auto filter = XPCSnapshotDistributor::make({std::string(IPCConstants::legacyFilterMachServiceName)}, receiver,
                                               publishedSettings, filterVerifier, {filterQueue, clock, socketFolder, cache});
    auto endpoint = XPCSnapshotDistributor::make({std::string(IPCConstants::endpointMachServiceName)}, receiver,
                                                 publishedSettings, endpointVerifier, {endpointQueue, clock, socketFolder, cache});
    BroadcastSnapshotDistributor broadcast({std::make_shared<InProcessSnapshotDistributor>(inProcessQueue), filter, endpoint});
    const PolicyCatalog catalog = bench::makeCatalog(300);
    const PolicyCompiler compiler(EffectivePolicyResolver(FilePathMatchingOptions::default_));
    std::cout << "first";
    for (int i = 0; i <= count; ++i) {
        PolicySnapshot snapshot = compiler.compile(catalog, ++version, bench::generatedAt);
        bool done = false;
        const auto start = std::chrono::steady_clock::now();
        spawn(main, markDone(broadcast.publish(std::move(snapshot)), &done));
        if (!main.runUntil([&] { return done; }, 60s)) {
            std::cout << " unfinished\n";
            return 1;
        }
        std::cout << ' ' << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()
                  << (i == 0 ? " steady" : "");
        if (i == 0 && !(filter->hasEverAcknowledged() && endpoint->hasEverAcknowledged())) {
            std::cout << " unacknowledged\n";
            return 1;
        }
    }
    std::cout << " acknowledged " << version << '\n';
    XPCConnection::invalidateAll(filterQueue);
    XPCConnection::invalidateAll(endpointQueue);
    XPCConnection::invalidateAll(main);
    return 0;
}

void BM_ShippedPublishToBothServices(benchmark::State& state) {
    if (skipped(state)) return;
    constexpr int steadyPublications = 20;
    const double loadBefore = load1();
    std::vector<double> firsts, steady;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            ShippedEndpoint endpoint;
            ShippedNetwork network;
            if (auto failure = endpoint.start()) {
                state.SkipWithError(failure->c_str());
                return;
            }
            if (auto failure = network.start("connect-time")) {
                state.SkipWithError(failure->c_str());
                return;
            }
            const fs::path log = world.logs() / ("publisher-" + std::to_string(round) + ".log");
            Program publisher;
            publisher.start(std::string(CodeSigningConfiguration::applicationPath),
                            {publishCommand, world.sockets().string(), std::to_string(steadyPublications),
                             std::to_string(1000 * (round + 1))},
                            log);
            const bool ended = waitUntil([&] { return !publisher.running(); }, 120s);
            const std::optional<int> status = publisher.stop(1s);
            const std::string said = contents(log);
            if (!ended || status != std::optional<int>(0) || said.find("acknowledged") == std::string::npos) {
                state.SkipWithError(("the publication failed: " + said + endtoend::tail(world.endpointLog(), 10) +
                                     endtoend::tail(world.networkLog(), 10))
                                        .c_str());
                return;
            }
            std::cerr << "publication times (ms), round " << round + 1 << ": " << said;
            std::istringstream words(said.substr(said.find("first")));
            std::string word;
            words >> word;
            double first = 0;
            words >> first;
            firsts.push_back(first);
            words >> word;  // "steady"
            for (double ms = 0; words >> ms;) steady.push_back(ms);
            endpoint.stop();
            network.stop();
        }
    }
    state.counters["first_publish_ms"] = medianOf(firsts);
    state.counters["first_publish_ms_max"] = *std::max_element(firsts.begin(), firsts.end());
    state.counters["steady_publish_ms_p50"] = percentileOf(steady, 0.5);
    state.counters["steady_publish_ms_p90"] = percentileOf(steady, 0.9);
    state.counters["steady_publish_ms_max"] = *std::max_element(steady.begin(), steady.end());
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = load1();
    state.SetLabel("load " + loadAverage());
}
BENCHMARK(BM_ShippedPublishToBothServices)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == publishCommand)
        return publishAndReport(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10));
    // Before any thread: a process with threads cannot take a mount namespace of its own.
    unavailable = prepareWorld();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    removeWorld();
    return 0;
}
