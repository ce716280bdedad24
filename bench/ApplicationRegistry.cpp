// The registry at start-up: 300 installed applications (desktop entries naming real, dpkg-listed
// programs) classified as operating-system code or not, until the screens may hide them; and the
// identity lookups every ask and activity line makes.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Platform/CodeSigning/CodeSigningReader.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SerialQueue.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "MainLoopBenchSupport.h"
#include "Platform/Workspace/AppBundleInspector.h"
#include "Storage/StorageStack.h"

namespace {

using namespace harrowmet;

constexpr int applicationCount = 300;

/// Jobs handed in turn to a few worker queues: the classification's off-main tests in parallel.
class WorkerPool final : public Executor {
public:
    explicit WorkerPool(std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) queues_.push_back(std::make_unique<SerialQueue>("bench.worker"));
    }
    void post(Job job) override { queues_[next_++ % queues_.size()]->post(std::move(job)); }

private:
    std::vector<std::unique_ptr<SerialQueue>> queues_;
    std::size_t next_ = 0;
};

/// 300 desktop entries in a private folder, each naming a program of /usr/bin, and a database
/// holding their records.
struct Fixture {
    std::string root;
    RunLoopExecutor main;
    SystemClock clock;
    StorageStack storage;
    std::shared_ptr<CodeSigningReader> reader = std::make_shared<CodeSigningReader>();
    std::shared_ptr<AppBundleInspector> inspector;
    WorkerPool workers{ApplicationRegistry::defaultClassificationWidth()};

    Fixture() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/harrowmet-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
        root = pattern;
        ::chmod(root.c_str(), 0755);
        const std::string folder = root + "/applications";
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0755);

        std::vector<std::string> programs;
        for (const auto& item : std::filesystem::directory_iterator("/usr/bin")) {
            if (item.is_regular_file() && AppBundleInspector::isELF(item.path().string())) programs.push_back(item.path().string());
            if (programs.size() == applicationCount) break;
        }
        if (programs.empty()) throw std::runtime_error("no programs in /usr/bin");

        AppBundleInspector::Environment environment = AppBundleInspector::Environment::current();
        environment.systemApplicationFolders = {folder};
        environment.userApplicationFolder = root + "/user-applications";
        inspector = std::make_shared<AppBundleInspector>(environment, reader);

        storage = run(StorageStack::inMemory(Date::now));
        for (int i = 0; i < applicationCount; ++i) {
            const std::string id = "org.example.App" + std::to_string(i);
            const std::string path = folder + "/" + id + ".desktop";
            std::ofstream(path) << "[Desktop Entry]\nType=Application\nName=App " << i << "\nExec="
                                << programs[static_cast<std::size_t>(i) % programs.size()] << " %U\nIcon=app\n";
            run(storage.apps->upsert(AppIdentity(id), "App " + std::to_string(i), path));
        }
    }
    ~Fixture() {
        main.runUntil([] { return false; }, std::chrono::milliseconds(20));
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    template <class T>
    T run(Task<T> task) {
        return bench::runOnMainLoop(main, std::move(task));
    }
};

Fixture& fixture() {
    static Fixture shared;
    return shared;
}

// From a fresh registry's load until the first classification pass has made it ready. The dpkg
// index is built once (before the loop); every file is judged afresh each time.
void BM_RegistryReady300Applications(benchmark::State& state) {
    Fixture& f = fixture();
    f.reader->identityOfFile("/usr/bin/env");  // builds the dpkg index
    std::size_t platform = 0;
    for (auto _ : state) {
        f.reader->clearCache();
        ApplicationRegistry registry(f.storage.apps, f.inspector, f.main, f.clock, f.workers);
        f.run(registry.load());
        if (!f.main.runUntil([&] { return registry.isAppleClassificationReady(); }, std::chrono::seconds(10)))
            throw std::runtime_error("registry not ready");
        state.PauseTiming();
        platform = 0;
        for (const auto& record : registry.records()) platform += registry.isApplePlatform(record).value_or(false);
        state.ResumeTiming();
    }
    state.counters["applications"] = applicationCount;
    state.counters["platform"] = static_cast<double>(platform);
}
BENCHMARK(BM_RegistryReady300Applications)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first start of all: the dpkg index read as well.
void BM_RegistryReady300ApplicationsColdIndex(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto reader = std::make_shared<CodeSigningReader>();
        auto inspector = std::make_shared<AppBundleInspector>(f.inspector->environment(), reader);
        ApplicationRegistry registry(f.storage.apps, inspector, f.main, f.clock, f.workers);
        f.run(registry.load());
        if (!f.main.runUntil([&] { return registry.isAppleClassificationReady(); }, std::chrono::seconds(10)))
            throw std::runtime_error("registry not ready");
    }
}
BENCHMARK(BM_RegistryReady300ApplicationsColdIndex)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The strict lookup of an ask, for the last record of 300 (the whole list scanned), and the identity
// it resolves to.
void BM_IdentityLookup300Applications(benchmark::State& state) {
    Fixture& f = fixture();
    ApplicationRegistry registry(f.storage.apps, f.inspector, f.main, f.clock, f.workers);
    f.run(registry.load());
    const std::string bundle = registry.records().back().identity().bundleIdentifier();
    const std::optional<std::string> team = std::string("SOMETEAM");
    for (auto _ : state) {
        AppIdentity identity = registry.identityForBundle(bundle, team);
        benchmark::DoNotOptimize(identity);
    }
    f.main.runUntil([&] { return registry.isAppleClassificationReady(); }, std::chrono::seconds(10));
}
BENCHMARK(BM_IdentityLookup300Applications);

void BM_IdentityLookupUnknownBundle(benchmark::State& state) {
    Fixture& f = fixture();
    ApplicationRegistry registry(f.storage.apps, f.inspector, f.main, f.clock, f.workers);
    f.run(registry.load());
    for (auto _ : state) {
        auto record = registry.recordMatchingBundle("org.example.Missing", std::nullopt);
        benchmark::DoNotOptimize(record);
    }
    f.main.runUntil([&] { return registry.isAppleClassificationReady(); }, std::chrono::seconds(10));
}
BENCHMARK(BM_IdentityLookupUnknownBundle);

}  // namespace
