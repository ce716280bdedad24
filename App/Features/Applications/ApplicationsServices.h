#pragma once

// What the applications screens are given: the services they read and change, and the small
// interfaces behind which the assistant, the local-proxy check, the file chooser and the editors sit.
// A screen given no optional piece leaves out only what depends on it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Network/EffectiveNetworkPolicy.h"
#include "FirewallCore/Presets/ProtectionPreset.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Subscription.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Workspace/AppBundleInspector.h"
#include "UI/Localization/LocalizedText.h"
#include "UI/PolicyPresentation/ProgramOriginText.h"

namespace harrowmet {

class ActivityStore;
class AppDiscovery;
class AppRecord;
class ApplicationRegistry;
class MonitoringExclusions;
class PolicyStore;
class ProxyCoverage;

/// One preset the assistant suggests for one application.
struct TriageSuggestion {
    std::string bundleIdentifier;
    ProtectionPreset preset = ProtectionPreset::followGlobal;
    std::string reason;
    friend bool operator==(const TriageSuggestion&, const TriageSuggestion&) = default;
};

/// The assistant's answer to a triage question: the parsed suggestions, or the message key of the
/// failure ("ai.error.network" when the failure had none of its own).
struct TriageAnswer {
    std::vector<TriageSuggestion> suggestions;
    std::optional<std::string> failureKey;
};

/// The AI assistant as these screens use it. Without one (or while it cannot call its provider) the
/// screens show no AI button.
class ApplicationsAssistant {
public:
    virtual ~ApplicationsAssistant() = default;
    virtual bool canCallProvider() const = 0;
    /// Suggestions for the applications (the assistant describes at most the first 20).
    virtual Task<TriageAnswer> suggestTriage(std::vector<AppIdentity> identities) = 0;
    /// Opens the review of all applications.
    virtual void reviewAllApplications() = 0;
    /// Opens the explanation of one application's policy.
    virtual void explainApplication(const AppIdentity& identity) = 0;
};

/// Whether a local proxy lets traffic escape a network policy, and the proxy's address for the
/// warning. Empty, it answers nothing (no row chip, no warning).
struct ProxyExposureHook {
    std::function<bool(const EffectiveNetworkPolicy&)> undermines{};
    /// "host:port" of the local proxy that undermines the policy; none when nothing does.
    std::function<std::optional<std::string>(const EffectiveNetworkPolicy&)> warning{};
    /// Reads the system proxy settings again (the list and the detail page, each time they show).
    std::function<void()> refresh{};
    /// Told once per change of the local proxy or the bridge; none: nothing ever changes.
    std::function<Subscription(std::function<void()>)> observe{};

    bool isUndermined(const EffectiveNetworkPolicy& policy) const { return undermines && undermines(policy); }
    std::optional<std::string> warningAddress(const EffectiveNetworkPolicy& policy) const {
        return warning ? warning(policy) : std::nullopt;
    }
};

/// The hook over the application's proxy coverage (the local proxy and the proxy bridge): a policy is
/// undermined when a local proxy is set and traffic through it escapes the policy, that is unless the
/// bridge enforces the policy inside the proxy. None: the empty hook.
ProxyExposureHook proxyExposureHook(std::shared_ptr<ProxyCoverage> coverage);

/// Picks one file without blocking: `choose` returns at once and calls `onEnd` later with the chosen
/// path, or none when the user cancelled.
class FileChooser {
public:
    virtual ~FileChooser() = default;
    virtual void choose(std::string startFolder, std::function<void(std::optional<std::string>)> onEnd) = 0;
};

/// Records requests and lets a test answer them.
class FakeFileChooser final : public FileChooser {
public:
    struct Request {
        std::string startFolder;
        std::function<void(std::optional<std::string>)> onEnd;
    };
    void choose(std::string startFolder, std::function<void(std::optional<std::string>)> onEnd) override {
        requests.push_back({std::move(startFolder), std::move(onEnd)});
    }
    /// Answers the oldest request.
    void answer(std::optional<std::string> path) {
        Request first = std::move(requests.front());
        requests.erase(requests.begin());
        if (first.onEnd) first.onEnd(std::move(path));
    }
    std::vector<Request> requests;
};

/// The sections of an application whose editors the detail page links to.
enum class AppSection { network, file, childProcess, forced };

/// Opens the editor of one section for one application; the window wires it to the editors. The
/// child-process page is the detail page's own and does not go through here.
using OpenEditor = std::function<void(AppSection, const AppIdentity&)>;

/// The services of the applications screens. The registry and the policy store are required.
struct ApplicationsServices {
    ApplicationRegistry& registry;
    PolicyStore& store;
    Executor& mainExecutor;
    /// Where the installed applications are listed (off the main thread).
    Executor& background;
    std::shared_ptr<const AppBundleInspector> inspector{};
    AppDiscovery* discovery = nullptr;
    MonitoringExclusions* exclusions = nullptr;
    ActivityStore* activityStore = nullptr;
    std::shared_ptr<ApplicationsAssistant> assistant{};
    ProxyExposureHook proxy{};
    /// Where the listed programs come from (the rows and the application's page say it).
    ProgramOriginLookup origin{};
    /// Whether file and program protection is known to be inactive (false without the manager).
    std::function<bool()> isEndpointPending{};
    /// The enforcement setting that hides the platform's own software; none leaves it shown.
    std::function<Task<bool>()> trustsAndHidesApple{};
    /// Folders the Browse button starts in.
    std::string browseFolder = "/usr/share/applications";

    bool endpointPending() const { return isEndpointPending && isEndpointPending(); }
    bool hasCallableAssistant() const { return assistant && assistant->canCallProvider(); }
};

/// The display name of a record-like value, or its bundle identifier when it has none.
inline std::string nameOrIdentifier(const std::optional<std::string>& displayName, const AppIdentity& identity) {
    return displayName && !displayName->empty() ? *displayName : identity.bundleIdentifier();
}

}  // namespace harrowmet
