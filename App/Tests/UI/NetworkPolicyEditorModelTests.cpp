/*
 * Drives the network policy editor over a policy store filled from a catalog. Each test prepares
 * the catalog, opens a model for the global scope or for one application, runs its operations to
 * the end through the editor world, and then reads rows, badges and texts back from the model. The
 * list of writes in the fake policy storage shows whether an operation reached storage or was
 * turned down. Two models on one store see the same catalog.
 */
#include <gtest/gtest.h>

#include "Features/Applications/Network/NetworkPolicyEditorViewModel.h"
#include "UI/EditorTestSupport.h"

namespace harrowmet {
namespace network_policy_editor_model_tests {

using namespace harrowmet::testing;

const AppIdentity app = appIdentity("net");

// Keeps only where each row came from, in row order, so one comparison checks both the precedence
// of the sources and the number of rows.
std::vector<PolicySource> sources(const std::vector<NetworkRuleRow>& rows) {
    std::vector<PolicySource> out;
    for (const auto& r : rows) out.push_back(r.source);
    return out;
}

// Three applications have a network section of their own, and the global scope has to work out how
// many others its changes reach.
TEST(NetworkPolicyEditorModel, GlobalScopeHasNoSourceChoiceAndCountsItsReach) {
    PolicyCatalog catalog = emptyCatalog();
    const AppIdentity a = appIdentity("a"), b = appIdentity("b"), c = appIdentity("c");
    catalog.apps.insert_or_assign(a, ownNetworkPolicy(a, {}));
    // Unlike the other two, this application blocks everything and has both trailing flags off. It
    // is the one that the second number of the impact summary, 2, leaves out.
    catalog.apps.insert_or_assign(b, AppPolicy(b, AppNetworkPolicy::own(OwnNetworkPolicy(NetworkMode::blockAll, {}, {}, false, false)),
                                               AppFilePolicy::followGlobal(), AppChildProcessPolicy::followGlobal()));
    catalog.apps.insert_or_assign(c, ownNetworkPolicy(c, {}));
    catalog.forced.network.blacklist = {hostRule("locked.example")};
    EditorWorld w(catalog);
    NetworkPolicyEditorViewModel m(PolicyEditorScope::global(), *w.store, w.count());
    EXPECT_FALSE(m.isFollowingGlobal());
    EXPECT_TRUE(m.includesGlobalWhitelist());
    EXPECT_TRUE(m.includesGlobalBlacklist());
    EXPECT_FALSE(m.showsIncludeSwitches());
    EXPECT_TRUE(m.canAddRules());
    // Changed after the model was built, yet the summary follows, so the count is read at each
    // call. With 2 registered and 3 own sections the difference would be negative and the result
    // is 0; with 10 it is 10 - 3 = 7.
    w.registered = 2;
    EXPECT_EQ(m.impactSummary(), (GlobalImpactSummary{0, 2}));
    w.registered = 10;
    EXPECT_EQ(m.impactSummary(), (GlobalImpactSummary{7, 2}));
    EXPECT_EQ(m.resultBadge(), InheritanceBadge::fromGlobal);
    // The global scope follows nothing, so switching to own settings or back is accepted but
    // writes nothing.
    w.run(m.switchToOwn());
    w.run(m.restoreFollowGlobal());
    EXPECT_TRUE(w.h.policies->writes().empty());

    const NetworkRule mine = hostRule("mine.example");
    w.run(m.addRule(mine, NetworkListKind::blacklist));
    const auto rows = m.blacklist();
    ASSERT_EQ(rows.size(), 2u);
    // The locked rule stands before the user's own and cannot be edited, even in the scope where
    // the global rules are edited.
    EXPECT_EQ(sources(rows), (std::vector{PolicySource::forced, PolicySource::global}));
    EXPECT_FALSE(m.isEditable(rows[0]));
    EXPECT_TRUE(m.isEditable(rows[1]));
    EXPECT_TRUE(m.whitelist().empty());  // never added to the other list
}

// While an application follows the global policy, the editor shows the global rules but refuses
// every edit: neither the new rule nor the new mode leads to a write.
TEST(NetworkPolicyEditorModel, FollowingApplicationShowsGlobalRulesReadOnlyAndTakesNoRule) {
    PolicyCatalog catalog = emptyCatalog();
    catalog.global.network.whitelist = {hostRule("global.example")};
    EditorWorld w(catalog);
    NetworkPolicyEditorViewModel m(PolicyEditorScope::app(app), *w.store, w.count());
    EXPECT_TRUE(m.isFollowingGlobal());
    EXPECT_FALSE(m.canAddRules());
    EXPECT_FALSE(m.showsIncludeSwitches());
    w.run(m.addRule(hostRule("x.example"), NetworkListKind::whitelist));
    w.run(m.setMode(NetworkMode::blockAll));
    EXPECT_TRUE(w.h.policies->writes().empty());
    ASSERT_EQ(m.whitelist().size(), 1u);
    EXPECT_EQ(m.whitelist()[0].source, PolicySource::global);
    EXPECT_FALSE(m.isEditable(m.whitelist()[0]));
    EXPECT_EQ(m.resultBadge(), InheritanceBadge::fromGlobal);

    // switchToOwn takes the global mode at the call.
    w.run(m.switchToOwn());
    EXPECT_FALSE(m.isFollowingGlobal());
    // The mode has the same value as before the switch; only its source has changed to the
    // application.
    EXPECT_EQ(m.mode(), (Sourced<NetworkMode>(NetworkMode::allowByDefault, PolicySource::app)));
    EXPECT_EQ(m.resultBadge(), InheritanceBadge::own);
    EXPECT_TRUE(m.showsIncludeSwitches());
    // A second switch finds an own section already there and writes nothing, so it cannot reset
    // edits made since the first.
    const auto before = w.h.policies->writes().size();
    w.run(m.switchToOwn());
    EXPECT_EQ(w.h.policies->writes().size(), before);
}

// The whitelist goes from a, b, a to a (changed), b, a, then c is appended. Disabling b changes
// index 1, and removing a takes both entries with that identifier, which leaves b and c.
TEST(NetworkPolicyEditorModel, RuleOperationsOnAnOwnSection) {
    EditorWorld w;
    NetworkPolicyEditorViewModel m(PolicyEditorScope::app(app), *w.store, w.count());
    w.run(m.switchToOwn());
    NetworkRule a = hostRule("a.example"), b = hostRule("b.example");
    w.run(m.addRule(a, NetworkListKind::whitelist));
    w.run(m.addRule(b, NetworkListKind::whitelist));
    w.run(m.addRule(a, NetworkListKind::whitelist));  // the same id twice
    NetworkRule changed = a;
    changed.note = "changed";
    w.run(m.updateRule(changed, NetworkListKind::whitelist));
    ASSERT_EQ(m.whitelist().size(), 3u);
    EXPECT_EQ(m.whitelist()[0].rule.note, "changed");
    EXPECT_EQ(m.whitelist()[2].rule.note, std::nullopt);  // only the first with that id
    const NetworkRule fresh = hostRule("c.example");
    w.run(m.updateRule(fresh, NetworkListKind::whitelist));  // unknown id: appended
    EXPECT_EQ(m.whitelist().back().rule, fresh);
    w.run(m.setRule(b.id, NetworkListKind::whitelist, false));
    EXPECT_FALSE(m.whitelist()[1].rule.isEnabled);
    const auto writes = w.h.policies->writes().size();
    // An unknown identifier is ignored here and nothing is written, whereas updateRule appends a
    // rule it does not know.
    w.run(m.setRule(Uuid::random(), NetworkListKind::whitelist, false));
    EXPECT_EQ(w.h.policies->writes().size(), writes);
    w.run(m.removeRule(a.id, NetworkListKind::whitelist));
    ASSERT_EQ(m.whitelist().size(), 2u);
    EXPECT_EQ(m.whitelist()[0].rule.id, b.id);
    for (const auto& row : m.whitelist()) EXPECT_TRUE(m.isEditable(row));
    // After all the edits the stored catalog equals the one in memory, so no operation changed
    // only one of them.
    EXPECT_EQ(w.stored(), w.store->catalog());
}

// The order of sources is lock, own, global. The global rule shows up without any switch being
// touched, so a fresh own section includes the global blacklist.
TEST(NetworkPolicyEditorModel, IncludeFlagsBringGlobalRulesAfterOwnAndLockRulesStayFirst) {
    PolicyCatalog catalog = emptyCatalog();
    catalog.global.network.blacklist = {hostRule("global.example")};
    catalog.forcedByApp.insert_or_assign(app, ForcedPolicy(ForcedNetworkPolicy(false, {hostRule("lock.example")}), ForcedFilePolicy()));
    EditorWorld w(catalog);
    NetworkPolicyEditorViewModel m(PolicyEditorScope::app(app), *w.store, w.count());
    w.run(m.switchToOwn());
    w.run(m.addRule(hostRule("own.example"), NetworkListKind::blacklist));
    EXPECT_EQ(sources(m.blacklist()), (std::vector{PolicySource::forced, PolicySource::app, PolicySource::global}));
    w.run(m.setIncludesGlobalBlacklist(false));
    EXPECT_FALSE(m.includesGlobalBlacklist());
    EXPECT_EQ(sources(m.blacklist()), (std::vector{PolicySource::forced, PolicySource::app}));
    // The general setter with a list kind has to act like the setter named after the blacklist.
    w.run(m.setIncludesGlobal(NetworkListKind::blacklist, true));
    EXPECT_EQ(sources(m.blacklist()), (std::vector{PolicySource::forced, PolicySource::app, PolicySource::global}));
}

// Separates a forced isolation from a chosen block. Both hide the lists and give the same footer,
// but only the forced one counts as isolated and carries the forced badge.
TEST(NetworkPolicyEditorModel, ResultFollowsIsolationAndBlockAll) {
    PolicyCatalog catalog = emptyCatalog();
    // The lock is stored for this one application, so the global model opened on the same store
    // further down is not affected by it.
    catalog.forcedByApp.insert_or_assign(app, ForcedPolicy(ForcedNetworkPolicy(true, {}), ForcedFilePolicy()));
    EditorWorld w(catalog);
    NetworkPolicyEditorViewModel m(PolicyEditorScope::app(app), *w.store, w.count());
    EXPECT_TRUE(m.isForcedIsolated());
    EXPECT_TRUE(m.isNetworkBlocked());
    EXPECT_FALSE(m.showsLists());
    EXPECT_EQ(m.resultBadge(), InheritanceBadge::forced);
    EXPECT_EQ(m.resultChipText().key(), "networkMode.blockAll.title");
    EXPECT_EQ(m.resultChipStatus(), SemanticStatus::block);
    EXPECT_EQ(m.resultFooterKey(), "network.result.blocked");

    NetworkPolicyEditorViewModel global(PolicyEditorScope::global(), *w.store, w.count());
    EXPECT_EQ(global.resultFooterKey(), "network.result.summary");
    EXPECT_EQ(global.resultChipStatus(), SemanticStatus::allow);
    w.run(global.setMode(NetworkMode::blockAll));
    EXPECT_FALSE(global.isForcedIsolated());
    EXPECT_FALSE(global.showsLists());
    EXPECT_EQ(global.resultBadge(), InheritanceBadge::fromGlobal);
    EXPECT_EQ(global.resultFooterKey(), "network.result.blocked");
}

TEST(NetworkPolicyEditorModel, RowDisplayAndTimeLeft) {
    PolicyCatalog catalog = emptyCatalog();
    // The start of the virtual clock serves as "now" and is passed to display by hand, so the
    // expiry is tested without waiting.
    const Date start = VirtualClock().currentDate();
    NetworkRule plain(Uuid::random(), HostMatcher::any(), PortMatcher::any(), NetworkProtocol::any, NetworkDirection::any);
    // Every optional part is set so that each adds a detail: protocol, direction, disabled state,
    // expiry after 90 seconds and a note. With the host kind that makes the six keys checked
    // below; the port is not among them.
    NetworkRule timed(Uuid::random(), *HostMatcher::fromUserInput("t.example"), PortMatcher::single(443), NetworkProtocol::tcp,
                      NetworkDirection::outbound, std::string("x"), false, start.addingTimeInterval(90));
    catalog.global.network.whitelist = {plain, timed};
    EditorWorld w(catalog);
    NetworkPolicyEditorViewModel m(PolicyEditorScope::global(), *w.store, w.count());
    EXPECT_TRUE(m.hasTimedRules());
    const auto rows = m.whitelist();
    const NetworkRuleRowDisplay first = m.display(rows[0], start);
    // Parts that match anything add no detail, so the rule without limits shows its host kind
    // alone.
    ASSERT_EQ(first.details.size(), 1u);
    EXPECT_EQ(first.details[0].key(), "host.kind.any");
    const NetworkRuleRowDisplay second = m.display(rows[1], start);
    std::vector<std::string> keys;
    for (const auto& d : second.details) keys.push_back(d.key());
    ASSERT_EQ(keys.size(), 6u);
    EXPECT_EQ(keys[0], "host.kind.domain");
    EXPECT_EQ(keys[1], "networkProtocol.tcp");
    EXPECT_EQ(keys[2], "networkDirection.outbound");
    EXPECT_EQ(keys[3], "network.rule.disabled");
    EXPECT_EQ(keys[4], "network.rule.expires %@");
    EXPECT_EQ(keys[5], "\xC2\xB7 x");
    EXPECT_FALSE(second.isEnabled);
    // After the expiry, while still listed, the row says so.
    const NetworkRuleRowDisplay later = m.display(rows[1], start.addingTimeInterval(120));
    // 120 seconds is past the expiry at 90. The text changes in the same place, index 4, and the
    // row itself stays in the list.
    EXPECT_EQ(later.details[4].key(), "network.rule.expired");
}

}  // namespace network_policy_editor_model_tests
}  // namespace harrowmet
