/*
 * Answers what the network editor shows and carries out its edits, for one application or for the
 * global defaults. Questions are worked out from the store's catalog at the time of the call, most
 * of them through effective(), which resolves the global defaults, the application's section and
 * the lock together. Rule edits pass through mutateList() and mutate(), which hand the store a
 * function to run on the policy it is about to change. The state that counts for such an edit is
 * therefore the one found when the store runs it, not the one on screen at the click.
 */
#include "Features/Applications/Network/NetworkPolicyEditorViewModel.h"

#include <algorithm>
#include <unordered_set>

#include "FirewallCore/Policy/EffectivePolicyResolver.h"
#include "FirewallCore/Policy/PolicyImpact.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {

// The counting function may be empty; impactSummary() then takes the number of registered
// applications as 0.
NetworkPolicyEditorViewModel::NetworkPolicyEditorViewModel(PolicyEditorScope scope, PolicyStore& store,
                                                           std::function<std::size_t()> registeredAppCount)
    : StoreFollowingModel(store), scope_(std::move(scope)), registeredAppCount_(std::move(registeredAppCount)) {}

EffectiveNetworkPolicy NetworkPolicyEditorViewModel::effective() const {
    const PolicyCatalog& catalog = store_.catalog();
    const EffectivePolicyResolver& resolver = store_.compiler().resolver;
    // The global defaults are resolved as an application that follows them would be, but with the
    // forced policy of the catalog itself and not that of one application.
    if (scope_.isGlobal())
        return resolver.resolveNetwork(AppNetworkPolicy::followGlobal(), catalog.global.network, catalog.forced.network);
    const AppIdentity& app = *scope_.app();
    const auto found = catalog.apps.find(app);
    // An application without a catalog entry counts as following the global defaults.
    const AppNetworkPolicy section = found != catalog.apps.end() ? found->second.network : AppNetworkPolicy::followGlobal();
    return resolver.resolveNetwork(section, catalog.global.network, catalog.forcedPolicy(app).network);
}

// Gives a copy of the application's own section, so changing it changes nothing in the store.
// Nothing comes back for the global scope, for an application missing from the catalog and for one
// that follows the global defaults.
std::optional<OwnNetworkPolicy> NetworkPolicyEditorViewModel::own() const {
    if (scope_.isGlobal()) return std::nullopt;
    const auto found = store_.catalog().apps.find(*scope_.app());
    if (found == store_.catalog().apps.end()) return std::nullopt;
    if (const OwnNetworkPolicy* own = found->second.network.ownPolicy()) return *own;
    return std::nullopt;
}

std::vector<NetworkRuleRow> NetworkPolicyEditorViewModel::rows(NetworkListKind list) const {
    // Kept in a local variable because entries below refers into it; a reference into the
    // temporary result of effective() would dangle.
    const EffectiveNetworkPolicy policy = effective();
    const auto& entries = list == NetworkListKind::whitelist ? policy.whitelist : policy.blacklist;
    std::vector<NetworkRuleRow> out;
    out.reserve(entries.size());
    for (const Sourced<NetworkRule>& entry : entries) out.push_back(NetworkRuleRow{entry.value, entry.source});
    return out;
}

// A row may be changed only where its rule is kept. A global rule listed in an application's
// editor is thus read-only there and has to be edited in the global defaults.
bool NetworkPolicyEditorViewModel::isEditable(const NetworkRuleRow& row) const {
    return scope_.isGlobal() ? row.source == PolicySource::global : row.source == PolicySource::app;
}

bool NetworkPolicyEditorViewModel::isFollowingGlobal() const { return !scope_.isGlobal() && !own(); }

// Without an own section the answer is true, the same value that switchToOwn() starts with.
bool NetworkPolicyEditorViewModel::includesGlobalWhitelist() const {
    const std::optional<OwnNetworkPolicy> policy = own();
    return policy ? policy->includesGlobalWhitelist : true;
}

bool NetworkPolicyEditorViewModel::includesGlobalBlacklist() const {
    const std::optional<OwnNetworkPolicy> policy = own();
    return policy ? policy->includesGlobalBlacklist : true;
}

// Followers are the registered applications less those with an own section: 12 registered and 3
// with their own give 9. Catalog entries are counted whether or not they are registered, so 2
// registered and 3 with their own are possible; the comparison then gives 0, where the unsigned
// subtraction would wrap to a huge number. The second number joins the applications that include
// either global list.
std::optional<GlobalImpactSummary> NetworkPolicyEditorViewModel::impactSummary() const {
    if (!scope_.isGlobal()) return std::nullopt;
    const PolicyCatalog& catalog = store_.catalog();
    const auto owners = static_cast<std::size_t>(std::count_if(
        catalog.apps.begin(), catalog.apps.end(), [](const auto& entry) { return entry.second.network.ownPolicy() != nullptr; }));
    // Calling an empty std::function throws, hence the test.
    const std::size_t registered = registeredAppCount_ ? registeredAppCount_() : 0;
    PolicyImpact::Identities including = PolicyImpact::ownAppsIncludingGlobalList(NetworkListKind::whitelist, catalog);
    including.merge(PolicyImpact::ownAppsIncludingGlobalList(NetworkListKind::blacklist, catalog));
    return GlobalImpactSummary{registered > owners ? registered - owners : 0, including.size()};
}

// Isolation by a lock comes before the source of the mode, since it is the lock that decides the
// result.
InheritanceBadge NetworkPolicyEditorViewModel::resultBadge() const {
    const EffectiveNetworkPolicy policy = effective();
    return policy.isForcedIsolated ? InheritanceBadge::forced : inheritanceBadge(policy.mode.source);
}

LocalizedText NetworkPolicyEditorViewModel::resultChipText() const {
    const EffectiveNetworkPolicy policy = effective();
    // A blocked network is shown with the title of blockAll, whatever the mode itself says.
    // resultChipStatus() and resultFooterKey() test the same condition, so chip text, status and
    // footer agree.
    return LocalizedText(std::string(title(policy.isNetworkBlocked() ? NetworkMode::blockAll : policy.mode.value)));
}

SemanticStatus NetworkPolicyEditorViewModel::resultChipStatus() const {
    const EffectiveNetworkPolicy policy = effective();
    return policy.isNetworkBlocked() ? SemanticStatus::block : status(policy.mode.value);
}

std::string NetworkPolicyEditorViewModel::resultFooterKey() const {
    return isNetworkBlocked() ? "network.result.blocked" : "network.result.summary";
}

// Hidden lists need no redraw, so the answer is false while the network is blocked, and the
// editor's timer stops. Disabled rules with an expiry count as well, because their rows are listed
// too.
bool NetworkPolicyEditorViewModel::hasTimedRules() const {
    if (!showsLists()) return false;
    const EffectiveNetworkPolicy policy = effective();
    for (const auto* list : {&policy.whitelist, &policy.blacklist})
        for (const Sourced<NetworkRule>& entry : *list)
            if (entry.value.expiresAt) return true;
    return false;
}

// The details are added in the order in which the row draws them. The editor compares the whole
// result with the last one drawn, so a field added here that differs on each call would rebuild
// the list every time.
NetworkRuleRowDisplay NetworkPolicyEditorViewModel::display(const NetworkRuleRow& row, Date now) const {
    NetworkRuleRowDisplay out;
    const NetworkRule& rule = row.rule;
    out.summary = summary(rule);
    out.details.emplace_back(std::string(kindTitle(rule.host)));
    if (rule.transport != NetworkProtocol::any) out.details.emplace_back(std::string(title(rule.transport)));
    if (rule.direction != NetworkDirection::any) out.details.emplace_back(std::string(title(rule.direction)));
    if (!rule.isEnabled) out.details.emplace_back("network.rule.disabled");
    // The one part that depends on now, and so the one that can differ between two minute ticks
    // when the rule has not changed.
    if (std::optional<LocalizedText> left = remainingText(rule, now)) out.details.push_back(std::move(*left));
    // The note is free text, so it is passed on verbatim and not looked up as a localization key.
    if (rule.note && !rule.note->empty()) out.details.push_back(LocalizedText::verbatim("\xC2\xB7 " + *rule.note));
    out.badge = inheritanceBadge(row.source);
    out.isEnabled = rule.isEnabled;
    out.isEditable = isEditable(row);
    return out;
}

// ---- operations ----------------------------------------------------------------------------------

Task<void> NetworkPolicyEditorViewModel::mutate(
    std::function<void(NetworkMode&, std::vector<NetworkRule>&, std::vector<NetworkRule>&)> change) {
    if (scope_.isGlobal()) {
        Task<void> step = store_.updateGlobal([change = std::move(change)](GlobalPolicy& global) {
            change(global.network.mode, global.network.whitelist, global.network.blacklist);
        });
        co_await std::move(step);
        // The code below dereferences the scope's application, which the global scope does not
        // have.
        co_return;
    }
    // An application that follows the global defaults is left as it is: rules need an own section.
    Task<void> step = store_.updateAppPolicy(*scope_.app(), [change = std::move(change)](AppPolicy& policy) {
        // Tested while the edit runs: if the application went back to following after the click, a
        // rule edit started before that changes nothing.
        if (OwnNetworkPolicy* own = policy.network.ownPolicy()) change(own->mode, own->whitelist, own->blacklist);
    });
    co_await std::move(step);
}

// Narrows mutate() to one list. The function gets the stored vector itself by reference, so what
// it does to the vector is the edit.
Task<void> NetworkPolicyEditorViewModel::mutateList(NetworkListKind list,
                                                    std::function<void(std::vector<NetworkRule>&)> change) {
    Task<void> step = mutate([list, change = std::move(change)](NetworkMode&, std::vector<NetworkRule>& whitelist,
                                                       std::vector<NetworkRule>& blacklist) {
        change(list == NetworkListKind::whitelist ? whitelist : blacklist);
    });
    co_await std::move(step);
}

// For settings that only an own section has, such as the include flags; on the global scope it
// does nothing.
Task<void> NetworkPolicyEditorViewModel::mutateOwn(std::function<void(OwnNetworkPolicy&)> change) {
    if (scope_.isGlobal()) co_return;
    Task<void> step = store_.updateAppPolicy(*scope_.app(), [change = std::move(change)](AppPolicy& policy) {
        if (OwnNetworkPolicy* own = policy.network.ownPolicy()) change(*own);
    });
    co_await std::move(step);
}

Task<void> NetworkPolicyEditorViewModel::switchToOwn() {
    if (scope_.isGlobal() || own()) co_return;
    // The global mode as it is now, when the user asked.
    const NetworkMode mode = store_.catalog().global.network.mode;
    Task<void> step = store_.updateAppPolicy(*scope_.app(), [mode](AppPolicy& policy) {
        // Tested again inside the edit, because two quick clicks can both pass the test above; the
        // second would otherwise replace the new section, along with rules added in between. The
        // section starts with the global mode, empty lists and both global lists included.
        if (!policy.network.ownPolicy()) policy.network = AppNetworkPolicy::own(OwnNetworkPolicy(mode, {}, {}, true, true));
    });
    co_await std::move(step);
}

// Drops the whole own section with its mode and rules. A later switchToOwn() starts from empty
// lists and does not bring them back.
Task<void> NetworkPolicyEditorViewModel::restoreFollowGlobal() {
    if (scope_.isGlobal()) co_return;
    Task<void> step = store_.updateAppPolicy(*scope_.app(),
                                    [](AppPolicy& policy) { policy.network = AppNetworkPolicy::followGlobal(); });
    co_await std::move(step);
}

// Replaces only the mode; the rules in both lists stay for when they are needed again.
Task<void> NetworkPolicyEditorViewModel::setMode(NetworkMode mode) {
    Task<void> step = mutate([mode](NetworkMode& current, std::vector<NetworkRule>&, std::vector<NetworkRule>&) { current = mode; });
    co_await std::move(step);
}

Task<void> NetworkPolicyEditorViewModel::setIncludesGlobalWhitelist(bool value) {
    Task<void> step = mutateOwn([value](OwnNetworkPolicy& own) { own.includesGlobalWhitelist = value; });
    co_await std::move(step);
}

Task<void> NetworkPolicyEditorViewModel::setIncludesGlobalBlacklist(bool value) {
    Task<void> step = mutateOwn([value](OwnNetworkPolicy& own) { own.includesGlobalBlacklist = value; });
    co_await std::move(step);
}

// Appends at the end of the list, with no check for a rule of the same id.
Task<void> NetworkPolicyEditorViewModel::addRule(NetworkRule rule, NetworkListKind list) {
    Task<void> step = mutateList(list, [rule = std::move(rule)](std::vector<NetworkRule>& rules) { rules.push_back(rule); });
    co_await std::move(step);
}

// Replaces the rule with the same id in place, so the order of the list is kept. If the rule was
// removed while its sheet was open, the edited one is added at the end instead of being lost.
Task<void> NetworkPolicyEditorViewModel::updateRule(NetworkRule rule, NetworkListKind list) {
    Task<void> step = mutateList(list, [rule = std::move(rule)](std::vector<NetworkRule>& rules) {
        auto found = std::find_if(rules.begin(), rules.end(), [&](const NetworkRule& r) { return r.id == rule.id; });
        if (found != rules.end()) *found = rule;
        else rules.push_back(rule);
    });
    co_await std::move(step);
}

// Sets the given state rather than flipping it, so running it twice does no harm; an id that is no
// longer in the list is ignored.
Task<void> NetworkPolicyEditorViewModel::setRule(Uuid id, NetworkListKind list, bool isEnabled) {
    Task<void> step = mutateList(list, [id, isEnabled](std::vector<NetworkRule>& rules) {
        auto found = std::find_if(rules.begin(), rules.end(), [&](const NetworkRule& r) { return r.id == id; });
        if (found != rules.end()) found->isEnabled = isEnabled;
    });
    co_await std::move(step);
}

// Removes each rule with this id and does nothing if there is none. For an application only its
// own list is searched, so the id of a global rule removes nothing.
Task<void> NetworkPolicyEditorViewModel::removeRule(Uuid id, NetworkListKind list) {
    Task<void> step = mutateList(list, [id](std::vector<NetworkRule>& rules) {
        std::erase_if(rules, [&](const NetworkRule& r) { return r.id == id; });
    });
    co_await std::move(step);
}

}  // namespace harrowmet
