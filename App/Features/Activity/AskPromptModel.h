#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Application/Services/Activity/AskCenter.h"
#include "Application/Services/Activity/PendingAsk.h"
#include "Features/Activity/AskAssistant.h"
#include "FirewallCore/Support/Uuid.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/TaskScope.h"
#include "Platform/Concurrency/Timer.h"
#include "UI/DesignSystem/SemanticStatus.h"
#include "UI/Localization/LocalizedText.h"
#include "UI/PolicyPresentation/ProgramOriginText.h"

namespace harrowmet {

class ApplicationRegistry;

/// One labelled row of the prompt's details. `value` is shown as plain text; `listKeys`, when not
/// empty, replaces it by the localised names of those keys joined as a list of the current language.
struct AskDetailRow {
    std::string labelKey;
    LocalizedText value;
    std::vector<std::string> listKeys;
    /// One line, shortened in the middle, the whole text as tooltip.
    bool elidesMiddle = false;
    friend bool operator==(const AskDetailRow&, const AskDetailRow&) = default;
};

struct RememberOption {
    std::string key;
    RememberScope scope;
    friend bool operator==(const RememberOption&, const RememberOption&) = default;
};

/// What the panel shows of its first ask.
struct AskPromptContent {
    Uuid id;
    std::string titleKey;
    /// The registry's name, else the identifier (a program known by its path: its file name); "?"
    /// without an identifier.
    std::string appName;
    /// Where the asking program comes from ("origin.*"); none while that is looked up or when the
    /// ask names no program by its path.
    std::optional<LocalizedText> origin;
    /// Not from a package: drawn orange, as on the application's page.
    bool isOutsidePackage = false;
    /// The registry's icon name; empty for the generic application icon.
    std::string iconName;
    std::vector<AskDetailRow> rows;
    /// Empty: no remember picker (an ask without a bundle identifier).
    std::vector<RememberOption> rememberOptions;
    Date expiresAt;
    /// "ask.queued %lld" with the asks behind the shown one; none with a single ask.
    std::optional<LocalizedText> queuedCaption;
    friend bool operator==(const AskPromptContent&, const AskPromptContent&) = default;
};

namespace AskPromptTexts {
/// "ask.title.process", "ask.title.file", "ask.title.inbound" or "ask.title.network".
std::string titleKey(const PendingAsk& ask);
/// Every option the kind offers, in order; empty without a bundle identifier.
std::vector<RememberOption> rememberOptions(const PendingAsk& ask);
/// The detail rows of the ask's kind; missing values show "?" or drop their row.
std::vector<AskDetailRow> detailRows(const PendingAsk& ask, std::string_view homeDirectory);
/// "m:ss", or "h:mm:ss" from an hour on; zero once `expiresAt` has passed.
std::string countdown(Date now, Date expiresAt);
/// The texts an asking program controls, made fit to show: valid UTF-8 on one line, without control
/// characters or the marks that could make a name read backwards.
std::string displaySafe(std::string_view text);
/// The name shown for an asking application's identifier: a path's last component, else the
/// identifier itself, made fit to show.
std::string programName(std::string_view identifier);
/// The path of the program an ask names when no registered application does: the identifier when it
/// is a path, else for a file access without identifier the accessing executable; none otherwise.
std::optional<std::string> askingProgramPath(const PendingAsk& ask);
}  // namespace AskPromptTexts

/// The prompt's state for the ask centre's first ask: what is shown, the chosen remember scope, the
/// suggestion, and whether input is taken yet. Main thread only; tasks run on `mainExecutor`.
///
/// The panel never answers an ask the person did not see: the scope and the suggestion are reset in
/// the same call that notices a new first ask, input is ignored for `armingInterval` after the panel
/// appears or its first ask changes, and an answer names the ask and the scope that were on screen.
/// A key answers only an ask the person has pressed on: after a click the panel keeps the keyboard
/// focus, and a key typed for another window must not answer the ask that took the front meanwhile.
class AskPromptModel {
public:
    static constexpr Duration armingInterval = std::chrono::milliseconds(750);

    /// `registry` and `assistant` may be null; both must outlive the model. The shown ask follows
    /// `origins` as it learns (without arming again: the ask is the same).
    AskPromptModel(AskCenter& askCenter, ApplicationRegistry* registry, std::string homeDirectory,
                   Executor& mainExecutor, Clock& clock, AskAssistant* assistant = nullptr,
                   ProgramOriginLookup origins = {});
    AskPromptModel(const AskPromptModel&) = delete;
    AskPromptModel& operator=(const AskPromptModel&) = delete;
    ~AskPromptModel();

    /// Reads the queue again; a new first ask resets scope and suggestion and re-arms the input.
    void queueChanged();
    /// The panel came into view: input waits for the arming interval again.
    void panelShown();

    const std::optional<AskPromptContent>& content() const { return content_; }
    RememberScope scope() const { return scope_; }
    /// Ignored for a scope the shown ask does not offer.
    void setScope(RememberScope scope);
    /// Whether clicks and keys are taken now.
    bool isArmed() const;
    /// Wall time for the count-down.
    Date currentDate() const { return clock_.currentDate(); }

    /// The person's answer to the ask `shownId` with the scope that was on screen. Ignored (false)
    /// while not armed, when that ask is no longer queued or was answered already; a scope the ask's
    /// kind does not offer becomes onlyThisTime. The answer goes to the ask centre in a task.
    bool answer(NetworkVerdict verdict, const Uuid& shownId, RememberScope shownScope);
    /// The person pressed on the panel (or chose on it) while `shownId` was drawn: keys may answer it.
    void interacted(const Uuid& shownId);
    /// Whether a key may answer the shown ask now (armed, and pressed on since it took the front).
    bool takesKeys() const;
    /// `answer` for a key: also ignored (false) unless the person pressed on this ask first.
    bool answerByKey(NetworkVerdict verdict, const Uuid& shownId, RememberScope shownScope);

    // ---- suggestion ------------------------------------------------------------------------------
    bool showsSuggestionArea() const;
    /// The reply as written, or "ask.suggestion.unavailable" when the request failed.
    const std::optional<LocalizedText>& suggestion() const { return suggestion_; }
    std::optional<AskAssistant::Decision> suggestedDecision() const { return suggestedDecision_; }
    /// The chip beside a suggestion that decides: what it advises ("ask.allow", "ask.block") in its
    /// colour; none for an unsure or missing decision. It names the advice, not an outcome.
    std::optional<std::pair<std::string, SemanticStatus>> suggestionChip() const;
    /// A request for the shown ask is running.
    bool isSuggesting() const;
    bool isSuggestionDetailed() const { return isSuggestionDetailed_; }
    /// Starts a request for the shown ask; a reply that arrives after the first ask changed is dropped.
    void requestSuggestion(AskAssistant::Depth depth);

    /// Once per change of what is shown.
    Signal<> changed;

private:
    void rearm();
    Task<void> resolve(Uuid id, NetworkVerdict verdict, RememberScope scope);
    Task<void> fetchSuggestion(Uuid id, AskRequest request, AskAssistant::Depth depth);

    AskCenter& askCenter_;
    ApplicationRegistry* registry_;
    std::string homeDirectory_;
    Executor& mainExecutor_;
    Clock& clock_;
    AskAssistant* assistant_;
    ProgramOriginLookup origins_;
    Subscription originsChanged_;

    std::optional<AskPromptContent> content_;
    RememberScope scope_ = RememberScope::onlyThisTime;
    std::optional<LocalizedText> suggestion_;
    std::optional<AskAssistant::Decision> suggestedDecision_;
    std::optional<Uuid> suggestingFor_;
    /// The ask last answered here, until the ask centre has taken it off the queue.
    std::optional<Uuid> answered_;
    /// The ask the person last pressed on; keys answer only while it is the one in front.
    std::optional<Uuid> keysFor_;
    bool isSuggestionDetailed_ = false;
    Instant armedAt_{};
    ScopedTimer armingTimer_;
    TaskScope tasks_;  // last: its tasks go before what they use
};

}  // namespace harrowmet
