#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "AIKit/Context/AIContextSanitizer.h"
#include "AIKit/Context/AIPromptBuilder.h"
#include "AIKit/Providers/AIProvider.h"
#include "Application/Services/Assistant/ProviderCallRunner.h"
#include "Application/Support/UserFacingError.h"
#include "HarrowmetSupport/Logging/Log.h"
#include "HarrowmetSupport/Secrets/SecretsStore.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Observable.h"
#include "Platform/Concurrency/Subscription.h"
#include "Platform/Concurrency/Task.h"
#include "Storage/Models/SettingsKey.h"
#include "Storage/Repositories/SettingsRepository.h"

namespace harrowmet {

/// The one owner of the assistant's configuration: provider, endpoint, model, on switch, work mode,
/// automation scopes, learning and the per-language prompt overrides; whether a key is stored; the
/// last failure to save; the connection test; and the providers every model call goes through.
/// API keys live only in the secrets store. Belongs to the main executor.
class AIAssistantStore {
public:
    enum class WorkMode { explain, suggest, automatic };

    struct AutomationScopes {
        bool network = false;
        bool processLaunch = false;
        bool fileAccess = false;
        friend bool operator==(const AutomationScopes&, const AutomationScopes&) = default;
    };

    struct Settings {
        AIProviderConfiguration configuration{AIProviderKind::openAI};
        WorkMode workMode = WorkMode::explain;
        AutomationScopes automation;
        bool isEnabled = false;
        bool learnsFromHistory = true;
        /// Keyed by response-language name ("English", "Simplified Chinese", "Japanese", "Korean").
        std::map<std::string, std::string> systemPromptOverrides;
        /// Addresses ("host:port", see plainHTTPAddress) the person confirmed, after a warning, to be
        /// spoken to over plain http although they are not this machine.
        std::set<std::string> confirmedPlainHTTPAddresses;
        friend bool operator==(const Settings&, const Settings&) = default;
    };

    struct ConnectionStatus {
        enum class Case { ok, failed, untested, testing };
        Case status = Case::untested;
        /// ok: the model the reply named; failed: the localised message.
        std::string text;
        static ConnectionStatus ok(std::string model) { return {Case::ok, std::move(model)}; }
        static ConnectionStatus failed(std::string message) { return {Case::failed, std::move(message)}; }
        static ConnectionStatus untested() { return {Case::untested, {}}; }
        static ConnectionStatus testing() { return {Case::testing, {}}; }
        friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
    };

    /// Localises a message key for the connection status (the window's localiser; keys as they are
    /// without one).
    using Localizer = std::function<std::string(std::string_view key)>;

    static SettingsKey<Settings> settingsKey() { return SettingsKey<Settings>("ai.settings"); }
    /// The connection test's limit.
    static constexpr Duration testTimeout = std::chrono::seconds(30);
    /// An insight's limit.
    static constexpr Duration questionTimeout = std::chrono::seconds(60);

    /// `uiLanguage` is the application's first preferred localisation ("en" when it names none).
    AIAssistantStore(std::shared_ptr<SettingsRepository> settingsRepository, std::shared_ptr<SecretsStore> secrets,
                     std::shared_ptr<HTTPTransport> transport, Clock& clock, std::string uiLanguage = "en",
                     Localizer localize = {});
    AIAssistantStore(const AIAssistantStore&) = delete;
    AIAssistantStore& operator=(const AIAssistantStore&) = delete;

    // ---- observed state ---------------------------------------------------------------------------
    const Settings& settings() const { return settings_.value(); }
    bool hasAPIKey() const { return hasAPIKey_.value(); }
    const std::optional<UserFacingError>& lastError() const { return lastError_.value(); }
    const ConnectionStatus& connectionStatus() const { return connectionStatus_.value(); }
    /// The page clears the error when its alert is dismissed.
    void clearLastError() { lastError_.set(std::nullopt); }
    Subscription observeSettings(std::function<void(const Settings&)> o) { return settings_.observe(std::move(o)); }
    Subscription observeHasAPIKey(std::function<void(const bool&)> o) { return hasAPIKey_.observe(std::move(o)); }
    Subscription observeLastError(std::function<void(const std::optional<UserFacingError>&)> o) {
        return lastError_.observe(std::move(o));
    }
    Subscription observeConnectionStatus(std::function<void(const ConnectionStatus&)> o) {
        return connectionStatus_.observe(std::move(o));
    }

    // ---- operations -------------------------------------------------------------------------------
    Task<void> load();
    /// Applies the mutation to a copy of the settings and saves it when it changed.
    Task<void> update(std::function<void(Settings&)> mutate);
    Task<void> setSystemPrompt(std::string text);
    Task<void> resetSystemPrompt();
    /// Stores the trimmed key under the current configuration's account (nothing or blank removes it).
    bool setAPIKey(const std::optional<std::string>& key);
    /// The same for a named provider kind's own account (a key typed before the provider changed).
    bool setAPIKey(const std::optional<std::string>& key, const std::string& account);
    Task<void> testConnection();
    /// Throws AIError notConfigured while the assistant is off, and what the factory throws.
    std::shared_ptr<const AIProvider> makeProvider();
    /// Sends one request off the main thread, bounded by `limit`; `digest` works on the reply on the
    /// call's thread before it is handed back.
    Task<AIResponse> send(AIRequest request, Duration limit, ProviderCallRunner::Digest digest = {});

    bool canCallProvider() const;
    AIContextSanitizer::Level sanitizationLevel() const;
    AIPromptBuilder::ResponseLanguage responseLanguage() const;
    std::optional<std::string> systemPromptOverride() const;
    std::string effectiveSystemPrompt() const;

    /// Whether a base URL may be used: http or https with a host and no user information; plain http
    /// only to this machine, or to an address in `confirmedPlainHTTP` for a kind that needs no key.
    static bool isAcceptableBaseURL(AIProviderKind kind, const std::string& url,
                                    const std::set<std::string>& confirmedPlainHTTP = {});
    /// Whether the URL is acceptable but for plain http to another machine, which the person may
    /// confirm (never for a kind that always sends a key).
    static bool needsPlainHTTPConfirmation(AIProviderKind kind, const std::string& url);
    /// The address a plain-http confirmation is kept under: the URL's host (lower case) and port
    /// (80 when it names none), "host:port"; empty when it has no host.
    static std::string plainHTTPAddress(const std::string& url);
    /// Whether the prompt goes to this machine only: the base URL's host is a loopback name or address.
    bool sendsToThisMachine() const;

    Clock& clock() { return clock_; }

private:
    void refreshKeyPresence();
    std::string localized(std::string_view key) const;

    std::shared_ptr<SettingsRepository> settingsRepository_;
    std::shared_ptr<SecretsStore> secrets_;
    std::shared_ptr<HTTPTransport> transport_;
    Clock& clock_;
    std::string uiLanguage_;
    Localizer localize_;
    const Log& log_ = Log::ai();

    Observable<Settings> settings_{Settings{}};
    Observable<bool> hasAPIKey_{false};
    Observable<std::optional<UserFacingError>> lastError_{std::nullopt};
    Observable<ConnectionStatus> connectionStatus_{ConnectionStatus::untested()};
    /// Raised by every change of the settings or the key: a test that started earlier drops its outcome.
    std::uint64_t generation_ = 0;
    ProviderCallRunner calls_;
};

inline constexpr std::pair<AIAssistantStore::WorkMode, std::string_view> aiWorkModeNames[] = {
    {AIAssistantStore::WorkMode::explain, "explain"},
    {AIAssistantStore::WorkMode::suggest, "suggest"},
    {AIAssistantStore::WorkMode::automatic, "automatic"},
};

/// The "ai.settings" record: all six keys required; inside "automation" a missing flag reads false.
template <>
struct JsonCodec<AIAssistantStore::Settings> {
    static Json encode(const AIAssistantStore::Settings& v, JsonChannel channel);
    static AIAssistantStore::Settings decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet
