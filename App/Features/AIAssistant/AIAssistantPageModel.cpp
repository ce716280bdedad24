/*
 * Backs the assistant's settings page: it holds the typed drafts, checks them, writes them to the
 * store and works out what the page shows. Most actions follow one path: a public method builds a
 * closure over plain values, a task hands it to store_.update(), the store's observers fire, and
 * changed tells the view to read the model again. Drafts are separate from the settings, so
 * appear() loads them and disappear() commits them. The key takes its own synchronous path through
 * commitAPIKey(), which has to run before the provider changes or a test starts. The audit may be
 * null and is checked before use.
 */
#include "Features/AIAssistant/AIAssistantPageModel.h"

#include "AIKit/Providers/CurlTransport.h"
#include "FirewallCore/Support/JsonCoding.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {

namespace {

// Narrows a view from both ends and copies once at the end, so text of blanks alone gives an empty
// string. Line breaks are kept, unlike in commitAPIKey().
std::string trimmedSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

// The separator goes before each label but the first: {"a", "b"} gives "a, b", one label stands
// alone, and no labels give an empty string.
std::string joinedLabels(const std::vector<std::string>& labels) {
    std::string out;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i) out += ", ";
        out += labels[i];
    }
    return out;
}

}  // namespace

AIAssistantPageModel::AIAssistantPageModel(AIAssistantStore& store, AIAssistantService& service, AIDecisionAudit* audit,
                                           Executor& main)
    : store_(store), service_(service), audit_(audit), main_(main) {
    // The observers capture this, so the model must stay at one address while the subscriptions
    // live. Each ignores the value it is handed, because the view reads the current state again on
    // changed.
    subscriptions_.push_back(store_.observeSettings([this](const auto&) { changed.emit(); }));
    subscriptions_.push_back(store_.observeHasAPIKey([this](const auto&) { changed.emit(); }));
    subscriptions_.push_back(store_.observeLastError([this](const auto&) { changed.emit(); }));
    subscriptions_.push_back(store_.observeConnectionStatus([this](const auto&) { changed.emit(); }));
    if (audit_) subscriptions_.push_back(audit_->observeEntries([this](const auto&) { changed.emit(); }));
}

// Tasks started here belong to tasks_ and end with the page. Work that must outlast the page has
// to be spawned outside it, as disappear() does.
void AIAssistantPageModel::start(Task<void> task) { tasks_.spawn(main_, std::move(task)); }

// Reloads the endpoint drafts from the stored settings, dropping unsaved text, an earlier refusal
// and a plain-http URL still waiting for confirmation. apiKeyDraft is left alone.
void AIAssistantPageModel::appear() {
    baseURLDraft = settings().configuration.baseURL;
    modelDraft = settings().configuration.model;
    shownProfile = service_.currentPreferenceProfile();
    endpointErrorKey.reset();
    plainHTTPConfirmationURL.reset();
    changed.emit();
}

// The key is stored at once. The endpoint drafts are also read at once, by endpointMutation(), and
// only the finished closure goes to the task, so nothing in it refers back to the page.
void AIAssistantPageModel::disappear() {
    commitAPIKey();
    // Not one of the page's tasks: the page may go right after it left the screen.
    spawn(main_, applyUpdate(&store_, endpointMutation()));
}

// Static, with the store passed as a pointer, so the coroutine holds no reference to the model and
// needs only the store to outlive it.
Task<void> AIAssistantPageModel::applyUpdate(AIAssistantStore* store, std::function<void(AIAssistantStore::Settings&)> mutate) {
    Task<void> updating = store->update(std::move(mutate));
    co_await std::move(updating);
}

// Returns true when the key was stored and also when there was nothing to store; false means only
// that the store refused it. Trimming works on a copy, so a refused key stays in the draft as
// typed, and so does a draft of blanks alone.
bool AIAssistantPageModel::commitAPIKey() {
    std::string key = apiKeyDraft;
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!key.empty() && isSpace(key.front())) key.erase(key.begin());
    while (!key.empty() && isSpace(key.back())) key.pop_back();
    if (key.empty()) return true;  // an empty field never removes a stored key
    if (!store_.setAPIKey(key)) return false;
    // Wiping has to come before clear(), which resets the length but need not erase the characters
    // from the buffer.
    wipeSecret(apiKeyDraft);
    apiKeyDraft.clear();
    changed.emit();
    return true;
}

Task<void> AIAssistantPageModel::commitEndpoint() {
    Task<void> updating = store_.update(endpointMutation());
    co_await std::move(updating);
}

// Judges the endpoint drafts now and returns the write for later. The judging part updates the
// error key, the held URL and the draft and emits changed; the returned closure touches nothing
// but the settings it is given.
std::function<void(AIAssistantStore::Settings&)> AIAssistantPageModel::endpointMutation() {
    std::string raw = trimmedSpacesAndTabs(baseURLDraft);
    if (!raw.empty() && raw.find("://") == std::string::npos) raw = "https://" + raw;
    const AIProviderKind kind = settings().configuration.kind;
    // An empty draft fails here, which makes valid and confirmable false too: no error appears and
    // the stored URL stays as it was.
    const bool parses = !raw.empty() && !urlScheme(raw).empty() && !urlHost(raw).empty();
    // A refused endpoint (user information; a key over plain http to another machine) is not stored;
    // plain http to another machine without a key waits for the person's confirmation.
    const bool valid =
        parses && AIAssistantStore::isAcceptableBaseURL(kind, raw, settings().confirmedPlainHTTPAddresses);
    const bool confirmable = parses && !valid && AIAssistantStore::needsPlainHTTPConfirmation(kind, raw);
    // Assigned on each commit, so a URL held from an earlier attempt is dropped once another is
    // typed. A held URL always comes with the plain-http message; a URL that parses but is neither
    // valid nor confirmable gets the refusal.
    plainHTTPConfirmationURL = confirmable ? std::optional<std::string>(raw) : std::nullopt;
    endpointErrorKey = confirmable                ? std::optional<std::string>("ai.baseURL.plainHTTP")
                       : parses && !valid ? std::optional<std::string>("ai.baseURL.refused")
                                          : std::nullopt;
    const std::string model = trimmedSpacesAndTabs(modelDraft);
    // Shows the completed URL, scheme included, in the field. A URL that was not accepted stays as
    // typed, so it can be corrected.
    if (valid) baseURLDraft = raw;
    changed.emit();
    // Captures copies because it may run after the drafts have changed or the page has gone. URL
    // and model are written independently: a refused URL does not hold back a new model, and an
    // empty model keeps the stored one.
    std::function<void(AIAssistantStore::Settings&)> mutate = [valid, raw, model](AIAssistantStore::Settings& s) {
        if (valid) s.configuration.baseURL = raw;
        if (!model.empty()) s.configuration.model = model;
    };
    return mutate;
}

void AIAssistantPageModel::submitEndpoint() { start(commitEndpoint()); }

Task<void> AIAssistantPageModel::confirmPlainHTTPTask() {
    if (!plainHTTPConfirmationURL) co_return;
    // Copied before the reset below, which destroys the held string. Clearing it before the wait
    // also makes a second confirmation find nothing and return.
    const std::string url = *plainHTTPConfirmationURL;
    plainHTTPConfirmationURL.reset();
    endpointErrorKey.reset();
    baseURLDraft = url;
    changed.emit();
    // The confirmation and the URL go into one change, so the URL is not stored without the
    // confirmation that makes it acceptable.
    std::function<void(AIAssistantStore::Settings&)> mutate = [url](AIAssistantStore::Settings& s) {
        s.confirmedPlainHTTPAddresses.insert(AIAssistantStore::plainHTTPAddress(url));
        s.configuration.baseURL = url;
    };
    Task<void> updating = store_.update(std::move(mutate));
    co_await std::move(updating);
}

void AIAssistantPageModel::confirmPlainHTTP() { start(confirmPlainHTTPTask()); }

Task<void> AIAssistantPageModel::updateTask(std::function<void(AIAssistantStore::Settings&)> mutate) {
    Task<void> updating = store_.update(std::move(mutate));
    co_await std::move(updating);
}

void AIAssistantPageModel::setEnabled(bool on) {
    start(updateTask([on](AIAssistantStore::Settings& s) { s.isEnabled = on; }));
}

void AIAssistantPageModel::chooseProvider(AIProviderKind kind) {
    // Choosing the current provider again must do nothing, since chooseProviderTask() would
    // replace a customised URL and model with defaults.
    if (kind == settings().configuration.kind) return;
    // The key typed so far belongs to the provider it was typed for.
    commitAPIKey();
    // A draft is left over when the store refused the key or the text was only blanks. It is wiped
    // so that a later commit cannot store it for the new provider.
    if (!apiKeyDraft.empty()) {
        wipeSecret(apiKeyDraft);
        apiKeyDraft.clear();
    }
    start(chooseProviderTask(kind));
}

Task<void> AIAssistantPageModel::chooseProviderTask(AIProviderKind kind) {
    std::function<void(AIAssistantStore::Settings&)> mutate = [kind](AIAssistantStore::Settings& s) {
        // Replaces the whole configuration, so the URL and model of the previous provider are not
        // carried over.
        s.configuration = AIProviderConfiguration(kind);
    };
    Task<void> updating = store_.update(std::move(mutate));
    co_await std::move(updating);
    // The drafts must follow by hand; otherwise the next commit would write the old provider's URL
    // and model into the new configuration.
    baseURLDraft = defaultBaseURL(kind);
    modelDraft = defaultModel(kind);
    endpointErrorKey.reset();
    plainHTTPConfirmationURL.reset();
    changed.emit();
}

void AIAssistantPageModel::setWorkMode(AIAssistantStore::WorkMode mode) {
    start(updateTask([mode](AIAssistantStore::Settings& s) { s.workMode = mode; }));
}

void AIAssistantPageModel::setAutomation(AskKind kind, bool on) {
    // Each kind sets its own flag and leaves the other two alone. With no default case, a compiler
    // can warn when a kind is added.
    start(updateTask([kind, on](AIAssistantStore::Settings& s) {
        switch (kind) {
            case AskKind::network: s.automation.network = on; break;
            case AskKind::processLaunch: s.automation.processLaunch = on; break;
            case AskKind::fileAccess: s.automation.fileAccess = on; break;
        }
    }));
}

void AIAssistantPageModel::setLearning(bool on) {
    start(updateTask([on](AIAssistantStore::Settings& s) { s.learnsFromHistory = on; }));
}

// The profile is a snapshot taken here and in appear(); the subscriptions do not renew it.
void AIAssistantPageModel::refreshProfile() {
    shownProfile = service_.currentPreferenceProfile();
    changed.emit();
}

void AIAssistantPageModel::removeAPIKey() { store_.setAPIKey(std::nullopt); }

// Emits on each edit because showsRemoveKey() depends on whether this draft is empty.
void AIAssistantPageModel::editAPIKey(std::string text) {
    apiKeyDraft = std::move(text);
    changed.emit();
}

void AIAssistantPageModel::testConnection() {
    // Stops when the key was refused, so the test does not run with an earlier key while another
    // one is in the field.
    if (!commitAPIKey()) return;
    start(testTask());
}

// Waits for the endpoint to be written before testing. A refused URL does not stop the test, which
// then runs with the URL already stored.
Task<void> AIAssistantPageModel::testTask() {
    co_await commitEndpoint();
    co_await store_.testConnection();
}

void AIAssistantPageModel::pin(const AIDecisionAudit::Entry& entry) {
    // An entry already being pinned is skipped, so a repeated click does not start a second pin.
    if (!audit_ || audit_->isPinning(entry.id)) return;
    start(audit_->pin(entry));
    changed.emit();
}

void AIAssistantPageModel::dismiss(const AIDecisionAudit::Entry& entry) {
    if (audit_) audit_->remove(entry);
}

void AIAssistantPageModel::clearAudit() {
    if (audit_) audit_->clear();
}

// Gives a translation key, not display text; the view localises it.
std::string AIAssistantPageModel::providerTitle(AIProviderKind kind) { return "ai.provider." + std::string(rawValue(kind)); }

std::string AIAssistantPageModel::workModeTitle(AIAssistantStore::WorkMode mode) {
    return "ai.workMode." + std::string(json::enumName(mode, aiWorkModeNames));
}

// The compatible provider shows the field even where requiresAPIKey() does not demand a key, so
// that one can still be entered.
bool AIAssistantPageModel::showsKeyField() const {
    const AIProviderKind kind = settings().configuration.kind;
    return requiresAPIKey(kind) || kind == AIProviderKind::openAICompatible;
}

bool AIAssistantPageModel::isTesting() const {
    return store_.connectionStatus().status == AIAssistantStore::ConnectionStatus::Case::testing;
}

bool AIAssistantPageModel::isTestEnabled() const { return settings().isEnabled && !isTesting(); }

// The status text has two uses: on success it fills the visible label, on failure it becomes the
// tooltip beside a fixed label. While testing there is no chip, which leaves the space to the
// progress bar.
std::optional<AIAssistantPageModel::Chip> AIAssistantPageModel::connectionChip() const {
    const AIAssistantStore::ConnectionStatus& status = store_.connectionStatus();
    switch (status.status) {
        case AIAssistantStore::ConnectionStatus::Case::ok:
            return Chip{LocalizedText("ai.connection.ok %@", {status.text}), SemanticStatus::allow, {}};
        case AIAssistantStore::ConnectionStatus::Case::failed:
            return Chip{LocalizedText("ai.connection.failed"), SemanticStatus::block, status.text};
        case AIAssistantStore::ConnectionStatus::Case::untested:
        case AIAssistantStore::ConnectionStatus::Case::testing: return std::nullopt;
    }
    return std::nullopt;
}

std::string AIAssistantPageModel::workModeFooterKey() const {
    return showsAutomationSwitches() ? "ai.section.workMode.automaticFooter" : "ai.section.workMode.footer";
}

// Gives up to three lines in a fixed order: blocked, allowed, usual mode. With blocked labels "a"
// and "b" and nothing else, the result is one line with the argument "a, b".
std::vector<LocalizedText> AIAssistantPageModel::profileLines() const {
    if (shownProfile.isEmpty()) return {LocalizedText("ai.learning.empty")};
    std::vector<LocalizedText> lines;
    if (!shownProfile.frequentlyBlocked.empty())
        lines.emplace_back("ai.learning.blocks %@", std::vector<LocalizedText::Argument>{joinedLabels(shownProfile.frequentlyBlocked)});
    if (!shownProfile.frequentlyAllowed.empty())
        lines.emplace_back("ai.learning.allows %@", std::vector<LocalizedText::Argument>{joinedLabels(shownProfile.frequentlyAllowed)});
    if (shownProfile.usualMode)
        lines.emplace_back("ai.learning.mode %@",
                           std::vector<LocalizedText::Argument>{nested(LocalizedText(std::string(title(*shownProfile.usualMode))))});
    return lines;
}

// Rows copy what they show, so they stay usable after the audit drops an entry. They keep the
// order of the audit.
std::vector<AIAssistantPageModel::AuditRow> AIAssistantPageModel::auditRows() const {
    std::vector<AuditRow> rows;
    if (!audit_) return rows;
    for (const AIDecisionAudit::Entry& entry : audit_->entries()) {
        AuditRow row;
        row.entry = entry;
        row.verdict = entry.allowed ? Chip{LocalizedText("verdict.allow"), SemanticStatus::allow, {}}
                                    : Chip{LocalizedText("verdict.block"), SemanticStatus::block, {}};
        row.title = audit_->displayName(entry);
        row.target = entry.displayTarget;
        row.reason = entry.reason;
        row.pinKey = AIDecisionAudit::pinEffectKey(entry);
        row.isPinning = audit_->isPinning(entry.id);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<std::string> AIAssistantPageModel::alertMessageKey() const {
    if (const auto& error = store_.lastError()) return error->messageKey;
    return std::nullopt;
}

// Keys written out here must be kept up to date by hand when the page gains a text. Provider and
// work mode titles are added from their own tables below, so new cases there are picked up.
std::vector<std::string> AIAssistantPageModel::localizationKeys() {
    std::vector<std::string> keys = {
        "sidebar.aiAssistant", "ai.section.service", "ai.section.service.footer", "ai.enabled", "ai.provider",
        "ai.baseURL", "ai.baseURL.refused", "ai.model", "ai.apiKey", "ai.apiKey.stored", "ai.apiKey.prompt",
        "ai.apiKey.remove", "ai.testConnection", "ai.connection.ok %@", "ai.connection.failed", "ai.section.workMode",
        "ai.section.workMode.footer", "ai.section.workMode.automaticFooter", "ai.workMode", "ai.automation.network",
        "ai.automation.process", "ai.automation.fileAccess", "ai.section.learning", "ai.section.learning.footer",
        "ai.learning.enabled", "ai.learning.empty", "ai.learning.blocks %@", "ai.learning.allows %@",
        "ai.learning.mode %@", "ai.learning.refresh", "ai.section.audit", "ai.section.audit.footer", "ai.audit.clear",
        "ai.audit.actions", "ai.audit.pin", "ai.audit.dismiss", "ai.audit.pin.launchAllow", "ai.audit.pin.launchBlock",
        "ai.audit.pin.fileAllow", "ai.audit.pin.fileBlock", "ai.audit.pin.hostAllow", "ai.audit.pin.hostBlock",
        "verdict.allow", "verdict.block", "ai.section.privacy", "ai.privacy.level", "ai.privacy.local",
        "ai.privacy.cloud", "ai.privacy.neverSent", "ai.section.safety", "ai.safety.boundary", "ai.section.review",
        "ai.review.global", "ai.section.review.footer", "ai.section.review.noKeyFooter", "ai.section.advanced",
        "ai.section.advanced.footer", "ai.prompt.editor.open", "ai.scene.reviewGlobal", "error.generic",
        "ai.error.network", "ai.error.invalidResponse", "ai.error.provider", "ai.error.notConfigured",
        "ai.error.missingKey", "ai.error.unauthorized", "ai.error.rateLimited", "ai.error.truncated",
        "ai.error.busy", "ai.error.keyStore", "ai.baseURL.plainHTTP", "ai.baseURL.plainHTTP.confirm",
    };
    for (AIProviderKind kind : aiProviderKindAllCases) keys.push_back(providerTitle(kind));
    for (const auto& [mode, name] : aiWorkModeNames) keys.push_back(workModeTitle(mode));
    return keys;
}

}  // namespace harrowmet
