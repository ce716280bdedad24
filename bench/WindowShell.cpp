// The window: from the start of the `harrowmet` program to its main window showing the services'
// root view, on a database of 300 applications with 7000 rules (the services are not running: the
// window does not wait for them), with the program's resident memory at that moment; and one refresh
// of the root view after a change of protection, on the main thread.
//
// Targets: under 600 ms from the start to the window, under 150 MB resident; a root-view refresh
// under 2 ms.
#include <QApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Application/Support/SingleInstance.h"
#include "PolicyCatalogBenchSupport.h"
#include "Storage/StorageStack.h"
#include "StorageBenchSupport.h"
#include "UI/DesignSystem/AlertPresenter.h"
#include "UI/Navigation/MainWindowView.h"
#include "UI/Navigation/NavigationRouter.h"
#include "UI/Navigation/RootView.h"
#include "UI/Navigation/RootViewModel.h"

extern char** environ;

namespace {

using namespace harrowmet;
using namespace harrowmet::bench;

std::filesystem::path freshFolder() {
    char pattern[] = "/tmp/harrowmet-window-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) throw std::runtime_error("no temporary folder");
    return made;
}

/// A database of 300 applications with 7000 rules, as a later start finds it.
void seed(const std::filesystem::path& location) {
    std::filesystem::create_directories(location.parent_path());
    StorageStack stack = run(StorageStack::open(location));
    run(stack.policies->replaceCatalog(makeCatalog(300).removingExpiredNetworkRules(Date::now())));
    for (int i = 0; i < 300; ++i) {
        const AppIdentity app = identity(i);
        const std::optional<std::string> path =
            app.isExecutablePathIdentity() ? std::optional<std::string>(app.bundleIdentifier()) : std::nullopt;
        run(stack.apps->upsert(app, "Application " + std::to_string(i), path));
    }
    run(stack.settings->set<bool>(true, SettingsKeys::hasSeededProductDefaults()));
    run(stack.settings->set<bool>(true, SettingsKeys::hasRemovedSeededGlobalDenies()));
}

double residentMegabytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

void BM_ProgramStartToWindow_300ApplicationsAnd7000Rules(benchmark::State& state) {
    const std::filesystem::path folder = freshFolder();
    std::filesystem::create_directories(folder / "run");
    std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all);
    seed(folder / "data" / "Harrowmet" / "harrowmet.sqlite");
    std::vector<std::string> variables{"HOME=" + folder.string(), "XDG_DATA_HOME=" + (folder / "data").string(),
                                       "XDG_CONFIG_HOME=" + (folder / "config").string(),
                                       "XDG_RUNTIME_DIR=" + (folder / "run").string(), "QT_QPA_PLATFORM=offscreen"};
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        if (text.rfind("PATH=", 0) == 0 || text.rfind("ASAN_OPTIONS=", 0) == 0 || text.rfind("LANG=", 0) == 0)
            variables.emplace_back(text);
    }
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = HARROWMET_PROGRAM;
    char foreground[] = "--foreground";
    char* argv[] = {program.data(), foreground, nullptr};

    for (auto _ : state) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            state.SkipWithError("no pipe");
            break;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        const auto start = std::chrono::steady_clock::now();
        pid_t child = -1;
        const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The program logs its start-up presence once the root view is in the window.
        std::string log;
        bool shown = false;
        while (spawned == 0 && !shown) {
            pollfd wait{out[0], POLLIN, 0};
            if (::poll(&wait, 1, 60'000) != 1) break;
            char buffer[4096];
            const ssize_t got = ::read(out[0], buffer, sizeof buffer);
            if (got <= 0) break;
            log.append(buffer, static_cast<std::size_t>(got));
            shown = log.find("Launch: window=") != std::string::npos;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double resident = shown ? residentMegabytes(child) : 0;
        if (spawned == 0) {
            ::kill(child, SIGTERM);
            int status = 0;
            ::waitpid(child, &status, 0);
        }
        ::close(out[0]);
        if (!shown) {
            state.SkipWithError(("the window did not appear: " + log.substr(0, 400)).c_str());
            break;
        }
        state.SetIterationTime(seconds);
        state.counters["resident_MB"] = resident;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_ProgramStartToWindow_300ApplicationsAnd7000Rules)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

class SilentAlerts final : public AlertPresenter {
public:
    void present(AlertRequest, std::function<void(std::size_t)>) override {}
};

/// A change of protection reaching the sidebar's footer and badge: the model's update and the view's
/// coalesced refresh in the next turn of the event loop.
void BM_RootViewRefresh(benchmark::State& state) {
    NavigationRouter router;
    RootViewModel model(router, [](const AppIdentity&) { return true; }, [] {});
    SilentAlerts alerts;
    MainWindowView window;
    window.showRoot(new RootView(model, alerts));
    window.show();
    QApplication::processEvents();
    ProtectionInputs inputs;
    inputs.hasPauser = true;
    std::size_t turn = 0;
    for (auto _ : state) {
        inputs.filter = ++turn % 2 ? ExtensionStatus::active() : ExtensionStatus::installed();
        inputs.pendingAsks = turn % 5;
        model.setProtection(inputs);
        QApplication::processEvents();
    }
}
BENCHMARK(BM_RootViewRefresh)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
