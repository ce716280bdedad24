/*
 * Pins down how a proxy controller's connection list is decoded, compared with the snapshot before
 * it, and turned into activity events and block verdicts. Most tests walk a table of literal
 * inputs and stream the row into the failure message, so a new case is usually one more row. Small
 * builders make snapshots, connections, rules and policies, which keeps the expected values next
 * to the inputs. The verdict tests pass one enforcement input to the mapper with connections built
 * by hand or decoded from JSON text. The diff test is the one whose assertions depend on each
 * other, since a single object carries its state from call to call.
 */
#include "Application/Services/ProxyBridge/ProxyBridgeModels.h"

#include <gtest/gtest.h>

#include "Application/Services/ProxyBridge/ProxyConnectionMapper.h"
#include "FirewallCore/Network/DomainName.h"

namespace harrowmet {
namespace {

// Bad input must come back as an empty value, not as an exception or a wrapped number: 70000 is
// above 65535 and would become 4464 if cut to 16 bits. Text may carry a sign, so "+443" gives 443
// and "-0" gives 0, yet "-5" is empty, and one trailing space is enough to reject "443 ".
TEST(FlexiblePortTest, ReadsNumbersAndTextAndNeverFails) {
    const struct {
        const char* json;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {R"("443")", 443}, {"443", 443},       {R"("+443")", 443}, {R"("-0")", 0},    {R"("")", std::nullopt},
        {R"("https")", std::nullopt},          {R"("443 ")", std::nullopt},           {R"("70000")", std::nullopt},
        {"70000", std::nullopt},               {"-1", std::nullopt},                  {"true", std::nullopt},
        {"443.5", std::nullopt},               {"null", std::nullopt},                {R"("-5")", std::nullopt},
        {"[443]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(FlexiblePort::fromJson(Json::parse(c.json)).value, c.port) << c.json;
}

TEST(ProxyBridgeSettingsTest, DecodesStrictlyAndIgnoresOtherKeys) {
    // The key "x" belongs to no setting; it is here to prove that an unknown key does not make the
    // decode fail.
    const Json full = Json::parse(R"({"isEnabled":true,"isEnforcing":false,"endpoint":"127.0.0.1:9090","providerFilePath":"/p","x":1})");
    const ProxyBridgeSettings s = decode<ProxyBridgeSettings>(full, JsonChannel::database);
    EXPECT_TRUE(s.isEnabled);
    EXPECT_EQ(s.providerFilePath, "/p");
    // Encoding and decoding through the same channel must give back an equal value, so a field
    // added to one direction alone breaks here once equality covers it.
    EXPECT_EQ(decode<ProxyBridgeSettings>(encode(s, JsonChannel::database), JsonChannel::database), s);

    // One fault per text: a missing key, the number 1 where a boolean belongs, null where a string
    // belongs, and an array instead of an object. None is coerced or filled with a default.
    for (const char* bad : {R"({"isEnabled":true,"isEnforcing":false,"endpoint":"127.0.0.1:9090"})",
                            R"({"isEnabled":1,"isEnforcing":false,"endpoint":"e","providerFilePath":""})",
                            R"({"isEnabled":true,"isEnforcing":false,"endpoint":null,"providerFilePath":""})", "[]"})
        EXPECT_THROW(decode<ProxyBridgeSettings>(Json::parse(bad), JsonChannel::database), DecodeError) << bad;
}

// A frame may lack its connection list or hold null there, but each connection needs an id and a
// metadata object. Inside metadata a null host or an unreadable port is tolerated, while a host of
// the wrong type rejects the whole frame.
TEST(ProxyConnectionsSnapshotTest, DecodeTable) {
    const struct {
        const char* frame;
        bool decodes;
        // Read for frames that decode; rows that throw leave it at 0.
        std::size_t count;
    } cases[] = {
        {R"({"connections":null,"downloadTotal":5})", true, 0},
        {R"({"uploadTotal":1})", true, 0},
        {R"({"connections":[{"id":"a","metadata":{"destinationPort":"443","extra":{"x":1}},"chains":["DIRECT"],"upload":3}]})", true, 1},
        {R"({"connections":[{"id":"a","metadata":{"host":null,"destinationPort":"bad"}}]})", true, 1},
        {R"({"connections":[{"metadata":{}}]})", false, 0},
        {R"({"connections":[{"id":"a"}]})", false, 0},
        {R"({"connections":[{"id":"a","metadata":{"host":5}}]})", false, 0},
        {R"({"connections":[{"id":"a","metadata":{},"chains":"DIRECT"}]})", false, 0},
        {R"({"connections":{}})", false, 0},
        {"not json", false, 0},
        {"[]", false, 0},
    };
    for (const auto& c : cases) {
        if (!c.decodes) {
            // Text that is not JSON must surface as the same error type as a frame of the wrong
            // shape, so callers need to catch just one.
            EXPECT_THROW(ProxyConnectionsSnapshot::decode(std::string_view(c.frame)), DecodeError) << c.frame;
            continue;
        }
        const auto s = ProxyConnectionsSnapshot::decode(std::string_view(c.frame));
        // A missing list and an empty one both count as 0 here, so this check does not tell them
        // apart.
        EXPECT_EQ(s.connections ? s.connections->size() : 0u, c.count) << c.frame;
    }
    const auto s = ProxyConnectionsSnapshot::decode(std::string_view(
        R"({"connections":[{"id":"a","metadata":{"destinationPort":"443","processPath":"/usr/bin/x\u0007y"}}]})"));
    EXPECT_EQ(s.connections->at(0).metadata.destinationPort->value, 443);
    EXPECT_EQ(*s.connections->at(0).metadata.processPath, "/usr/bin/xy");
}

TEST(ControllerTextTest, StripsControlsMakesUtf8AndCaps) {
    // The newline and the escape byte go, but "[31m" is printable text and stays.
    EXPECT_EQ(ControllerText::cleaned("v1.18\n\x1b[31m"), "v1.18[31m");
    // C2 85 is U+0085 and E2 80 A8 is U+2028, so whole multi-byte sequences must vanish, not just
    // single bytes. The literals are split because a hex escape takes every hex digit after it,
    // and "b" and "c" are hex digits.
    EXPECT_EQ(ControllerText::cleaned("a\xC2\x85" "b\xE2\x80\xA8" "c"), "abc");
    // FF cannot occur in UTF-8; it is replaced by U+FFFD, three bytes long, instead of being
    // dropped.
    EXPECT_EQ(ControllerText::cleaned("\xFF" "x"), "\xEF\xBF\xBD" "x");
    // Two characters of three bytes each: a limit of 4 falls inside the second, so the result
    // stops after 3 bytes.
    EXPECT_EQ(ControllerText::cleaned("\xE4\xB8\xAD\xE6\x96\x87", 4), "\xE4\xB8\xAD");  // cut at a character
    EXPECT_EQ(ControllerText::cleaned(std::string(5000, 'a')).size(), ControllerText::maximumBytes);
}

ProxyConnectionsSnapshot snapshotOf(std::vector<std::string> ids) {
    ProxyConnectionsSnapshot s;
    // Engages the list even when there are no ids, unlike a default snapshot, whose list is
    // absent.
    s.connections.emplace();
    // The braces fill the members by position, so reordering them in the struct would change what
    // is set here.
    for (auto& id : ids) s.connections->push_back(ProxyConnection{std::move(id), {}, {}, {}, {}});
    return s;
}

// Keeps order and repeats, so comparing the result checks both.
std::vector<std::string> idsOf(const std::vector<ProxyConnection>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.id);
    return out;
}

TEST(ProxyConnectionDiffTest, FindsNewConnectionsAcrossSnapshots) {
    // One object serves the whole test. Each call is judged against the ids left by the call
    // before, so these statements cannot be reordered.
    ProxyConnectionDiff diff;
    EXPECT_EQ(idsOf(diff.newConnections(snapshotOf({"a", "b"}))), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(diff.newConnections(snapshotOf({"a", "b"})).empty());
    // Both "c" entries are reported, because ids are compared with the previous snapshot and not
    // with those already met in this one. Afterwards "a" and "c" are remembered and "b" is
    // forgotten.
    EXPECT_EQ(idsOf(diff.newConnections(snapshotOf({"a", "c", "c"}))), (std::vector<std::string>{"c", "c"}));
    // A repeat of an id seen before is not new; every repeat of a new one is.
    EXPECT_EQ(idsOf(diff.newConnections(snapshotOf({"c", "a", "c", "e", "a", "e"}))), (std::vector<std::string>{"e", "e"}));
    // The set mirrors the latest snapshot, it does not accumulate: "b" went missing two calls ago
    // and is gone.
    EXPECT_EQ(diff.seen, (std::unordered_set<std::string>{"a", "c", "e"}));
    // A snapshot without a list counts as having no connections, and so clears the remembered ids.
    EXPECT_TRUE(diff.newConnections(ProxyConnectionsSnapshot{}).empty());
    EXPECT_TRUE(diff.seen.empty());
    EXPECT_EQ(idsOf(diff.newConnections(snapshotOf({"a"}))), (std::vector<std::string>{"a"}));  // came back
}

// ---- the mapper ------------------------------------------------------------------------------------------

ProxyConnection connection(std::string id, ProxyConnection::Metadata m, std::optional<std::vector<std::string>> chains = {},
                           std::optional<std::string> rule = {}) {
    return ProxyConnection{std::move(id), std::move(m), std::move(chains), std::move(rule), {}};
}

// The subject is the attributed identifier if the lookup knows the path, otherwise the path, the
// process name or "?". The target falls back from host to address to "?", with an empty host
// treated as absent.
TEST(ProxyConnectionMapperTest, EventTable) {
    const Date at = Date::fromSecondsSince1970(1'700'000'000);
    int calls = 0;
    // Stands in for the lookup of a program's identity. It knows a single path, so "/usr/bin/curl"
    // gets no answer and appears as its own subject, and it counts calls to bound the lookups per
    // event.
    const ProxyConnectionMapper::Attribute attribute = [&](const std::string& path) -> std::optional<ProxyConnectionMapper::Attribution> {
        ++calls;
        if (path == "/opt/app/bin/app") return ProxyConnectionMapper::Attribution{"org.example.App", "TEAM"};
        return std::nullopt;
    };
    using M = ProxyConnection::Metadata;
    // The type comparison is exact: "Inner" yields no event, "inner" does. A rejection is
    // recognised from the chains as well as from the rule text. Designated initializers must
    // follow the order in which the metadata fields are declared.
    const struct {
        ProxyConnection c;
        bool hasEvent;
        std::string subject;
        std::optional<std::string> team;
        std::string target;
        std::optional<std::uint16_t> port;
        ActivityEvent::Outcome outcome;
    } cases[] = {
        {connection("1", M{.type = "Inner"}), false, "", {}, "", {}, ActivityEvent::Outcome::allowed},
        {connection("2", M{.type = "inner"}), true, "?", {}, "?", {}, ActivityEvent::Outcome::allowed},
        {connection("3", M{.host = "", .destinationIP = "1.2.3.4", .destinationPort = FlexiblePort{443}}), true, "?", {},
         "1.2.3.4", 443, ActivityEvent::Outcome::allowed},
        {connection("4", M{.host = "example.com", .process = "curl"}, std::vector<std::string>{"REJECT-DROP"}), true, "curl",
         {}, "example.com", {}, ActivityEvent::Outcome::blocked},
        {connection("5", M{.processPath = "/usr/bin/curl"}, {}, "reject"), true, "/usr/bin/curl", {}, "?", {},
         ActivityEvent::Outcome::blocked},
        {connection("6", M{.host = "a.test", .processPath = "/opt/app/bin/app", .process = "app"}), true,
         "org.example.App", "TEAM", "a.test", {}, ActivityEvent::Outcome::allowed},
    };
    for (const auto& c : cases) {
        calls = 0;
        const auto event = ProxyConnectionMapper::event(c.c, at, attribute);
        // A mismatch ends the test here, skipping the remaining rows; the line after next then
        // leaves out rows that rightly have no event, before anything is dereferenced.
        ASSERT_EQ(event.has_value(), c.hasEvent) << c.c.id;
        // An upper bound, since rows without a process path need no lookup at all.
        EXPECT_LE(calls, 1);
        if (!event) continue;
        EXPECT_EQ(event->subjectIdentifier(), c.subject) << c.c.id;
        EXPECT_EQ(event->subjectTeamIdentifier(), c.team) << c.c.id;
        EXPECT_EQ(event->target(), c.target) << c.c.id;
        EXPECT_EQ(event->port(), c.port) << c.c.id;
        EXPECT_EQ(event->outcome(), c.outcome) << c.c.id;
        EXPECT_EQ(event->source(), PolicySource::external);
        EXPECT_EQ(event->direction(), NetworkDirection::outbound);
        EXPECT_EQ(event->timestamp(), at);
    }
}

NetworkRule domainRule(const std::string& host) {
    // The parse result is dereferenced unchecked, so pass well-formed names; the same holds for
    // the address builder below.
    return NetworkRule(Uuid::random(), HostMatcher::domain(*DomainName::parse(host), false), PortMatcher::any(),
                       NetworkProtocol::any, NetworkDirection::any);
}
NetworkRule addressRule(const std::string& address) {
    return NetworkRule(Uuid::random(), HostMatcher::address(*IPAddress::parse(address)), PortMatcher::any(),
                       NetworkProtocol::any, NetworkDirection::any);
}

EffectiveNetworkPolicy policy(NetworkMode mode, std::vector<Sourced<NetworkRule>> whitelist = {},
                              std::vector<Sourced<NetworkRule>> blacklist = {}, bool isolated = false) {
    // The mode is attributed to the app, while each rule brings its own source. The isolated flag
    // comes last in this helper but second in the constructor.
    return EffectiveNetworkPolicy(Sourced<NetworkMode>(mode, PolicySource::app), isolated, std::move(whitelist),
                                  std::move(blacklist));
}

// The verdict says whether a connection still has to be blocked, so one already rejected through
// its chains gives false. A rule reading "reject" earns no such exemption, although the event
// table counts it as blocked.
TEST(ProxyConnectionMapperTest, BlockedConnectionTable) {
    using M = ProxyConnection::Metadata;
    const std::string app = "/opt/Allow.app";
    // Connections report the executable, policies are keyed by the bundle, so a match depends on
    // the one lying beneath the other.
    const std::string exe = "/opt/Allow.app/bin/allow";
    ProxyEnforcementInput input;
    input.globalBlacklist = {domainRule("global-bad.test")};
    input.apps = {
        {app, policy(NetworkMode::allowListOnly, {Sourced<NetworkRule>(addressRule("9.9.9.9"), PolicySource::app)},
                     {Sourced<NetworkRule>(domainRule("own-bad.test"), PolicySource::app),
                      Sourced<NetworkRule>(domainRule("inherited.test"), PolicySource::global)})},
        {"/opt/Empty.app", policy(NetworkMode::allowListOnly)},
        {"/usr/bin/isolated", policy(NetworkMode::allowByDefault, {}, {}, true)},
        {"/opt/Bad,Name.app", policy(NetworkMode::blockAll)},
    };
    // Opting out lifts the global list but not the app's own policy: "/opt/Empty.app" still blocks
    // x.test through its empty allow list. The second path has no policy and shows that
    // parentheses do not hinder the opt-out.
    input.optedOutBundlePaths = {"/opt/Empty.app", "/opt/Odd(1).app"};

    const struct {
        const char* name;
        ProxyConnection c;
        bool blocked;
    } cases[] = {
        {"already rejected", connection("1", M{.host = "global-bad.test"}, std::vector<std::string>{"REJECT-DROP"}), false},
        {"core's own", connection("2", M{.type = "Inner", .host = "global-bad.test"}), false},
        {"global rule without process", connection("3", M{.host = "global-bad.test"}), true},
        {"sniffed host wins", connection("4", M{.host = "fine.test", .sniffHost = "global-bad.test"}), true},
        {"rule spelled in lower case still judged", connection("5", M{.host = "global-bad.test"}, {}, "reject"), true},
        {"allowed address", connection("6", M{.destinationIP = "9.9.9.9", .processPath = exe}), false},
        {"mapped allowed address", connection("7", M{.destinationIP = "::ffff:9.9.9.9", .processPath = exe}), false},
        {"not on the allow list", connection("8", M{.destinationIP = "8.8.8.8", .processPath = exe}), true},
        {"TUN skips the allow list", connection("9", M{.type = "tun", .destinationIP = "8.8.8.8", .processPath = exe}), false},
        {"TUN still takes own block rules", connection("10", M{.type = "Tun", .host = "own-bad.test", .processPath = exe}), true},
        {"own block rule", connection("11", M{.host = "own-bad.test", .destinationIP = "9.9.9.9", .processPath = exe}), true},
        {"empty allow list", connection("12", M{.host = "x.test", .processPath = "/opt/Empty.app/bin/e"}), true},
        {"opted out skips global", connection("13", M{.type = "REDIR", .host = "global-bad.test", .processPath = "/opt/Empty.app/x"}), false},
        {"opted out with odd characters", connection("14", M{.host = "global-bad.test", .processPath = "/opt/Odd(1).app/bin/o"}), false},
        {"unsafe bundle path governs nothing", connection("15", M{.host = "fine.test", .processPath = "/opt/Bad,Name.app/bin/b"}), false},
        {"isolated", connection("16", M{.host = "fine.test", .processPath = "/usr/bin/isolated"}), true},
        {"unknown program, fine host", connection("17", M{.host = "fine.test", .processPath = "/usr/bin/other"}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(ProxyConnectionMapper::isBlocked(c.c, input), c.blocked) << c.name;
}

TEST(ProxyConnectionMapperTest, AProgramWithALongPathIsJudgedByItsWholePath) {
    ProxyEnforcementInput input;
    // The bundle path is 1509 bytes and the program path 1518. Cutting the text before byte 1509
    // would lose the ".app" ending, no policy would match, and the connection would pass.
    const std::string app = "/opt/" + std::string(1500, 'd') + ".app";
    input.apps = {{app, policy(NetworkMode::blockAll)}};
    const std::string program = app + "/bin/tool";
    const std::string frame =
        R"({"connections":[{"id":"a","metadata":{"host":"fine.test","processPath":")" + program + R"("}}]})";
    ProxyConnectionsReader reader;
    // The three ways of decoding must agree on the full path, or the verdict would depend on which
    // one the caller took.
    for (const ProxyConnectionsSnapshot& snapshot :
         {ProxyConnectionsSnapshot::decodeByTree(frame), ProxyConnectionsSnapshot::decode(std::string_view(frame)),
          reader.read(frame)}) {
        // Stops the test before front() can be called on a missing or empty list.
        ASSERT_TRUE(snapshot.connections && snapshot.connections->size() == 1);
        const ProxyConnection& c = snapshot.connections->front();
        EXPECT_EQ(c.metadata.processPath, program);
        // The host is on no list, so the block can come only from the policy found through the
        // path.
        EXPECT_TRUE(ProxyConnectionMapper::isBlocked(c, input));
    }
    // Beyond the longest path the kernel names a program by, the text is cut as any other.
    const std::string tooLong(5000, 'p');
    const auto cut = ProxyConnectionsSnapshot::decodeByTree(
        R"({"connections":[{"id":"a","metadata":{"processPath":")" + tooLong + R"("}}]})");
    // Together with the equality above, this places the path limit at 1518 bytes or more and below
    // 5000.
    EXPECT_EQ(cut.connections->front().metadata.processPath->size(), ControllerText::maximumPathBytes);
}

TEST(ProxyConnectionMapperTest, UnmapsOnlyIPv4MappedAddresses) {
    EXPECT_EQ(ProxyConnectionMapper::unmappingIPv4(*IPAddress::parse("::ffff:10.1.2.3")), *IPAddress::parse("10.1.2.3"));
    EXPECT_EQ(ProxyConnectionMapper::unmappingIPv4(*IPAddress::parse("::1")), *IPAddress::parse("::1"));
    EXPECT_EQ(ProxyConnectionMapper::unmappingIPv4(*IPAddress::parse("10.1.2.3")), *IPAddress::parse("10.1.2.3"));
}

}  // namespace
}  // namespace harrowmet
