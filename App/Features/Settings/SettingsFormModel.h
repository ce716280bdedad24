#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Activity/BlockNotifier.h"
#include "Application/Services/Policy/MonitoringExclusions.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "Application/Services/Policy/RulesImport.h"
#include "Application/Support/UserFacingError.h"
#include "Features/Settings/ImportConfirmModel.h"
#include "Features/Settings/ProxyBridgeSectionModel.h"
#include "Features/Settings/TrustedAppsModel.h"
#include "FirewallCore/Presets/NewAppDefaultBehavior.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/TaskScope.h"
#include "Platform/LoginItems/LoginItemService.h"
#include "Platform/Time/Date.h"
#include "SharedModels/Settings/EnforcementSettings.h"
#include "Storage/Repositories/SettingsRepository.h"
#include "UI/DesignSystem/AlertPresenter.h"
#include "UI/Navigation/NavigationRouter.h"

namespace harrowmet {

/// Where rules files are written and read: a save panel and an open panel, both for JSON files only,
/// each answering later with the chosen path or none when cancelled.
class RulesFileChooser {
public:
    virtual ~RulesFileChooser() = default;
    virtual void chooseExportFile(std::string proposedName, std::function<void(std::optional<std::string>)> onEnd) = 0;
    virtual void chooseImportFile(std::function<void(std::optional<std::string>)> onEnd) = 0;
};

/// Records requests and lets a test answer them.
class FakeRulesFileChooser final : public RulesFileChooser {
public:
    struct Request {
        bool isExport = false;
        std::string proposedName;
        std::function<void(std::optional<std::string>)> onEnd;
    };
    void chooseExportFile(std::string proposedName, std::function<void(std::optional<std::string>)> onEnd) override {
        requests.push_back({true, std::move(proposedName), std::move(onEnd)});
    }
    void chooseImportFile(std::function<void(std::optional<std::string>)> onEnd) override {
        requests.push_back({false, {}, std::move(onEnd)});
    }
    /// Answers the oldest request.
    void answer(std::optional<std::string> path) {
        Request first = std::move(requests.front());
        requests.erase(requests.begin());
        first.onEnd(std::move(path));
    }
    std::vector<Request> requests;
};

/// What the settings page reaches. Without the policy store (no environment) the page has only its
/// general, policies, enforcement and activity sections and republishes nothing.
struct SettingsServices {
    std::shared_ptr<SettingsRepository> settings;
    Executor& main;
    /// The application's XDG autostart entry; none counts as not registered and refuses changes.
    std::shared_ptr<LoginItemService> loginItem = nullptr;
    RulesFileChooser* files = nullptr;

    // The environment.
    PolicyStore* policyStore = nullptr;
    ApplicationRegistry* registry = nullptr;
    MonitoringExclusions* exclusions = nullptr;
    BlockNotifier* notifier = nullptr;
    ProxyBridgeControls* proxy = nullptr;
    NavigationRouter* router = nullptr;
    /// The assistant's review of an import, given the change summary; none hides the review button.
    std::function<void(std::string changeSummary)> reviewImport = nullptr;
    std::function<Date()> now = [] { return Date::now(); };
};

/// The settings page: start at login, the new-application default, the ask fallback and time-out,
/// notifications, the proxy bridge, the trusted applications and the rules export and import. Keeps no
/// configuration of its own: it reads and writes two settings and reaches everything else through the
/// services. Nothing is acted on before the load has assigned the stored values. Main thread only.
class SettingsFormModel {
public:
    static constexpr std::array<double, 4> askTimeoutChoices = {10, 15, 30, 60};
    static constexpr std::string_view proposedExportName = "Harrowmet Rules.json";

    explicit SettingsFormModel(SettingsServices services);
    ~SettingsFormModel();
    SettingsFormModel(const SettingsFormModel&) = delete;
    SettingsFormModel& operator=(const SettingsFormModel&) = delete;

    bool hasEnvironment() const { return services_.policyStore != nullptr; }
    static EnforcementSettings defaultEnforcement();
    static LocalizedText title(NewAppDefaultBehavior behavior);

    /// The page came on screen: starts the load and takes a pending anchor request.
    void appear();
    /// The load: stored values (defaults when missing or unreadable), the endpoint draft, the login
    /// item; then `isLoaded`; then the proxy monitor's refresh.
    Task<void> load();
    bool isLoaded() const { return isLoaded_; }

    NewAppDefaultBehavior newAppBehavior() const { return newAppBehavior_; }
    const EnforcementSettings& enforcement() const { return enforcement_; }
    /// The index in askTimeoutChoices of the stored time-out; none for another value.
    std::optional<std::size_t> askTimeoutIndex() const;
    bool launchAtLogin() const { return launchAtLogin_; }
    const std::optional<LocalizedText>& launchAtLoginError() const { return launchAtLoginError_; }
    bool notifyBlocked() const;
    bool showsNotificationsDenied() const;

    void setNewAppBehavior(NewAppDefaultBehavior behavior);
    void setAskFallback(NetworkVerdict verdict);
    void setAskTimeout(double seconds);
    void setTrustsApple(bool on);
    void setLaunchAtLogin(bool on);
    void setNotifyBlocked(bool on);

    // The error alert of failed saves, exports and imports.
    const std::optional<UserFacingError>& saveError() const { return saveError_; }
    std::optional<AlertRequest> errorAlert() const;
    void dismissError();

    // Rules export and import.
    void exportRules();
    void importRules();
    /// A decoded document waiting for confirmation; nothing has changed while it waits.
    const std::optional<RulesImportCandidate>& pendingImport() const { return pendingImport_; }
    /// The confirmation of the pending import against the catalog as it is now.
    std::optional<ImportConfirmModel> importConfirmation() const;
    /// Replaces the catalog with the pending import and reloads the registry; returns at once.
    void applyImport();
    /// The sheet closed without replacing (cancel, Escape).
    void cancelImport();
    bool canReviewImport() const { return static_cast<bool>(services_.reviewImport); }
    void reviewImport();

    TrustedAppsModel* trusted() const { return trusted_.get(); }
    ProxyBridgeSectionModel* proxy() const { return proxy_.get(); }

    /// Consumes a pending anchor request; true when the page should bring the trusted section to the top.
    bool takeAnchorRequest();

    Signal<> changed;
    /// The trusted applications section should come to the top of the page.
    Signal<> scrollToTrusted;

private:
    template <class Value>
    Task<void> save(Value value, SettingsKey<Value> key);
    Task<void> saveEnforcement(EnforcementSettings value);
    void changeEnforcement(EnforcementSettings next);
    void fail(const std::exception& error, std::string_view context);

    SettingsServices services_;
    NewAppDefaultBehavior newAppBehavior_ = newAppDefaultBehaviorFactoryDefault;
    EnforcementSettings enforcement_ = defaultEnforcement();
    bool launchAtLogin_ = false;
    std::optional<LocalizedText> launchAtLoginError_;
    std::optional<UserFacingError> saveError_;
    bool isLoaded_ = false;
    std::optional<RulesImportCandidate> pendingImport_;
    std::unique_ptr<TrustedAppsModel> trusted_;
    std::unique_ptr<ProxyBridgeSectionModel> proxy_;
    std::vector<Subscription> subscriptions_;
    /// Lets go when the page goes: a file dialog answering later finds no page.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    TaskScope tasks_;
};

}  // namespace harrowmet
