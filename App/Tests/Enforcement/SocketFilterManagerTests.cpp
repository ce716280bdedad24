/*
 * Checks that ExtensionManager can switch the network filter by way of SocketFilterManager and a
 * distributor's connection to a service on a real socket. FilterSwitchService plays that service:
 * its load and save handlers work on one stored set of preferences, which the test reads back
 * directly. Everything runs on one pumped executor with a clock moved by hand. The single test
 * goes through its phases in order (no service, stale save, switching off, denied save), and later
 * expectations build on the state the earlier ones left.
 */
#include <deque>

#include <gtest/gtest.h>

#include "Application/Enforcement/ExtensionManager.h"
#include "Application/Enforcement/SocketFilterManager.h"
#include "EnforcementTestSupport.h"
#include "Platform/XPC/XPCListener.h"
#include "Support/ServiceTestSupport.h"

namespace harrowmet {
namespace {

using namespace std::chrono_literals;

/// The network service's filter switch over a real socket: keeps the stored preferences, answers
/// scripted error codes first.
class FilterSwitchService {
public:
    FilterPreferences stored;
    // Each save takes one code from the front and leaves `stored` unchanged. Once the queue is
    // empty, saves succeed. Loads do not consult it.
    std::deque<int> saveErrors;
    // Counts refused saves as well as successful ones.
    int saves = 0;

    // Every connection gets its own interface, but the handlers capture `this` and so share one
    // state. The executor is held by reference and must outlive the service.
    FilterSwitchService(const std::string& folder, const std::string& name, ManualExecutor& executor) {
        auto made = XPCListener::listen(folder, name, executor, [this, &executor](XPCIncomingConnection incoming) {
            XPCInterface exported;
            exported.onCall(FilterSwitchMethod::load, [this](std::string) {
                return reply(SocketFilterManager::encode(stored));
            });
            exported.onCall(FilterSwitchMethod::save, [this](std::string payload) {
                ++saves;
                if (!saveErrors.empty()) {
                    const int code = saveErrors.front();
                    saveErrors.pop_front();
                    return reply("{\"error\":{\"code\":" + std::to_string(code) + "}}");
                }
                // std::get throws if the payload does not decode to preferences, so a malformed
                // save cannot pass unnoticed.
                stored = std::get<FilterPreferences>(SocketFilterManager::decode(payload));
                return reply("{}");
            });
            accepted_.push_back(incoming.accept(executor, std::move(exported)));
        });
        listener_ = std::get<std::unique_ptr<XPCListener>>(std::move(made));
    }
    // The connections' handlers use this object, so they are cut off before its members are
    // destroyed.
    ~FilterSwitchService() {
        for (auto& c : accepted_) c->invalidate();
    }

private:
    // Taking the text by value keeps it in the coroutine frame after the handler's temporary
    // string is gone.
    static Task<std::optional<std::string>> reply(std::string data) { co_return data; }
    std::unique_ptr<XPCListener> listener_;
    std::vector<std::shared_ptr<XPCConnection>> accepted_;
};

// ExtensionManager needs a backend for extension requests. This one drops them, so a request would
// stay unanswered; the steps tested here finish without one.
class NoRequests final : public SystemExtensionBackend {
public:
    void submit(std::shared_ptr<SystemExtensionRequest>) override {}
};

Task<EnforcementSettings> settings() { co_return EnforcementSettings(15, NetworkVerdict::block, true, {}, true); }

TEST(SocketFilterManager, TheExtensionManagerSwitchesTheServicesFilterOverItsSocket) {
    testing::TemporaryFolder folder;
    testing::Pump pump;
    testing::CapturedLog log;
    auto verifier = std::make_shared<testing::FakePeerVerifier>();
    auto distributor = XPCSnapshotDistributor::make({"net"}, std::make_shared<AppXPCReceiver>(pump.main), settings,
                                                    verifier, {pump.main, pump.clock, folder.path()});
    auto manager = ExtensionManager::make(pump.main, pump.clock, std::make_shared<NoRequests>(),
                                          std::make_shared<SocketFilterManager>(distributor), "9");
    const auto run = [&](Task<void> task) {
        auto done = pump.start(std::move(task));
        pump.until([&] { return *done; });
    };

    // No service: nothing configured, and a save fails.
    run(manager->refresh(false));
    EXPECT_EQ(manager->status(ExtensionKind::networkFilter), ExtensionStatus::notInstalled());
    auto enabling = pump.start(manager->enableFilter(false));
    // Without a service the attempt may be waiting on the clock. The test pumps until a timer is
    // pending or the task has ended, because moving the clock before the timer exists would not
    // run it out.
    pump.until([&] { return pump.clock.pendingTimers() > 0 || *enabling; });
    pump.advance(5s);
    pump.until([&] { return *enabling; });
    EXPECT_EQ(manager->status(ExtensionKind::networkFilter),
              ExtensionStatus::failed(enforcementMessage("enforcement.error.filter")));

    // The service takes the folder and name the distributor was built with. Manager and
    // distributor stay the same, so this also shows that the earlier failure does not block a
    // later attempt.
    FilterSwitchService service(folder.path(), "net", pump.main);
    service.saveErrors = {3};  // stale once: loaded and saved again
    run(manager->enableFilter(false));
    EXPECT_EQ(manager->status(ExtensionKind::networkFilter), ExtensionStatus::active());
    // The first save consumed code 3 and the second stored the preferences, which makes two.
    EXPECT_EQ(service.saves, 2);
    EXPECT_TRUE(service.stored.isEnabled);
    EXPECT_EQ(service.stored.localizedDescription, "Harrowmet");
    ASSERT_TRUE(service.stored.providerConfiguration);
    EXPECT_EQ(service.stored.providerConfiguration->filterDataProviderBundleIdentifier, "com.qemtor.harrowmet.network");

    run(manager->disableFilter());
    EXPECT_FALSE(service.stored.isEnabled);
    EXPECT_EQ(manager->status(ExtensionKind::networkFilter), ExtensionStatus::installed());
    // Only one error is queued, so a second save would have succeeded and made the filter active.
    // The failed status shows that code 5, unlike 3, is not retried.
    service.saveErrors = {5};
    run(manager->enableFilter(false));
    EXPECT_EQ(manager->status(ExtensionKind::networkFilter),
              ExtensionStatus::failed(enforcementMessage("enforcement.error.filterDenied")));
}

}  // namespace
}  // namespace harrowmet
