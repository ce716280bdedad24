// The snapshot's text form, written and read one entry at a time: it must be exactly the tree's
// form, and reading it must end as decoding the parsed tree ends, errors included.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "FirewallCore/Snapshot/PolicySnapshot.h"
#include "FirewallCore/Snapshot/PolicySnapshotOnDemandReader.h"
#include "FirewallCore/Snapshot/PolicySnapshotReader.h"
#include "Policy/PolicyTestSupport.h"

namespace harrowmet {
namespace policy_snapshot_text_tests {

using namespace policytest;

const PolicyCompiler compiler{EffectivePolicyResolver(FilePathMatchingOptions::default_)};
const Date at = Date::fromSecondsSinceReferenceDate(790'000'000.25);

NetworkRule hostRule(std::uint16_t n, HostMatcher host, PortMatcher port, std::optional<std::string> note = std::nullopt) {
    return NetworkRule(id(n), std::move(host), port, NetworkProtocol::tcp, NetworkDirection::outbound, std::move(note));
}

/// Every kind of value an entry can hold: each host and port form, notes (one not ASCII), expiring
/// and disabled rules, file rules and forced restrictions, a path identity, an application known only
/// through its lock, and applications with and without their own sections.
PolicySnapshot richSnapshot(std::uint64_t version = std::numeric_limits<std::uint64_t>::max()) {
    const AppIdentity mail("com.example.mail", std::string("TEAM1"), std::string("com.example.mail")),
        tool("/usr/local/bin/tool"), locked("com.example.locked"), files("com.example.files", std::string("T2"));
    const std::vector<NetworkRule> white = {
        hostRule(1, HostMatcher::domain(*DomainName::parse("example.com"), true), PortMatcher::single(443), "Café"),
        hostRule(2, HostMatcher::address(*IPAddress::parse("2001:db8::1")), PortMatcher::range(8000, 8080)),
        hostRule(3, HostMatcher::range(*IPNetwork::parse("10.0.0.0/8")), PortMatcher::any()),
        netRule(4, at.addingTimeInterval(3600.5)),
        netRule(5, std::nullopt, false),
    };
    const std::vector<NetworkRule> black = {hostRule(6, HostMatcher::localNetwork(), PortMatcher::any()),
                                            hostRule(7, HostMatcher::any(), PortMatcher::single(25))};
    const ForcedPolicy lock(ForcedNetworkPolicy(true, {netRule(8)}),
                            ForcedFilePolicy({ForcedFileRestriction(id(9), FilePath("/etc/secret"), true,
                                                                    FileOperationSet::all, std::string("locked"))}));
    return compiler.compile(
        catalog(globalPolicy(white, black, {fileRule(10, "/home/alice/Documents", true)}, ChildProcessPolicy::ask),
                {ownNetworkApp(mail, OwnNetworkPolicy(NetworkMode::askOnNewAddress, {netRule(11)}, {netRule(12)}, true, false)),
                 ownFileApp(files, OwnFilePolicy(FileAccessGrant::readOnly, {fileRule(13, "/srv/data", false)}, true)),
                 AppPolicy::followGlobal(tool)},
                forcedPolicy(false, {netRule(14)}), {{locked, lock}}),
        version, at);
}

TEST(PolicySnapshotText, IsTheTreesText) {
    for (const PolicySnapshot& s : {richSnapshot(), compiler.compile(catalog(), 0, at)}) {
        for (JsonChannel channel : {JsonChannel::xpc, JsonChannel::database}) {
            const std::string text = JsonCodec<PolicySnapshot>::encodeText(s, channel);
            EXPECT_EQ(text, encode(s, channel).dump());
            EXPECT_EQ(Json::parse(text), encode(s, channel));
            const PolicySnapshot back = JsonCodec<PolicySnapshot>::decodeText(text, channel);
            EXPECT_EQ(back, s);
            EXPECT_EQ(back.version(), s.version());
            EXPECT_EQ(JsonCodec<PolicySnapshot>::decodeText(text, channel), decode<PolicySnapshot>(Json::parse(text), channel));
        }
    }
}

TEST(PolicySnapshotText, RepeatedRulesKeepTheirOwnText) {
    // Rules that compare equal but are written differently: against the first entry, the second
    // writes its note decomposed, the third its path, and the fourth has an expiry of -0 for 0.
    // Each entry keeps its own text.
    const std::string composed = "Caf\u00e9", decomposed = "Cafe\u0301";
    const EffectivePolicy base = compiler.compile(catalog(), 1, at).defaultPolicy();
    auto policyWith = [&](const std::string& note, const std::string& folder, double expiresAt) {
        NetworkRule rule = netRule(1, Date::fromSecondsSince1970(expiresAt));
        rule.note = note;
        return EffectivePolicy(
            std::nullopt,
            EffectiveNetworkPolicy(base.network().mode, false, {Sourced<NetworkRule>(rule, PolicySource::global)}, {}),
            EffectiveFilePolicy(base.file().defaultGrant,
                                {Sourced<FileRule>(fileRule(2, "/srv/" + folder, true), PolicySource::global)}, {},
                                base.file().matchingOptions),
            base.childProcess());
    };
    PolicySnapshot::AppPolicies apps;
    apps.emplace(AppIdentity("a"), policyWith(composed, composed, 0.0));
    apps.emplace(AppIdentity("b"), policyWith(decomposed, composed, 0.0));
    apps.emplace(AppIdentity("c"), policyWith(composed, decomposed, 0.0));
    apps.emplace(AppIdentity("d"), policyWith(composed, composed, -0.0));
    const PolicySnapshot s(1, at, base, std::move(apps));
    for (const char* other : {"b", "c", "d"}) ASSERT_TRUE(s.policy(AppIdentity("a")) == s.policy(AppIdentity(other)));

    for (JsonChannel channel : {JsonChannel::xpc, JsonChannel::database}) {
        const Json written = Json::parse(JsonCodec<PolicySnapshot>::encodeText(s, channel));
        EXPECT_EQ(written, encode(s, channel));  // texts compare byte by byte
        // As numbers -0 and 0 are equal; their signs tell them apart in the channel that writes
        // seconds since 1970 as they are.
        if (channel == JsonChannel::database) {
            auto expiry = [&](std::size_t entry) {
                return written["entries"][entry]["policy"]["network"]["whitelist"][0]["value"]["expiresAt"].get<double>();
            };
            EXPECT_FALSE(std::signbit(expiry(0)));
            EXPECT_TRUE(std::signbit(expiry(3)));
        }
    }
}

TEST(PolicySnapshotText, TextsInRulesAreEscapedAsTheTreeEscapesThem) {
    // Notes, domain names and paths with every character the writer treats apart; bytes that are not
    // UTF-8 fail as the tree's dump fails.
    const std::vector<std::string> texts = {"plain",
                                            "",
                                            "quote \" backslash \\ slash /",
                                            std::string("nul \0 bell \a", 12),
                                            "\b\t\n\f\r\x01\x1f\x7f",
                                            "Caf\u00e9 \u4e2d\u6587 \U0001F600",
                                            "bad \xff byte",
                                            "cut \xe4\xb8"};
    for (const std::string& text : texts) {
        NetworkRule domainRule = netRule(1);
        domainRule.host = HostMatcher::domain(DomainName{text, true}, false);
        domainRule.note = text;
        NetworkRule keywordRule = netRule(2, Date::fromSecondsSince1970(-0.0), false);
        keywordRule.host = HostMatcher::keyword(text);
        FileRule file = fileRule(3, "/srv", true);
        // The text in more than one component of the path; and the root, which has none.
        file.path = FilePath("/srv/" + text + "/" + text);
        file.note = text;
        const FileRule root = fileRule(4, "/", false);
        const EffectivePolicy base = compiler.compile(catalog(), 1, at).defaultPolicy();
        PolicySnapshot::AppPolicies apps;
        apps.emplace(AppIdentity("a"),
                     EffectivePolicy(std::nullopt,
                                     EffectiveNetworkPolicy(base.network().mode, false,
                                                            {Sourced<NetworkRule>(domainRule, PolicySource::app)},
                                                            {Sourced<NetworkRule>(keywordRule, PolicySource::forced)}),
                                     EffectiveFilePolicy(base.file().defaultGrant, {Sourced<FileRule>(file, PolicySource::external), Sourced<FileRule>(root, PolicySource::global)},
                                                         {}, base.file().matchingOptions),
                                     base.childProcess()));
        const PolicySnapshot s(1, at, base, std::move(apps));
        for (JsonChannel channel : {JsonChannel::xpc, JsonChannel::database}) {
            std::optional<std::string> viaTree, viaWriter;
            int treeError = 0, writerError = 0;
            try {
                viaTree = encode(s, channel).dump();
            } catch (const Json::exception& e) {
                treeError = e.id;
            }
            try {
                viaWriter = JsonCodec<PolicySnapshot>::encodeText(s, channel);
            } catch (const Json::exception& e) {
                writerError = e.id;
            }
            EXPECT_EQ(viaWriter, viaTree) << text;
            EXPECT_EQ(writerError, treeError) << text;
        }
    }
}

/// How reading ended: the snapshot, or the error with everything it tells.
struct Outcome {
    std::optional<PolicySnapshot> snapshot;
    std::optional<DecodeErrorKind> kind;
    std::string path;
    std::string description;
    int parserErrorId = 0;  // Json::exception::id

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

template <class Read>
Outcome outcomeOf(Read read) {
    Outcome out;
    try {
        out.snapshot = read();
    } catch (const DecodeError& e) {
        out.kind = e.kind;
        out.path = e.codingPathText();
        out.description = e.description;
    } catch (const Json::exception& e) {
        out.parserErrorId = e.id;
    }
    return out;
}

/// The On-Demand reader ends as the tree does; text that is not JSON is its dataCorrupted.
void expectOnDemandOutcome(const std::string& text, const Outcome& viaTree) {
    const Outcome onDemand =
        outcomeOf([&] { return PolicySnapshotOnDemandReader::decodeText(text, JsonChannel::xpc); });
    if (viaTree.parserErrorId != 0) {
        EXPECT_EQ(onDemand.kind, DecodeErrorKind::dataCorrupted) << text.substr(0, 300);
        EXPECT_FALSE(onDemand.snapshot.has_value()) << text.substr(0, 300);
        return;
    }
    EXPECT_EQ(onDemand, viaTree) << text.substr(0, 300);
    EXPECT_EQ(onDemand.path, viaTree.path) << text.substr(0, 300);
    EXPECT_EQ(onDemand.description, viaTree.description) << text.substr(0, 300);
}

void expectSameOutcome(const std::string& text) {
    const Outcome viaTree =
        outcomeOf([&] { return decode<PolicySnapshot>(Json::parse(text), JsonChannel::xpc); });
    const Outcome viaText = outcomeOf([&] { return JsonCodec<PolicySnapshot>::decodeText(text, JsonChannel::xpc); });
    EXPECT_EQ(viaText, viaTree) << text.substr(0, 300);
    EXPECT_EQ(viaText.path, viaTree.path) << text.substr(0, 300);
    EXPECT_EQ(viaText.description, viaTree.description) << text.substr(0, 300);
    expectOnDemandOutcome(text, viaTree);
}

TEST(PolicySnapshotText, ReadsAsTheTreeReads) {
    const Json base = encode(richSnapshot(), JsonChannel::xpc);
    ASSERT_GE(base["entries"].size(), 3u);
    std::vector<Json> documents;
    auto variant = [&](auto&& change) {
        Json j = base;
        change(j);
        documents.push_back(std::move(j));
    };
    variant([](Json&) {});
    for (const char* key : {"version", "generatedAt", "defaultPolicy", "entries"}) {
        variant([key](Json& j) { j.erase(key); });
        variant([key](Json& j) { j[key] = nullptr; });
        variant([key](Json& j) { j[key] = "text"; });
    }
    variant([](Json& j) { j["entries"] = Json::object(); });
    variant([](Json& j) { j["entries"] = Json::array(); });
    variant([](Json& j) { j["entries"][1] = 5; });
    variant([](Json& j) { j["entries"][1] = Json::array(); });
    variant([](Json& j) { j["entries"][1] = nullptr; });
    variant([](Json& j) { j["entries"][0].erase("policy"); });
    variant([](Json& j) { j["entries"][2]["policy"]["network"]["whitelist"][0]["value"]["id"] = "not a UUID"; });
    // Two bad entries: the first one's error; a bad entry and a bad version: the entry's.
    variant([](Json& j) {
        j["entries"][2]["app"] = Json::object();
        j["entries"][1]["policy"]["childProcess"]["source"] = "elsewhere";
    });
    variant([](Json& j) {
        j["entries"][2]["app"] = 1;
        j["version"] = -1;
    });
    // The same application twice: the first entry wins.
    variant([](Json& j) {
        Json second = j["entries"][0];
        second["policy"] = j["defaultPolicy"];
        j["entries"].push_back(second);
    });
    variant([](Json& j) { j["unknown"] = Json::array({Json::object({{"entries", 1}})}); });
    variant([](Json& j) { j["defaultPolicy"]["entries"] = 1; });
    // A rule of each kind: its members missing, null or mistyped, members nobody decodes, and rules
    // or rule values that are no object.
    std::vector<std::string> repeatedMembers;
    for (const std::string at : {"/entries/2/policy/network/whitelist/0", "/entries/2/policy/file/rules/0"}) {
        const Json::json_pointer rule(at);
        const Json::json_pointer value(at + "/value");
        EXPECT_TRUE(base.contains(value)) << at;
        if (!base.contains(value)) continue;
        for (const std::string member : {"id", "host", "port", "transport", "direction", "note", "isEnabled",
                                         "expiresAt", "path", "includesSubpaths", "grant"}) {
            variant([&](Json& j) { j[value].erase(member); });
            variant([&](Json& j) { j[value][member] = nullptr; });
            variant([&](Json& j) { j[value][member] = Json::array({1}); });
            variant([&](Json& j) { j[value][member] = "text"; });
            variant([&](Json& j) { j[value][member] = false; });
        }
        // The host's cases: more or fewer than one, payloads of every kind, a domain's members.
        const Json domain = Json::parse(R"({"_0":{"name":"example.com","isWildcardParent":false},"includesSubdomains":true})");
        for (const char* host : {
                 R"({})", R"({"other":1})", R"({"domain":5})", R"({"domain":null})", R"({"domain":[]})",
                 R"({"domain":{}})", R"({"domain":{"includesSubdomains":true}})",
                 R"({"domain":{"_0":null,"includesSubdomains":true}})",
                 R"({"domain":{"_0":5,"includesSubdomains":"x"}})",
                 R"({"domain":{"_0":{"name":"example.com","isWildcardParent":false}}})",
                 R"({"domain":{"_0":{"name":"example.com","isWildcardParent":false},"includesSubdomains":null}})",
                 R"({"domain":{"_0":{"name":5,"isWildcardParent":"no"},"includesSubdomains":true}})",
                 R"({"domain":{"_0":{"isWildcardParent":false},"includesSubdomains":1}})",
                 R"({"domain":{"_0":{"name":"example.com"},"includesSubdomains":true}})",
                 R"({"domain":{"_0":{"name":"Café.example","isWildcardParent":true,"x":[1]},"includesSubdomains":false,"y":{}},"z":null})",
                 R"({"any":{},"domain":{"_0":{"name":"example.com","isWildcardParent":false},"includesSubdomains":true}})",
                 R"({"domain":{"_0":{"name":5}},"keyword":{"_0":"x"}})",
                 R"({"keyword":{"_0":"Tracker"}})", R"({"keyword":{"_0":5}})", R"({"any":{}})", R"({"any":[]})",
                 R"({"localNetwork":{}})", R"({"address":{"_0":"x"}})", R"({"range":5})",
             }) {
            variant([&](Json& j) { j[value]["host"] = Json::parse(host); });
        }
        variant([&](Json& j) { j[value]["host"] = Json::object({{"domain", domain}}); });
        variant([&](Json& j) { j[value]["unknown"] = Json::object({{"id", Json::array({1, nullptr})}}); });
        variant([&](Json& j) { j[value]["note"] = "Caf\u00e9 \"quoted\""; });
        variant([&](Json& j) { j[value] = 5; });
        variant([&](Json& j) { j[value] = Json::array(); });
        variant([&](Json& j) { j[value] = nullptr; });
        variant([&](Json& j) { j[rule].erase("value"); });
        variant([&](Json& j) { j[rule].erase("source"); });
        variant([&](Json& j) { j[rule]["source"] = 7; });
        variant([&](Json& j) { j[rule]["unknown"] = true; });
        variant([&](Json& j) { j[rule] = "rule"; });
        variant([&](Json& j) { j[rule] = nullptr; });
        // Both the value and the source bad: the value's error.
        variant([&](Json& j) {
            j[value].erase("id");
            j[rule]["source"] = 7;
        });
        // A member repeated: the later one counts (a tree cannot hold this; marked and replaced).
        Json marked = base;
        const std::string id = marked[value]["id"];
        marked[value]["id"] = "REPEATED";
        std::string text = marked.dump();
        const std::string marker = "\"id\":\"REPEATED\"";
        const auto found = text.find(marker);
        EXPECT_NE(found, std::string::npos);
        if (found == std::string::npos) continue;
        repeatedMembers.push_back(std::string(text).replace(found, marker.size(), "\"id\":7,\"id\":\"" + id + "\""));
        repeatedMembers.push_back(std::string(text).replace(found, marker.size(), "\"id\":\"" + id + "\",\"id\":null"));
        repeatedMembers.push_back(std::string(text).replace(found, marker.size(), "\"id\":\"" + id + "\",\"id\":[1 2]"));
        // A host case repeated.
        if (base[value].contains("host")) {
            Json hostMarked = base;
            hostMarked[value]["host"] = "REPEATED";
            const std::string hostText = hostMarked.dump();
            const std::string hostMarker = "\"host\":\"REPEATED\"";
            const auto at = hostText.find(hostMarker);
            EXPECT_NE(at, std::string::npos);
            if (at == std::string::npos) continue;
            const std::string good = domain.dump();
            for (const std::string& host : {R"({"domain":5,"domain":)" + good + "}", R"({"domain":)" + good + R"(,"domain":5})",
                                            R"({"domain":)" + good + R"(,"domain":{"_0":null}})",
                                            R"({"domain":{"_0":null},"domain":)" + good + "}",
                                            R"({"any":{},"domain":)" + good + R"(,"any":[]})",
                                            R"({"keyword":{"_0":"x"},"domain":)" + good + R"(,"keyword":5})"})
                repeatedMembers.push_back(std::string(hostText).replace(at, hostMarker.size(), "\"host\":" + host));
        }
    }
    for (const Json& j : documents) expectSameOutcome(j.dump());
    // nlohmann keeps the later of two equal keys too, so its tree is the reference for these.
    for (const std::string& text : repeatedMembers)
        expectOnDemandOutcome(text, outcomeOf([&] { return decode<PolicySnapshot>(Json::parse(text), JsonChannel::xpc); }));

    // Forms that a tree cannot hold: repeated "entries" keys (the later one counts), documents that
    // are no object, and text that is not JSON, also after a bad entry.
    const std::string entries = base["entries"].dump();
    Json rest = base;
    rest.erase("entries");
    const std::string members = rest.dump().substr(1);  // `"defaultPolicy":…}`
    Json badEntries = base["entries"];
    badEntries[0]["app"] = 1;
    for (const std::string& text : {
             R"({"entries":[1],"entries":)" + entries + "," + members,
             R"({"entries":)" + entries + R"(,"entries":{},)" + members,
             R"({"entries":7,"entries":)" + entries + "," + members,
             R"({"entries":)" + entries + R"(,"entries":null,)" + members,
             R"({"entries":)" + entries + R"(,"entries":[],)" + members,
             R"({"entries":)" + badEntries.dump() + R"(,"entries":)" + entries + "," + members,
             R"({"entries":)" + entries + R"(,"entries":)" + badEntries.dump() + "," + members,
             std::string("[") + entries + "]",
             std::string("null"),
             std::string("\"snapshot\""),
             std::string("12"),
             R"({"entries":)" + badEntries.dump() + "," + members.substr(0, members.size() - 1),
             base.dump() + " {}",
             std::string("{\"entries\":[{\"app\":\"\xff\"}]}"),
             std::string(),
         })
        expectSameOutcome(text);
}

// Text that On-Demand parsing would let through unless every value is read and the end checked,
// numbers at the edges of their types, and nesting deeper than a recursive reader could follow.
TEST(PolicySnapshotText, OnDemandReaderEndsAsTheTreeOnHostileText) {
    const Json base = encode(richSnapshot(), JsonChannel::xpc);
    const std::string good = base.dump();
    ASSERT_EQ(good.front(), '{');
    const std::string members = good.substr(1);  // everything after the opening brace
    const auto withMember = [&](const std::string& member) { return "{" + member + "," + members; };
    const auto withVersion = [&](const std::string& version) {
        Json j = base;
        j.erase("version");
        const std::string rest = j.dump();
        return "{\"version\":" + version + "," + rest.substr(1);
    };
    std::vector<std::string> texts;
    // Cut anywhere: inside strings, numbers, literals, between members.
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{17}, good.size() / 3, good.size() / 2,
                            good.size() - 40, good.size() - 2, good.size() - 1})
        texts.push_back(good.substr(0, cut));
    for (const char* version : {"7", "18446744073709551615", "18446744073709551616", "-1", "-0", "1.0", "1.5", "1e2",
                                "1e400", "-9223372036854775809", "true", "\"7\"", "null", "[]", "{}", "01", "1.", "-"})
        texts.push_back(withVersion(version));
    for (const char* member : {
             R"("unknown":[1 2])",     // a missing comma in a value nobody decodes
             R"("unknown":{"a" 1})",   // a missing colon
             R"("unknown":tru)",       // a misspelt literal
             R"("unknown":nul)",
             R"("unknown":[1,])",
             R"("unknown":"\x")",      // a bad escape
             R"("unknown":"\ud800")",  // a lone surrogate
             R"("unknown":"\udc00x")",
             R"("unknown":"\u00e9\ud83d\ude00")",
             R"("unknown":1e400)",
             R"("unknown":1e-400)",
             R"("unknown":-)",
             R"("unknown":{"a":1,"a":[2]})",
             R"("\u0076ersion":1)",  // an escaped name: it is "version", and the later one counts
             R"("entries":[],"entries":[])",
             R"("generatedAt":true)",
             R"("generatedAt":"2026")",
         })
        texts.push_back(withMember(member));
    for (const char* tail : {" ", "x", "}", "{}", ",", "\t\n"}) texts.push_back(good + tail);
    texts.push_back(withMember("\"bad\":\"\xc3\x28\""));  // not UTF-8
    texts.push_back(withMember("\"bad\xff\":1"));
    texts.push_back(withMember("\"x\":\"\x01\""));  // a control character in a string
    // Deep nesting: in a member nobody decodes (accepted) and where an identity belongs (refused).
    const std::string deep = std::string(20000, '[') + std::string(20000, ']');
    texts.push_back(withMember("\"unknown\":" + deep));
    texts.push_back(withMember("\"unknown\":" + std::string(20000, '[')));
    {
        Json j = base;
        j["entries"][0]["app"] = Json::array();
        std::string text = j.dump();
        const std::string marker = "\"app\":[]";
        const auto at = text.find(marker);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, marker.size(), "\"app\":" + deep);
        texts.push_back(text);
    }
    for (const std::string& text : texts)
        expectOnDemandOutcome(text, outcomeOf([&] { return decode<PolicySnapshot>(Json::parse(text), JsonChannel::xpc); }));
}

// Rule texts are read directly when they have the writer's form and the general way otherwise: texts
// at and just past the edges of that form (spacing, escapes, other orders, numbers, values that fail,
// and text that is not JSON) end as the tree ends. Every edit applies to each rule that has the text.
TEST(PolicySnapshotText, RulesInTheWritersFormReadAsTheTreeReads) {
    const std::string good = encode(richSnapshot(), JsonChannel::xpc).dump();
    struct Edit {
        std::string from;
        std::string to;
    };
    const std::vector<Edit> edits = {
        {R"("direction":"outbound")", R"("direction": "outbound")"},
        {R"("direction":"outbound")", R"("direction":"sideways")"},
        {R"("direction":"outbound")", R"("direction":"\u006futbound")"},
        {R"({"source":"global")", R"({"source":"Global")"},
        {R"({"source":"global")", R"({ "source":"global")"},
        {R"({"source":"global","value":)", R"({"value":)"},
        {R"("name":"example.com")", R"("name":"EXAMPLE.com")"},
        {R"("name":"example.com")", R"("name":"caf\u00e9.example")"},
        {R"("name":"example.com")", "\"name\":\"cafe\xcc\x81.example\""},  // decomposed, unescaped
        {R"("name":"example.com")", R"("name":"")"},
        {R"("name":"example.com")", "\"name\":\"exa\x01mple.com\""},
        // Escapes and control characters well into a string, past its first eight bytes.
        {R"("name":"example.com")", "\"name\":\"example.com.and.more\x01x\""},
        {R"("name":"example.com")", R"("name":"example.com.and.more\u0041")"},
        {R"("name":"example.com")", R"("name":"example.com.and.more\"")"},
        {R"("isWildcardParent":false)", R"("isWildcardParent":true)"},
        {R"("isWildcardParent":false)", R"("isWildcardParent":0)"},
        {R"("isWildcardParent":false)", R"("isWildcardParent":fals)"},
        {R"("includesSubdomains":true)", R"("includesSubdomains":null)"},
        {R"("isEnabled":true)", R"("isEnabled":false)"},
        {R"("isEnabled":true)", R"("isEnabled":true,"isEnabled":false)"},
        {R"("isEnabled":true)", R"("isEnabled":truex)"},
        {R"("isEnabled":true)", R"("isEnabled":true,"note":"plain")"},
        {R"("isEnabled":true)", R"("isEnabled":true,"note":"")"},
        {R"("isEnabled":true)", R"("isEnabled":true,"note":"a\nb")"},
        {R"("isEnabled":true)", "\"isEnabled\":true,\"note\":\"tab\there\""},
        {R"("isEnabled":true)", R"("isEnabled":true,"note":5)"},
        {R"("id":")", R"("id":"x)"},
        {R"("transport":"tcp")", R"("transport":"TCP")"},
        {R"("transport":"tcp")", R"("transport":"tcp","zzz":[1])"},
        {R"("transport":"tcp")", R"("transport":"tcp" )"},
        {R"("port":{"single":{"_0":443}})", R"("port":{"single":{"_0":"443"}})"},
        {R"("port":{"single":{"_0":443}})", R"("port":{"single":{"_0":44x}})"},
        {R"("port":{"single":{"_0":443}})", R"("port":{"single":{"_0":443},"x":"}"}})"},
        {R"("port":{"single":{"_0":443}})", R"("port":{"single":{"_0":443},"x":"\"}"}})"},
        {R"("port":{"single":{"_0":443}})", R"("port":{"single":{"_0":443}}})"},
        {R"("port":{"single":{"_0":443}})", R"("port":[])"},
        {R"("includesSubpaths":true)", R"("includesSubpaths":1)"},
        {R"("includesSubpaths":true)", R"("includesSubpaths":true,"note":"folder")"},
        {R"("path":"/home/alice/Documents")", R"("path":"\/home\/alice")"},
        {R"("path":"/home/alice/Documents")", R"("path":"/home//alice/./Documents/")"},
        {R"("path":"/home/alice/Documents")", "\"path\":\"/home/alice/Cafe\xcc\x81\""},
        {R"("path":"/home/alice/Documents")", R"("path":"relative")"},
        {R"("path":"/home/alice/Documents")", R"("path":"/home/alice/Documents/\u0041")"},
        {R"("path":"/home/alice/Documents")", "\"path\":\"/home/alice/Documents/\x1f\""},
        {R"("includesSubpaths":true)", R"("includesSubpaths":true,"note":"0123456789abcdef\"q")"},
        {R"("path":"/home/alice/Documents")", R"("path":"")"},
        {R"("path":"/home/alice/Documents")", R"("path":null)"},
        {R"("grant":{)", R"("grant":{"x":"{",)"},
        {R"("grant":{)", R"("grant":{"operations":"all",)"},
        {R"("grant":{)", R"("grant":5,"g":{)"},
    };
    // The dates: integers, fractions, and forms left to the general reader.
    std::vector<std::string> dates = {"0", "7", "790003600", "790003600.5", "0.0", "1.25", "00", "1.", "-0.0", "-5",
                                      "1e3", "1E3", "12345678901234567890123456789.5", "1e400", "\"soon\"", "true"};
    std::vector<std::string> texts;
    for (const Edit& edit : edits) {
        std::string text = good;
        std::size_t count = 0;
        for (std::size_t at = text.find(edit.from); at != std::string::npos; at = text.find(edit.from, at + edit.to.size())) {
            text.replace(at, edit.from.size(), edit.to);
            ++count;
        }
        EXPECT_GT(count, 0u) << edit.from;
        texts.push_back(std::move(text));
    }
    const std::string date = "\"expiresAt\":";
    const std::size_t dateAt = good.find(date);
    ASSERT_NE(dateAt, std::string::npos);
    const std::size_t dateEnd = good.find(',', dateAt);
    for (const std::string& seconds : dates)
        texts.push_back(good.substr(0, dateAt + date.size()) + seconds + good.substr(dateEnd));
    for (const std::string& text : texts)
        expectOnDemandOutcome(text, outcomeOf([&] { return decode<PolicySnapshot>(Json::parse(text), JsonChannel::xpc); }));
}

/// An enclosing document's reader that passes on the events of its "snapshot" member only.
struct Envelope {
    PolicySnapshotReader snapshot{JsonChannel::xpc};
    int depth = 0;
    bool inSnapshot = false;
    bool null() { return inSnapshot ? snapshot.null() : true; }
    bool boolean(bool v) { return inSnapshot ? snapshot.boolean(v) : true; }
    bool number_integer(std::int64_t v) { return inSnapshot ? snapshot.number_integer(v) : true; }
    bool number_unsigned(std::uint64_t v) { return inSnapshot ? snapshot.number_unsigned(v) : true; }
    bool number_float(double v, const std::string& s) { return inSnapshot ? snapshot.number_float(v, s) : true; }
    bool string(std::string& v) { return inSnapshot ? snapshot.string(v) : true; }
    bool binary(Json::binary_t& v) { return inSnapshot ? snapshot.binary(v) : true; }
    bool start_object(std::size_t n) {
        ++depth;
        return inSnapshot ? snapshot.start_object(n) : true;
    }
    bool key(std::string& k) {
        if (depth == 1) inSnapshot = k == "snapshot";
        return inSnapshot && depth > 1 ? snapshot.key(k) : true;
    }
    bool end_object() {
        const bool forward = inSnapshot && depth > 1;
        if (--depth == 1) inSnapshot = false;
        return forward ? snapshot.end_object() : true;
    }
    bool start_array(std::size_t n) {
        ++depth;
        return inSnapshot ? snapshot.start_array(n) : true;
    }
    bool end_array() {
        --depth;
        return inSnapshot ? snapshot.end_array() : true;
    }
    template <class E>
    bool parse_error(std::size_t, const std::string&, const E& e) {
        throw e;
    }
};

// A reader that keeps the texts of one snapshot for the next reads each as a fresh reader does: rules
// changed, added and gone, a document that fails part way, the same one again. Each text lives in a
// buffer of its own that is gone before the next is read, so a value kept by a view into an earlier
// document would be read from freed memory.
TEST(PolicySnapshotText, AReaderKeepingItsTextsReadsEachSnapshotAsAFreshOne) {
    const Json base = encode(richSnapshot(), JsonChannel::xpc);
    ASSERT_GE(base["entries"].size(), 3u);
    Json changedNote = base;
    changedNote["entries"][0]["policy"]["network"]["whitelist"][0]["value"]["note"] = "changed";
    Json fewerEntries = base;
    fewerEntries["entries"].erase(1);
    Json badRule = base;  // the rules before it are found kept, then the bad one fails
    badRule["entries"][2]["policy"]["network"]["whitelist"][0]["value"]["id"] = 5;
    const std::string whole = base.dump();
    const std::vector<std::pair<const char*, std::string>> documents = {
        {"first", whole},
        {"a note changed", changedNote.dump()},
        {"an entry gone", fewerEntries.dump()},
        {"cut short", whole.substr(0, whole.size() / 2)},
        {"a bad rule", badRule.dump()},
        {"the first again", whole},
        {"nearly empty", encode(compiler.compile(catalog(), 0, at), JsonChannel::xpc).dump()},
        {"the first once more", whole},
        {"a note changed again", changedNote.dump()},
    };
    PolicySnapshotOnDemandReader kept(JsonChannel::xpc, PolicySnapshotOnDemandReader::KeepingTexts{});
    for (const auto& [name, text] : documents) {
        const Outcome fresh = outcomeOf([&] { return PolicySnapshotOnDemandReader::decodeText(text, JsonChannel::xpc); });
        auto own = std::make_unique<std::string>(text);
        const Outcome viaKept = outcomeOf([&] {
            return ondemand::readDocument(*own, [&](ondemand::od::value* root, ondemand::od::json_type type) {
                if (!root) ondemand::mismatch("a dictionary", type);
                return kept.read(*root);
            });
        });
        own.reset();
        EXPECT_EQ(viaKept, fresh) << name;
        EXPECT_EQ(viaKept.path, fresh.path) << name;
        EXPECT_EQ(viaKept.snapshot.has_value(), std::string_view(name) != "cut short" && std::string_view(name) != "a bad rule")
            << name;
    }
}

TEST(PolicySnapshotText, ReadsASnapshotInsideAnotherDocument) {
    const PolicySnapshot s = richSnapshot(3);
    const std::string text = R"({"settings":{"entries":[]},"snapshot":)" +
                             JsonCodec<PolicySnapshot>::encodeText(s, JsonChannel::xpc) + "}";
    Envelope envelope;
    Json::sax_parse(text, &envelope);
    EXPECT_EQ(envelope.snapshot.finish(), s);
}

}  // namespace policy_snapshot_text_tests
}  // namespace harrowmet
