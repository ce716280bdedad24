/*
 * Checks the prompt that asks a person about a network, launch or file access, from its texts
 * through the model to the panel presenter. An ask enters the centre's queue, `queueChanged` makes
 * the model show the first one, and an answer goes back through the centre to the caller and, if
 * remembered, into the policy store. The model accepts input only after its arming interval, which
 * the tests pass by moving a fake clock. `settle` lets the queued work finish before an outcome is
 * read. In the model tests `queueChanged` is called by hand; the presenter does this by following
 * the centre itself.
 */
#include "Features/Activity/AskPromptModel.h"

#include <gtest/gtest.h>

#include "Features/Activity/AskPromptPresenter.h"
#include "UI/ActivityTestSupport.h"
#include "UI/OriginTestSupport.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;
using namespace std::chrono_literals;

// The two dates lie 15 seconds apart and are fixed, so the texts never depend on the real clock.
PendingAsk pending(AskRequest request) {
    return PendingAsk(Uuid::random(), std::move(request), Date::fromSecondsSince1970(100), Date::fromSecondsSince1970(115));
}

// Keeps the order of the rows, so comparing the result also checks their sequence and not just
// their presence.
std::vector<std::string> labels(const std::vector<AskDetailRow>& rows) {
    std::vector<std::string> out;
    for (const AskDetailRow& row : rows) out.push_back(row.labelKey);
    return out;
}

std::vector<std::string> values(const std::vector<AskDetailRow>& rows) {
    std::vector<std::string> out;
    for (const AskDetailRow& row : rows) out.push_back(row.value.key());
    return out;
}

// ---- texts over kinds x fields ---------------------------------------------------------------------

struct RowsCase {
    std::string name;
    AskRequest request;
    std::string title;
    std::vector<std::string> labels;
    std::vector<std::string> values;  // verbatim texts, or the key of a localised value
    // The names of the file operations, which the row carries in `listKeys` and not in its value;
    // empty where no row has such a list.
    std::vector<std::string> operationKeys;
};

TEST(AskPromptTexts, TitleAndRowsFollowTheKindAndMissingFieldsShowQuestionMarksOrDropRows) {
    // Given as delete, then read, but expected as read, then delete: the display order does not
    // depend on the order of the input.
    const FileOperationSet readDelete(std::vector<FileOperation>{FileOperation::delete_, FileOperation::read});
    // A domain is shown in preference to the address, and a requested path in preference to the
    // path of the rule. A launch without a child falls back to the bundle identifier and then to
    // "?". An absent port drops its row, whereas an absent destination keeps its row with "?". The
    // home folder is shortened only at a whole path component: with "/home/al",
    // "/home/al/Docs/a.txt" becomes "~/Docs/a.txt", but "/home/alice/x" stays.
    const std::vector<RowsCase> cases = {
        {"network with domain", networkAsk("example.com", "93.184.216.34"), "ask.title.network",
         {"ask.destination", "ask.port", "ask.direction"}, {"example.com", "443", "networkDirection.outbound"}, {}},
        {"network with address only, no port", networkAsk(std::nullopt, "10.0.0.1", std::string("b"), std::nullopt),
         "ask.title.network", {"ask.destination", "ask.direction"}, {"10.0.0.1", "networkDirection.outbound"}, {}},
        {"network without destination", networkAsk(std::nullopt, std::nullopt, std::string("b"), 53, NetworkDirection::any),
         "ask.title.network", {"ask.destination", "ask.port", "ask.direction"}, {"?", "53", "networkDirection.any"}, {}},
        {"inbound", networkAsk("peer.local", std::nullopt, std::string("b"), 22, NetworkDirection::inbound), "ask.title.inbound",
         {"ask.source", "ask.port", "ask.direction"}, {"peer.local", "22", "networkDirection.inbound"}, {}},
        {"launch", launchAsk("/usr/bin/curl"), "ask.title.process", {"ask.program"}, {"/usr/bin/curl"}, {}},
        {"launch without child", launchAsk(std::nullopt), "ask.title.process", {"ask.program"}, {"org.example.App"}, {}},
        {"launch without anything", launchAsk(std::nullopt, std::nullopt), "ask.title.process", {"ask.program"}, {"?"}, {}},
        {"file in home, operations, program", fileAsk("/home/al/Docs", "/home/al/Docs/a.txt", readDelete, "/usr/bin/cat"),
         "ask.title.file", {"ask.path", "ask.operations", "ask.program"}, {"~/Docs/a.txt", "", "/usr/bin/cat"},
         {"fileOperation.read", "fileOperation.delete"}},
        {"file rule path only", fileAsk("/etc/hosts", std::nullopt, std::nullopt), "ask.title.file", {"ask.path"},
         {"/etc/hosts"}, {}},
        {"file without path", fileAsk(std::nullopt, std::nullopt, std::nullopt), "ask.title.file", {"ask.path"}, {"?"}, {}},
        {"file of a neighbour's home", fileAsk(std::nullopt, "/home/alice/x", std::nullopt), "ask.title.file", {"ask.path"},
         {"/home/alice/x"}, {}},
    };
    for (const RowsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PendingAsk ask = pending(c.request);
        EXPECT_EQ(AskPromptTexts::titleKey(ask), c.title);
        const std::vector<AskDetailRow> rows = AskPromptTexts::detailRows(ask, "/home/al");
        EXPECT_EQ(labels(rows), c.labels);
        EXPECT_EQ(values(rows), c.values);
        std::vector<std::string> operations;
        for (const AskDetailRow& row : rows)
            if (!row.listKeys.empty()) operations = row.listKeys;
        EXPECT_EQ(operations, c.operationKeys);
    }
}

TEST(AskPromptTexts, RememberOptionsPerKind) {
    using S = RememberScope;
    struct Case {
        std::string name;
        AskRequest request;
        std::vector<RememberOption> options;
    };
    // Subdomains are offered only if there is a domain to extend. For a file the label speaks of
    // the folder, yet the scope behind it is `thisApp`, so label and scope must not be derived
    // from each other. Without a bundle identifier the list is empty, even without the option for
    // this time only.
    const std::vector<Case> cases = {
        {"network with domain", networkAsk("example.com"),
         {{"ask.remember.onlyThisTime", S::onlyThisTime}, {"ask.remember.forOneHour", S::forOneHour},
          {"ask.remember.exactHost", S::exactHost}, {"ask.remember.hostAndSubdomains", S::hostAndSubdomains}}},
        {"network with address", networkAsk(std::nullopt, "10.0.0.1"),
         {{"ask.remember.onlyThisTime", S::onlyThisTime}, {"ask.remember.forOneHour", S::forOneHour},
          {"ask.remember.exactHost", S::exactHost}}},
        {"launch", launchAsk("/bin/sh"), {{"ask.remember.onlyThisTime", S::onlyThisTime}, {"ask.remember.thisApp", S::thisApp}}},
        {"file", fileAsk("/tmp", "/tmp/a", std::nullopt),
         {{"ask.remember.onlyThisTime", S::onlyThisTime}, {"ask.remember.thisFolder", S::thisApp}}},
        {"no bundle identifier", networkAsk("example.com", std::nullopt, std::nullopt), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AskPromptTexts::rememberOptions(pending(c.request)), c.options);
    }
}

TEST(AskPromptTexts, CountdownAndTextsTheProgramControls) {
    const Date now = Date::fromSecondsSince1970(1000);
    // The remaining time is the deadline less now. 3725 seconds are 1 hour, 2 minutes and 5
    // seconds, so the minutes get two digits once hours are shown; a deadline 10 seconds in the
    // past gives zero and no negative time.
    EXPECT_EQ(AskPromptTexts::countdown(now, Date::fromSecondsSince1970(1015)), "0:15");
    EXPECT_EQ(AskPromptTexts::countdown(now, Date::fromSecondsSince1970(1000 + 3725)), "1:02:05");
    EXPECT_EQ(AskPromptTexts::countdown(now, Date::fromSecondsSince1970(990)), "0:00");
    // Any bytes in, valid text on one line out, with nothing that turns the reading direction.
    EXPECT_EQ(AskPromptTexts::displaySafe("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    // The line break is dropped and not replaced by a space, so the text stays on one line.
    EXPECT_EQ(AskPromptTexts::displaySafe("evil\ncom"), "evilcom");
    // The bytes E2 80 AE are U+202E, the right-to-left override, which could make a file name read
    // backwards. The literal is split because a hex escape would otherwise take the following "e"
    // as another digit.
    EXPECT_EQ(AskPromptTexts::displaySafe("txt.\xE2\x80\xAE" "exe"), "txt.exe");
}

// ---- the model over the ask centre --------------------------------------------------------------------

struct PromptWorld : ActivityWorld {
    // Held by pointer so that a test can replace it with a model that has an assistant or an
    // origin lookup.
    std::unique_ptr<AskPromptModel> model;
    PromptWorld() { model = std::make_unique<AskPromptModel>(*center, registry.get(), "/home/al", h.main, h.clock); }
    // The model refers to the centre and the registry of the base world, so it goes first, after
    // the work already queued has run.
    ~PromptWorld() {
        h.settle();
        model.reset();
    }
    // Moves the fake clock by exactly the arming interval; nothing sleeps.
    void arm() { h.clock.advance(AskPromptModel::armingInterval, h.main); }
};

TEST(AskPromptModel, AnewFirstAskResetsScopeAndSuggestionBeforeItCanBeAnswered) {
    PromptWorld w;
    auto first = w.ask(networkAsk("one.example"));
    auto second = w.ask(networkAsk("two.example"));
    w.model->queueChanged();
    w.arm();
    ASSERT_TRUE(w.model->content());
    // Two asks are queued and one of them is shown, so the caption counts 1.
    EXPECT_EQ(w.model->content()->queuedCaption, LocalizedText("ask.queued %lld", {std::int64_t{1}}));
    w.model->setScope(RememberScope::hostAndSubdomains);
    EXPECT_EQ(w.model->scope(), RememberScope::hostAndSubdomains);

    // The first ask goes (another answer, a time-out): the same call that notices it resets the scope.
    w.h.run(w.center->resolve(w.center->queue()[0].id, NetworkVerdict::block, RememberScope::onlyThisTime));
    // The resolve above went past the model, which learns of it only through this call. The scope
    // is checked directly afterwards, with no `settle` between them, because a click in that gap
    // would otherwise carry the old scope.
    w.model->queueChanged();
    EXPECT_EQ(w.model->scope(), RememberScope::onlyThisTime);
    EXPECT_FALSE(w.model->content()->queuedCaption);
    EXPECT_FALSE(w.model->suggestion());
    EXPECT_FALSE(w.model->isArmed()) << "a new first ask takes no input for a moment";
    w.h.settle();
    EXPECT_EQ(**first, AskResponse(NetworkVerdict::block));
    // Still without a response: resolving the first ask must not touch the second.
    EXPECT_FALSE(*second);
}

TEST(AskPromptModel, InputIsIgnoredForTheArmingIntervalAfterAppearingOrChanging) {
    PromptWorld w;
    auto answer = w.ask(networkAsk("one.example"));
    w.model->queueChanged();
    w.model->panelShown();
    const Uuid shown = w.model->content()->id;
    // One millisecond short of the interval: the answer is refused and the caller keeps waiting.
    // The next millisecond completes the interval, and the same answer is taken, so the limit
    // itself already counts as armed.
    w.h.clock.advance(AskPromptModel::armingInterval - 1ms, w.h.main);
    EXPECT_FALSE(w.model->answer(NetworkVerdict::allow, shown, RememberScope::onlyThisTime));
    w.h.settle();
    EXPECT_FALSE(*answer);
    w.h.clock.advance(1ms, w.h.main);
    EXPECT_TRUE(w.model->isArmed());
    EXPECT_TRUE(w.model->answer(NetworkVerdict::allow, shown, RememberScope::onlyThisTime));
    w.h.settle();
    EXPECT_EQ(**answer, AskResponse(NetworkVerdict::allow));
    // The panel appearing again re-arms as well.
    w.model->panelShown();
    // Showing the panel disarms the model at once, even though no new ask came to the front.
    EXPECT_FALSE(w.model->isArmed());
}

TEST(AskPromptModel, AnAnswerCarriesTheShownAskAndItsScopeAndAnUnofferedScopeFallsBack) {
    PromptWorld w;
    auto launch = w.ask(launchAsk("/usr/bin/curl"));
    auto network = w.ask(networkAsk("shown.example"));
    w.model->queueChanged();
    w.arm();
    // Both identifiers are read from the queue, because the model's content describes only the
    // first ask.
    const Uuid launchId = w.center->queue()[0].id;
    const Uuid networkId = w.center->queue()[1].id;
    // The screen still shows the network ask the person clicked on: that one is answered, with the
    // scope drawn then, even though the model now fronts another ask.
    EXPECT_TRUE(w.model->answer(NetworkVerdict::allow, networkId, RememberScope::exactHost));
    w.h.settle();
    EXPECT_EQ(**network, AskResponse(NetworkVerdict::allow));
    EXPECT_FALSE(*launch);
    // The remembered host is stored under the asking application, which therefore has an entry in
    // the catalog now.
    ASSERT_NE(w.store->catalog().apps.find(AppIdentity("org.example.App")), w.store->catalog().apps.end());

    // A scope the launch ask does not offer is not remembered: only this time.
    const PolicyCatalog before = w.store->catalog();
    EXPECT_TRUE(w.model->answer(NetworkVerdict::block, launchId, RememberScope::hostAndSubdomains));
    w.h.settle();
    EXPECT_EQ(**launch, AskResponse(NetworkVerdict::block));
    // The answer still counts for this one access, but the whole catalog is unchanged: an
    // unoffered scope leaves no rule behind.
    EXPECT_EQ(w.store->catalog(), before);
    // An ask no longer queued is not answered again.
    EXPECT_FALSE(w.model->answer(NetworkVerdict::allow, launchId, RememberScope::onlyThisTime));
}

// The two ways to answer have different conditions. `answer` needs an armed model and a queued
// ask; `answerByKey` also needs an earlier `interacted` with the identifier of the ask in front.
TEST(AskPromptModel, AKeyAnswersOnlyAnAskThePersonPressedOnSinceItCameToTheFront) {
    PromptWorld w;
    auto first = w.ask(networkAsk("one.example"));
    auto second = w.ask(networkAsk("two.example"));
    w.model->queueChanged();
    w.arm();
    const Uuid firstId = w.model->content()->id;
    // Armed, but nobody has pressed on the panel: the key was typed for another window.
    EXPECT_FALSE(w.model->takesKeys());
    EXPECT_FALSE(w.model->answerByKey(NetworkVerdict::allow, firstId, RememberScope::onlyThisTime));
    w.h.settle();
    EXPECT_FALSE(*first);

    // A click on Allow: the press is on the first ask, which it answers.
    w.model->interacted(firstId);
    EXPECT_TRUE(w.model->takesKeys());
    EXPECT_TRUE(w.model->answer(NetworkVerdict::allow, firstId, RememberScope::onlyThisTime));
    w.h.settle();
    EXPECT_EQ(**first, AskResponse(NetworkVerdict::allow));

    // The second ask takes the front under the keyboard focus: a key long after the arming time
    // still does not answer it, and a press remembered for the first ask does not carry over.
    w.model->queueChanged();
    const Uuid secondId = w.model->content()->id;
    ASSERT_NE(secondId, firstId);
    // Four intervals have passed, so the model is armed and the refusal below can only come from
    // the absent press.
    w.h.clock.advance(AskPromptModel::armingInterval * 4, w.h.main);
    EXPECT_FALSE(w.model->takesKeys());
    EXPECT_FALSE(w.model->answerByKey(NetworkVerdict::allow, secondId, RememberScope::onlyThisTime));
    // A press that names an ask no longer in front is ignored; it must not open the keyboard for
    // the ask that took its place.
    w.model->interacted(firstId);
    EXPECT_FALSE(w.model->answerByKey(NetworkVerdict::block, secondId, RememberScope::onlyThisTime));
    w.h.settle();
    EXPECT_FALSE(*second);

    // A fresh press on the second ask lets keys answer it; keys still wait for the arming time.
    w.model->panelShown();
    w.model->interacted(secondId);
    // Here the press is present and the arming is not, the reverse of the earlier refusal: both
    // are needed.
    EXPECT_FALSE(w.model->answerByKey(NetworkVerdict::block, secondId, RememberScope::onlyThisTime));
    w.arm();
    EXPECT_TRUE(w.model->answerByKey(NetworkVerdict::block, secondId, RememberScope::onlyThisTime));
    w.h.settle();
    EXPECT_EQ(**second, AskResponse(NetworkVerdict::block));
}

/// Suggestions whose replies the test releases one by one.
class HeldAssistant final : public AskAssistant {
public:
    bool offersSuggestions() const override { return offers; }
    // Records the question and then suspends until the test resolves the reply. The stored
    // `OneShot` is a copy that shares its state with the awaited one, so resolving it through
    // `replies` wakes this task.
    Task<std::optional<Suggestion>> suggest(AskRequest request, Depth depth) override {
        asked.emplace_back(request.remoteDomain.value_or(""), depth);
        OneShot<std::optional<Suggestion>> reply;
        replies.push_back(reply);
        co_return co_await reply.wait();
    }
    bool offers = true;
    std::vector<std::pair<std::string, Depth>> asked;
    // Entries are never removed, so the index is the number of the question, also after its reply
    // was given.
    std::vector<OneShot<std::optional<Suggestion>>> replies;
};

TEST(AskPromptModel, ALateSuggestionIsDroppedAndTheNextAskIsNotLeftSuggesting) {
    PromptWorld w;
    HeldAssistant assistant;
    // Replaces the world's model before anything is asked, so only the model with the assistant
    // sees these asks.
    w.model = std::make_unique<AskPromptModel>(*w.center, w.registry.get(), "/home/al", w.h.main, w.h.clock, &assistant);
    w.ask(networkAsk("a.example"));
    w.ask(networkAsk("b.example"));
    w.model->queueChanged();
    EXPECT_TRUE(w.model->showsSuggestionArea());
    w.model->requestSuggestion(AskAssistant::Depth::concise);
    // Lets the request reach the assistant; before that, neither `asked` nor `replies` has an
    // entry to read.
    w.h.settle();
    EXPECT_TRUE(w.model->isSuggesting());
    ASSERT_EQ(assistant.asked.size(), 1u);

    // Resolves the first ask while its suggestion is still open, so the reply released below
    // arrives when b.example is in front.
    w.h.run(w.center->resolve(w.center->queue()[0].id, NetworkVerdict::allow, RememberScope::onlyThisTime));
    w.model->queueChanged();
    EXPECT_FALSE(w.model->isSuggesting()) << "the next ask's button is free";
    assistant.replies[0].resolve(AskAssistant::Suggestion{"allow it", AskAssistant::Decision::allow});
    w.h.settle();
    EXPECT_FALSE(w.model->suggestion()) << "a reply for the earlier ask never lands on this one";

    w.model->requestSuggestion(AskAssistant::Depth::concise);
    w.h.settle();
    // An empty reply is a result too: the panel shows a text that says so, but there is no
    // decision and no chip to act on.
    assistant.replies[1].resolve(std::nullopt);
    w.h.settle();
    EXPECT_EQ(w.model->suggestion(), LocalizedText("ask.suggestion.unavailable"));
    EXPECT_FALSE(w.model->suggestedDecision());
    EXPECT_FALSE(w.model->suggestionChip());
    // A finished suggestion does not block another request for the same ask, here at the greater
    // depth.
    w.model->requestSuggestion(AskAssistant::Depth::detailed);
    w.h.settle();
    EXPECT_TRUE(w.model->isSuggestionDetailed());
    assistant.replies[2].resolve(AskAssistant::Suggestion{"block: tracker", AskAssistant::Decision::block});
    w.h.settle();
    // The assistant's words are shown verbatim and are not looked up as a translation key.
    EXPECT_EQ(w.model->suggestion(), LocalizedText::verbatim("block: tracker"));
    EXPECT_EQ(w.model->suggestedDecision(), AskAssistant::Decision::block);
    // The chip gives the advice ("Block"), never an outcome ("Blocked") that did not happen.
    EXPECT_EQ(w.model->suggestionChip(), std::make_pair(std::string("ask.block"), SemanticStatus::block));
    EXPECT_EQ(assistant.asked.back(), std::make_pair(std::string("b.example"), AskAssistant::Depth::detailed));

    // The offer is read on each call, so withdrawing it hides the area without a new model or a
    // new ask.
    assistant.offers = false;
    EXPECT_FALSE(w.model->showsSuggestionArea());
}

TEST(AskPromptModel, RegisteredNameAndIconAndQuestionMarkWithoutBundle) {
    PromptWorld w;
    const std::optional<AppRecord> record = w.registerAt(w.apps.entry("org.example.App", "Example Browser", "example-browser"));
    ASSERT_TRUE(record);
    // Uses the identifier that the registry assigned, so the model can find the record and take
    // the name and the icon from it.
    w.ask(networkAsk("example.com", std::nullopt, record->identity().bundleIdentifier()));
    w.model->queueChanged();
    ASSERT_TRUE(w.model->content());
    EXPECT_EQ(w.model->content()->appName, "Example Browser");
    EXPECT_FALSE(w.model->content()->iconName.empty());

    // A separate world, so that this ask is the first in its queue. Without an identifier there is
    // no record to look up and nothing to store a rule under, hence "?", no icon and no options.
    PromptWorld bare;
    bare.ask(networkAsk("example.com", std::nullopt, std::nullopt));
    bare.model->queueChanged();
    EXPECT_EQ(bare.model->content()->appName, "?");
    EXPECT_TRUE(bare.model->content()->iconName.empty());
    EXPECT_TRUE(bare.model->content()->rememberOptions.empty());
}

TEST(AskPromptModel, AFileAskOfAProgramNotSeenBeforeNamesItAndOffersItsScopes) {
    PromptWorld w;
    const FileOperationSet read(std::vector<FileOperation>{FileOperation::read});
    // Known by its path, as the endpoint service names a program without application or signature.
    auto answer = w.ask(fileAsk("/home/al/Secret", "/home/al/Secret/a.txt", read, "/home/al/bin/mytool",
                                std::string("/home/al/bin/mytool")));
    w.model->queueChanged();
    w.arm();
    ASSERT_TRUE(w.model->content());
    const AskPromptContent& shown = *w.model->content();
    // No record is registered for the path, so the name is its last component.
    EXPECT_EQ(shown.appName, "mytool");
    EXPECT_EQ(labels(shown.rows), (std::vector<std::string>{"ask.path", "ask.operations", "ask.program"}));
    EXPECT_EQ(shown.rows.back().value.key(), "/home/al/bin/mytool");
    std::vector<RememberScope> scopes;
    for (const RememberOption& option : shown.rememberOptions) scopes.push_back(option.scope);
    EXPECT_EQ(scopes, (std::vector<RememberScope>{RememberScope::onlyThisTime, RememberScope::thisApp}));
    EXPECT_EQ(shown.rememberOptions.back().key, "ask.remember.thisFolder");

    // Remembered for the folder, under the program.
    const std::size_t appsBefore = w.store->catalog().apps.size();
    EXPECT_TRUE(w.model->answer(NetworkVerdict::allow, shown.id, RememberScope::thisApp));
    w.h.settle();
    EXPECT_EQ(**answer, AskResponse(NetworkVerdict::allow));
    EXPECT_EQ(w.store->catalog().apps.size(), appsBefore + 1);

    // An ask that still carries no identifier names the program it has, and offers nothing to remember.
    PromptWorld bare;
    bare.ask(fileAsk("/etc", "/etc/shadow", read, "/usr/local/bin/odd\nname", std::nullopt));
    bare.model->queueChanged();
    // The name is the last path component after the same cleaning as other texts: the line break
    // is dropped, which leaves "oddname".
    EXPECT_EQ(bare.model->content()->appName, AskPromptTexts::displaySafe("odd\nname"));
    EXPECT_TRUE(bare.model->content()->rememberOptions.empty());
}

TEST(AskPromptModel, SaysWhereTheAskingProgramComesFromOnceKnownWithoutArmingAgain) {
    const FileOperationSet read(std::vector<FileOperation>{FileOperation::read});
    FakeOrigins origins;
    PromptWorld w;
    const std::optional<AppRecord> record = w.registerAt(w.apps.entry("org.example.App", "Example Browser", "example-browser"));
    ASSERT_TRUE(record && record->path);
    // No assistant is given; the last argument connects the model to the origins that the test
    // teaches it.
    w.model = std::make_unique<AskPromptModel>(*w.center, w.registry.get(), "/home/al", w.h.main, w.h.clock, nullptr,
                                               origins.lookup());
    // Origins are keyed by the path of the executable. A registered application is therefore found
    // through the path of its record, and a program known by its path directly.
    origins.learn(*record->path, fromPackage("example-browser"));
    origins.learn("/usr/bin/curl", fromPackage("curl"));
    origins.learn("/home/al/bin/mytool", fromNoPackage());
    struct Case {
        std::string name;
        AskRequest request;
        // Empty means that the panel says nothing about the origin, which differs from
        // `origin.none`, the statement that no package owns the program.
        std::optional<LocalizedText> origin;
    };
    const std::vector<Case> cases = {
        {"registered application", networkAsk("example.com", std::nullopt, record->identity().bundleIdentifier()),
         LocalizedText("origin.package %@", {std::string("example-browser")})},
        {"program by its path", networkAsk("example.com", std::nullopt, std::string("/usr/bin/curl")),
         LocalizedText("origin.package %@", {std::string("curl")})},
        {"file access of a program not seen before", fileAsk("/etc", "/etc/shadow", read, "/home/al/bin/mytool", std::nullopt),
         LocalizedText("origin.none")},
        {"unregistered bundle", networkAsk("example.com", std::nullopt, std::string("org.example.Unknown")), std::nullopt},
        // The header names the application, not the program it ran: that one's origin would mislead.
        {"file access under an application", fileAsk("/home/al/Secret", "/home/al/Secret/a.txt", read, "/usr/bin/curl",
                 std::string("org.example.Unknown")), std::nullopt},
        {"nothing to name it by", networkAsk("example.com", std::nullopt, std::nullopt), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w.ask(c.request);
        w.model->queueChanged();
        ASSERT_TRUE(w.model->content());
        EXPECT_EQ(w.model->content()->origin, c.origin);
        // Only a known absence of a package raises this flag; an origin that is not known must not
        // look like a warning.
        EXPECT_EQ(w.model->content()->isOutsidePackage, c.origin == LocalizedText("origin.none"));
        // Clears the queue, so the ask of the next case becomes the first and its content is the
        // one checked.
        w.h.run(w.center->resolve(w.center->queue()[0].id, NetworkVerdict::block, RememberScope::onlyThisTime));
        w.h.settle();
    }

    // Learnt while the ask is on screen: the panel says it, and the armed ask stays armed.
    w.ask(networkAsk("example.com", std::nullopt, std::string("/usr/bin/wget")));
    w.model->queueChanged();
    w.arm();
    ASSERT_TRUE(w.model->isArmed());
    EXPECT_EQ(w.model->content()->origin, std::nullopt);
    int changes = 0;
    const Subscription counting = w.model->changed.connect([&changes] { ++changes; });
    // The lookup answers while the ask is on screen. This has to redraw the panel once without
    // going through the path for a new first ask, which would disarm the model and swallow a
    // click.
    origins.learn("/usr/bin/wget", fromPackage("wget"));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(w.model->content()->origin, LocalizedText("origin.package %@", {std::string("wget")}));
    EXPECT_TRUE(w.model->isArmed());
}

// Follows a flood of asks to its end and accounts for each one. The first answer blocks
// tracker.example with its subdomains, which also settles the 49 other asks under that domain.
// Nine more rounds allow one host each, and the remaining 150 - 9 = 141 asks run out of time.
TEST(AskPromptModel, TwoHundredAsksInOneSecondAreEachAnsweredOnceByThePersonARuleOrTheirTimeOut) {
    PromptWorld w;
    std::vector<std::shared_ptr<std::optional<AskResponse>>> answers;
    for (int i = 0; i < 200; ++i) {
        // Every fourth ask is a subdomain of one domain, which one remembered answer settles.
        const std::string host = i == 0       ? std::string("tracker.example")
                                 : i % 4 == 0 ? "n" + std::to_string(i) + ".tracker.example"
                                              : "h" + std::to_string(i) + ".example";
        answers.push_back(w.ask(networkAsk(host, std::nullopt, std::string("org.example.App"), static_cast<std::uint16_t>(1000 + i))));
        // 200 steps of 5 ms make one second, so the asks also have different deadlines.
        w.h.clock.advance(5ms, w.h.main);
    }
    w.model->queueChanged();
    int byPerson = 0;
    // Ten rounds at most, so that a large part of the queue is left for the time-out; an empty
    // queue would end the loop earlier.
    for (int round = 0; round < 10 && !w.center->queue().empty(); ++round) {
        w.arm();
        // A reference into the queue, which the answer below changes. What is needed from it is
        // therefore read first, and it is not used afterwards.
        const PendingAsk& front = w.center->queue().front();
        const bool tracker = front.request.remoteDomain->find("tracker") != std::string::npos;
        ASSERT_TRUE(w.model->answer(tracker ? NetworkVerdict::block : NetworkVerdict::allow, w.model->content()->id,
                                    tracker ? RememberScope::hostAndSubdomains : RememberScope::onlyThisTime));
        // Clicking again before the next ask is armed answers nothing.
        EXPECT_FALSE(w.model->answer(NetworkVerdict::allow, w.model->content()->id, RememberScope::onlyThisTime));
        w.h.settle();
        // Brings the next ask to the front, whose arming interval the next round has to wait for.
        w.model->queueChanged();
        ++byPerson;
    }
    // Goes past the deadlines of all the asks left, including the youngest.
    w.h.clock.advance(20s, w.h.main);
    w.h.settle();
    EXPECT_TRUE(w.center->queue().empty());
    // Each caller got exactly one outcome (the answers are one-shot): the person's 10, the 49 more
    // the remembered rule settled, and no answer for the 141 that timed out.
    int answered = 0, blocked = 0;
    // An empty entry is an ask that timed out. The sums are 10 + 49 = 59 answered and 1 + 49 = 50
    // blocked, because the other nine answers of the person were allow.
    for (const auto& answer : answers) {
        if (*answer) ++answered;
        if (*answer && (*answer)->verdict == NetworkVerdict::block) ++blocked;
    }
    EXPECT_EQ(byPerson, 10);
    EXPECT_EQ(answered, 59);
    EXPECT_EQ(blocked, 50);
}

// ---- presenter -----------------------------------------------------------------------------------------

TEST(AskPromptPresenter, CreatesThePanelOnceHidesOnEmptyAndShowsOnRefill) {
    ActivityWorld w;
    int made = 0;
    // Points into the panel that the presenter owns; it is null until the factory has run.
    FakeAskPanelHost* host = nullptr;
    AskPromptPresenter presenter(*w.center, w.registry.get(), "/home/al", w.h.main, w.h.clock, [&](AskPromptModel&) {
        ++made;
        auto panel = std::make_unique<FakeAskPanelHost>();
        host = panel.get();
        return panel;
    });
    presenter.start();
    EXPECT_EQ(made, 0) << "no panel while nothing is asked";
    EXPECT_FALSE(presenter.panel());

    w.ask(networkAsk("a.example"));
    // Asking is enough, without `queueChanged`, because the presenter follows the centre. The
    // check is fatal because `host` is dereferenced next.
    ASSERT_EQ(made, 1);
    EXPECT_TRUE(host->shown);
    EXPECT_FALSE(presenter.model()->isArmed());
    w.h.run(w.center->resolve(w.center->queue()[0].id, NetworkVerdict::allow, RememberScope::onlyThisTime));
    w.h.settle();
    EXPECT_FALSE(host->shown);
    // Settling the only ask hides the panel once but does not destroy it, so the same `host` can
    // be read again below.
    EXPECT_EQ(host->hides, 1);

    w.ask(launchAsk("/bin/true"));
    EXPECT_EQ(made, 1) << "the same panel for the life of the process";
    EXPECT_TRUE(host->shown);
    EXPECT_EQ(presenter.model()->content()->titleKey, "ask.title.process");

    // Asks that time out empty the queue too.
    w.h.clock.advance(16s, w.h.main);
    w.h.settle();
    EXPECT_FALSE(host->shown);
}

TEST(AskPromptPresenter, ShowsAsksQueuedBeforeStartAndStopsFollowingOnceGone) {
    ActivityWorld w;
    // Asked before a presenter exists, so no change notice will announce it: `start()` has to look
    // at the queue itself.
    w.ask(networkAsk("early.example"));
    FakeAskPanelHost* host = nullptr;
    {
        AskPromptPresenter presenter(*w.center, nullptr, "/", w.h.main, w.h.clock, [&](AskPromptModel&) {
            auto panel = std::make_unique<FakeAskPanelHost>();
            // Valid only while the presenter lives, so it is not read after the inner block.
            host = panel.get();
            return panel;
        });
        presenter.start();
        ASSERT_TRUE(host);
        EXPECT_TRUE(host->shown);
    }
    // The centre's hook outlives the presenter and does nothing.
    w.ask(networkAsk("late.example"));
    // There is no value to compare. The test passes if the ask above returns normally although the
    // presenter that followed the centre has been destroyed.
    SUCCEED();
}

}  // namespace
}  // namespace harrowmet
