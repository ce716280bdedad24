/*
 * Checks how a local proxy that can undermine an application's network restriction reaches the
 * applications screens. A settable coverage is wrapped by `proxyExposureHook` and placed in the
 * services that both page models are built from. Each change of the coverage travels through its
 * signal to the models, which the tests then ask for the row chip, the detail warning and their
 * own change announcements. The hook has to be in the services before a page model is made from
 * them.
 */
#include <gtest/gtest.h>

#include "ApplicationsTestSupport.h"
#include "Application/Services/ProxyBridge/ProxyCoverage.h"
#include "Features/Applications/Detail/AppDetailPageModel.h"
#include "Features/Applications/List/ApplicationsPageModel.h"
#include "Platform/Concurrency/Signal.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;

/// The proxy coverage as the test sets it: a local proxy or none, the bridge enforcing or not.
class FakeProxyCoverage final : public ProxyCoverage {
public:
    std::optional<LocalProxy> proxy;
    bool enforcing = false;
    int refreshes = 0;
    Signal<> changed;

    // Both fields are stored before the signal goes out, so an observer that reads the coverage
    // from its callback sees the new proxy together with the new bridge state.
    void set(std::optional<LocalProxy> next, bool bridgeEnforcing) {
        proxy = std::move(next);
        enforcing = bridgeEnforcing;
        changed.emit();
    }

    std::optional<LocalProxy> localProxy() const override { return proxy; }
    // Only the presence of a proxy counts here; its host and port matter for the warning text
    // alone.
    Exposure exposure(const EffectiveNetworkPolicy& policy) const override {
        return exposureOf(proxy.has_value(), enforcing, policy);
    }
    bool isActivelyEnforcing() const override { return enforcing; }
    // Follows `enforcing`, so a bridge that is connected but not enforcing cannot be set up with
    // this fake.
    bool isBridgeConnected() const override { return enforcing; }
    std::optional<std::string> unsupportedCoreName() const override { return std::nullopt; }
    Subscription observe(std::function<void()> observer) override { return changed.connect(std::move(observer)); }
    // Counts the call and emits nothing, so a refresh by itself causes no redraw in these tests.
    void refresh(bool recognizesCore) override {
        EXPECT_FALSE(recognizesCore) << "the applications screens never list processes";
        ++refreshes;
    }
};

LocalProxy localProxy(std::string host = "127.0.0.1") { return LocalProxy{std::move(host), 7890, {LocalProxy::Kind::http}}; }

// Reads the row through a fresh `refresh()` and checks that the chip and the fact agree, whichever
// value they have. An absent row is recorded as a failure, because the returned false alone would
// satisfy a case that expects no warning.
bool rowIsUndermined(ApplicationsPageModel& page, const AppIdentity& identity) {
    for (const ApplicationRowPresentation& row : page.refresh().rows) {
        if (row.id != identity) continue;
        bool chip = false;
        for (const RowChip& shown : row.chips) chip = chip || shown.text.key() == "proxy.undermined.chip";
        EXPECT_EQ(chip, row.facts.isUndermined);
        return row.facts.isUndermined;
    }
    ADD_FAILURE() << "no row for " << identity.bundleIdentifier();
    return false;
}

TEST(ApplicationsProxy, TheRowChipAndTheDetailWarningFollowTheLocalProxyAndTheBridge) {
    ApplicationsWorld w;
    // The three applications differ only in protection: none of their own, a preset without
    // network, and a forced policy that isolates the network. Only the last two have a restriction
    // that a proxy can undermine.
    const AppRecord open = w.add("org.example.Open", "Open");
    const AppRecord offline = w.add("org.example.Offline", "Offline");
    const AppRecord locked = w.add("org.example.Locked", "Locked");
    w.apply(ProtectionPreset::noNetwork, offline.identity());
    w.lock(locked.identity());

    auto coverage = std::make_shared<FakeProxyCoverage>();
    ApplicationsServices services = w.services();
    services.proxy = proxyExposureHook(coverage);
    ApplicationsPageModel list(services, w.alerts, w.chooser);
    list.list().setAppleSettingLoaded();

    struct Case {
        const char* name;
        std::optional<LocalProxy> proxy;
        bool bridgeEnforcing;
        // open, offline, locked
        std::array<bool, 3> undermined;
    };
    // The order matters, since one list and one coverage live through all cases. The last case
    // repeats the values of the second, but arrives from an enforcing bridge, so it proves that
    // the warning comes back.
    const std::vector<Case> cases = {
        {"no local proxy", std::nullopt, false, {false, false, false}},
        {"a local proxy, no bridge", localProxy(), false, {false, true, true}},
        {"a local proxy the bridge enforces in", localProxy(), true, {false, false, false}},
        {"the bridge stops", localProxy(), false, {false, true, true}},
    };
    int announcements = 0;
    const Subscription counting = list.changed.connect([&] { ++announcements; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, so an announcement from an earlier case cannot satisfy the
        // check below.
        const int before = announcements;
        coverage->set(c.proxy, c.bridgeEnforcing);
        EXPECT_GT(announcements, before) << "the list redraws when the proxy state changes";
        const std::array<const AppRecord*, 3> apps{&open, &offline, &locked};
        for (std::size_t i = 0; i < apps.size(); ++i) {
            SCOPED_TRACE(apps[i]->identity().bundleIdentifier());
            EXPECT_EQ(rowIsUndermined(list, apps[i]->identity()), c.undermined[i]);
            // A new detail model per application and case reads the current coverage; the list, in
            // contrast, has to follow the changes while it lives.
            AppDetailPageModel detail(*apps[i], services, w.alerts, false);
            const std::optional<LocalizedText> warning = detail.present().proxyWarning;
            if (c.undermined[i])
                EXPECT_EQ(warning, LocalizedText("proxy.undermined.detail %@", {std::string("127.0.0.1:7890")}));
            else
                EXPECT_FALSE(warning.has_value());
        }
    }
}

TEST(ApplicationsProxy, BothScreensReadTheSystemProxyAgainWhenTheyShow) {
    ApplicationsWorld w;
    const AppRecord app = w.add("org.example.A", "A");
    auto coverage = std::make_shared<FakeProxyCoverage>();
    ApplicationsServices services = w.services();
    services.proxy = proxyExposureHook(coverage);

    ApplicationsPageModel list(services, w.alerts, w.chooser);
    // Building the list reads nothing; each `appear()` adds one refresh, also when the list was
    // shown before.
    EXPECT_EQ(coverage->refreshes, 0);
    w.h.run(list.appear());
    EXPECT_EQ(coverage->refreshes, 1);
    w.h.run(list.appear());
    EXPECT_EQ(coverage->refreshes, 2);

    // The detail page is made each time it opens.
    { AppDetailPageModel detail(app, services, w.alerts, false); }
    // The detail page refreshes in its constructor, so the short-lived model above raises the
    // count from 2 to 3.
    EXPECT_EQ(coverage->refreshes, 3);
    AppDetailPageModel detail(app, services, w.alerts, false);
    int announcements = 0;
    const Subscription counting = detail.changed.connect([&] { ++announcements; });
    coverage->set(localProxy(), false);
    // One change of the coverage gives exactly one announcement, although an earlier detail model
    // observed the same coverage and is gone.
    EXPECT_EQ(announcements, 1);
}

TEST(ApplicationsProxy, TheWarningShowsAnyHostAsValidText) {
    ApplicationsWorld w;
    const AppRecord app = w.add("org.example.A", "A");
    // The isolated network is what gives the hook something to warn about.
    w.lock(app.identity());
    auto coverage = std::make_shared<FakeProxyCoverage>();
    coverage->set(localProxy("proxy\xff.lan"), false);
    const ProxyExposureHook hook = proxyExposureHook(coverage);
    const std::optional<std::string> address = hook.warningAddress(w.store->effectivePolicy(app.identity()).network());
    // The byte 0xFF never occurs in valid UTF-8. It becomes the replacement character U+FFFD,
    // which is EF BF BD in UTF-8, and the rest of the host and the port stay as they are.
    EXPECT_EQ(address, "proxy\xEF\xBF\xBD.lan:7890");

    // Without a coverage the hook is empty: nothing is ever undermined.
    const ProxyExposureHook none = proxyExposureHook(nullptr);
    // The application is still locked, so the false answer comes from the absent coverage and not
    // from a policy without restrictions.
    EXPECT_FALSE(none.isUndermined(w.store->effectivePolicy(app.identity()).network()));
    EXPECT_FALSE(none.refresh);
    EXPECT_FALSE(none.observe);
}

}  // namespace
}  // namespace harrowmet
