#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Services/Assistant/AIAssistantService.h"
#include "Application/Services/Assistant/AIAssistantStore.h"
#include "Application/Services/Assistant/AIDecisionAudit.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/TaskScope.h"
#include "UI/DesignSystem/SemanticStatus.h"
#include "UI/Localization/LocalizedText.h"

namespace harrowmet {

/// Every rule of the assistant page: the drafts of base URL, model and key, the moments they are
/// committed, what each section shows, and the actions on the audit. The page keeps no settings of its
/// own: every switch writes through the store. Main thread.
class AIAssistantPageModel {
public:
    struct Chip {
        LocalizedText text;
        SemanticStatus status;
        std::string tooltip;
        friend bool operator==(const Chip&, const Chip&) = default;
    };
    struct AuditRow {
        AIDecisionAudit::Entry entry;
        Chip verdict;
        std::string title;
        std::string target;
        std::string reason;
        /// What pinning will do ("ai.audit.pin.launchAllow", …); none: the pin item is disabled.
        std::optional<std::string> pinKey;
        bool isPinning = false;
    };

    AIAssistantPageModel(AIAssistantStore& store, AIAssistantService& service, AIDecisionAudit* audit, Executor& main);

    /// Announced once per change of anything the page shows.
    Signal<> changed;

    std::string baseURLDraft;
    std::string modelDraft;
    std::string apiKeyDraft;
    bool isPromptSheetPresented = false;
    bool isPromptEditorPresented = false;
    UserPreferenceProfile shownProfile;
    /// The last endpoint that was refused (user information, or a key over plain http to another host).
    std::optional<std::string> endpointErrorKey;
    /// An endpoint that speaks plain http to another machine, held until the person confirms it after
    /// the warning ("ai.baseURL.plainHTTP") or types another.
    std::optional<std::string> plainHTTPConfirmationURL;

    // ---- lifecycle and actions --------------------------------------------------------------------
    void appear();
    void disappear();
    /// Stores a typed key; false (the draft kept, the store's alert shown) when the keychain refused it.
    bool commitAPIKey();
    Task<void> commitEndpoint();
    void submitEndpoint();
    /// Takes the held plain-http endpoint, and remembers its address as confirmed.
    Task<void> confirmPlainHTTPTask();
    void confirmPlainHTTP();
    void setEnabled(bool on);
    /// A key typed for the previous provider is committed to that provider's account first.
    void chooseProvider(AIProviderKind kind);
    void setWorkMode(AIAssistantStore::WorkMode mode);
    void setAutomation(AskKind kind, bool on);
    void setLearning(bool on);
    void refreshProfile();
    void removeAPIKey();
    void testConnection();
    void editAPIKey(std::string text);
    void pin(const AIDecisionAudit::Entry& entry);
    void dismiss(const AIDecisionAudit::Entry& entry);
    void clearAudit();
    void dismissAlert() { store_.clearLastError(); }

    // ---- what the page shows ----------------------------------------------------------------------
    const AIAssistantStore::Settings& settings() const { return store_.settings(); }
    static std::string providerTitle(AIProviderKind kind);
    static std::string workModeTitle(AIAssistantStore::WorkMode mode);
    std::string baseURLPlaceholder() const { return defaultBaseURL(settings().configuration.kind); }
    std::string modelPlaceholder() const { return defaultModel(settings().configuration.kind); }
    bool showsKeyField() const;
    std::string keyPlaceholderKey() const { return store_.hasAPIKey() ? "ai.apiKey.stored" : "ai.apiKey.prompt"; }
    bool showsRemoveKey() const { return showsKeyField() && store_.hasAPIKey() && apiKeyDraft.empty(); }
    bool isTestEnabled() const;
    bool isTesting() const;
    std::optional<Chip> connectionChip() const;
    std::string workModeFooterKey() const;
    bool showsAutomationSwitches() const { return settings().workMode == AIAssistantStore::WorkMode::automatic; }
    bool showsProfile() const { return settings().learnsFromHistory; }
    /// The profile lines; one "ai.learning.empty" line when nothing was learned.
    std::vector<LocalizedText> profileLines() const;
    bool showsAudit() const { return audit_ && !audit_->entries().empty(); }
    std::vector<AuditRow> auditRows() const;
    /// Where the prompt goes decides how much of it is kept back, not the provider's kind.
    std::string privacyValueKey() const { return store_.sendsToThisMachine() ? "ai.privacy.local" : "ai.privacy.cloud"; }
    std::string reviewFooterKey() const {
        return store_.canCallProvider() ? "ai.section.review.footer" : "ai.section.review.noKeyFooter";
    }
    std::optional<std::string> alertMessageKey() const;
    AIContext reviewContext() const { return service_.globalContext(); }

    AIAssistantStore& store() { return store_; }
    AIAssistantService& service() { return service_; }

    /// Every key the page can show (the catalogue of translations).
    static std::vector<std::string> localizationKeys();

private:
    /// Reads the base-URL and model drafts (completing the URL's scheme) into one settings change.
    std::function<void(AIAssistantStore::Settings&)> endpointMutation();
    static Task<void> applyUpdate(AIAssistantStore* store, std::function<void(AIAssistantStore::Settings&)> mutate);
    Task<void> updateTask(std::function<void(AIAssistantStore::Settings&)> mutate);
    Task<void> chooseProviderTask(AIProviderKind kind);
    Task<void> testTask();
    void start(Task<void> task);

    AIAssistantStore& store_;
    AIAssistantService& service_;
    AIDecisionAudit* audit_;
    Executor& main_;
    std::vector<Subscription> subscriptions_;
    TaskScope tasks_;  // last: its tasks go before what they use
};

}  // namespace harrowmet
