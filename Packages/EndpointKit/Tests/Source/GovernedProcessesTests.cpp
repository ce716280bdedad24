// Kernel test of governance: the fanotify source with the enforcer, and the network service on a packet
// queue, decide what the processes of a governed program do, however those processes were made. The
// program (a copy of the system shell in a private temporary folder) may neither write the folder's
// "closed" file, nor run its "forbidden" tool, nor connect to 127.0.0.9; nothing else on the machine is
// restricted. The programs run as a throw-away unprivileged user, in a network namespace of their own
// where the packet queue and its rules live. Needs root; the marks go with the source, the namespace
// with its thread, the folder with its guard, and every process started here is ended by its pid.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "../../../Platform/Tests/NetworkExtension/PrivateNetwork.h"
#include "Enforcer/EnforcerTestSupport.h"
#include "EndpointKit/Source/RealEndpointEventSource.h"
#include "NetworkFilterKit/Provider/FilterDataProvider.h"
#include "NetworkFilterKit/Service/AppLink.h"
#include "NetworkFilterKit/Source/PacketQueueFlowSource.h"
#include "NetworkFilterKit/Source/ProcessLineageFeed.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/SystemClock.h"
#include "SharedModels/Activity/ActivityBatch.h"
#include "SharedModels/ProcessInspection/AncestryBuilder.h"

namespace harrowmet::testing {
namespace {

namespace fs = std::filesystem;

// The programs' user: no account of the machine's, and no group.
constexpr uid_t programUser = 61'848;
constexpr const char* blockedAddress = "127.0.0.9";
constexpr std::uint16_t blockedPort = 7300;

struct PrivateFolder {
    fs::path path;
    PrivateFolder() {
        std::string pattern = (fs::temp_directory_path() / "harrowmet-governed-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = fs::canonical(pattern);
    }
    ~PrivateFolder() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

SnapshotEnvelope governedEnvelope(const AppIdentity& app, const fs::path& folder) {
    NetworkRule blocked(Uuid::random(), HostMatcher::address(*IPAddress::parse(blockedAddress)), PortMatcher::any(),
                        NetworkProtocol::any, NetworkDirection::any);
    PolicyCatalog::AppPolicies apps;
    apps.emplace(app, AppPolicy(app,
                                AppNetworkPolicy::own(OwnNetworkPolicy(NetworkMode::allowByDefault, {},
                                                                       {std::move(blocked)}, false, true)),
                                AppFilePolicy::own(OwnFilePolicy(
                                    FileAccessGrant::fullAccess,
                                    {rule((folder / "closed").string(), true, FileAccessGrant::noAccess),
                                     rule((folder / "forbidden").string(), true, FileAccessGrant::noAccess)},
                                    false)),
                                AppChildProcessPolicy::own(ChildProcessPolicy::followParent)));
    const PolicyCatalog catalog(GlobalPolicy(NetworkPolicy(NetworkMode::allowByDefault, {}, {}),
                                             GlobalFilePolicy{FileAccessGrant::fullAccess, {}},
                                             ChildProcessPolicy::followParent),
                                std::move(apps), ForcedPolicy::none(), {});
    const PolicyCompiler compiler{EffectivePolicyResolver(FilePathMatchingOptions::default_)};
    SettingsShape shape;
    shape.excluded = {};
    shape.trustsApple = false;
    return SnapshotEnvelope(compiler.compile(catalog, 1, Date::fromSecondsSince1970(1'750'000'000)),
                            EnforcementSettings(shape.askTimeoutSeconds, shape.fallback, shape.enforcing,
                                                std::move(shape.excluded), shape.trustsApple));
}

// What the network service tells the application: its activity, kept.
class ActivityCapture final : public AppLink {
public:
    void requestVerdict(std::string, Duration, Reply reply) override { reply(std::nullopt); }
    void deliverActivityEvents(std::string batch) override {
        const ActivityBatch decoded = JsonCodec<ActivityBatch>::decodeText(batch, JsonChannel::xpc);
        std::lock_guard lock(mutex_);
        events_.insert(events_.end(), decoded.events.begin(), decoded.events.end());
    }
    void invalidate() override {}
    std::vector<ActivityEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<ActivityEvent> events_;
};

// The network service as harrowmet-netfilterd runs it, on a thread of its own inside a network
// namespace of its own: the packet queue, its rules and a listener on the blocked address are made,
// run and ended there, so nothing touches the machine's own network. The lineages come from the
// process news the caller reads (those need the initial namespace).
class NetworkServiceInPrivateNetwork {
public:
    /// Empty once it runs; "skip: ..." where the machine cannot; else what failed.
    std::string start(const SnapshotEnvelope& envelope, std::shared_ptr<AncestryBuilder> ancestry, fs::path state) {
        thread_ = std::thread([this, envelope, ancestry = std::move(ancestry), state = std::move(state)] {
            run(envelope, ancestry, state);
        });
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(30), [this] { return ready_; })) return "not started in time";
        return problem_;
    }

    ~NetworkServiceInPrivateNetwork() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    /// The namespace, for the programs to join; valid while this runs.
    int namespaceDescriptor() const { return namespace_; }
    std::vector<ActivityEvent> events() const { return activity_->events(); }

private:
    void run(const SnapshotEnvelope& envelope, const std::shared_ptr<AncestryBuilder>& ancestry, const fs::path& state) {
        const auto told = [this](std::string problem) {
            std::lock_guard lock(mutex_);
            problem_ = std::move(problem);
            ready_ = true;
            changed_.notify_all();
        };
        // A namespace for this thread alone; what it starts (commands, the source's threads) is in it.
        if (::unshare(CLONE_NEWNET) != 0) return told("skip: cannot make a network namespace");
        if (runCommand({"ip", "link", "set", "lo", "up"}).exitStatus != 0) return told("skip: cannot bring loopback up");
        namespace_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(blockedPort);
        ::inet_pton(AF_INET, blockedAddress, &at.sin_addr);
        if (namespace_ < 0 || listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(listener, 64) != 0) {
            if (listener >= 0) ::close(listener);
            return told("namespace or listener not made");
        }
        {
            SerialQueue queue("governed-netfilter");
            SystemClock clock;  // goes first: its timers post to the queue
            auto opened = PacketQueueFlowSource::open(PacketQueueFlowSource::Options{});
            if (auto* error = std::get_if<std::string>(&opened)) {
                ::close(listener);
                return told("packet queue not opened: " + *error);
            }
            auto source = std::get<std::shared_ptr<PacketQueueFlowSource>>(opened);
            auto provider = FilterDataProvider::make(
                source, FlowClassifier(AuditTokenInspector(), ancestry), std::make_shared<SnapshotHolder>(queue),
                ProviderIPC::Environment{clock, queue, queue, queue, state, "", nullptr, std::nullopt});
            provider->startFilter();
            provider->ipc()->mirror(envelope);
            provider->ipc()->acceptAppConnection(activity_);
            // Held weakly: the source keeps its handler, and the provider keeps the source.
            source->start([weak = std::weak_ptr(provider)](const FilterFlow& flow) {
                const auto held = weak.lock();
                return held ? held->handleNewFlow(flow) : NewFlowVerdict::drop;
            });
            told("");
            std::unique_lock lock(mutex_);
            while (!stopping_) changed_.wait_for(lock, std::chrono::seconds(1));
            lock.unlock();
            source->stop();
            provider->stopFilter(0);
        }
        ::close(listener);
        ::close(namespace_);
    }

    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    bool stopping_ = false;
    std::string problem_;
    int namespace_ = -1;
    const std::shared_ptr<ActivityCapture> activity_ = std::make_shared<ActivityCapture>();
};

// Starts `argv` as the programs' user inside the network namespace `network`; its pid, or -1.
pid_t startAsProgramUser(int network, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin";
    char* environment[] = {path, nullptr};
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Only what is safe after a fork of a threaded process, then the program.
    if (::setns(network, CLONE_NEWNET) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(programUser) != 0 ||
        ::setuid(programUser) != 0)
        ::_exit(126);
    ::execve(argv[0], argv.data(), environment);
    ::_exit(127);
}

// The script a scenario's shell runs (after its parents have had time to go, and once `go` exists when
// one is named): a write, a launch and a connect the rules forbid, and what happened written to `report`.
void writeAttempts(const fs::path& script, const fs::path& folder, const fs::path& report,
                   const std::optional<fs::path>& go = std::nullopt) {
    const std::string closed = (folder / "closed" / "file").string();
    const std::string forbidden = (folder / "forbidden" / "tool").string();
    std::ofstream out(script);
    if (go)
        out << "i=0; while [ ! -e '" << go->string() << "' ] && [ $i -lt 1000 ]; do sleep 0.02; i=$((i+1)); done\n";
    out << "sleep 0.2\n"
        << "if (echo x > '" << closed << "') 2>/dev/null; then r=wrote; else r=refused; fi\n"
        << "if '" << forbidden << "' 2>/dev/null; then r=\"$r ran\"; else r=\"$r refused\"; fi\n"
        << "if timeout 5 bash -c 'exec 3<>/dev/tcp/" << blockedAddress << "/" << blockedPort
        << "' 2>/dev/null; then r=\"$r connected\"; else r=\"$r refused\"; fi\n"
        << "echo \"$r\" > '" << report.string() << "'\n";
}

std::string awaitLine(const fs::path& file, std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    std::string line;
    while (line.empty() && std::chrono::steady_clock::now() < until) {
        std::ifstream in(file);
        std::getline(in, line);
        if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return line;
}

// Makes a process that runs `program` under `pid` (free now), as another program would take a reused
// pid; its pid, or -1 where the kernel does not let the pid be chosen.
pid_t takePid(pid_t pid, const char* program) {
    clone_args args{};
    args.exit_signal = SIGCHLD;
    pid_t wanted = pid;
    args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
    args.set_tid_size = 1;
    const long made = ::syscall(SYS_clone3, &args, sizeof args);
    if (made == 0) {
        ::execl(program, program, "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return made > 0 ? pid_t(made) : -1;
}

TEST(GovernedProcesses, EveryWayOfLeavingTheProgramStillMeetsItsRules) {
    if (::geteuid() != 0) GTEST_SKIP() << "fanotify permission events need root (CAP_SYS_ADMIN)";
    if (auto why = privateNetworkUnavailable()) GTEST_SKIP() << *why;
    PrivateFolder folder;
    ASSERT_FALSE(folder.path.empty());
    for (const char* sub : {"closed", "forbidden", "reports", "state"}) fs::create_directory(folder.path / sub);
    // The programs' user reaches the folder and may write the closed file and the reports: only the
    // rules stand in its way.
    fs::permissions(folder.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(folder.path / "closed" / "file") << "kept";
    ASSERT_EQ(::chown((folder.path / "closed" / "file").c_str(), programUser, programUser), 0);
    ASSERT_EQ(::chown((folder.path / "reports").c_str(), programUser, programUser), 0);
    const fs::path program = folder.path / "governed";
    fs::copy_file(fs::canonical("/bin/sh"), program);
    fs::copy_file(fs::canonical("/bin/true"), folder.path / "forbidden" / "tool");
    for (const fs::path& p : {program, folder.path / "forbidden" / "tool"})
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const AppIdentity app(program.string());
    const SnapshotEnvelope envelope = governedEnvelope(app, folder.path);

    RealEndpointEventSource::Options options;
    options.folders = {folder.path.string(), (folder.path / "closed").string(), (folder.path / "forbidden").string()};
    options.servicePid = 1;  // this process's opens are decided like anyone's
    auto made = RealEndpointEventSource::make(options);
    if (auto* error = std::get_if<EndpointSetupError>(&made)) FAIL() << "fanotify source not opened: " << error->description();
    std::unique_ptr<RealEndpointEventSource> source = std::move(std::get<0>(made));
    if (!source->health().procConnectorRunning) GTEST_SKIP() << "no proc connector here: " << source->health().procConnectorProblem;

    // The network service's lineages, from the process news read here in the initial namespaces.
    auto lineages = std::make_shared<ProcessLineages>();
    auto fed = ProcessLineageFeed::start(lineages);
    if (auto* why = std::get_if<std::string>(&fed)) GTEST_SKIP() << "no process news for the network service: " << *why;
    const std::unique_ptr<ProcessLineageFeed> feed = std::move(std::get<0>(fed));
    auto ancestry = AncestryBuilder::over(ProcessInspector::system());
    ancestry->useLineages(lineages);
    NetworkServiceInPrivateNetwork network;
    if (const std::string problem = network.start(envelope, ancestry, folder.path / "state"); !problem.empty()) {
        if (problem.rfind("skip: ", 0) == 0) GTEST_SKIP() << problem.substr(6);
        FAIL() << problem;
    }

    RunLoopExecutor executor;
    SystemClock clock;
    std::mutex recordsMutex;
    std::vector<EndpointActivityRecord> records;
    auto enforcer = std::make_unique<EndpointEnforcer>(*source, executor, clock, nullptr, nullptr,
                                                       [&](const EndpointActivityRecord& record) {
                                                           std::lock_guard lock(recordsMutex);
                                                           records.push_back(record);
                                                       });
    enforcer->update(envelope);
    std::thread loop([&] { executor.run(); });
    executor.post([&] { spawn(executor, enforcer->run()); });
    std::vector<pid_t> started;
    struct Ending {
        std::function<void()> run;
        ~Ending() { run(); }
    } ending{[&] {
        for (const pid_t pid : started) ::kill(pid, SIGKILL);
        for (const pid_t pid : started) ::waitpid(pid, nullptr, 0);
        executor.post([&] {
            enforcer.reset();
            executor.stop();
        });
        loop.join();
        source.reset();
    }};
    // The stream has started once an open of the folder reaches the enforcer.
    const auto ready = std::chrono::steady_clock::now() + 10s;
    while (source->health().emitted == 0 && std::chrono::steady_clock::now() < ready) {
        std::ifstream(folder.path / "closed" / "file").get();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(source->health().emitted, 0u);

    // Control: the same attempts by a shell the rules do not govern all succeed.
    {
        const fs::path report = folder.path / "reports" / "control";
        const fs::path script = folder.path / "reports" / "control.sh";
        writeAttempts(script, folder.path, report);
        const pid_t pid = startAsProgramUser(network.namespaceDescriptor(), {"/bin/sh", script.string()});
        ASSERT_GT(pid, 0);
        started.push_back(pid);
        ASSERT_EQ(awaitLine(report, 20s), "wrote ran connected");
        std::ofstream(folder.path / "closed" / "file", std::ios::trunc) << "kept";
    }

    // The program whose exec a thread other than its leader makes, where the programs' user reaches it.
    const fs::path threadExec = folder.path / "exec-from-thread";
    fs::copy_file(HARROWMET_EXEC_FROM_THREAD, threadExec);
    fs::permissions(threadExec, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // And the one whose child the kernel gives to the program's own parent.
    const fs::path cloneParent = folder.path / "clone-parent";
    fs::copy_file(HARROWMET_CLONE_PARENT, cloneParent);
    fs::permissions(cloneParent, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    struct Scenario {
        const char* name;
        // The governed program's commands; `run` starts a shell on the attempts.
        std::function<std::string(const std::string& run, const std::string& attempts)> script;
        // The middle process writes its pid here, and the attempts wait for `go`, once another program
        // has taken that pid.
        bool reusesMiddlePid = false;
        // Its child's maker is told only by the eBPF process news (the connector names another parent).
        bool needsProcessNews = false;
    };
    const Scenario scenarios[] = {
        {"fork and exec (control)", [](const std::string& run, const std::string&) { return run; }},
        {"exec in place of a shell", [](const std::string& run, const std::string&) { return "exec " + run; }},
        {"a background job left by a shell that exits",
         [](const std::string& run, const std::string&) { return "/bin/sh -c '" + run + " & exit 0'; exit 0"; }},
        {"the program exits before its child acts",
         [](const std::string& run, const std::string&) { return run + " & exit 0"; }},
        {"double fork", [](const std::string& run, const std::string&) { return "( " + run + " & exit 0 ); exit 0"; }},
        {"double fork, the middle pid reused by another program",
         [](const std::string& run, const std::string& attempts) {
             return "/bin/sh -c 'echo $$ > " + attempts + ".middle; " + run + " & exit 0'; exit 0";
         },
         true},
        {"a thread other than the leader execs, its parent gone",
         [&threadExec](const std::string&, const std::string& attempts) {
             return threadExec.string() + " " + attempts + " & exit 0";
         }},
        {"a child made with CLONE_PARENT, the program exiting",
         [&cloneParent](const std::string&, const std::string& attempts) {
             return "exec " + cloneParent.string() + " " + attempts;
         },
         false, true},
        {"a child made with CLONE_PARENT, the program staying",
         [&cloneParent](const std::string&, const std::string& attempts) {
             return "exec " + cloneParent.string() + " " + attempts + " stay";
         },
         false, true},
    };
    int index = 0;
    std::size_t reusedPids = 0;
    std::size_t ran = 0;
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        if (scenario.needsProcessNews && !source->health().processNewsRunning) {
            std::cout << "[ note ] not run without the eBPF process news (" << source->health().processNewsProblem
                      << "): " << scenario.name << "\n";
            continue;
        }
        ++ran;
        const fs::path report = folder.path / "reports" / std::to_string(index);
        const fs::path attemptsScript = folder.path / "reports" / (std::to_string(index++) + ".sh");
        const fs::path go = attemptsScript.string() + ".go";
        writeAttempts(attemptsScript, folder.path, report,
                      scenario.reusesMiddlePid ? std::optional<fs::path>(go) : std::nullopt);
        const std::string script = scenario.script("/bin/sh " + attemptsScript.string(), attemptsScript.string());
        const pid_t pid = startAsProgramUser(network.namespaceDescriptor(), {program.string(), "-c", script});
        ASSERT_GT(pid, 0);
        started.push_back(pid);
        if (scenario.reusesMiddlePid) {
            const std::string middle = awaitLine(attemptsScript.string() + ".middle", 20s);
            ASSERT_FALSE(middle.empty());
            const pid_t middlePid = std::stoi(middle);
            // Gone once its parent has reaped it; then another program takes its pid.
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (fs::exists("/proc/" + middle) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(1ms);
            if (const pid_t taken = takePid(middlePid, "/bin/sleep"); taken > 0) {
                started.push_back(taken);
                ++reusedPids;
            }
            std::ofstream(go) << "go";
        }
        EXPECT_EQ(awaitLine(report, 20s), "refused refused refused");
    }
    if (reusedPids == 0) std::cout << "[ note ] the middle pid could not be taken again here (clone3 set_tid)\n";
    std::ifstream kept(folder.path / "closed" / "file");
    std::string contents;
    std::getline(kept, contents);
    EXPECT_EQ(contents, "kept");

    // Every refusal is reported under the governed program, by both services.
    {
        std::lock_guard lock(recordsMutex);
        std::size_t refusedWrites = 0, refusedLaunches = 0;
        for (const EndpointActivityRecord& record : records) {
            if (const auto* file = std::get_if<EndpointActivityRecord::File>(&record.value);
                file && file->verdict == EndpointVerdict::deny()) {
                ++refusedWrites;
                EXPECT_EQ(file->governingApp, app) << file->path.string();
            } else if (const auto* exec = std::get_if<EndpointActivityRecord::Exec>(&record.value);
                       exec && exec->verdict == EndpointVerdict::deny()) {
                ++refusedLaunches;
                EXPECT_EQ(exec->parentApp, app) << exec->child.executablePath().string();
            }
        }
        EXPECT_GE(refusedWrites, ran);
        EXPECT_GE(refusedLaunches, ran);
    }
    // The network service reports its activity half a second after the first event; repeats of one
    // observation (the same governing application included) are folded into one event and counted.
    std::vector<ActivityEvent> blocked;
    std::int64_t refusedConnects = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (refusedConnects < std::int64_t(ran) && std::chrono::steady_clock::now() < until) {
        blocked.clear();
        refusedConnects = 0;
        for (const ActivityEvent& event : network.events()) {
            if (event.outcome() != ActivityEvent::Outcome::blocked) continue;
            blocked.push_back(event);
            refusedConnects += event.occurrences();
        }
        if (refusedConnects < std::int64_t(ran)) std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(refusedConnects, std::int64_t(ran));
    for (const ActivityEvent& event : blocked) {
        EXPECT_EQ(event.target(), blockedAddress);
        EXPECT_EQ(event.governingBundleIdentifier(), app.bundleIdentifier());
    }
}

}  // namespace
}  // namespace harrowmet::testing
