/*
 * Checks the sheet that turns typed text into a network rule. Text and match kind go in through
 * setters, and the recognized host, the footer and the finished rule are worked out from them,
 * with no rule while a field cannot be read. The second half covers filling the fields from a
 * description: a scripted assistant holds each request open until the test resolves its reply, and
 * a manual executor runs the waiting task on. That lets a test act between request and reply.
 */
#include <gtest/gtest.h>

#include "Features/Applications/Network/NetworkRuleSheetModel.h"
#include "Platform/Concurrency/OneShot.h"
#include "Support/PolicyFixtures.h"
#include "Support/ServiceTestSupport.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;

/// Answers compose requests when the test says so.
class ScriptedAssistant final : public EditorAssistant {
public:
    bool canCompose() const override { return available; }
    // Notes the request and then waits on a one-shot that the test resolves later. The entries in
    // replies are in the order of the requests, so index 0 answers the first one that got here.
    Task<ComposedRuleReply> composeRule(std::string description, bool forBlacklist, std::optional<std::string>) override {
        descriptions.push_back(description);
        lastForBlacklist = forBlacklist;
        OneShot<ComposedRuleReply> reply;
        // Has to be stored before the wait below, since the test resolves the request through this
        // entry while the coroutine is suspended.
        replies.push_back(reply);
        co_return co_await reply.wait();
    }
    bool available = true;
    std::vector<std::string> descriptions;
    bool lastForBlacklist = false;
    std::vector<OneShot<ComposedRuleReply>> replies;
};

// A readable answer with no error. The texts are passed as the assistant would word them, so "ANY"
// is possible in either field.
ComposedRuleReply proposal(std::string host, std::string port) {
    return ComposedRuleReply{ComposedRuleReply::Kind::rule, std::move(host), std::move(port), {}};
}

// Sets the state, expiry and note to values a newly added rule does not have: disabled, expiring
// and annotated. An edit that rebuilt the rule from defaults would be noticed.
NetworkRule ruleWith(HostMatcher host, PortMatcher port = PortMatcher::any()) {
    return NetworkRule(Uuid::random(), std::move(host), port, NetworkProtocol::udp, NetworkDirection::inbound,
                       std::string("note"), false, Date::fromSecondsSince1970(5000));
}

// Runs one text per case through a fresh sheet. The recognized kind decides everything else: with
// a host the sheet can be saved and the footer names the kind, without one it cannot be saved.
TEST(NetworkRuleSheet, HostValidationPerMatchKind) {
    const struct {
        MatchKind kind;
        const char* text;
        std::optional<HostMatcher::Case> recognized;
    } cases[] = {
        {MatchKind::address, "", std::nullopt},
        {MatchKind::address, "https://www.example.com/a?b", HostMatcher::Case::domain},
        {MatchKind::address, "*.example.com", HostMatcher::Case::domain},
        {MatchKind::address, "10.1.2.3/8", HostMatcher::Case::range},
        {MatchKind::address, "[2001:db8::1]:443", HostMatcher::Case::address},
        {MatchKind::address, "*", HostMatcher::Case::any},
        {MatchKind::address, "no such host", std::nullopt},
        {MatchKind::keyword, "Track", HostMatcher::Case::keyword},
        {MatchKind::keyword, "a b", std::nullopt},
        {MatchKind::keyword, "a/b", std::nullopt},
        {MatchKind::localNetwork, "", HostMatcher::Case::localNetwork},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        NetworkRuleSheetModel sheet(NetworkListKind::whitelist, std::nullopt, nullptr, std::nullopt);
        // The text is set before the kind, so changing the kind has to read the existing text
        // again under the new rules. "a b" and "a/b" are refused as keywords in this way.
        sheet.setAddressText(c.text);
        sheet.setMatchKind(c.kind);
        const std::optional<HostMatcher> host = sheet.recognized();
        EXPECT_EQ(host ? std::optional(host->kind()) : std::nullopt, c.recognized);
        EXPECT_EQ(sheet.canSave(), c.recognized.has_value());
        const std::optional<LocalizedText> footer = sheet.hostFooter();
        // rfind with position 0 tests for a prefix. An empty address gets no footer at all, so a
        // sheet just opened does not start with an error.
        if (c.recognized) EXPECT_EQ(footer->key().rfind("host.kind.", 0), 0u);
        else if (std::string(c.text).empty()) EXPECT_FALSE(footer);
        else EXPECT_EQ(footer->key(), "network.add.invalid");
    }
}

// Equal bounds collapse, so "80-80" becomes the single port 80, while "90-80" is refused instead
// of being swapped. 65536 is one above the highest port.
TEST(NetworkRuleSheet, PortText) {
    // The literal with the dash is split in two because a hex escape takes in every hex digit that
    // follows it; unsplit, the escape would swallow the 8080.
    const struct {
        const char* text;
        std::optional<PortMatcher> port;
    } cases[] = {
        {"", PortMatcher::any()},          {"*", PortMatcher::any()},
        {"443", PortMatcher::single(443)}, {"8000\xE2\x80\x93" "8080", PortMatcher::range(8000, 8080)},
        {"80-80", PortMatcher::single(80)}, {"90-80", std::nullopt},
        {"65536", std::nullopt},           {"http", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        NetworkRuleSheetModel sheet(NetworkListKind::blacklist, std::nullopt, nullptr, std::nullopt);
        // A valid host, so that a missing rule can only be due to the port text.
        sheet.setAddressText("example.com");
        sheet.setPortText(c.text);
        const std::optional<NetworkRule> rule = sheet.rule();
        EXPECT_EQ(rule ? std::optional(rule->port) : std::nullopt, c.port);
    }
}

TEST(NetworkRuleSheet, EditingKeepsIdentityStateExpiryAndWhatTheRuleMatches) {
    // The host is exact, without subdomains. The same text typed into the sheet would include
    // them, so the sheet must keep the original matcher as long as the text is unchanged.
    const NetworkRule exact = ruleWith(HostMatcher::domain(*DomainName::parse("api.example.com"), false), PortMatcher::single(443));
    NetworkRuleSheetModel sheet(NetworkListKind::whitelist, exact, nullptr, std::nullopt);
    EXPECT_EQ(sheet.titleKey(), "network.edit.title");
    EXPECT_EQ(sheet.saveKey(), "action.save");
    EXPECT_EQ(sheet.addressText(), "api.example.com");
    EXPECT_EQ(sheet.portText(), "443");
    EXPECT_EQ(sheet.note(), "note");
    const std::optional<NetworkRule> kept = sheet.rule();
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, exact);  // unchanged text: the exact host stays exact
    sheet.setAddressText("other.example.com");
    // Once the text differs, it is read like new input, and that includes subdomains.
    EXPECT_TRUE(sheet.rule()->host.as<HostMatcher::Domain>()->includesSubdomains);
    // A note of spaces alone is stored as no note.
    sheet.setNote("  ");
    EXPECT_EQ(sheet.rule()->note, std::nullopt);
    EXPECT_EQ(sheet.rule()->id, exact.id);
    EXPECT_FALSE(sheet.rule()->isEnabled);
    EXPECT_EQ(sheet.rule()->expiresAt, exact.expiresAt);

    // Any host shows "*" and can be saved as it is.
    const NetworkRule any = ruleWith(HostMatcher::any());
    NetworkRuleSheetModel anySheet(NetworkListKind::blacklist, any, nullptr, std::nullopt);
    EXPECT_EQ(anySheet.addressText(), "*");
    ASSERT_TRUE(anySheet.rule());
    EXPECT_EQ(anySheet.rule()->host, HostMatcher::any());

    // A keyword shows bare; the local network shows no text; switching kinds keeps the text.
    NetworkRuleSheetModel keyword(NetworkListKind::blacklist, ruleWith(HostMatcher::keyword("track")), nullptr, std::nullopt);
    EXPECT_EQ(keyword.matchKind(), MatchKind::keyword);
    EXPECT_EQ(keyword.addressText(), "track");
    // The rule ignores the text while this kind is chosen, but the sheet keeps it, so switching
    // back brings "track" up again.
    keyword.setMatchKind(MatchKind::localNetwork);
    EXPECT_EQ(keyword.rule()->host, HostMatcher::localNetwork());
    keyword.setMatchKind(MatchKind::keyword);
    EXPECT_EQ(keyword.addressText(), "track");

    NetworkRuleSheetModel adding(NetworkListKind::blacklist, std::nullopt, nullptr, std::nullopt);
    EXPECT_EQ(adding.titleKey(), "network.blacklist.add");
    EXPECT_EQ(adding.saveKey(), "action.add");
    adding.setAddressText("example.com");
    EXPECT_TRUE(adding.rule()->isEnabled);
    EXPECT_EQ(adding.rule()->expiresAt, std::nullopt);
    // Each call of rule() builds a value, yet both carry the same identifier.
    EXPECT_EQ(adding.rule()->id, adding.rule()->id);  // one identifier per sheet
}

// A blacklist sheet with an assistant and the executor its compose task runs on.
struct ComposeWorld {
    ManualExecutor main;
    std::shared_ptr<ScriptedAssistant> assistant = std::make_shared<ScriptedAssistant>();
    std::shared_ptr<NetworkRuleSheetModel> sheet =
        std::make_shared<NetworkRuleSheetModel>(NetworkListKind::blacklist, std::nullopt, assistant, std::string("com.example.app"));
    // Returns with the task either finished or suspended on a reply, since the executor runs until
    // nothing is ready. A call that the sheet ignores leaves no entry in replies.
    void start() { spawn(main, sheet->compose()); main.runUntilIdle(); }
    // The index counts requests that reached the assistant, not calls of start. An index without a
    // request throws from at().
    void reply(std::size_t index, ComposedRuleReply r) {
        assistant->replies.at(index).resolve(std::move(r));
        main.runUntilIdle();
    }
};

// Three starts come before the first reply, but only one reaches the assistant, so that reply has
// index 0. The description stays in the sheet, so later starts need not set it again.
TEST(NetworkRuleSheet, ComposeFillsTheFieldsOnceAndOneRequestRunsAtATime) {
    ComposeWorld w;
    EXPECT_TRUE(w.sheet->showsCompose());
    EXPECT_FALSE(w.sheet->canCompose());
    w.start();  // empty description: nothing
    EXPECT_TRUE(w.assistant->descriptions.empty());
    w.sheet->setDescribeText("block the tracker on port 8443");
    w.start();
    w.start();  // Return while the first runs: nothing
    ASSERT_EQ(w.assistant->descriptions.size(), 1u);
    EXPECT_TRUE(w.assistant->lastForBlacklist);
    EXPECT_TRUE(w.sheet->isComposing());
    EXPECT_FALSE(w.sheet->canCompose());
    w.reply(0, proposal("tracker.example", "8443"));
    EXPECT_FALSE(w.sheet->isComposing());
    EXPECT_EQ(w.sheet->addressText(), "tracker.example");
    EXPECT_EQ(w.sheet->portText(), "8443");

    // "ANY" host keeps the host field, "ANY" port empties the port field.
    w.start();
    w.reply(1, proposal("ANY", "any"));
    EXPECT_EQ(w.sheet->addressText(), "tracker.example");
    EXPECT_EQ(w.sheet->portText(), "");

    // Unreadable and failed replies set the error and leave the fields.
    w.start();
    w.reply(2, ComposedRuleReply{ComposedRuleReply::Kind::unreadable, {}, {}, {}});
    EXPECT_EQ(w.sheet->composeError(), "network.rule.compose.failed");
    w.start();
    // Checked while the fourth request is still open: the old error goes when a new attempt
    // starts, not when it ends.
    EXPECT_EQ(w.sheet->composeError(), std::nullopt);
    w.reply(3, ComposedRuleReply{ComposedRuleReply::Kind::failed, {}, {}, "ai.error.network"});
    EXPECT_EQ(w.sheet->composeError(), "ai.error.network");
    EXPECT_EQ(w.sheet->addressText(), "tracker.example");
}

TEST(NetworkRuleSheet, AReplyAfterTheUserChangedTheRuleIsDropped) {
    ComposeWorld w;
    w.sheet->setDescribeText("allow the mail server");
    w.start();
    // Typed while the request is open. The reply is then dropped whole: the port stays empty too,
    // although the user did not touch it.
    w.sheet->setAddressText("typed.example");
    w.reply(0, proposal("mail.example", "993"));
    EXPECT_FALSE(w.sheet->isComposing());
    EXPECT_EQ(w.sheet->addressText(), "typed.example");
    EXPECT_EQ(w.sheet->portText(), "");
    // Changing only the description does not count as a change of the rule.
    w.start();
    w.sheet->setDescribeText("allow the mail server, imap");
    // The second request began after the address was typed, so that edit does not count against it
    // and its reply may overwrite the field.
    w.reply(1, proposal("mail.example", "993"));
    EXPECT_EQ(w.sheet->addressText(), "mail.example");
}

// Three separate reasons hide the compose field: an existing rule is being edited, the assistant
// is not available, or there is none. The first sheet is checked while the assistant is still
// available, so only editing can be the cause.
TEST(NetworkRuleSheet, NoComposeWhenEditingOrWithoutAnAvailableAssistant) {
    auto assistant = std::make_shared<ScriptedAssistant>();
    NetworkRuleSheetModel editing(NetworkListKind::whitelist, ruleWith(HostMatcher::any()), assistant, std::nullopt);
    EXPECT_FALSE(editing.showsCompose());
    assistant->available = false;
    NetworkRuleSheetModel adding(NetworkListKind::whitelist, std::nullopt, assistant, std::nullopt);
    EXPECT_FALSE(adding.showsCompose());
    NetworkRuleSheetModel none(NetworkListKind::whitelist, std::nullopt, nullptr, std::nullopt);
    EXPECT_FALSE(none.showsCompose());
}

}  // namespace
}  // namespace harrowmet
