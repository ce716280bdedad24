// The assistant's share of an ask: building the context and the prompt of an ask while the activity
// window is full (about 20 000 events), unchanged since the previous ask or just grown by one event,
// and answering a repeated ask from the cache of automatic
// decisions. With the assistant off an ask pays only the mode check.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "AIKit/Providers/HTTPTransport.h"
#include "Application/Services/Assistant/AIAssistantService.h"
#include "Application/Services/Assistant/AIAssistantStore.h"
#include "Application/Services/Activity/ActivityStore.h"
#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "FirewallCore/Presets/FileAccessTemplates.h"
#include "HarrowmetSupport/Secrets/InMemorySecretsStore.h"
#include "MainLoopBenchSupport.h"
#include "Platform/CodeSigning/TableIdentitySource.h"
#include "Platform/Concurrency/RunLoopExecutor.h"
#include "Platform/Concurrency/SystemClock.h"
#include "Platform/Workspace/AppBundleInspector.h"
#include "PolicyCatalogBenchSupport.h"
#include "Storage/StorageStack.h"

namespace {

using namespace harrowmet;
using namespace harrowmet::bench;
using namespace std::chrono_literals;

constexpr int applicationCount = 300;

class NullDistributor final : public SnapshotDistributor {
public:
    Task<void> publish(PolicySnapshot) override { co_return; }
    Task<std::optional<PolicySnapshot>> latest() override { co_return std::nullopt; }
};

class NullActivityRepository final : public ActivityRepository {
public:
    Task<void> append(std::vector<ActivityEvent>) override { co_return; }
    Task<std::vector<ActivityEvent>> recent(std::int64_t, ActivityFilter) override { co_return {}; }
    Task<std::vector<ActivityEvent>> recentPerBucket(std::int64_t, std::int64_t) override { co_return {}; }
    Task<std::int64_t> count(ActivityFilter) override { co_return 0; }
    Task<std::int64_t> prune(Date) override { co_return 0; }
    Task<std::int64_t> pruneKeepingNewestPerBucket(std::int64_t) override { co_return 0; }
    Task<std::int64_t> pruneKeepingNewest(std::int64_t) override { co_return 0; }
    Task<std::int64_t> remove(std::string) override { co_return 0; }
};

/// A model that always blocks, answering at once.
class BlockingModel final : public HTTPTransport {
public:
    HTTPResponse send(const HTTPRequest&) override {
        return HTTPResponse{200, {}, R"({"model":"m","message":{"content":"Tracker.\nDECISION: BLOCK"},"done":true})"};
    }
};

ActivityEvent event(std::int64_t i) {
    const std::string subject = i % 5 < 3 ? "com.busy.app" + std::to_string(i % 5) : "com.vendor" + std::to_string(i % 200) + ".app";
    const auto outcome = i % 7 == 0 ? ActivityEvent::Outcome::blocked : ActivityEvent::Outcome::allowed;
    return ActivityEvent(Date::fromSecondsSince1970(1'700'000'000 + static_cast<double>(i) * 0.01),
                         ActivityEvent::Kind::network, subject, std::string("TEAM123456"), std::nullopt,
                         "host" + std::to_string(i % 3001) + ".example.com", 443, std::nullopt, outcome,
                         PolicySource::global, NetworkDirection::outbound, 1, false, "/opt/" + subject + "/bin/main",
                         std::nullopt, {});
}

struct Bench {
    std::string root;
    RunLoopExecutor main;
    SystemClock clock;
    StorageStack storage;
    PolicyCatalog catalog = makeCatalog(applicationCount);
    std::unique_ptr<PolicyStore> policyStore;
    std::unique_ptr<ApplicationRegistry> registry;
    std::unique_ptr<ActivityStore> activity;
    std::unique_ptr<AIAssistantStore> store;
    std::unique_ptr<AIAssistantService> service;

    Bench() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/harrowmet-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
        root = pattern;
        AppBundleInspector::Environment environment;
        environment.systemApplicationFolders = {root + "/applications"};
        environment.userApplicationFolder = root + "/user-applications";
        environment.homeDirectory = root;
        auto inspector = std::make_shared<AppBundleInspector>(environment, std::make_shared<TableIdentitySource>());
        storage = runOnMainLoop(main, StorageStack::inMemory(Date::now));
        runOnMainLoop(main, storage.policies->replaceCatalog(catalog));
        for (int i = 0; i < applicationCount; ++i)
            runOnMainLoop(main, storage.apps->upsert(identity(i), "App " + std::to_string(i), std::nullopt));
        policyStore = std::make_unique<PolicyStore>(
            catalog, storage.policies, ProtectionPresets(FileAccessTemplates(FilePath("/home/alice"))),
            PolicyCompiler(EffectivePolicyResolver(FilePathMatchingOptions::default_)), std::make_shared<NullDistributor>(),
            0, nullptr, main, clock);
        registry = std::make_unique<ApplicationRegistry>(storage.apps, inspector, main, clock, main);
        runOnMainLoop(main, registry->load());
        activity = std::make_unique<ActivityStore>(std::make_shared<NullActivityRepository>(), 1h, main, clock);
        for (std::int64_t from = 0; from < 20'000; from += 2000) {
            ActivityBatch batch;
            for (std::int64_t i = from; i < from + 2000; ++i) batch.events.push_back(event(i));
            activity->ingest(std::move(batch));
        }
        main.runUntil([] { return false; }, 50ms);
        store = std::make_unique<AIAssistantStore>(storage.settings, std::make_shared<InMemorySecretsStore>(),
                                                   std::make_shared<BlockingModel>(), clock);
        service = std::make_unique<AIAssistantService>(*store, AIContextBuilder(*policyStore, *registry, *activity),
                                                       "/home/alice");
    }
    ~Bench() {
        service.reset();
        store.reset();
        activity.reset();
        registry.reset();
        policyStore.reset();
        main.runUntil([] { return false; }, 20ms);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    AskRequest ask() const {
        const AppIdentity app = identity(3);
        return AskRequest(app.bundleIdentifier(), app.teamIdentifier(), std::string("host17.example.com"), std::nullopt, 443,
                          NetworkProtocol::tcp, NetworkDirection::outbound, AskKind::network, std::nullopt, std::nullopt,
                          std::nullopt, std::nullopt, std::nullopt);
    }
    void automatic() {
        runOnMainLoop(main, store->update([](AIAssistantStore::Settings& s) {
            s.configuration = AIProviderConfiguration(AIProviderKind::ollama, std::string("http://127.0.0.1:11434"));
            s.isEnabled = true;
            s.workMode = AIAssistantStore::WorkMode::automatic;
            s.automation.network = true;
        }));
    }
};

// The context of an ask (application summary, its recent activity, the learned profile over the whole
// window) and both prompts, as the automatic answer and the ask panel's suggestion build them.
void BM_AssistantAskContextAndPrompt(benchmark::State& state) {
    Bench b;
    if (b.activity->unfilteredGroups()->empty()) state.SkipWithError("the activity window is empty");
    const AskRequest request = b.ask();
    for (auto _ : state) {
        std::string prompt = b.service->prompt(b.service->suggestContext(request));
        benchmark::DoNotOptimize(prompt);
    }
}
BENCHMARK(BM_AssistantAskContextAndPrompt)->Unit(benchmark::kMillisecond);

// The same ask when a new event arrived since the previous one, so the window is grouped again.
void BM_AssistantAskAfterNewActivity(benchmark::State& state) {
    Bench b;
    const AskRequest request = b.ask();
    std::int64_t next = 20'000;
    for (auto _ : state) {
        state.PauseTiming();
        ActivityBatch batch;
        batch.events.push_back(event(next++));
        b.activity->ingest(std::move(batch));
        state.ResumeTiming();
        std::string prompt = b.service->prompt(b.service->suggestContext(request));
        benchmark::DoNotOptimize(prompt);
    }
}
BENCHMARK(BM_AssistantAskAfterNewActivity)->Unit(benchmark::kMillisecond);

// A repeated ask answered from the cache of automatic decisions.
void BM_AssistantVerdictFromCache(benchmark::State& state) {
    Bench b;
    b.automatic();
    const AskRequest request = b.ask();
    if (runOnMainLoop(b.main, b.service->automaticVerdict(request)) != NetworkVerdict::block)
        state.SkipWithError("the first verdict was not block");
    for (auto _ : state) {
        std::optional<NetworkVerdict> verdict = runOnMainLoop(b.main, b.service->automaticVerdict(request));
        benchmark::DoNotOptimize(verdict);
    }
}
BENCHMARK(BM_AssistantVerdictFromCache)->Unit(benchmark::kMicrosecond);

// The assistant switched off: what an ask pays for asking it.
void BM_AssistantOff(benchmark::State& state) {
    Bench b;
    const AskRequest request = b.ask();
    for (auto _ : state) {
        std::optional<NetworkVerdict> verdict = runOnMainLoop(b.main, b.service->automaticVerdict(request));
        benchmark::DoNotOptimize(verdict);
    }
}
BENCHMARK(BM_AssistantOff)->Unit(benchmark::kMicrosecond);

}  // namespace
