#pragma once

// The application's client of a local mihomo core's external controller: keeps a link to it while
// switched on, shows whether it is connected, and, while enforcing, carries the block rules into the
// core (a rule-provider file, a marked patch of the core's configuration, a provider refresh) and
// severs proxied connections that the rules block. Belongs to the main executor.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Application/Services/ProxyBridge/ControllerEndpoint.h"
#include "Application/Services/ProxyBridge/ProxyBridgeModels.h"
#include "Application/Services/ProxyBridge/ProxyConnectionFeed.h"
#include "Application/Services/ProxyBridge/ProxyConnectionMapper.h"
#include "Application/Services/ProxyBridge/ProxyControllerClient.h"
#include "Application/Services/ProxyBridge/ProxyControllerDiscovery.h"
#include "Application/Support/UserFacingError.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "HarrowmetSupport/Secrets/SecretsStore.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Observable.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/TaskScope.h"
#include "SharedModels/Activity/ActivityBatch.h"
#include "Storage/Repositories/SettingsRepository.h"

namespace harrowmet {

class MihomoBridge {
public:
    struct Status {
        enum class Case { connected, failed, disabled, connecting };
        Case kind = Case::disabled;
        /// The core's version (connected) or a short failure text (failed).
        std::string text;

        static Status connected(std::string version) { return {Case::connected, std::move(version)}; }
        static Status failed(std::string message) { return {Case::failed, std::move(message)}; }
        static Status disabled() { return {Case::disabled, {}}; }
        static Status connecting() { return {Case::connecting, {}}; }
        friend bool operator==(const Status&, const Status&) = default;
    };

    /// The secrets store's account of the controller secret.
    static constexpr std::string_view secretAccount = "proxyBridge.secret";
    static constexpr Duration retryInterval = std::chrono::seconds(5);
    static constexpr std::chrono::milliseconds versionTimeout{3000};
    static constexpr std::chrono::milliseconds requestTimeout{60'000};
    static constexpr std::size_t attributionCacheLimit = 4096;
    /// Severing: the longest one DELETE may take, how many run at once, how long a frame's batch keeps
    /// starting new ones, and the most one frame severs (the rest wait for the next frame).
    static constexpr std::chrono::milliseconds severTimeout{5000};
    static constexpr std::size_t severConcurrency = 4;
    static constexpr std::chrono::milliseconds severBatchTime{5000};
    static constexpr std::size_t severPerFrame = 256;
    /// The failure text of a controller that refuses every secret.
    static constexpr std::string_view unauthorizedText = "unauthorized";
    /// The failure text of a feed whose frames are larger than the bridge reads (a core with very many
    /// connections): it stays so until there are fewer.
    static constexpr std::string_view feedOverLimitText = "feed frame too large";

    /// What the bridge needs besides its collaborators; defaults are the real ones.
    struct Environment {
        Executor& main;
        Clock& clock;
        /// Runs the controller requests and path attribution (they block).
        std::shared_ptr<Executor> requests = nullptr;
        /// Runs the feed's receive and decode (it blocks until the next frame).
        std::shared_ptr<Executor> feed = nullptr;
        std::shared_ptr<ProxyControllerClient> client = nullptr;
        std::shared_ptr<ProxyFeedConnector> feedConnector = nullptr;
        std::filesystem::path home = {};
        /// The running core of this user, if any.
        std::function<std::optional<ProxyControllerDiscovery::RunningCore>()> runningCore =
            [] { return ProxyControllerDiscovery::runningCore(); };
        /// Application identifier and team of an executable; runs on `requests`.
        std::function<ProxyConnectionMapper::Attribution(const std::string& executablePath)> resolveAttribution = nullptr;
        ProxyFeedOptions feedOptions = {};
    };

    MihomoBridge(std::shared_ptr<SettingsRepository> settingsRepository, std::shared_ptr<SecretsStore> secrets,
                 std::function<void(ActivityBatch)> activity, bool managesLocalConfig, Environment environment);
    ~MihomoBridge();
    MihomoBridge(const MihomoBridge&) = delete;
    MihomoBridge& operator=(const MihomoBridge&) = delete;

    // ---- state (observable) --------------------------------------------------------------------------
    const ProxyBridgeSettings& settings() const { return settings_.value(); }
    const Status& status() const { return status_.value(); }
    const std::optional<std::string>& lastEnforcementError() const { return lastEnforcementError_.value(); }
    const std::optional<UserFacingError>& lastError() const { return lastError_.value(); }
    std::optional<bool> isProviderActive() const { return isProviderActive_.value(); }
    bool needsCoreRestart() const { return needsCoreRestart_.value(); }
    bool isConnected() const { return status().kind == Status::Case::connected; }
    bool hasSecret() const;
    bool isSecretConfigured() const { return hasSecret(); }
    bool isActivelyEnforcing() const;
    /// Told once per change of any of the above.
    Subscription observe(std::function<void()> observer) { return changed_.connect(std::move(observer)); }

    /// The rule-provider file: the stored path, else "harrowmet-block.yaml" in the core's home folder
    /// (as last found), else in "~/.config/mihomo" (the core's own default home).
    std::filesystem::path providerFilePath() const;

    // ---- operations ------------------------------------------------------------------------------------
    std::function<std::optional<ProxyEnforcementInput>()> enforcementInput;

    Task<void> load();
    Task<void> setEnabled(bool on);
    Task<void> setEndpoint(std::string endpoint);
    Task<void> setEnforcing(bool on);
    bool setSecret(std::optional<std::string> secret);
    Task<void> syncEnforcement();
    Task<void> clearEnforcement();
    Task<void> uninstallCleanup();

    // For tests: what the bridge remembers of the controller.
    const std::unordered_set<std::string>& killedConnectionIDs() const { return killedConnectionIDs_; }
    std::size_t attributionCacheSize() const { return attributionCache_.size(); }
    bool isLoopRunning() const { return static_cast<bool>(loop_); }

private:
    struct AttemptFailed;
    struct FeedStep;

    Task<void> persistSettings();
    void start();
    void stop();
    void restart();
    Task<void> run();
    Task<void> connectOnce();
    Task<std::optional<std::string>> fetchVersion(ControllerEndpoint endpoint, std::optional<std::string> secret,
                                                  bool& unauthorized);
    Task<void> severViolatingConnections(std::shared_ptr<const std::vector<ProxyConnection>> connections,
                                         ControllerEndpoint endpoint, std::optional<std::string> secret);
    /// Whether each connection was closed; runs on the requests executor.
    static std::vector<char> deleteConnections(ProxyControllerClient& client, const ControllerEndpoint& endpoint,
                                               const std::optional<std::string>& secret,
                                               const std::vector<std::string>& ids);
    Task<void> ingest(std::vector<ProxyConnection> fresh);
    Task<void> writePayload(std::vector<std::string> lines);
    Task<bool> refreshProvider();
    void integrateConfigIfNeeded();
    std::optional<std::string> storedSecret() const;
    void setSettings(ProxyBridgeSettings settings);
    template <class T, class V>
    void assign(Observable<T>& field, V&& value) {
        if (field.set(std::forward<V>(value))) changed_.emit();
    }

    std::shared_ptr<SettingsRepository> settingsRepository_;
    std::shared_ptr<SecretsStore> secrets_;
    std::function<void(ActivityBatch)> activity_;
    bool managesLocalConfig_;
    Environment environment_;
    const Log& log_ = Log::network();

    Observable<ProxyBridgeSettings> settings_;
    Observable<Status> status_{Status::disabled()};
    Observable<std::optional<std::string>> lastEnforcementError_;
    Observable<std::optional<UserFacingError>> lastError_;
    Observable<std::optional<bool>> isProviderActive_;
    Observable<bool> needsCoreRestart_{false};
    Signal<> changed_;

    std::unordered_map<std::string, ProxyConnectionMapper::Attribution> attributionCache_;
    std::unordered_set<std::string> killedConnectionIDs_;
    std::unordered_set<std::string> severFailedIDs_;
    std::optional<std::filesystem::path> coreHome_;
    std::shared_ptr<ProxyFeed> socket_;
    TaskHandle loop_;
    std::unique_ptr<TaskScope> tasks_ = std::make_unique<TaskScope>();
};

/// The attribution of an executable on this system: the identity the desktop inspector gives it,
/// else its own path.
ProxyConnectionMapper::Attribution defaultProxyAttribution(const class AppBundleInspector* inspector,
                                                           const std::string& executablePath);

}  // namespace harrowmet
