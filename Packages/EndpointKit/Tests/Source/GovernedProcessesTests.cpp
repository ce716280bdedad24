// Kernel test of governance: the fanotify source and the enforcer decide what the processes of a
// governed program do, however those processes were made. The program (a copy of the system shell in
// a private temporary folder) may neither write the folder's "closed" file nor run its "forbidden"
// tool; nothing else on the machine is restricted. Needs root; the marks go with the source, the
// folder with its guard, and every process started here is ended by its pid.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "Enforcer/EnforcerTestSupport.h"
#include "EndpointKit/Source/RealEndpointEventSource.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SystemClock.h"

extern char** environ;

namespace harrowmet::testing {
namespace {

namespace fs = std::filesystem;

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
    PolicyCatalog::AppPolicies apps;
    apps.emplace(app, AppPolicy(app, AppNetworkPolicy::followGlobal(),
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

// The script a scenario's shell runs (after its parents have had time to go): a write and a launch the
// rules forbid, and what happened written to `report`.
void writeAttempts(const fs::path& script, const fs::path& folder, const fs::path& report) {
    const std::string closed = (folder / "closed" / "file").string();
    const std::string forbidden = (folder / "forbidden" / "tool").string();
    std::ofstream(script) << "sleep 0.2\n"
                          << "if (echo x > '" << closed << "') 2>/dev/null; then r=wrote; else r=refused; fi\n"
                          << "if '" << forbidden << "' 2>/dev/null; then r=\"$r ran\"; else r=\"$r refused\"; fi\n"
                          << "echo \"$r\" > '" << report.string() << "'\n";
}

TEST(GovernedProcesses, EveryWayOfLeavingTheProgramStillMeetsItsRules) {
    if (::geteuid() != 0) GTEST_SKIP() << "fanotify permission events need root (CAP_SYS_ADMIN)";
    PrivateFolder folder;
    ASSERT_FALSE(folder.path.empty());
    for (const char* sub : {"closed", "forbidden", "reports"}) fs::create_directory(folder.path / sub);
    std::ofstream(folder.path / "closed" / "file") << "kept";
    const fs::path program = folder.path / "governed";
    fs::copy_file(fs::canonical("/bin/sh"), program);
    fs::copy_file(fs::canonical("/bin/true"), folder.path / "forbidden" / "tool");
    for (const fs::path& p : {program, folder.path / "forbidden" / "tool"})
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const AppIdentity app(program.string());

    RealEndpointEventSource::Options options;
    options.folders = {folder.path.string(), (folder.path / "closed").string(), (folder.path / "forbidden").string()};
    options.servicePid = 1;  // this process's opens are decided like anyone's
    auto made = RealEndpointEventSource::make(options);
    if (auto* error = std::get_if<EndpointSetupError>(&made)) FAIL() << "fanotify source not opened: " << error->description();
    std::unique_ptr<RealEndpointEventSource> source = std::move(std::get<0>(made));
    if (!source->health().procConnectorRunning) GTEST_SKIP() << "no proc connector here: " << source->health().procConnectorProblem;

    RunLoopExecutor executor;
    SystemClock clock;
    std::mutex recordsMutex;
    std::vector<EndpointActivityRecord> records;
    auto enforcer = std::make_unique<EndpointEnforcer>(*source, executor, clock, nullptr, nullptr,
                                                       [&](const EndpointActivityRecord& record) {
                                                           std::lock_guard lock(recordsMutex);
                                                           records.push_back(record);
                                                       });
    enforcer->update(governedEnvelope(app, folder.path));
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

    struct Scenario {
        const char* name;
        // The governed program's commands; `run` starts a shell on the attempts.
        std::function<std::string(const std::string& run)> script;
    };
    const Scenario scenarios[] = {
        {"fork and exec (control)", [](const std::string& run) { return run; }},
        {"exec in place of a shell", [](const std::string& run) { return "exec " + run; }},
        {"a background job left by a shell that exits",
         [](const std::string& run) { return "/bin/sh -c '" + run + " & exit 0'; exit 0"; }},
        {"the program exits before its child acts", [](const std::string& run) { return run + " & exit 0"; }},
        {"double fork", [](const std::string& run) { return "( " + run + " & exit 0 ); exit 0"; }},
    };
    int index = 0;
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        const fs::path report = folder.path / "reports" / std::to_string(index);
        const fs::path attemptsScript = folder.path / "reports" / (std::to_string(index++) + ".sh");
        writeAttempts(attemptsScript, folder.path, report);
        std::string script = scenario.script("/bin/sh " + attemptsScript.string());
        std::string name = program.string();
        std::string dashC = "-c";
        char* argv[] = {name.data(), dashC.data(), script.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, name.c_str(), nullptr, nullptr, argv, environ), 0);
        started.push_back(pid);
        const auto until = std::chrono::steady_clock::now() + 20s;
        std::string outcome;
        while (outcome.empty() && std::chrono::steady_clock::now() < until) {
            std::ifstream in(report);
            std::getline(in, outcome);
            if (outcome.empty()) std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(outcome, "refused refused");
    }
    std::ifstream kept(folder.path / "closed" / "file");
    std::string contents;
    std::getline(kept, contents);
    EXPECT_EQ(contents, "kept");

    // Every refusal is reported under the governed program.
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
    EXPECT_GE(refusedWrites, std::size(scenarios));
    EXPECT_GE(refusedLaunches, std::size(scenarios));
}

}  // namespace
}  // namespace harrowmet::testing
