/*
 * Three builders make ask requests by kind, and ActivityWorld connects the services that handle
 * them around one policy store. An ask goes to the centre as a spawned coroutine, which writes the
 * response into a shared slot once it is answered. All of this runs on the one main thread, so
 * nothing moves until a test settles it. Construction follows the services' dependencies, and
 * teardown releases the users of the store before the store itself.
 */
#pragma once

// The services behind the ask prompt and the activity screens, on one manual main thread and a
// virtual clock: a registry of fixture desktop entries, a policy store, the ask centre, the activity
// store, discovery and the trusted-application exclusions.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Services/Activity/ActivityStore.h"
#include "Application/Services/Discovery/AppDiscovery.h"
#include "Application/Services/Activity/AskCenter.h"
#include "Application/Services/Policy/MonitoringExclusions.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "Support/PolicyFixtures.h"
#include "Support/RegistryTestSupport.h"
#include "Support/ServiceTestSupport.h"

namespace harrowmet::testing {

// Domain and address are separate and either may be absent, so a test can ask about a name, a bare
// address or both.
inline AskRequest networkAsk(std::optional<std::string> domain, std::optional<std::string> address = std::nullopt,
                             std::optional<std::string> bundle = std::string("org.example.App"),
                             std::optional<std::uint16_t> port = 443,
                             NetworkDirection direction = NetworkDirection::outbound) {
    return AskRequest(std::move(bundle), std::nullopt, std::move(domain), std::move(address), port, NetworkProtocol::tcp,
                      direction, AskKind::network, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// The child program takes the position after the kind. Network fields are left empty, with
// protocol and direction set to any.
inline AskRequest launchAsk(std::optional<std::string> child, std::optional<std::string> bundle = std::string("org.example.App")) {
    return AskRequest(std::move(bundle), std::nullopt, std::nullopt, std::nullopt, std::nullopt, NetworkProtocol::any,
                      NetworkDirection::any, AskKind::processLaunch, std::move(child), std::nullopt, std::nullopt,
                      std::nullopt, std::nullopt);
}

// The path for the rule and the path actually accessed are passed separately and may differ. The
// executable takes the same position that the child program has in a launch ask.
inline AskRequest fileAsk(std::optional<std::string> rulePath, std::optional<std::string> accessed,
                          std::optional<FileOperationSet> operations, std::optional<std::string> executable = std::nullopt,
                          std::optional<std::string> bundle = std::string("org.example.App")) {
    return AskRequest(std::move(bundle), std::nullopt, std::nullopt, std::nullopt, std::nullopt, NetworkProtocol::any,
                      NetworkDirection::any, AskKind::fileAccess, std::move(executable), std::move(rulePath), std::nullopt,
                      std::move(accessed), operations);
}

/// A catalog in which everything asks.
inline PolicyCatalog askingCatalog() {
    PolicyCatalog catalog = emptyCatalog();
    catalog.global.network.mode = NetworkMode::askOnNewAddress;
    catalog.global.childProcess = ChildProcessPolicy::ask;
    catalog.global.file.defaultGrant = FileAccessGrant::ask;
    return catalog;
}

// This is a coroutine because the ask centre gets its settings from a callback that returns a
// task.
inline Task<EnforcementSettings> fifteenSeconds() { co_return EnforcementSettings(15, NetworkVerdict::block, true, {}, true); }

// Both parameters are taken by value so that they live in the coroutine's frame. The task and the
// slot then stay valid after the function that spawned it has returned, even if the test drops its
// own pointer.
inline Task<void> waitFor(Task<std::optional<AskResponse>> asking, std::shared_ptr<std::optional<AskResponse>> into) {
    *into = co_await std::move(asking);
}

struct ActivityWorld : RegistryWorld {
    std::shared_ptr<RecordingDistributor> distributor = std::make_shared<RecordingDistributor>();
    std::unique_ptr<PolicyStore> store;
    std::unique_ptr<AskCenter> center;
    std::unique_ptr<ActivityStore> activity;
    std::unique_ptr<AppDiscovery> discovery;
    std::unique_ptr<MonitoringExclusions> exclusions;

    explicit ActivityWorld(const PolicyCatalog& catalog = askingCatalog()) {
        // The database receives the same catalog that the store is built with, so the two agree
        // from the start.
        h.run(h.storage.policies->replaceCatalog(catalog));
        store = std::make_unique<PolicyStore>(catalog, h.policies, ProtectionPresets(aliceTemplates()), defaultCompiler(),
                                              distributor, 0, nullptr, h.main, h.clock);
        center = std::make_unique<AskCenter>(*store, registry.get(), [] { return fifteenSeconds(); }, h.main, h.clock);
        activity = std::make_unique<ActivityStore>(h.storage.activity, std::chrono::seconds(1), h.main, h.clock);
        discovery = std::make_unique<AppDiscovery>(*registry, *store, h.settings, h.main,
                                                   AppDiscovery::defaultLocate(apps.inspector));
        exclusions = std::make_unique<MonitoringExclusions>(h.settings, *store, std::vector<MonitoringExclusion>{}, h.main);
    }
    // Pending work is finished while every service still exists. The centre, discovery and
    // exclusions were given a reference to the store, so they go before it, and the second settle
    // runs whatever their release queued while the store is still there.
    ~ActivityWorld() {
        h.settle();
        exclusions.reset();
        discovery.reset();
        activity.reset();
        center.reset();
        h.settle();
        store.reset();
    }

    /// Sends an ask and lets it reach the queue; the answer lands in the returned slot.
    std::shared_ptr<std::optional<AskResponse>> ask(AskRequest request) {
        // The slot stays empty while the ask is pending. It is also empty if the centre finishes
        // without a response, so an empty slot alone does not show that the ask is still waiting.
        auto answer = std::make_shared<std::optional<AskResponse>>();
        spawn(h.main, waitFor(center->handle(std::move(request)), answer));
        h.settle();
        return answer;
    }
};

}  // namespace harrowmet::testing
