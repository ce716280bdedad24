/*
 * Collects, in one sorted set without duplicates, the text keys that the ask prompt, the feed and
 * the detail page look up. Keys that a function chooses are gathered by calling that function over
 * its possible inputs: made-up asks go through AskPromptTexts, and enum values go through the
 * title overloads and whyKey. Keys that the screens name directly are written out as literals, so
 * a new one has to be added here by hand. The set is built afresh on each call and nothing is kept
 * between calls.
 */
#include "Features/Activity/ActivityKeys.h"

#include "Features/Activity/ActivityDetailModel.h"
#include "Features/Activity/ActivityFeedModel.h"
#include "Features/Activity/ActivityNaming.h"
#include "Features/Activity/AskPromptModel.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {
namespace {

PendingAsk ask(AskKind kind, NetworkDirection direction, bool withDomain) {
    return PendingAsk(Uuid{}, AskRequest(std::string("app"), std::nullopt, withDomain ? std::optional<std::string>("h") : std::nullopt,
                                         std::string("1.1.1.1"), 443, NetworkProtocol::any, direction, kind,
                                         std::string("p"), std::string("/f"), std::nullopt, std::string("/f"),
                                         FileOperationSet(std::vector<FileOperation>{FileOperation::read})),
                      Date::fromSecondsSince1970(0), Date::fromSecondsSince1970(0));
}

}  // namespace

std::set<std::string> activityLocalizationKeys() {
    std::set<std::string> keys;
    // The prompt over every kind and direction.
    for (AskKind kind : {AskKind::network, AskKind::processLaunch, AskKind::fileAccess})
        for (NetworkDirection direction : networkDirectionAllCases)
            for (bool withDomain : {false, true}) {
                // One ask per combination: the three kinds, times the directions, times with and
                // without a domain. The kinds are listed by hand above, so a new AskKind must be
                // added there, while directions follow networkDirectionAllCases.
                const PendingAsk a = ask(kind, direction, withDomain);
                keys.insert(AskPromptTexts::titleKey(a));
                for (const RememberOption& option : AskPromptTexts::rememberOptions(a)) keys.insert(option.key);
                for (const AskDetailRow& row : AskPromptTexts::detailRows(a, "/home/x")) {
                    keys.insert(row.labelKey);
                    // A verbatim value is literal text, such as a path, and has no key to look up;
                    // an empty value has none either. Only the remaining values contribute a key,
                    // whereas the row's label always does.
                    if (!row.value.isVerbatim() && !row.value.isEmpty()) keys.insert(row.value.key());
                }
            }
    // Placeholders such as %lld are part of the key, so the spelling here must match the lookup
    // exactly.
    for (const char* key : {"ask.remember", "ask.timeout.remaining", "ask.queued %lld", "ask.block", "ask.allow",
                            "ask.suggestion.ask", "ask.suggestion", "ask.suggestion.unavailable", "ai.insight.thinking",
                            "ai.insight.detail", "ask.notification.show", "app.name"})
        keys.insert(key);

    // The feed.
    for (FilterChip chip : filterChipAllCases) keys.insert(std::string(title(chip)));
    // The title overloads return string views, which do not convert implicitly to std::string,
    // hence the explicit copies. Outcome asked, for example, adds "verdict.ask".
    for (ActivityEvent::Outcome outcome : activityEventOutcomeAllCases) keys.insert(std::string(title(outcome)));
    for (const char* key :
         {"activity.summary.total", "activity.summary.allowed", "activity.summary.blocked", "activity.summary.asked",
          "activity.summary.subjects", "activity.summary.network %lld %lld", "activity.summary.files %lld %lld",
          "activity.summary.programs %lld %lld", "activity.showApple", "activity.showApple.help",
          "activity.dropped %lld", "activity.dropped.info", "activity.search.prompt", "activity.search.noResults %@",
          "activity.pending %lld", "activity.pending.hint", "activity.empty.title", "activity.empty.message",
          "activity.inbound", "activity.clear", "activity.clear.confirm.title", "activity.clear.confirm.message",
          "activity.clear.confirm.action", "ai.insight.analyzeActivity", "sidebar.activity", "action.cancel"})
        keys.insert(key);

    // The detail page.
    for (PolicySource source : {PolicySource::global, PolicySource::app, PolicySource::forced, PolicySource::external})
        for (ActivityEvent::Outcome outcome : activityEventOutcomeAllCases) keys.insert(std::string(whyKey(source, outcome)));
    // The loop above pairs each listed source with each outcome because whyKey depends on both.
    // These literals are the detail page's fixed texts.
    for (const char* key :
         {"activity.detail.title", "activity.detail.what", "activity.detail.app", "activity.detail.program",
          "activity.detail.result", "ask.direction", "activity.detail.when", "activity.detail.count",
          "activity.detail.why", "activity.detail.chain", "activity.detail.chain.footer", "activity.detail.targets",
          "activity.detail.paths", "activity.detail.programs", "activity.detail.targets.footer",
          "activity.detail.operations", "activity.target.allow", "activity.target.block", "activity.target.explain",
          "activity.detail.rememberedAllow", "activity.detail.rememberedBlock", "applications.untrust",
          "activity.detail.trusted.footer", "activity.detail.trust", "applications.trust.confirm.title %@",
          "applications.trust.confirm.message", "applications.trust", "applications.trust.refused.message",
          "activity.detail.trust.footer", "activity.detail.trusted.done", "activity.detail.addApp",
          "activity.detail.addApp.footer", "activity.detail.addApp.added", "activity.detail.addApp.notAnApp",
          "ai.insight.explainEvent", "action.ok", "error.generic"})
        keys.insert(key);
    // The overload is picked by the enum's type; a key that an earlier step already added is
    // simply kept once.
    for (FileOperation operation : fileOperationAllCases) keys.insert(std::string(title(operation)));
    for (InheritanceBadge badge : inheritanceBadgeAllCases) keys.insert(std::string(title(badge)));
    return keys;
}

}  // namespace harrowmet
