/*
 * Turns the first ask of the queue into the content of a prompt and carries the person's answer
 * back to the ask centre. The free functions derive title, options, rows and count-down from one
 * ask and keep no state. `queueChanged` is the hub: it builds fresh content from the queue's
 * front, resets what belonged to the previous ask and emits `changed`, after which a view reads
 * the model again. Answers and suggestion requests run as tasks, so the queue may move on before
 * one finishes; both therefore carry the id of their ask instead of relying on what is in front.
 */
#include "Features/Activity/AskPromptModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Platform/Notifications/NotificationText.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {

namespace AskPromptTexts {

std::string displaySafe(std::string_view text) { return notificationText::plain(text); }

std::string programName(std::string_view identifier) {
    // A program known only by its path is named by its file; the whole path is in the details.
    if (!identifier.empty() && identifier.front() == '/') {
        // The text starts with '/', so the search finds at least that one. "/usr/bin/curl" gives
        // "curl"; "/opt/tool/" has nothing after its last slash and falls through to the whole
        // text, so the name is not left empty.
        const std::string_view name = identifier.substr(identifier.find_last_of('/') + 1);
        if (!name.empty()) return displaySafe(name);
    }
    return displaySafe(identifier);
}

std::optional<std::string> askingProgramPath(const PendingAsk& ask) {
    const AskRequest& r = ask.request;
    // A present identifier settles the result even when it is no path. With "org.example.app" and
    // a child "/usr/bin/python3" the answer is none, so the child's origin does not appear under
    // the application's name.
    if (r.bundleIdentifier) {
        if (r.bundleIdentifier->starts_with('/')) return r.bundleIdentifier;
        // The header names the application: what the accessing program is comes in the details.
        return std::nullopt;
    }
    if (ask.isFileAccess() && r.childDescription && r.childDescription->starts_with('/')) return r.childDescription;
    return std::nullopt;
}

// The kinds are tested in this order. A network ask is what remains, and any direction other than
// inbound gets the general network title.
std::string titleKey(const PendingAsk& ask) {
    if (ask.isProcessLaunch()) return "ask.title.process";
    if (ask.isFileAccess()) return "ask.title.file";
    if (ask.request.direction == NetworkDirection::inbound) return "ask.title.inbound";
    return "ask.title.network";
}

std::vector<RememberOption> rememberOptions(const PendingAsk& ask) {
    if (!ask.request.bundleIdentifier) return {};
    // This option comes first for every kind that has a list. `queueChanged` starts a new ask with
    // this scope and `answer` falls back to it, so a list without it would leave the prompt with
    // no matching choice.
    std::vector<RememberOption> options = {{"ask.remember.onlyThisTime", RememberScope::onlyThisTime}};
    if (ask.isProcessLaunch()) {
        options.push_back({"ask.remember.thisApp", RememberScope::thisApp});
    } else if (ask.isFileAccess()) {
        // The ask centre decides what "this app" remembers for a file: the folder of the rule.
        options.push_back({"ask.remember.thisFolder", RememberScope::thisApp});
    } else {
        options.push_back({"ask.remember.forOneHour", RememberScope::forOneHour});
        options.push_back({"ask.remember.exactHost", RememberScope::exactHost});
        // Subdomains need a name to hang on: an ask known only by its remote address ends with the
        // three options above.
        if (ask.request.remoteDomain) options.push_back({"ask.remember.hostAndSubdomains", RememberScope::hostAndSubdomains});
    }
    return options;
}

namespace {

LocalizedText shown(const std::optional<std::string>& text) {
    return LocalizedText::verbatim(text ? displaySafe(*text) : std::string("?"));
}

}  // namespace

std::vector<AskDetailRow> detailRows(const PendingAsk& ask, std::string_view homeDirectory) {
    const AskRequest& r = ask.request;
    std::vector<AskDetailRow> rows;
    if (ask.isFileAccess()) {
        const std::optional<std::string>& path = r.accessedPath ? r.accessedPath : r.filePath;
        rows.push_back({"ask.path",
                        LocalizedText::verbatim(path ? displaySafe(displayPath(*path, homeDirectory)) : std::string("?")),
                        {},
                        true});
        if (r.fileOperations) {
            // The operations are passed on as keys, not as finished text, so that the view can
            // translate them and join them by the rules of the current language.
            std::vector<std::string> keys;
            for (FileOperation operation : r.fileOperations->operations()) keys.emplace_back(title(operation));
            rows.push_back({"ask.operations", LocalizedText(), std::move(keys), false});
        }
        if (r.childDescription) rows.push_back({"ask.program", shown(r.childDescription), {}, true});
    } else if (ask.isProcessLaunch()) {
        // The launched program is preferred; the identifier stands in when the ask does not
        // describe it.
        rows.push_back({"ask.program", shown(r.childDescription ? r.childDescription : r.bundleIdentifier), {}, true});
    } else {
        // An inbound ask's remote end is where the connection comes from, not a destination.
        rows.push_back({r.direction == NetworkDirection::inbound ? "ask.source" : "ask.destination",
                        shown(r.remoteDomain ? r.remoteDomain : r.remoteAddress), {}, true});
        if (r.remotePort) rows.push_back({"ask.port", LocalizedText::verbatim(std::to_string(*r.remotePort)), {}, false});
        rows.push_back({"ask.direction", LocalizedText(std::string(title(r.direction))), {}, false});
    }
    return rows;
}

std::string countdown(Date now, Date expiresAt) {
    const double left = expiresAt.secondsSince1970 - now.secondsSince1970;
    // Rounding up keeps "0:00" for an ask that has really expired: 0.3 s left shows "0:01" and
    // 59.2 s shows "1:00". Negative, NaN and infinite differences become 0 before the cast, which
    // would be undefined for the last two. 125 s gives "2:05" and 3725 s gives "1:02:05".
    const std::int64_t seconds = left > 0 && std::isfinite(left) ? static_cast<std::int64_t>(std::ceil(left)) : 0;
    char buffer[48];
    if (seconds >= 3600)
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    else
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    return buffer;
}

}  // namespace AskPromptTexts

AskPromptModel::AskPromptModel(AskCenter& askCenter, ApplicationRegistry* registry, std::string homeDirectory,
                               Executor& mainExecutor, Clock& clock, AskAssistant* assistant, ProgramOriginLookup origins)
    : askCenter_(askCenter),
      registry_(registry),
      homeDirectory_(std::move(homeDirectory)),
      mainExecutor_(mainExecutor),
      clock_(clock),
      assistant_(assistant),
      origins_(std::move(origins)) {
    // The callback rebuilds the content of the same ask when an origin becomes known. The direct
    // call after it takes in asks that were queued before the model existed.
    originsChanged_ = origins_.subscribe([this] { queueChanged(); });
    queueChanged();
}

// The subscription's callback and the running tasks both use `this`, so both are stopped before
// any member is destroyed.
AskPromptModel::~AskPromptModel() {
    originsChanged_.cancel();
    tasks_.cancelAll();
}

void AskPromptModel::queueChanged() {
    const std::vector<PendingAsk>& queue = askCenter_.queue();
    if (queue.empty()) {
        const bool had = content_.has_value();
        content_.reset();
        if (had) changed.emit();
        return;
    }
    const PendingAsk& ask = queue.front();
    // Only the id decides whether the ask is new. A rebuild for the same ask, say because its
    // origin arrived or another ask joined the queue, keeps the chosen scope, the suggestion and
    // the arming time.
    const bool isNewFront = !content_ || content_->id != ask.id;
    AskPromptContent next;
    next.id = ask.id;
    next.titleKey = AskPromptTexts::titleKey(ask);
    next.appName = "?";
    std::optional<AppRecord> record;
    if (ask.request.bundleIdentifier) {
        next.appName = AskPromptTexts::programName(*ask.request.bundleIdentifier);
        if (registry_) {
            record = registry_->recordAuthorizedForBundle(*ask.request.bundleIdentifier, ask.request.teamIdentifier);
            if (record) {
                if (record->displayName) next.appName = AskPromptTexts::displaySafe(*record->displayName);
                next.iconName = registry_->icon(*record);
            }
        }
    } else if (ask.isFileAccess() && ask.request.childDescription) {
        // Nothing to remember it by, but the person still sees which program asks.
        next.appName = AskPromptTexts::programName(*ask.request.childDescription);
    }
    // The origin of the program named above: the registered application's, else the path it asks by.
    const std::optional<ProgramOrigin> origin =
        record ? origins_.of(*record) : origins_.of(AskPromptTexts::askingProgramPath(ask));
    if (origin) {
        next.origin = originText(*origin);
        next.isOutsidePackage = origin->kind == ProgramOrigin::Kind::notFromPackage;
    }
    next.rows = AskPromptTexts::detailRows(ask, homeDirectory_);
    next.rememberOptions = AskPromptTexts::rememberOptions(ask);
    next.expiresAt = ask.expiresAt;
    // The shown ask is not counted: three queued asks give a caption with 2. The test for two or
    // more also keeps a lone ask from showing 0.
    if (queue.size() >= 2)
        next.queuedCaption = LocalizedText("ask.queued %lld", {static_cast<std::int64_t>(queue.size() - 1)});
    if (isNewFront) {
        // Reset before anything can be answered: the scope and suggestion of the previous ask must
        // never travel with this one.
        scope_ = RememberScope::onlyThisTime;
        suggestion_.reset();
        suggestedDecision_.reset();
        isSuggestionDetailed_ = false;
        rearm();
    }
    // A rebuild that changes nothing visible stays silent, so views are not redrawn for it.
    if (content_ && *content_ == next && !isNewFront) return;
    content_ = std::move(next);
    changed.emit();
}

void AskPromptModel::panelShown() {
    rearm();
    changed.emit();
}

// Both a new first ask and the panel's appearance come through here, and the later one counts. If
// the panel appears 300 ms after the ask was taken, input opens 1050 ms after the ask was taken.
// The timer only announces the moment by emitting `changed`; `isArmed` compares the clock itself.
void AskPromptModel::rearm() {
    armedAt_ = addSaturating(clock_.now(), armingInterval);
    armingTimer_ = ScopedTimer(clock_.schedule(armedAt_, mainExecutor_, [this] { changed.emit(); }));
}

bool AskPromptModel::isArmed() const { return clock_.now() >= armedAt_; }

void AskPromptModel::setScope(RememberScope scope) {
    if (!content_ || scope == scope_) return;
    const bool offered = std::any_of(content_->rememberOptions.begin(), content_->rememberOptions.end(),
                                     [scope](const RememberOption& o) { return o.scope == scope; });
    if (!offered) return;
    scope_ = scope;
    changed.emit();
}

bool AskPromptModel::answer(NetworkVerdict verdict, const Uuid& shownId, RememberScope shownScope) {
    if (!isArmed() || answered_ == shownId) return false;
    const std::vector<PendingAsk>& queue = askCenter_.queue();
    // The whole queue is searched, not just its front, because the ask that was drawn may have
    // been overtaken by the time the click arrives.
    const auto ask = std::find_if(queue.begin(), queue.end(), [&](const PendingAsk& a) { return a.id == shownId; });
    if (ask == queue.end()) return false;
    // The options are derived again from the queued ask, since `content_` may already describe
    // another one. A scope that does not fit is narrowed to a single use instead of losing the
    // answer.
    const std::vector<RememberOption> offered = AskPromptTexts::rememberOptions(*ask);
    const bool isOffered = std::any_of(offered.begin(), offered.end(),
                                       [shownScope](const RememberOption& o) { return o.scope == shownScope; });
    // A second click or key before the queue moves on must not answer again.
    answered_ = shownId;
    tasks_.spawn(mainExecutor_, resolve(shownId, verdict, isOffered ? shownScope : RememberScope::onlyThisTime));
    return true;
}

void AskPromptModel::interacted(const Uuid& shownId) {
    // A press aimed at an ask that has left the front is ignored, so it cannot open the keys for
    // its successor. Further presses on the same ask emit nothing.
    if (!content_ || content_->id != shownId || keysFor_ == shownId) return;
    keysFor_ = shownId;
    changed.emit();
}

bool AskPromptModel::takesKeys() const { return isArmed() && content_ && keysFor_ == content_->id; }

bool AskPromptModel::answerByKey(NetworkVerdict verdict, const Uuid& shownId, RememberScope shownScope) {
    // The press is checked here; arming, repetition and presence in the queue are left to
    // `answer`, so keys and clicks share those rules.
    if (keysFor_ != shownId) return false;
    return answer(verdict, shownId, shownScope);
}

// The parameters are taken by value because the coroutine can outlive the caller's variables;
// `shownId` in `answer` is only a reference.
Task<void> AskPromptModel::resolve(Uuid id, NetworkVerdict verdict, RememberScope scope) {
    co_await askCenter_.resolve(id, verdict, scope);
}

bool AskPromptModel::showsSuggestionArea() const { return assistant_ && content_ && assistant_->offersSuggestions(); }

std::optional<std::pair<std::string, SemanticStatus>> AskPromptModel::suggestionChip() const {
    if (!suggestion_ || !suggestedDecision_) return std::nullopt;
    switch (*suggestedDecision_) {
        case AskAssistant::Decision::allow: return std::pair{std::string("ask.allow"), SemanticStatus::allow};
        case AskAssistant::Decision::block: return std::pair{std::string("ask.block"), SemanticStatus::block};
        case AskAssistant::Decision::unsure: return std::nullopt;
    }
    return std::nullopt;
}

bool AskPromptModel::isSuggesting() const { return content_ && suggestingFor_ == content_->id; }

void AskPromptModel::requestSuggestion(AskAssistant::Depth depth) {
    if (!showsSuggestionArea() || isSuggesting()) return;
    const std::vector<PendingAsk>& queue = askCenter_.queue();
    // The request is copied from the queue, so the queue's front has to be the ask that `content_`
    // shows. Between a change of the queue and the next `queueChanged` they can differ, and then
    // nothing is sent.
    if (queue.empty() || queue.front().id != content_->id) return;
    suggestingFor_ = content_->id;
    isSuggestionDetailed_ = depth == AskAssistant::Depth::detailed;
    // Announced before the task starts, so that the view can show the request as running.
    changed.emit();
    tasks_.spawn(mainExecutor_, fetchSuggestion(content_->id, queue.front().request, depth));
}

Task<void> AskPromptModel::fetchSuggestion(Uuid id, AskRequest request, AskAssistant::Depth depth) {
    std::optional<AskAssistant::Suggestion> result;
    try {
        result = co_await assistant_->suggest(std::move(request), depth);
    } catch (...) {
        result.reset();
    }
    // The mark is cleared only by its own request. If A's reply arrives after B moved to the front
    // and started a request, `suggestingFor_` holds B and stays, and the check below drops A's
    // text.
    if (suggestingFor_ == id) suggestingFor_.reset();
    // A reply for an ask no longer in front is dropped; it must not land on the next one.
    if (!content_ || content_->id != id) {
        changed.emit();
        co_return;
    }
    if (result) {
        suggestion_ = LocalizedText::verbatim(result->response);
        suggestedDecision_ = result->decision;
    } else {
        suggestion_ = LocalizedText("ask.suggestion.unavailable");
        suggestedDecision_.reset();
    }
    changed.emit();
}

}  // namespace harrowmet
