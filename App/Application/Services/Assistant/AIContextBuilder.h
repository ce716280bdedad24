#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AIKit/Context/AIContext.h"
#include "Application/Services/Assistant/UserPreferenceProfiler.h"
#include "FirewallCore/Activity/ActivityAggregator.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Network/HostMatcher.h"
#include "SharedModels/Asks/AskRequest.h"

namespace harrowmet {

class ActivityStore;
class ApplicationRegistry;
class PolicyStore;

/// Turns the live state (catalog, registered applications, grouped activity) into the context of one
/// question to the model. Reads only; keeps nothing between calls. A small value: copies share the
/// services. Main thread only, like the services it reads.
class AIContextBuilder {
public:
    using IdentityTest = std::function<bool(const AppIdentity&)>;

    /// The services must outlive every copy. Absent predicates answer false.
    AIContextBuilder(PolicyStore& policyStore, ApplicationRegistry& registry, ActivityStore& activityStore,
                     bool learnsFromHistory = true, IdentityTest isTrusted = {}, IdentityTest isOwnCode = {});

    bool learnsFromHistory = true;

    // ---- scenes ----------------------------------------------------------------------------------
    AIContext suggest(const AskRequest& request) const;
    AIContext explainSection(const std::optional<AppIdentity>& app, const std::string& section) const;
    AIContext explain(const AppIdentity& app) const;
    AIContext triage(const std::vector<AppIdentity>& identities) const;
    AIContext explainEvent(const ActivityAggregator::Group& group) const;
    AIContext reviewAllApps() const;
    AIContext reviewGlobal() const;
    AIContext analyzeActivity() const;
    AIContext situation(const std::string& note) const;
    AIContext reviewImport(const std::string& changeSummary) const;
    AIContext composeRule(const std::string& description, bool forBlacklist,
                          const std::optional<std::string>& appName) const;

    // ---- pieces ----------------------------------------------------------------------------------
    AIContext::AppSummary appSummary(const AppIdentity& identity) const;
    std::vector<std::string> globalSummary() const;
    std::vector<AIContext::ActivitySummary> recentActivity(const std::optional<AppIdentity>& app,
                                                           std::size_t limit) const;
    UserPreferenceProfile preferenceProfile() const;

    /// The text of a host in a prompt: a domain in its Unicode form, "*." before a subdomains-only
    /// rule, an address or range in its usual notation, a keyword between "*", "*" for any host,
    /// "local network" for the local network.
    static std::string hostText(const HostMatcher& host);
    /// The registry's display name of exactly this identity, else its bundle identifier.
    std::string displayName(const AppIdentity& identity) const;

    static constexpr std::size_t triageLimit = 20;
    static constexpr std::size_t reviewAllLimit = 40;
    static constexpr std::size_t globalFolderLines = 20;

private:
    using Groups = std::vector<ActivityAggregator::Group>;

    // The pieces over one snapshot of the grouped window, so that a scene needing it twice groups once.
    std::vector<AIContext::ActivitySummary> recentActivity(const Groups& groups, const std::optional<AppIdentity>& app,
                                                           std::size_t limit) const;
    UserPreferenceProfile preferenceProfile(const Groups& groups) const;
    std::vector<std::string> profileLines() const;
    std::vector<std::string> profileLines(const Groups& groups) const;

    PolicyStore* policyStore_;
    ApplicationRegistry* registry_;
    ActivityStore* activityStore_;
    IdentityTest isTrusted_;
    IdentityTest isOwnCode_;
};

}  // namespace harrowmet
