#pragma once

// A world for the applications screens: a registry over fixture desktop entries, a policy store, the
// trusted applications (with the product's own code built in), discovery, an activity store, and
// fakes for the alerts, the file chooser and the assistant.

#include <chrono>
#include <deque>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Services/Activity/ActivityStore.h"
#include "Application/Services/Discovery/AppDiscovery.h"
#include "Application/Services/Policy/MonitoringExclusions.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "Features/Applications/ApplicationsServices.h"
#include "Platform/Concurrency/OneShot.h"
#include "Storage/SQLite/SQLiteError.h"
#include "Storage/SQLite/StorageError.h"
#include "Support/PolicyFixtures.h"
#include "Support/RegistryTestSupport.h"
#include "UI/DesignSystem/AlertPresenter.h"

namespace harrowmet::testing {

/// The assistant with scripted answers; each question waits until the test releases its answer.
class ScriptedAssistant final : public ApplicationsAssistant {
public:
    bool callable = true;
    std::vector<std::vector<AppIdentity>> questions;
    std::deque<OneShot<TriageAnswer>> waiting;

    bool canCallProvider() const override { return callable; }
    Task<TriageAnswer> suggestTriage(std::vector<AppIdentity> identities) override {
        questions.push_back(identities);
        OneShot<TriageAnswer> shot;
        waiting.push_back(shot);
        co_return co_await shot.wait();
    }
    void reviewAllApplications() override { ++reviews; }
    void explainApplication(const AppIdentity&) override { ++explanations; }
    /// Answers the oldest question.
    void answer(TriageAnswer answer) {
        OneShot<TriageAnswer> shot = waiting.front();
        waiting.pop_front();
        shot.resolve(std::move(answer));
    }
    int reviews = 0;
    int explanations = 0;
};

inline const std::string ownBundle = "net.harrowmet.Harrowmet";

struct ApplicationsWorld : RegistryWorld {
    std::shared_ptr<RecordingDistributor> distributor = std::make_shared<RecordingDistributor>();
    std::unique_ptr<PolicyStore> store;
    std::unique_ptr<MonitoringExclusions> exclusions;
    std::unique_ptr<AppDiscovery> discovery;
    std::unique_ptr<ActivityStore> activity;
    FakeAlertPresenter alerts;
    FakeFileChooser chooser;
    std::shared_ptr<ScriptedAssistant> assistant = std::make_shared<ScriptedAssistant>();

    explicit ApplicationsWorld(PolicyCatalog catalog = emptyCatalog()) {
        h.run(h.storage.policies->replaceCatalog(catalog));
        store = std::make_unique<PolicyStore>(catalog, h.policies, ProtectionPresets(aliceTemplates()), defaultCompiler(),
                                              distributor, 0, nullptr, h.main, h.clock);
        exclusions = std::make_unique<MonitoringExclusions>(
            h.settings, *store, std::vector<MonitoringExclusion>{MonitoringExclusion(AppIdentity(ownBundle), std::nullopt)},
            h.main);
        discovery = std::make_unique<AppDiscovery>(*registry, *store, h.settings, h.main, AppDiscovery::defaultLocate(apps.inspector));
        activity = std::make_unique<ActivityStore>(storage.activity, std::chrono::seconds(1), h.main, h.clock);
        h.run(exclusions->load());
        h.run(discovery->load());
    }
    ~ApplicationsWorld() {
        h.settle();
        activity.reset();
        discovery.reset();
        exclusions.reset();
        h.settle();
        store.reset();
    }

    /// Settles repeatedly for a moment: the registry's own store is not counted by `settle`.
    void drain() {
        for (int i = 0; i < 40; ++i) {
            h.settle();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    ApplicationsServices services() {
        ApplicationsServices s{*registry, *store, h.main, h.main, apps.inspector};
        s.discovery = discovery.get();
        s.exclusions = exclusions.get();
        s.activityStore = activity.get();
        return s;
    }

    /// A registered application from a fresh desktop entry.
    AppRecord add(const std::string& id, const std::string& name) {
        auto record = registerAt(apps.entry(id, name, id + "-bin"));
        return *record;
    }
    /// A record stored directly (any identity, any path).
    AppRecord stored(const AppIdentity& identity, std::optional<std::string> name, std::optional<std::string> path) {
        h.run(repository->upsert(identity, std::move(name), std::move(path)));
        h.run(registry->load());
        h.settle();
        return *registry->record(identity);
    }
    void apply(ProtectionPreset preset, const AppIdentity& identity) {
        h.run(store->applyPreset(preset, identity));
        h.settle();
    }
    void lock(const AppIdentity& identity) {
        ForcedPolicy lock = ForcedPolicy::none();
        lock.network.isIsolated = true;
        h.run(store->setForcedPolicy(lock, identity));
        h.settle();
    }
    void pend(const std::vector<std::string>& identifiers) {
        h.run(h.storage.settings->set(identifiers, AppDiscovery::pendingKey()));
        h.run(discovery->load());
        h.settle();
    }
    /// The next write of the policy repository fails.
    void failNextPolicyWrite(const std::string& call = "saveAppPolicy") {
        h.policies->failures.failNext(call, std::make_exception_ptr(StorageError::query(SQLiteError(13, "disk full"))));
    }
};

}  // namespace harrowmet::testing
