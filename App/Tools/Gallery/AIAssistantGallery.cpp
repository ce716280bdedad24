// The gallery's assistant screens: the page switched off, configured and tested, testing, failed and
// with automatic decisions to review; the insight sheet waiting without a provider, thinking,
// answered, answered in detail and failed; the prompt editor with its always-applied rules open. The
// screens run over the real services on an in-memory database with a model that answers in-process.

#include <QApplication>
#include <QLocale>
#include <QPushButton>
#include <QToolButton>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "AIKit/Providers/HTTPTransport.h"
#include "Application/Services/Assistant/AIAssistantService.h"
#include "Application/Services/Assistant/AIAssistantStore.h"
#include "Application/Services/Assistant/AIDecisionAudit.h"
#include "Application/Services/Activity/ActivityStore.h"
#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "Features/AIAssistant/AIAssistantView.h"
#include "Features/AIAssistant/AIInsightSheetView.h"
#include "FirewallCore/Presets/ProtectionPresets.h"
#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "FirewallCore/Support/JsonCoding.h"
#include "GallerySupport.h"
#include "HarrowmetSupport/Secrets/InMemorySecretsStore.h"
#include "Platform/CodeSigning/TableIdentitySource.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/VirtualClock.h"
#include "Storage/StorageStack.h"
#include "UI/DesignSystem/AlertPresenter.h"
#include "UI/Localization/QtLocalizer.h"

using namespace harrowmet;

namespace {

using gallery::save;
using namespace std::chrono_literals;

/// Answers as an Ollama model: with `reply`, with a refusal of the key, or not until released.
class GalleryModel final : public HTTPTransport {
public:
    // Atomic, so a screen can hold or release the model while a send is waiting on it.
    std::atomic<bool> holds{false};
    std::atomic<bool> refuses{false};
    // Goes into each successful answer, so a screen picks its text by setting this before it asks.
    std::string reply = "OK";

    // Waits while holds is set, until the request is cancelled or 20 seconds have passed, so a
    // forgotten release cannot block for good. The refusal is looked at after the wait, so it can
    // still be switched on for a request that is being held.
    HTTPResponse send(const HTTPRequest& request) override {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // The cancelled flag is optional in a request and is read only if there is one.
        while (holds && !(request.cancelled && request.cancelled->load()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        if (refuses) return HTTPResponse{401, {}, R"({"error":"invalid api key"})"};
        Json body = {{"model", "llama3.2"}, {"message", {{"role", "assistant"}, {"content", reply}}}, {"done", true}};
        return HTTPResponse{200, {}, body.dump()};
    }
};

// Takes the snapshots PolicyStore publishes and drops them, so the gallery's policy reaches
// nothing outside it.
class NoDistributor final : public SnapshotDistributor {
public:
    Task<void> publish(PolicySnapshot) override { co_return; }
    Task<std::optional<PolicySnapshot>> latest() override { co_return std::nullopt; }
};

// Lets code that is no coroutine wait for a task: the result goes into shared state that run()
// polls. The state is shared and passed by value because the coroutine may still be going when
// run() has given up. The value is written before done, which is the signal to read it.
template <class T>
Task<void> capture(Task<T> task, std::shared_ptr<std::optional<T>> into, std::shared_ptr<bool> done) {
    into->emplace(co_await std::move(task));
    *done = true;
}

Task<void> captureVoid(Task<void> task, std::shared_ptr<bool> done) {
    co_await std::move(task);
    *done = true;
}

// The services behind one set of screens, built in order of dependency. The executor, clock and
// storage are declared first so that they are destroyed last; the stores after them keep using
// them.
struct Services {
    ManualExecutor main;
    VirtualClock clock;
    StorageStack storage;
    std::unique_ptr<PolicyStore> policies;
    std::unique_ptr<ApplicationRegistry> registry;
    std::unique_ptr<ActivityStore> activity;
    // Shared with the store, which sends its requests through it, while the screens use this
    // handle to hold it, change its reply or make it refuse.
    std::shared_ptr<GalleryModel> model = std::make_shared<GalleryModel>();
    std::unique_ptr<AIAssistantStore> store;
    std::unique_ptr<AIAssistantService> service;
    std::unique_ptr<AIDecisionAudit> audit;
    FakeAlertPresenter alerts;

    Services() {
        // The callback captures this object, so stored dates follow the virtual clock and a
        // Services has to stay where it was built.
        storage = std::move(*run(StorageStack::inMemory([this] { return clock.currentDate(); })));
        PolicyCatalog catalog = *run(storage.policies->loadCatalog());
        policies = std::make_unique<PolicyStore>(catalog, storage.policies, ProtectionPresets(FileAccessTemplates(FilePath("/home/al"))),
                                                 PolicyCompiler(EffectivePolicyResolver(FilePathMatchingOptions::default_)),
                                                 std::make_shared<NoDistributor>(), 0, nullptr, main, clock);
        AppBundleInspector::Environment environment;
        environment.homeDirectory = "/home/al";
        auto inspector = std::make_shared<AppBundleInspector>(environment, std::make_shared<TableIdentitySource>());
        registry = std::make_unique<ApplicationRegistry>(storage.apps, inspector, main, clock, main, 2);
        activity = std::make_unique<ActivityStore>(storage.activity, 1s, main, clock);
        // Any Chinese locale gives "zh-Hans" and everything else English: zh_CN becomes "zh-Hans",
        // de_DE becomes "en".
        const std::string language = QLocale().name().startsWith(QStringLiteral("zh")) ? "zh-Hans" : "en";
        // The secrets live in memory and the transport is the gallery's model, so neither a key
        // nor a request leaves the process.
        store = std::make_unique<AIAssistantStore>(storage.settings, std::make_shared<InMemorySecretsStore>(), model, clock,
                                                   language, [](std::string_view key) { return localized(key).toStdString(); });
        // Finishes before the service and the screens are built, so they start from loaded
        // settings.
        runVoid(store->load());
        service = std::make_unique<AIAssistantService>(*store, AIContextBuilder(*policies, *registry, *activity), "/home/al");
        audit = std::make_unique<AIDecisionAudit>(storage.settings, *policies, *registry, main, clock);
        runVoid(audit->load());
    }
    // Releases the model first, or a held request would keep waiting during the teardown. The
    // services then go in reverse order of their dependencies, with pumps in between so that work
    // already queued runs while the objects beneath still exist.
    ~Services() {
        model->holds = false;
        pump();
        audit.reset();
        service.reset();
        store.reset();
        pump();
        activity.reset();
        registry.reset();
        policies.reset();
        pump();
    }

    /// Runs main-thread work for a while: enough for the model's and the database's answers.
    void pump() {
        // At least 60 ms in all. The manual executor and Qt's event queue are served in turn
        // because work on one can post to the other.
        for (int i = 0; i < 60; ++i) {
            main.runUntilIdle();
            std::this_thread::sleep_for(1ms);
            QApplication::processEvents();
        }
    }
    template <class T>
    std::optional<T> run(Task<T> task) {
        // Spawns the task on the main executor and drives that executor from here until it is
        // done. After 20000 rounds of 200 µs, at least 4 seconds, it gives up and returns an empty
        // optional.
        auto result = std::make_shared<std::optional<T>>();
        auto done = std::make_shared<bool>(false);
        spawn(main, capture(std::move(task), result, done));
        for (int i = 0; i < 20000 && !*done; ++i) {
            main.runUntilIdle();
            std::this_thread::sleep_for(200us);
        }
        return std::move(*result);
    }
    // Waits like run(), but a task that is not done by the limit goes unreported.
    void runVoid(Task<void> task) {
        auto done = std::make_shared<bool>(false);
        spawn(main, captureVoid(std::move(task), done));
        for (int i = 0; i < 20000 && !*done; ++i) {
            main.runUntilIdle();
            std::this_thread::sleep_for(200us);
        }
    }
    // Returns after the update has finished, so a screen opened next shows the new settings.
    void configure(std::function<void(AIAssistantStore::Settings&)> change) { runVoid(store->update(std::move(change))); }
};

// The view lives on the stack and refers to the services, so the caller's Services must outlive
// this call. The first pump lets the page load before arrange touches it; the second lets the
// effect of arrange show before the picture is taken.
bool page(const QString& folder, const QString& name, Services& s, const std::function<void(AIAssistantView&)>& arrange = {}) {
    AIAssistantView view(*s.store, *s.service, s.audit.get(), s.main, &s.alerts);
    view.resize(720, 1340);
    view.show();
    s.pump();
    if (arrange) arrange(view);
    s.pump();
    return save(view, folder, name);
}

// Each block has its own Services, so settings, keys and refusals from one picture do not reach
// the next. The results are joined with &=, which still runs the later pages when one fails.
bool pages(const QString& folder) {
    bool ok = true;
    {
        Services s;
        ok &= page(folder, QStringLiteral("ai-page-off"), s);
    }
    {
        // Ollama on this machine, switched on, tested, learning on.
        Services s;
        s.configure([](AIAssistantStore::Settings& settings) {
            settings.configuration = AIProviderConfiguration(AIProviderKind::ollama);
            settings.isEnabled = true;
            settings.workMode = AIAssistantStore::WorkMode::suggest;
            settings.learnsFromHistory = true;
        });
        // The model answers this test at once, so the page opens with a finished result.
        s.runVoid(s.store->testConnection());
        ok &= page(folder, QStringLiteral("ai-page-configured"), s);
        // Held before the click, so the test is still under way when the picture is taken.
        s.model->holds = true;
        ok &= page(folder, QStringLiteral("ai-page-testing"), s, [](AIAssistantView& view) { view.testButton()->click(); });
        // The page is gone by now; this lets the held request end before the services are torn
        // down.
        s.model->holds = false;
        s.pump();
    }
    {
        // A cloud provider whose key is refused.
        Services s;
        // The model does not look at the key; the refusal comes from the flag set below.
        s.store->setAPIKey("sk-gallery-0000");
        s.configure([](AIAssistantStore::Settings& settings) { settings.isEnabled = true; });
        s.model->refuses = true;
        s.runVoid(s.store->testConnection());
        ok &= page(folder, QStringLiteral("ai-page-failed"), s);
    }
    {
        // Working automatically, with decisions to review.
        Services s;
        s.configure([](AIAssistantStore::Settings& settings) {
            settings.configuration = AIProviderConfiguration(AIProviderKind::ollama);
            settings.isEnabled = true;
            settings.workMode = AIAssistantStore::WorkMode::automatic;
            settings.automation = {true, true, false};
        });
        // The two requests differ in nothing but the domain.
        const auto ask = [](std::string domain) {
            return AskRequest("org.example.Browser", std::nullopt, domain, std::nullopt, 443, NetworkProtocol::tcp,
                              NetworkDirection::outbound, AskKind::network, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt);
        };
        // Decisions are recorded directly, without asking the model; the pump then gives the audit
        // time to process them before the page opens.
        s.audit->record(ask("updates.example.org"), NetworkVerdict::allow, "A well-known update service.");
        s.audit->record(ask("tracker.example.net"), NetworkVerdict::block, "An advertising tracker.");
        s.pump();
        ok &= page(folder, QStringLiteral("ai-page-audit"), s);
    }
    return ok;
}

// The view is deleted before the last pump, so whatever it leaves queued runs out before the next
// sheet opens on the same services.
bool sheet(const QString& folder, const QString& name, Services& s, const std::function<void(AIInsightSheetView&)>& arrange = {}) {
    auto* view = new AIInsightSheetView(*s.service, *s.store, s.service->globalContext(), "ai.scene.reviewGlobal", s.main);
    view->show();
    s.pump();
    if (arrange) arrange(*view);
    s.pump();
    const bool ok = save(*view, folder, name);
    delete view;
    s.pump();
    return ok;
}

// Apart from the first, the sheets share one Services and depend on their order: the reply set for
// one is extended by the next, and the refusal stays on once set, so the failed sheet has to come
// last.
bool sheets(const QString& folder) {
    bool ok = true;
    {
        Services s;
        ok &= sheet(folder, QStringLiteral("ai-insight-no-provider"), s,
                    [](AIInsightSheetView& view) { view.promptToggle()->click(); });
    }
    Services s;
    s.configure([](AIAssistantStore::Settings& settings) {
        settings.configuration = AIProviderConfiguration(AIProviderKind::ollama);
        settings.isEnabled = true;
    });
    s.model->holds = true;
    ok &= sheet(folder, QStringLiteral("ai-insight-thinking"), s);
    s.model->holds = false;
    s.model->reply =
        "Your global policy asks before new connections and blocks launched programs it does not know.\n"
        "That is a careful setup; nothing here lets traffic out unseen.";
    ok &= sheet(folder, QStringLiteral("ai-insight-answered"), s);
    ok &= sheet(folder, QStringLiteral("ai-insight-detailed"), s, [&s](AIInsightSheetView& view) {
        // Extended before the click, so the request it starts brings back the longer text.
        s.model->reply += "\n\nIn detail: each application follows the global rules unless it has its own.";
        view.detailButton()->click();
    });
    ok &= sheet(folder, QStringLiteral("ai-insight-failed"), s, [&s](AIInsightSheetView& view) {
        // Set once the sheet is already open, so the refusal meets the question this click asks.
        s.model->refuses = true;
        view.askButton()->click();
    });
    return ok;
}

bool editor(const QString& folder) {
    Services s;
    auto* view = new PromptEditorView(*s.store, s.main);
    view->show();
    s.pump();
    // The rules are folded until this click and belong in the picture.
    view->rulesToggle()->click();
    s.pump();
    const bool ok = save(*view, folder, QStringLiteral("ai-prompt-editor"));
    delete view;
    s.pump();
    return ok;
}

bool everything(const QString& folder) {
    bool ok = pages(folder);
    ok &= sheets(folder);
    ok &= editor(folder);
    return ok;
}

/// The assistant's page of the main window's pictures, as it stands before it is set up.
QWidget* assistantWindowPage() {
    // The page outlives this function, so its services live in the fixture and not on the stack
    // here.
    auto* page = new gallery::FixturePage<Services>([](Services& s) { s.pump(); });
    Services& s = page->fixture();
    page->setScreen(new AIAssistantView(*s.store, *s.service, s.audit.get(), s.main, &s.alerts));
    return page;
}

}  // namespace

// Registered while static objects are initialised, before main runs; the variable exists to make
// the call happen.
static const bool registered = gallery::add("aiassistant", everything);
static const bool assistantInWindow = gallery::addWindowPage(FeatureDestination::aiAssistant, assistantWindowPage);
