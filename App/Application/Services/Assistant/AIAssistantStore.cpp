/*
 * Keeps the assistant's settings, key presence, last error and connection status as observable
 * values, and builds the providers that model calls use. load() fills the settings from the
 * repository; later changes go through update(), which publishes them before saving. Keys go to
 * the secrets store, and the state shown to observers is just whether one is present. A call runs
 * from send() through makeProvider(), which checks the on switch and the base URL anew, to the
 * call runner. generation_ ties a running connection test to the state it started from, so a late
 * result cannot overwrite newer state.
 */
#include "Application/Services/Assistant/AIAssistantStore.h"

#include "AIKit/Context/AIContextSanitizer.h"
#include "AIKit/Providers/CurlTransport.h"
#include "HarrowmetSupport/Secrets/InMemorySecretsStore.h"

namespace harrowmet {

namespace {

// Strips ASCII blanks from both ends and returns an owned copy. Text made up of blanks alone comes
// back empty, which the callers treat as nothing entered.
std::string trimmed(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// The authority of a URL (between "//" and the next "/", "?" or "#").
std::string_view authority(std::string_view url) {
    const std::size_t scheme = url.find("://");
    // Without "://" there is no authority: "example.com/v1" yields an empty view, which
    // hasUsableAuthority() refuses.
    if (scheme == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

// What an error says, with anything secret-looking removed: provider replies may echo a key.
std::string redactedDescription(const std::exception& error) {
    return AIContextSanitizer::scrub(Redacted::describe(error));
}

}  // namespace

// The clock is held by reference and must outlive the store. Until load() has run the settings are
// the defaults, with the assistant off, so makeProvider() throws.
AIAssistantStore::AIAssistantStore(std::shared_ptr<SettingsRepository> settingsRepository,
                                   std::shared_ptr<SecretsStore> secrets, std::shared_ptr<HTTPTransport> transport,
                                   Clock& clock, std::string uiLanguage, Localizer localize)
    : settingsRepository_(std::move(settingsRepository)),
      // Without a keyring (a run without one) keys live in memory for the run and are never written elsewhere.
      secrets_(secrets ? std::move(secrets) : std::make_shared<InMemorySecretsStore>()),
      transport_(std::move(transport)),
      clock_(clock),
      uiLanguage_(uiLanguage.empty() ? "en" : std::move(uiLanguage)),
      localize_(std::move(localize)) {}

std::string AIAssistantStore::localized(std::string_view key) const {
    return localize_ ? localize_(key) : std::string(key);
}

// A missing record and a failed read both end in publishing the defaults; the read error is not
// reported through lastError_.
Task<void> AIAssistantStore::load() {
    std::optional<Settings> stored;
    try {
        Task<std::optional<Settings>> reading = settingsRepository_->value(settingsKey());
        stored = co_await std::move(reading);
    } catch (const std::exception&) {
        stored.reset();  // unreadable counts as nothing stored
    }
    settings_.set(stored.value_or(Settings{}));
    // Has to follow settings_.set, because the account to look up comes from the settings just
    // loaded.
    refreshKeyPresence();
}

// Fetches the current account's key just to see whether it is non-empty, then wipes the copy. A
// secrets store that throws counts as holding no key.
void AIAssistantStore::refreshKeyPresence() {
    bool present = false;
    try {
        std::optional<std::string> key = secrets_->secret(settings().configuration.apiKeyAccount);
        present = key && !key->empty();
        wipeSecret(key);
    } catch (const std::exception&) {
        present = false;
    }
    hasAPIKey_.set(present);
}

Task<void> AIAssistantStore::update(std::function<void(Settings&)> mutate) {
    Settings copy = settings();
    mutate(copy);
    // A mutation that changes nothing ends here: no save, no notification, and a running
    // connection test stays valid.
    if (copy == settings()) co_return;
    // Taken as a copy, because settings() returns a reference to the value that settings_.set
    // replaces below.
    const std::string previousAccount = settings().configuration.apiKeyAccount;
    ++generation_;
    // Published before the save. If the save fails, the new settings stay in force for this run
    // and lastError_ is set; nothing is rolled back.
    settings_.set(copy);
    // Key presence depends on the account alone, so other changes need no read of the secrets
    // store.
    if (copy.configuration.apiKeyAccount != previousAccount) refreshKeyPresence();
    connectionStatus_.set(ConnectionStatus::untested());
    try {
        Task<void> writing = settingsRepository_->set(std::optional<Settings>(copy), settingsKey());
        co_await std::move(writing);
    } catch (const std::exception& error) {
        lastError_.set(UserFacingError::from(error, "Saving AI settings failed", log_));
    }
}

// Stores the text under the current response language and leaves other languages' overrides alone.
// Blank text is stored as well, but effectiveSystemPrompt() then falls back to the default.
Task<void> AIAssistantStore::setSystemPrompt(std::string text) {
    const std::string language(rawValue(responseLanguage()));
    std::function<void(Settings&)> mutate = [language, text](Settings& s) { s.systemPromptOverrides[language] = text; };
    Task<void> updating = update(std::move(mutate));
    co_await std::move(updating);
}

// Erasing an entry that is not there leaves the copy equal to the settings, so update() returns
// without saving.
Task<void> AIAssistantStore::resetSystemPrompt() {
    const std::string language(rawValue(responseLanguage()));
    std::function<void(Settings&)> mutate = [language](Settings& s) { s.systemPromptOverrides.erase(language); };
    Task<void> updating = update(std::move(mutate));
    co_await std::move(updating);
}

bool AIAssistantStore::setAPIKey(const std::optional<std::string>& key) {
    return setAPIKey(key, settings().configuration.apiKeyAccount);
}

// Returns false, with lastError_ set, when the secrets store throws; key presence and connection
// status then stay as they were. A null or blank key reaches the store as an empty optional.
bool AIAssistantStore::setAPIKey(const std::optional<std::string>& key, const std::string& account) {
    std::optional<std::string> value;
    if (key) {
        std::string cleaned = trimmed(*key);
        if (!cleaned.empty()) value = std::move(cleaned);
    }
    try {
        secrets_->setSecret(value, account);
    } catch (const std::exception& error) {
        wipeSecret(value);
        lastError_.set(UserFacingError::from(error, "Storing API key failed", log_));
        return false;
    }
    wipeSecret(value);
    // A key stored for another account does not affect the current provider, so its presence flag,
    // test result and any running test are left alone.
    if (account == settings().configuration.apiKeyAccount) {
        ++generation_;
        refreshKeyPresence();
        connectionStatus_.set(ConnectionStatus::untested());
    }
    return true;
}

// Builds a new provider from the current settings on each call, so a changed model or address
// applies from the next call on. The on switch is checked first, then the base URL.
std::shared_ptr<const AIProvider> AIAssistantStore::makeProvider() {
    if (!settings().isEnabled) throw AIError::notConfigured();
    const AIProviderConfiguration& configuration = settings().configuration;
    if (!isAcceptableBaseURL(configuration.kind, configuration.baseURL, settings().confirmedPlainHTTPAddresses)) {
        if (needsPlainHTTPConfirmation(configuration.kind, configuration.baseURL)) throw AIError::plainHTTPRefused();
        throw AIError::invalidResponse("base URL refused");
    }
    return std::shared_ptr<const AIProvider>(AIProviderFactory::make(configuration, *secrets_, transport_));
}

Task<AIResponse> AIAssistantStore::send(AIRequest request, Duration limit, ProviderCallRunner::Digest digest) {
    // Runs before anything is sent, so a switched-off assistant or a refused base URL ends the
    // call with an exception here.
    std::shared_ptr<const AIProvider> provider = makeProvider();
    Task<AIResponse> completing =
        calls_.complete(std::move(provider), std::move(request), limit, clock_, std::move(digest));
    AIResponse response = co_await std::move(completing);
    co_return response;
}

Task<void> AIAssistantStore::testConnection() {
    // Raising the number also retires an earlier test. If test A starts at 5 and test B at 6, A
    // finds 6 when it ends and drops its outcome.
    const std::uint64_t startedAt = ++generation_;
    connectionStatus_.set(ConnectionStatus::testing());
    std::optional<ConnectionStatus> outcome;
    try {
        AIRequest request;
        request.systemPrompt = "Reply with the single word OK.";
        request.userPrompt = "ping";
        request.maxTokens = 400;
        // Goes through send() like other requests, so the test meets the same switch and URL
        // checks.
        Task<AIResponse> sending = send(std::move(request), testTimeout);
        const AIResponse response = co_await std::move(sending);
        outcome = ConnectionStatus::ok(response.model);
    } catch (const AIError& error) {
        // AIError is handled apart from other exceptions because it brings its own message key;
        // the general handler below falls back to the network message.
        log_.warning("AI connection test failed: " + redactedDescription(error));
        outcome = ConnectionStatus::failed(localized(error.userMessageKey()));
    } catch (const TaskCancelled&) {
        // Cancellation is passed on to the awaiter and produces no failed outcome.
        throw;
    } catch (const std::exception& error) {
        log_.error("AI connection test failed: " + redactedDescription(error));
        outcome = ConnectionStatus::failed(localized("ai.error.network"));
    }
    // The settings or the key changed while the test ran: its outcome no longer describes them.
    if (generation_ != startedAt) co_return;
    // The outcome is set on every path that gets here: the try block and two handlers assign it,
    // and the third rethrows.
    connectionStatus_.set(*outcome);
}

// Looks at the switch and the key only. The base URL is not examined, so makeProvider() can still
// throw after this returned true.
bool AIAssistantStore::canCallProvider() const {
    return settings().isEnabled && (!requiresAPIKey(settings().configuration.kind) || hasAPIKey());
}

bool AIAssistantStore::sendsToThisMachine() const { return isLoopbackHost(urlHost(settings().configuration.baseURL)); }

AIContextSanitizer::Level AIAssistantStore::sanitizationLevel() const {
    // Where the prompt goes decides, not the kind: a "local" kind pointed at another host is a cloud.
    return sendsToThisMachine() ? AIContextSanitizer::Level::local : AIContextSanitizer::Level::cloud;
}

// Derived from the UI language given at construction, so the key for prompt overrides stays the
// same for the store's lifetime.
AIPromptBuilder::ResponseLanguage AIAssistantStore::responseLanguage() const {
    return AIPromptBuilder::matchingUI(uiLanguage_);
}

std::optional<std::string> AIAssistantStore::systemPromptOverride() const {
    const auto found = settings().systemPromptOverrides.find(std::string(rawValue(responseLanguage())));
    if (found == settings().systemPromptOverrides.end()) return std::nullopt;
    return found->second;
}

std::string AIAssistantStore::effectiveSystemPrompt() const {
    // Trimming serves only the blank test; a usable override is returned exactly as stored, outer
    // blanks included.
    if (std::optional<std::string> text = systemPromptOverride(); text && !trimmed(*text).empty()) return *text;
    return AIPromptBuilder::defaultBase(responseLanguage());
}

namespace {

bool hasUsableAuthority(const std::string& url) {
    const std::string scheme = urlScheme(url);
    if (scheme != "http" && scheme != "https") return false;
    const std::string_view hostPart = authority(url);
    if (hostPart.empty() || hostPart.find('@') != std::string_view::npos) return false;
    return !urlHost(url).empty();
}

bool isPlainHTTPToAnotherHost(const std::string& url) {
    return urlScheme(url) == "http" && !isLoopbackHost(urlHost(url));
}

}  // namespace

bool AIAssistantStore::isAcceptableBaseURL(AIProviderKind kind, const std::string& url,
                                           const std::set<std::string>& confirmedPlainHTTP) {
    if (!hasUsableAuthority(url)) return false;
    // From here on the URL has a usable authority. Https and plain http to a loopback host are
    // accepted at this point; what remains is plain http to another machine.
    if (!isPlainHTTPToAnotherHost(url)) return true;
    // The whole prompt would cross the network in clear: only where the person said so, and never a key.
    return needsPlainHTTPConfirmation(kind, url) && confirmedPlainHTTP.contains(plainHTTPAddress(url));
}

bool AIAssistantStore::needsPlainHTTPConfirmation(AIProviderKind kind, const std::string& url) {
    return hasUsableAuthority(url) && isPlainHTTPToAnotherHost(url) && !requiresAPIKey(kind);
}

std::string AIAssistantStore::plainHTTPAddress(const std::string& url) {
    const std::string host = urlHost(url);
    if (host.empty()) return {};
    std::string_view rest = authority(url);
    // User information goes first, since it may contain a colon that would be taken for the port
    // separator.
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    // Dropping everything up to "]" removes the colons inside an IPv6 address: "[fe80::1]:8080"
    // leaves ":8080".
    if (const std::size_t bracket = rest.rfind(']'); bracket != std::string_view::npos) rest.remove_prefix(bracket + 1);
    std::string port = "80";
    // A colon with nothing after it, as in "nas:", keeps port 80.
    if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos && colon + 1 < rest.size())
        port = std::string(rest.substr(colon + 1));
    // A host containing colons is put in brackets, so that the port stays recognisable.
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// ---- the settings record ---------------------------------------------------------------------------------

Json JsonCodec<AIAssistantStore::Settings>::encode(const AIAssistantStore::Settings& v, JsonChannel channel) {
    Json automation = Json::object();
    automation["network"] = v.automation.network;
    automation["processLaunch"] = v.automation.processLaunch;
    automation["fileAccess"] = v.automation.fileAccess;
    Json overrides = Json::object();
    for (const auto& [language, text] : v.systemPromptOverrides) overrides[language] = text;
    Json j = Json::object();
    j["configuration"] = harrowmet::encode(v.configuration, channel);
    // Stored by name, so the record does not depend on the numeric order of the enumerators.
    j["workMode"] = std::string(json::enumName(v.workMode, aiWorkModeNames));
    j["automation"] = std::move(automation);
    j["isEnabled"] = v.isEnabled;
    j["learnsFromHistory"] = v.learnsFromHistory;
    j["systemPromptOverrides"] = std::move(overrides);
    // Left out when empty; decode() reads a missing list as empty, so the round trip gives equal
    // settings.
    if (!v.confirmedPlainHTTPAddresses.empty()) {
        Json confirmed = Json::array();
        for (const std::string& address : v.confirmedPlainHTTPAddresses) confirmed.push_back(address);
        j["confirmedPlainHTTPAddresses"] = std::move(confirmed);
    }
    return j;
}

AIAssistantStore::Settings JsonCodec<AIAssistantStore::Settings>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    AIAssistantStore::Settings s;
    s.configuration = json::codedField<AIProviderConfiguration>(j, "configuration", channel);
    s.workMode = json::field(j, "workMode", [](const Json& v) { return json::readEnum(v, aiWorkModeNames); });
    s.automation = json::field(j, "automation", [](const Json& a) {
        json::expectObject(a);
        AIAssistantStore::AutomationScopes scopes;
        // A missing flag reads as false, so leaving one out never grants an automation scope.
        const auto flag = [&a](std::string_view key) {
            return json::optionalField(a, key, json::readBool).value_or(false);
        };
        scopes.network = flag("network");
        scopes.processLaunch = flag("processLaunch");
        scopes.fileAccess = flag("fileAccess");
        return scopes;
    });
    s.isEnabled = json::boolField(j, "isEnabled");
    s.learnsFromHistory = json::boolField(j, "learnsFromHistory");
    s.systemPromptOverrides = json::field(j, "systemPromptOverrides", [](const Json& o) {
        json::expectObject(o);
        std::map<std::string, std::string> overrides;
        for (auto it = o.begin(); it != o.end(); ++it)
            overrides[it.key()] = json::withPath(it.key(), [&] { return json::readString(it.value()); });
        return overrides;
    });
    // Absent in records written before it existed: nothing confirmed.
    const std::optional<std::vector<std::string>> confirmed =
        json::optionalField(j, "confirmedPlainHTTPAddresses", [](const Json& a) {
            return json::arrayOf(a, [](const Json& e) { return json::readString(e); });
        });
    // The array becomes a set, so repeated addresses collapse into one.
    if (confirmed) s.confirmedPlainHTTPAddresses.insert(confirmed->begin(), confirmed->end());
    return s;
}

}  // namespace harrowmet
