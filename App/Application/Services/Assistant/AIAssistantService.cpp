/*
 * Builds sanitised prompts from contexts, sends them through the store and reads the replies as
 * text for a screen, triage suggestions or a verdict on an ask. `automaticVerdict` passes through
 * the settings gates, a cache of recent decisions and a time budget before it calls the model; a
 * failure or doubt on the way ends in no verdict, which leaves the ask to the user. Replies are
 * parsed in digest callbacks that run on the call's thread, while the decision cache is read and
 * written by the coroutine itself.
 */
#include "Application/Services/Assistant/AIAssistantService.h"

#include <algorithm>

#include "AIKit/Context/AIContextSanitizer.h"
#include "AIKit/Context/ReplyText.h"
#include "FirewallCore/Support/JsonCoding.h"
#include "SharedModels/Asks/AskKind.h"

namespace harrowmet {

namespace {

bool scopeAllows(const AIAssistantStore::AutomationScopes& scopes, AskKind kind) {
    switch (kind) {
        case AskKind::network: return scopes.network;
        case AskKind::processLaunch: return scopes.processLaunch;
        case AskKind::fileAccess: return scopes.fileAccess;
    }
    // Reached only by a value outside the enumerators, for which automation stays off.
    return false;
}

std::string_view kindName(AskKind kind) { return json::enumName(kind, askKindNames); }

// Cut to `limit` user-perceived characters.
std::string firstCharacters(std::u32string_view line, std::size_t limit) {
    // Combining marks and joiners stay with the character before them.
    std::size_t characters = 0, end = 0;
    // `end` counts code points and `characters` counts what the user sees. With limit 1, "e",
    // U+0301, "x" keeps the first two code points: the accent continues the "e", and the "x" would
    // start a second character.
    while (end < line.size()) {
        const char32_t c = line[end];
        // A code point right after a zero-width joiner (U+200D) also continues, which keeps joined
        // emoji whole. A mark at the very start has nothing to attach to and counts as a
        // character.
        const bool continues = end > 0 && ((c >= 0x0300 && c <= 0x036F) || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) ||
                                           (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x20D0 && c <= 0x20FF) ||
                                           (c >= 0x1F3FB && c <= 0x1F3FF) || (end > 0 && line[end - 1] == 0x200D));
        if (!continues) {
            // Tested only where a new character starts, so marks that belong to the last permitted
            // character are still taken.
            if (characters == limit) break;
            ++characters;
        }
        ++end;
    }
    return aitext::utf8(line.substr(0, end));
}

}  // namespace

AIAssistantService::AIAssistantService(AIAssistantStore& store, AIContextBuilder builder, std::string homeDirectory)
    : store_(store), builder_(std::move(builder)), homeDirectory_(std::move(homeDirectory)) {}

// The setting is read on each call and applied to a copy, so a change takes effect with the next
// context and `builder_` stays as constructed.
AIContextBuilder AIAssistantService::syncedBuilder() const {
    AIContextBuilder copy = builder_;
    copy.learnsFromHistory = store_.settings().learnsFromHistory;
    return copy;
}

AIPromptBuilder AIAssistantService::promptBuilder(AIPromptBuilder::ResponseDepth depth) const {
    return AIPromptBuilder(store_.responseLanguage(), depth, store_.systemPromptOverride());
}

AIContextSanitizer AIAssistantService::sanitizer() const {
    return AIContextSanitizer(store_.sanitizationLevel(), homeDirectory_);
}

// Gives the text that `run` would send for the same context at concise depth, without calling the
// model.
std::string AIAssistantService::prompt(const AIContext& context) const {
    const AIContext clean = sanitizer().sanitize(context);
    const AIPromptBuilder builder = promptBuilder(AIPromptBuilder::ResponseDepth::concise);
    return builder.systemPrompt() + "\n\n" + builder.userPrompt(clean);
}

Task<AIAssistantService::Insight> AIAssistantService::run(AIContext context, AIPromptBuilder::ResponseDepth depth) {
    const AIContext clean = sanitizer().sanitize(context);
    const AIPromptBuilder builder = promptBuilder(depth);
    AIRequest request;
    request.systemPrompt = builder.systemPrompt();
    request.userPrompt = builder.userPrompt(clean);
    request.maxTokens = AIRequest::defaultMaxTokens;
    // The prompts are copied here because the request is moved into the send below.
    Insight insight{request.systemPrompt + "\n\n" + request.userPrompt, std::nullopt};
    // Reading the reply happens on the call's thread: however large it is, the main thread stays free.
    ProviderCallRunner::Digest digest = [](AIResponse& reply) {
        // Cutting comes first, so the text conversion never works on more than `maxReplyBytes`.
        reply.text = AIPromptBuilder::plainText(replyPrefix(reply.text));
    };
    Task<AIResponse> sending = store_.send(std::move(request), AIAssistantStore::questionTimeout, std::move(digest));
    // A failed send throws through to the caller; unlike `automaticVerdict`, nothing is turned
    // into an empty result here.
    const AIResponse response = co_await std::move(sending);
    insight.response = response.text;
    co_return insight;
}

// ---- automatic verdicts ----------------------------------------------------------------------------------

std::string AIAssistantService::decisionKey(const AskRequest& request) {
    const AskKind kind = request.resolvedKind();
    std::string key = request.bundleIdentifier.value_or("?");
    key += '|';
    key += request.teamIdentifier.value_or("");
    key += '|';
    key += kindName(kind);
    // File asks end here: path and operation bits identify them, and the network fields are left
    // out.
    if (kind == AskKind::fileAccess) {
        key += '|';
        key += request.filePath.value_or("");
        key += '|';
        key += std::to_string(request.fileOperations ? request.fileOperations->rawValue : 0);
        return key;
    }
    // The first value present wins: domain, then address, then the launched program's description.
    const std::string target = request.remoteDomain       ? *request.remoteDomain
                               : request.remoteAddress    ? *request.remoteAddress
                               : request.childDescription ? *request.childDescription
                                                          : std::string();
    key += '|' + target + '|';
    // A missing port leaves its field empty between the separators, so it differs from port 0.
    // Port, transport and direction each split the cache, although `PendingAsk::coalescingKey`
    // ignores them.
    if (request.remotePort) key += std::to_string(*request.remotePort);
    key += '|';
    key += json::enumName(request.transport, networkProtocolNames);
    key += '|';
    key += json::enumName(request.direction, networkDirectionNames);
    return key;
}

std::string AIAssistantService::bottomLine(std::string_view response) {
    const std::u32string text = aitext::scalars(response);
    for (std::u32string_view line : aitext::nonEmptyLines(text)) {
        const std::u32string_view trimmed = aitext::trimmedHorizontal(line);
        if (trimmed.empty()) continue;
        // Nine is the length of "DECISION:", so "Decision: allow" is skipped in whatever ASCII
        // case it is written. A shorter line simply compares unequal.
        const std::u32string upper = aitext::asciiUppercased(trimmed.substr(0, 9));
        if (upper == U"DECISION:") continue;
        return firstCharacters(trimmed, reasonCharacters);
    }
    return {};
}

std::optional<AIDecision> AIAssistantService::finalDecision(std::string_view response) {
    const std::u32string text = aitext::scalars(response);
    const std::vector<std::u32string_view> lines = aitext::nonEmptyLines(text);
    // Walks backwards to the last line with visible text. A reply that has an allow line and then
    // a closing remark therefore gives none.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (aitext::trimmedWhitespace(*it).empty()) continue;
        // The last line must decide; earlier decision lines that disagree with it make it unsure.
        if (!AIPromptBuilder::decision(aitext::utf8(*it))) return std::nullopt;
        // Reads the whole reply, not just the last line, so that an earlier contradiction is
        // noticed.
        return AIPromptBuilder::decision(response);
    }
    return std::nullopt;
}

std::string_view AIAssistantService::replyPrefix(std::string_view response) {
    if (response.size() <= maxReplyBytes) return response;
    // The reply is longer than this, so `response[end]` exists. UTF-8 continuation bytes have the
    // form 10xxxxxx: if a three-byte character starts at byte 262143, byte 262144 is a
    // continuation, `end` steps back once and the prefix holds 262143 bytes.
    std::size_t end = maxReplyBytes;
    // Back to the start of the character the cut falls in.
    while (end > 0 && (static_cast<unsigned char>(response[end]) & 0xC0) == 0x80) --end;
    return response.substr(0, end);
}

std::vector<AIPromptBuilder::TriageSuggestion> AIAssistantService::triageSuggestions(
    std::string_view response, const std::vector<AppIdentity>& identities) const {
    std::vector<AIPromptBuilder::TriageSuggestion> suggestions = AIPromptBuilder::triageSuggestions(response);
    const AIContextSanitizer clean = sanitizer();
    for (AIPromptBuilder::TriageSuggestion& suggestion : suggestions) {
        // The identifier as the prompt showed it leads back to the application only when one alone shows so.
        std::optional<std::string> original;
        std::size_t matches = 0;
        for (const AppIdentity& identity : identities) {
            const std::string& identifier = identity.bundleIdentifier();
            // A literal match means the suggestion already names a real application. Sanitised
            // matches found so far are discarded, and the zero count leaves the suggestion
            // untouched.
            if (identifier == suggestion.bundleIdentifier) {
                original.reset();
                matches = 0;
                break;
            }
            if (clean.sanitizeIdentifier(identifier) == suggestion.bundleIdentifier) {
                original = identifier;
                ++matches;
            }
        }
        // If two applications are both shown under the suggested identifier, `matches` is 2 and
        // the suggestion keeps the sanitised form, since picking one could change the wrong
        // application.
        if (matches == 1 && original) suggestion.bundleIdentifier = *original;
    }
    return suggestions;
}

void AIAssistantService::remember(const std::string& key, NetworkVerdict verdict, std::string reason, Instant now) {
    // Each insertion sweeps out expired entries, which keeps old questions from piling up. An
    // entry expiring exactly now is dropped here and is also refused by the lookup, which needs a
    // later expiry.
    std::erase_if(recentDecisions_, [now](const auto& entry) { return entry.second.expires <= now; });
    recentDecisions_.insert_or_assign(key, CachedDecision{verdict, now + cacheLifetime, std::move(reason)});
}

Task<std::optional<NetworkVerdict>> AIAssistantService::automaticVerdict(AskRequest request) {
    const AIAssistantStore::Settings& settings = store_.settings();
    if (settings.workMode != AIAssistantStore::WorkMode::automatic) co_return std::nullopt;
    if (!scopeAllows(settings.automation, request.resolvedKind())) co_return std::nullopt;
    if (!store_.canCallProvider()) co_return std::nullopt;

    Clock& clock = store_.clock();
    // Taken before the cache lookup and the wait for the ask's time, so that wait counts against
    // the budget.
    const Instant started = clock.now();
    const std::string key = decisionKey(request);
    if (const auto cached = recentDecisions_.find(key); cached != recentDecisions_.end() && cached->second.expires > started) {
        // Copied out of the table, so the entry need not survive whatever the handler does. A hit
        // does not extend the expiry.
        const CachedDecision decision = cached->second;
        if (onAutomaticDecision) onAutomaticDecision(request, decision.verdict, decision.reason);
        co_return decision.verdict;
    }

    // The smaller of the assistant's own budget and what the ask has left.
    Duration budget = automaticBudget;
    if (askTimeBudget) {
        try {
            Task<Duration> reading = askTimeBudget();
            const Duration askTime = co_await std::move(reading);
            // With 6 s for the ask and 0.2 s already gone, 6 - 0.2 - 0.5 leaves 5.3 s, which
            // becomes the budget. With 30 s, 29.3 s would be left and the 8 s of `automaticBudget`
            // win.
            const Duration left = askTime - (clock.now() - started) - askMargin;
            budget = std::min(budget, left);
        } catch (const TaskCancelled&) {
            throw;
        } catch (const std::exception&) {
            // Without the ask's time the assistant's own budget bounds the answer.
        }
    }
    // An ask with no more than the margin left gets no model call at all.
    if (budget <= Duration::zero()) co_return std::nullopt;

    // The reply is read on the call's thread (its size is the provider's to choose); the main thread
    // only takes the outcome.
    struct Reading {
        std::optional<AIDecision> decision;
        std::string reason;
    };
    // Shared with the digest, which keeps the result alive even if this coroutine ends first.
    auto reading = std::make_shared<Reading>();
    try {
        const AIContext context = suggestContext(request);
        const AIContext clean = sanitizer().sanitize(context);
        const AIPromptBuilder builder = promptBuilder(AIPromptBuilder::ResponseDepth::concise);
        AIRequest question;
        question.systemPrompt = builder.systemPrompt();
        question.userPrompt = builder.userPrompt(clean);
        ProviderCallRunner::Digest digest = [reading](AIResponse& reply) {
            // A reply longer than any the request allows is no answer to trust.
            if (reply.text.size() > maxReplyBytes) return;
            const std::string text = AIPromptBuilder::plainText(reply.text);
            reading->decision = finalDecision(text);
            if (reading->decision) reading->reason = bottomLine(text);
        };
        // The send may use the full budget from this point, but the check after it measures from
        // `started`, so a reply can arrive within the send's limit and still be too late.
        Task<AIResponse> sending = store_.send(std::move(question), budget, std::move(digest));
        co_await std::move(sending);
    } catch (const TaskCancelled&) {
        throw;
    } catch (const std::exception&) {
        co_return std::nullopt;  // unreachable, refused, busy, too slow: the user decides
    }
    // An answer after the budget counts for nothing: the ask has moved on to the user.
    if (clock.now() - started > budget) co_return std::nullopt;

    NetworkVerdict verdict;
    // A reply without a decision and an explicit unsure are treated alike.
    switch (reading->decision.value_or(AIDecision::unsure)) {
        case AIDecision::allow: verdict = NetworkVerdict::allow; break;
        case AIDecision::block: verdict = NetworkVerdict::block; break;
        case AIDecision::unsure: co_return std::nullopt;
    }
    std::string reason = std::move(reading->reason);
    // Only allow and block get this far, so an unsure question goes to the model again next time.
    // The ten minutes run from the answer, not from the ask.
    remember(key, verdict, reason, clock.now());
    if (onAutomaticDecision) onAutomaticDecision(request, verdict, reason);
    co_return verdict;
}

}  // namespace harrowmet
