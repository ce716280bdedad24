/*
 * Checks the activity event value on its own and through its JSON form. The first group builds
 * events from EventSpec, changes one or a few fields, and compares the results of absorbing,
 * isSameObservation, equality and hashing. The second group encodes and decodes events per
 * channel, because the way a date is written depends on the channel. Reader tests start from the
 * smallest document that decodes and spoil or add keys, so a failure can be traced to the changed
 * key. The two helpers mark the extremes: fullSpec fills every field, requiredOnly has just the
 * keys the reader insists on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "Activity/ActivityTestSupport.h"
#include "File/CodingTestSupport.h"
#include "FirewallCore/Activity/ActivityEvent.h"

namespace harrowmet {
namespace {

using testing::decodeFailure;
using testing::EventSpec;
using Kind = ActivityEvent::Kind;
using Outcome = ActivityEvent::Outcome;

constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
constexpr auto i64min = std::numeric_limits<std::int64_t>::min();

// Every optional field has to hold a value here: the sixteen-key count in the writer test and the
// resets to nullopt in the same-observation test depend on it. The quarter second in the time is
// deliberate too, as it exercises fractional timestamps in the channels that keep them.
EventSpec fullSpec() {
    EventSpec s = testing::connection("com.example.app", "2001:db8::1", 443);
    s.team = "TEAM123";
    s.governing = "com.example.parent";
    s.direction = NetworkDirection::inbound;
    s.operations = FileOperationSet::read | FileOperationSet::modify;
    s.occurrences = 4;
    s.isAppleTrusted = true;
    s.executable = "/Applications/Example.app/Contents/MacOS/Example";
    s.originBundlePath = "/Applications/Example.app";
    s.chain = {"/bin/sh", "/Applications/Example.app/Contents/MacOS/Example"};
    s.time = 1'700'000'000.25;
    return s;
}

// Holds the six keys without which decoding fails. Tests add to or erase from their own copy, so
// this must stay decodable in itself.
Json requiredOnly() {
    return Json{{"timestamp", 1.5},     {"kind", "fileAccess"}, {"subjectIdentifier", "com.example.app"},
                {"target", "/tmp/x"}, {"outcome", "blocked"},  {"source", "forced"}};
}

TEST(ActivityEvent, EnumerationTexts) {
    const char* kinds[] = {"network", "fileAccess", "processLaunch"};
    // The loop is bounded by the case list, not by the array of texts, so the array needs one text
    // per case in the same order.
    for (std::size_t i = 0; i < activityEventKindAllCases.size(); ++i) {
        EXPECT_EQ(rawValue(activityEventKindAllCases[i]), kinds[i]);
        EXPECT_EQ(activityEventKindFromRawValue(kinds[i]), activityEventKindAllCases[i]);
    }
    const char* outcomes[] = {"allowed", "blocked", "asked", "partiallyAllowed"};
    for (std::size_t i = 0; i < activityEventOutcomeAllCases.size(); ++i) {
        EXPECT_EQ(rawValue(activityEventOutcomeAllCases[i]), outcomes[i]);
        EXPECT_EQ(activityEventOutcomeFromRawValue(outcomes[i]), activityEventOutcomeAllCases[i]);
    }
    // Each text is tried against both parsers, so none may be a valid kind or a valid outcome. The
    // capitalised entries show that matching is case-sensitive.
    for (const char* bad : {"Network", "file_access", "", "denied", "Allowed"}) {
        EXPECT_FALSE(activityEventKindFromRawValue(bad).has_value()) << bad;
        EXPECT_FALSE(activityEventOutcomeFromRawValue(bad).has_value()) << bad;
    }
}

TEST(ActivityEvent, NonFiniteTimestampsAreRefusedWhenBuilt) {
    // Date itself accepts these values, as the window tests in the folding suite rely on; it is
    // building the event that throws.
    for (double t : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        EventSpec s;
        s.time = t;
        EXPECT_THROW(s.make(), std::invalid_argument) << t;
    }
}

TEST(ActivityEvent, IsInboundOnlyForInbound) {
    EventSpec s = testing::connection("a", "h");
    // Only the first pair spells out its type. The list's element type is deduced from it and the
    // other braces convert to that, so the typed pair has to stay. It also covers an event with no
    // direction.
    for (auto [direction, inbound] : {std::pair{std::optional<NetworkDirection>{}, false},
                                      {NetworkDirection::any, false},
                                      {NetworkDirection::outbound, false},
                                      {NetworkDirection::inbound, true}}) {
        s.direction = direction;
        EXPECT_EQ(s.make().isInbound(), inbound);
    }
}

TEST(ActivityEvent, AbsorbingKeepsTheLaterEventAndSumsTheCounts) {
    // The two events differ in target and chain, so absorbing does not demand that they be the
    // same observation. The fields come from whichever event is later, while the count is the sum
    // either way: 3 + 2 = 5.
    EventSpec a;
    a.occurrences = 3;
    a.chain = {"/a"};
    EventSpec b = a;
    b.occurrences = 2;
    b.chain = {"/b"};
    b.target = "/other";

    // Equal timestamps: the absorbed (newer) event's fields.
    const ActivityEvent equal = a.make().absorbing(b.make());
    EXPECT_EQ(equal.target(), "/other");
    EXPECT_EQ(equal.chain(), std::vector<std::string>{"/b"});
    EXPECT_EQ(equal.occurrences(), 5);

    // Now the receiver is ten seconds later, so its own target and chain survive although it is
    // the one absorbing.
    a.time += 10;
    const ActivityEvent aLater = a.make().absorbing(b.make());
    EXPECT_EQ(aLater.target(), a.target);
    EXPECT_EQ(aLater.chain(), std::vector<std::string>{"/a"});
    EXPECT_EQ(aLater.timestamp(), a.make().timestamp());
    EXPECT_EQ(aLater.occurrences(), 5);

    // One second is enough to turn the choice round again, this time by a strictly later time and
    // not by a tie.
    b.time = a.time + 1;
    EXPECT_EQ(a.make().absorbing(b.make()).target(), "/other");
}

TEST(ActivityEvent, AbsorbingSaturatesInsteadOfOverflowing) {
    struct Case {
        std::int64_t a, b, sum;
    };
    // Sums past either end stick to that end. i64max - 1 plus 1 reaches the limit exactly without
    // clamping, and operands of opposite sign cannot overflow, so i64max + i64min must give the
    // exact -1. Negative counts are allowed in a built event; only reading JSON raises them.
    const Case cases[] = {
        {i64max, 1, i64max},          {i64max - 1, 1, i64max},     {i64max, i64max, i64max},
        {i64min, -1, i64min},         {i64min, i64min, i64min},    {i64max, i64min, -1},
        {-5, 3, -2},
    };
    for (const auto& c : cases) {
        EventSpec a, b;
        a.occurrences = c.a;
        b.occurrences = c.b;
        // The same sum is checked through absorbing and through saturatingAdd directly, so a wrong
        // result shows which of the two is at fault.
        EXPECT_EQ(a.make().absorbing(b.make()).occurrences(), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(saturatingAdd(c.a, c.b), c.sum);
    }
}

TEST(ActivityEvent, SameObservationIgnoresTimeCountAndChainOnly) {
    const EventSpec base = fullSpec();
    EventSpec other = base;
    other.time += 100;
    other.occurrences = 99;
    other.chain = {"/elsewhere"};
    EXPECT_TRUE(base.make().isSameObservation(other.make()));
    // Full equality is stricter than isSameObservation: it does notice a change in time, count or
    // chain.
    EXPECT_NE(base.make(), other.make());

    // Each of the thirteen compared fields, changed alone, breaks it.
    std::vector<EventSpec> changed(13, base);
    // Each entry must really differ from fullSpec, or its check below would fail. Setting team,
    // port or executable to nullopt counts as a change only because the base fills them. A new
    // compared field needs another entry and a larger vector.
    changed[0].kind = Kind::processLaunch;
    changed[1].subject = "com.example.other";
    changed[2].team = std::nullopt;
    changed[3].governing = "com.example.x";
    changed[4].target = "2001:db8::2";
    changed[5].port = std::nullopt;
    changed[6].operations = FileOperationSet::read;
    changed[7].outcome = Outcome::asked;
    changed[8].source = PolicySource::global;
    changed[9].direction = NetworkDirection::any;
    changed[10].isAppleTrusted = false;
    changed[11].executable = std::nullopt;
    changed[12].originBundlePath = "/Applications/Other.app";
    for (std::size_t i = 0; i < changed.size(); ++i) {
        EXPECT_FALSE(base.make().isSameObservation(changed[i].make())) << i;
        EXPECT_NE(base.make(), changed[i].make()) << i;
    }
}

// The same visible text is spelled in two ways: é as the bytes C3 A9, and as a plain e followed by
// CC 81. Equality and hash must treat them alike, since equal events with different hashes would
// break unordered containers.
TEST(ActivityEvent, EqualityAndHashUseCanonicalText) {
    EventSpec a;
    a.subject = "com.example.caf\xC3\xA9";          // precomposed é
    a.target = "/Users/me/caf\xC3\xA9.txt";
    EventSpec b = a;
    b.subject = "com.example.cafe\xCC\x81";         // e + combining acute
    b.target = "/Users/me/cafe\xCC\x81.txt";
    EXPECT_EQ(a.make(), b.make());
    EXPECT_EQ(std::hash<ActivityEvent>{}(a.make()), std::hash<ActivityEvent>{}(b.make()));
    EXPECT_EQ(b.make().subjectIdentifier(), a.subject);  // identifiers are kept in NFC
    EXPECT_EQ(b.make().target(), b.target);              // paths keep their bytes

    // The two spellings collapse into one element, so three insertions leave two.
    std::unordered_set<ActivityEvent> set{a.make(), b.make(), fullSpec().make()};
    EXPECT_EQ(set.size(), 2u);
}

TEST(ActivityEventJson, RoundTripsInEveryChannel) {
    // The builder gives operations and executable a value by default, so both are cleared here to
    // get an event with no optional field at all.
    EventSpec bare;
    bare.operations = std::nullopt;
    bare.executable = std::nullopt;
    bare.time = 1'700'000'000;  // whole seconds survive the rules document's dates
    for (const EventSpec& shape : {fullSpec(), bare}) {
        for (JsonChannel ch : {JsonChannel::database, JsonChannel::xpc, JsonChannel::rulesDocument}) {
            EventSpec s = shape;
            // Dates in the rules document keep whole seconds only, so 1'700'000'000.25 would come
            // back as 1'700'000'000 and compare unequal. Flooring first keeps the comparison about
            // the other fields.
            if (ch == JsonChannel::rulesDocument) s.time = std::floor(s.time);
            EXPECT_EQ(testing::roundTrip(s.make(), ch), s.make()) << static_cast<int>(ch);
        }
    }
    // Dates follow the channel.
    EXPECT_EQ(encode(bare.make(), JsonChannel::database)["timestamp"], Json(1'700'000'000.0));
    // The database channel counts seconds from 1970 and the xpc channel from the reference date,
    // so the same instant differs by referenceDateOffset. Reading with the wrong channel would
    // shift the date by that amount.
    EXPECT_EQ(encode(bare.make(), JsonChannel::xpc)["timestamp"], Json(1'700'000'000.0 - Date::referenceDateOffset));
    EXPECT_TRUE(encode(bare.make(), JsonChannel::rulesDocument)["timestamp"].is_string());
}

TEST(ActivityEventJson, WriterLeavesOutAbsentOptionalsButAlwaysWritesCountFlagAndChain) {
    EventSpec s;
    s.operations = std::nullopt;
    s.executable = std::nullopt;
    const Json j = encode(s.make(), JsonChannel::database);
    std::set<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.insert(key);
    // Nine keys are written in any case. The other seven belong to optional fields and are left
    // out when empty, not written as null.
    EXPECT_EQ(keys, (std::set<std::string>{"timestamp", "kind", "subjectIdentifier", "target", "outcome", "source",
                                           "occurrences", "isAppleTrusted", "chain"}));
    EXPECT_EQ(j["chain"], Json::array());
    EXPECT_EQ(j["isAppleTrusted"], Json(false));

    const Json full = encode(fullSpec().make(), JsonChannel::database);
    // Nine fixed keys plus all seven optional ones.
    EXPECT_EQ(full.size(), 16u);
    EXPECT_EQ(full["port"], Json(443));
    EXPECT_EQ(full["direction"], Json("inbound"));
    EXPECT_EQ(full["kind"], Json("network"));
}

TEST(ActivityEventJson, ReaderDefaultsForOlderSenders) {
    // Missing optional fields stay empty, while the count, flag and chain get the defaults one,
    // false and an empty list.
    const auto e = decode<ActivityEvent>(requiredOnly(), JsonChannel::database);
    EXPECT_EQ(e.timestamp(), Date::fromSecondsSince1970(1.5));
    EXPECT_EQ(e.kind(), Kind::fileAccess);
    EXPECT_EQ(e.outcome(), Outcome::blocked);
    EXPECT_EQ(e.source(), PolicySource::forced);
    EXPECT_FALSE(e.subjectTeamIdentifier() || e.governingBundleIdentifier() || e.port() || e.operations() ||
                 e.direction() || e.executable() || e.originBundlePath());
    EXPECT_EQ(e.occurrences(), 1);
    EXPECT_FALSE(e.isAppleTrusted());
    EXPECT_TRUE(e.chain().empty());

    // Null reads like a missing key for every optional or defaulted field.
    Json nulls = requiredOnly();
    for (const char* key : {"subjectTeamIdentifier", "governingBundleIdentifier", "port", "operations", "direction",
                            "occurrences", "isAppleTrusted", "executable", "originBundlePath", "chain"})
        nulls[key] = nullptr;
    // A key the reader does not know is ignored and does not fail the decode.
    nulls["somethingNew"] = {1, 2};
    EXPECT_EQ(decode<ActivityEvent>(nulls, JsonChannel::database), e);

    // Counts below one are raised to one, so 0 and -5 both read as 1. Larger counts pass unchanged
    // up to the 64-bit maximum.
    for (auto [written, read] : {std::pair<std::int64_t, std::int64_t>{0, 1}, {-5, 1}, {7, 7}, {i64max, i64max}}) {
        Json j = requiredOnly();
        j["occurrences"] = written;
        EXPECT_EQ(decode<ActivityEvent>(j, JsonChannel::database).occurrences(), read) << written;
    }
    EventSpec zero;
    zero.occurrences = 0;
    EXPECT_EQ(testing::roundTrip(zero.make()).occurrences(), 1);
}

TEST(ActivityEventJson, ReaderRejectsBadValues) {
    struct Case {
        const char* key;
        Json value;  // null in a required key, or a bad value
        DecodeErrorKind kind;
    };
    // A wrong JSON type gives typeMismatch; the right type with an unacceptable value gives
    // dataCorrupted. For port, "80" is the first kind of error, while 80.5, -1 and 65536, one past
    // the 16-bit range, are the second. Booleans and numbers do not stand in for each other, as
    // the cases with true and 1 show.
    const Case cases[] = {
        {"timestamp", nullptr, DecodeErrorKind::valueNotFound},
        {"timestamp", "yesterday", DecodeErrorKind::typeMismatch},
        {"kind", "download", DecodeErrorKind::dataCorrupted},
        {"kind", "Network", DecodeErrorKind::dataCorrupted},
        {"subjectIdentifier", 5, DecodeErrorKind::typeMismatch},
        {"subjectTeamIdentifier", false, DecodeErrorKind::typeMismatch},
        {"target", nullptr, DecodeErrorKind::valueNotFound},
        {"port", 65536, DecodeErrorKind::dataCorrupted},
        {"port", -1, DecodeErrorKind::dataCorrupted},
        {"port", 80.5, DecodeErrorKind::dataCorrupted},
        {"port", "80", DecodeErrorKind::typeMismatch},
        {"operations", 256, DecodeErrorKind::dataCorrupted},
        {"operations", true, DecodeErrorKind::typeMismatch},
        {"outcome", "denied", DecodeErrorKind::dataCorrupted},
        {"source", "Global", DecodeErrorKind::dataCorrupted},
        {"direction", "sideways", DecodeErrorKind::dataCorrupted},
        {"occurrences", "3", DecodeErrorKind::typeMismatch},
        {"occurrences", true, DecodeErrorKind::typeMismatch},
        {"isAppleTrusted", 1, DecodeErrorKind::typeMismatch},
        {"chain", "/bin/sh", DecodeErrorKind::typeMismatch},
        {"chain", Json::array({"/bin/sh", 3}), DecodeErrorKind::typeMismatch},
    };
    for (const auto& c : cases) {
        Json j = requiredOnly();
        j[c.key] = c.value;
        EXPECT_EQ(decodeFailure<ActivityEvent>(j), c.kind) << c.key << " = " << c.value.dump();
    }
    // A required key that is missing gives keyNotFound, unlike one that is present but null, which
    // gives valueNotFound above.
    for (const char* key : {"timestamp", "kind", "subjectIdentifier", "target", "outcome", "source"}) {
        Json j = requiredOnly();
        j.erase(key);
        EXPECT_EQ(decodeFailure<ActivityEvent>(j), DecodeErrorKind::keyNotFound) << key;
    }
    EXPECT_EQ(decodeFailure<ActivityEvent>(Json::array()), DecodeErrorKind::typeMismatch);

    // The failure names the key, and the first bad key in field order is the one reported.
    Json twoBad = requiredOnly();
    // In the document port is added after outcome, and it also sorts after it by name. Reporting
    // port therefore shows that the reader's own field order decides.
    twoBad["port"] = 70000;
    twoBad["outcome"] = "nope";
    try {
        (void)decode<ActivityEvent>(twoBad, JsonChannel::database);
        // Reached only if decoding did not throw; without it the test would pass silently in that
        // case.
        ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
        EXPECT_EQ(e.codingPathText(), "port");
    }
}

TEST(ActivityEventJson, NonFiniteDatesAreRefusedWhenRead) {
    // JSON text has no NaN or infinity, but a parsed document handed over in memory can.
    for (JsonChannel ch : {JsonChannel::database, JsonChannel::xpc}) {
        for (double t : {std::numeric_limits<double>::infinity(), std::nan("")}) {
            Json j = requiredOnly();
            j["timestamp"] = t;
            EXPECT_EQ(decodeFailure<ActivityEvent>(j, ch), DecodeErrorKind::dataCorrupted);
        }
        // The limit is finiteness, not size. Even in the xpc channel, where reading shifts the
        // date by the reference offset, the largest double stays finite because the offset is lost
        // in rounding.
        Json largest = requiredOnly();
        largest["timestamp"] = std::numeric_limits<double>::max();
        EXPECT_FALSE(decodeFailure<ActivityEvent>(largest, ch).has_value());
    }
}

}  // namespace
}  // namespace harrowmet
