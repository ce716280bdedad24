/*
 * Checks how the enforcement settings and their exclusions travel through JSON, how the ask
 * timeout is bounded, which processes an exclusion covers and which exclusions stand for the
 * product's own processes. Many tests are tables: a row holds an input with its expected result,
 * and a loop runs the rows, naming the current one in the trace. Small builders fix whatever a row
 * does not vary. The own-code tests work in a real temporary folder, because resolving a link
 * needs files on disk. No test depends on what another left behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unistd.h>

#include "IPC/CodingTestSupport.h"
#include "SharedModels/IPC/IPCConstants.h"
#include "SharedModels/Settings/EnforcementSettings.h"

namespace harrowmet {
namespace {

using testing::xpcDecodeFailure;
using testing::xpcRoundTrip;
using Opt = std::optional<std::string>;

// Pid, parent and code identity are the same for every process made here, so two rows can differ
// only in path, bundle identifier, signing identifier and team. A nullopt is an identifier the
// process does not have, which is not the same as an empty one.
ProcessIdentity process(const std::string& path, Opt bundle, Opt signing, Opt team) {
    return ProcessIdentity(200, 1, FilePath(path), std::move(bundle), std::move(signing), std::move(team), false,
                           CodeIdentity(SignerType::developerID, true), std::nullopt, std::nullopt, std::nullopt);
}

// Without a path the exclusion can match by identifier alone. A null team means that the team of
// the process is not looked at.
MonitoringExclusion exclusion(const std::string& bundle, Opt team, std::optional<std::string> path = std::nullopt) {
    return MonitoringExclusion(AppIdentity(bundle, std::move(team)),
                               path ? std::optional<FilePath>(FilePath(*path)) : std::nullopt);
}

// The timeout of 15 lies inside the accepted range, so a test that changes one field starts from
// settings that are otherwise valid.
EnforcementSettings settings(std::vector<MonitoringExclusion> excluded = {}) {
    return EnforcementSettings(15, NetworkVerdict::block, true, std::move(excluded), true);
}

// ---- JSON -----------------------------------------------------------------------------------------

TEST(EnforcementSettingsJson, MissingOptionalKeysTakeTheirDefaults) {
    // Only the three optional settings vary between rows. The two required keys hold 15 and
    // "block" throughout, which is why the loop compares them with constants.
    struct Case {
        const char* name;
        Json document;
        bool enforcement;
        std::size_t exclusions;
        bool trustsApple;
    };
    // The newer trust key decides whenever it holds a value, the older one only when the newer is
    // missing or null, and with neither the answer is true. So newer null with older false gives
    // false, while newer true with older false gives true. An unknown key such as "extra" must not
    // make the document fail.
    const Case cases[] = {
        {"only required keys", {{"askTimeoutSeconds", 15}, {"askFallbackVerdict", "block"}}, true, 0, true},
        {"nulls read as absent",
         {{"askTimeoutSeconds", 15},
          {"askFallbackVerdict", "block"},
          {"isEndpointEnforcementEnabled", nullptr},
          {"excludedApps", nullptr},
          {"trustsAndHidesApple", nullptr}},
         true, 0, true},
        {"older key alone", {{"askTimeoutSeconds", 15}, {"askFallbackVerdict", "block"}, {"trustsAppleSystemServices", false}}, true, 0, false},
        {"newer key wins over older",
         {{"askTimeoutSeconds", 15}, {"askFallbackVerdict", "block"}, {"trustsAndHidesApple", true}, {"trustsAppleSystemServices", false}},
         true, 0, true},
        {"newer key false, older true",
         {{"askTimeoutSeconds", 15}, {"askFallbackVerdict", "block"}, {"trustsAndHidesApple", false}, {"trustsAppleSystemServices", true}},
         true, 0, false},
        {"null newer key falls back to older",
         {{"askTimeoutSeconds", 15}, {"askFallbackVerdict", "block"}, {"trustsAndHidesApple", nullptr}, {"trustsAppleSystemServices", false}},
         true, 0, false},
        {"given values and unknown keys",
         {{"askTimeoutSeconds", 15},
          {"askFallbackVerdict", "block"},
          {"isEndpointEnforcementEnabled", false},
          {"excludedApps", Json::array({{{"app", {{"bundleIdentifier", "a"}}}}})},
          {"extra", 1}},
         false, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = decode<EnforcementSettings>(c.document, JsonChannel::xpc);
        EXPECT_EQ(s.askTimeoutSeconds, 15);
        EXPECT_EQ(s.askFallbackVerdict, NetworkVerdict::block);
        EXPECT_EQ(s.isEndpointEnforcementEnabled, c.enforcement);
        EXPECT_EQ(s.excludedApps.size(), c.exclusions);
        EXPECT_EQ(s.trustsAndHidesApple, c.trustsApple);
    }
}

// Both trust keys carry the same value, so a reader that knows only the older one reaches the same
// answer. The run with false is the telling one: true is also the default, so keys lost on the way
// would go unnoticed with it.
TEST(EnforcementSettingsJson, EncodingWritesBothAppleKeysAndReadsBack) {
    for (bool trusts : {true, false}) {
        const EnforcementSettings s(7.5, NetworkVerdict::ask, false,
                                    {exclusion("com.example.a", "TEAM", "/opt/A.app"), exclusion("/usr/bin/b", std::nullopt)},
                                    trusts);
        const Json j = encode(s, JsonChannel::xpc);
        std::vector<std::string> keys;
        for (const auto& [k, v] : j.items()) keys.push_back(k);
        // Sorting frees the comparison from the order in which the object yields its keys.
        // Comparing the whole list catches an extra key as well as a missing one.
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, (std::vector<std::string>{"askFallbackVerdict", "askTimeoutSeconds", "excludedApps",
                                                  "isEndpointEnforcementEnabled", "trustsAndHidesApple",
                                                  "trustsAppleSystemServices"}));
        EXPECT_EQ(j["trustsAndHidesApple"], trusts);
        EXPECT_EQ(j["trustsAppleSystemServices"], trusts);
        EXPECT_EQ(j["askFallbackVerdict"], "ask");
        // An absent team and an absent path are left out, not written as null. A program without a
        // bundle has its executable path in the place of the bundle identifier.
        EXPECT_EQ(j["excludedApps"][1], (Json{{"app", {{"bundleIdentifier", "/usr/bin/b"}}}}));
        EXPECT_EQ(xpcRoundTrip(s), s);
        // Equal settings must hash alike even when one of them was rebuilt from JSON, otherwise a
        // hashed container would hold them as two.
        EXPECT_EQ(std::hash<EnforcementSettings>{}(xpcRoundTrip(s)), std::hash<EnforcementSettings>{}(s));
        // Through text too: the number survives as written.
        EXPECT_EQ(decode<EnforcementSettings>(Json::parse(j.dump()), JsonChannel::xpc), s);
    }
}

TEST(EnforcementSettingsJson, RefusesBrokenDocumentsWhole) {
    // Apart from the last row, which is not an object at all, each row breaks this document in one
    // place, so the error kind can only come from that change.
    const Json valid{{"askTimeoutSeconds", 15}, {"askFallbackVerdict", "allow"}};
    struct Case {
        const char* name;
        Json document;
        DecodeErrorKind kind;
    };
    // Works on a copy, so rows cannot affect each other. It replaces a key that is there and adds
    // one that is not.
    auto with = [&](const char* key, Json value) {
        Json j = valid;
        j[key] = std::move(value);
        return j;
    };
    // Removing a required key and setting it to null are different faults: the first gives
    // keyNotFound, the second valueNotFound.
    auto without = [&](const char* key) {
        Json j = valid;
        j.erase(key);
        return j;
    };
    // Nothing is converted: the text "15" or a boolean is no timeout, and 1 is no boolean. A
    // verdict of the right type but with an unknown word is dataCorrupted, and "Block" is unknown
    // because letter case counts. One bad exclusion refuses the whole document; skipping just that
    // entry would silently change which processes are excluded.
    const Case cases[] = {
        {"no timeout", without("askTimeoutSeconds"), DecodeErrorKind::keyNotFound},
        {"no verdict", without("askFallbackVerdict"), DecodeErrorKind::keyNotFound},
        {"null timeout", with("askTimeoutSeconds", nullptr), DecodeErrorKind::valueNotFound},
        {"timeout as text", with("askTimeoutSeconds", "15"), DecodeErrorKind::typeMismatch},
        {"timeout as boolean", with("askTimeoutSeconds", true), DecodeErrorKind::typeMismatch},
        {"unknown verdict", with("askFallbackVerdict", "deny"), DecodeErrorKind::dataCorrupted},
        {"verdict in other case", with("askFallbackVerdict", "Block"), DecodeErrorKind::dataCorrupted},
        {"enforcement as number", with("isEndpointEnforcementEnabled", 1), DecodeErrorKind::typeMismatch},
        {"older key as text", with("trustsAppleSystemServices", "no"), DecodeErrorKind::typeMismatch},
        {"exclusions as object", with("excludedApps", Json::object()), DecodeErrorKind::typeMismatch},
        {"exclusion without app", with("excludedApps", Json::array({{{"path", "/x"}}})), DecodeErrorKind::keyNotFound},
        {"exclusion path as number",
         with("excludedApps", Json::array({{{"app", {{"bundleIdentifier", "a"}}}, {"path", 3}}})),
         DecodeErrorKind::typeMismatch},
        {"not an object", Json::array(), DecodeErrorKind::typeMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failure = xpcDecodeFailure<EnforcementSettings>(c.document);
        // Fatal on purpose: the next line reads through the optional, which must hold a failure by
        // then.
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->kind, c.kind);
    }
    // The path names the element that lacks the key, not the key itself: "app" is missing from the
    // first exclusion, so it ends at index 0.
    const auto nested = xpcDecodeFailure<EnforcementSettings>(with("excludedApps", Json::array({{{"path", "/x"}}})));
    EXPECT_EQ(nested->codingPathText(), "excludedApps[0]");
}

// JSON has no number for NaN or the infinities, and a null timeout is refused on reading, so the
// encoder has to write a finite number. It is the wait the value would have led to: 15 for NaN,
// 600 for infinity, 1 for negative infinity.
TEST(EnforcementSettingsJson, NonFiniteTimeoutIsWrittenAsTheWaitItStandsFor) {
    const struct {
        double written;
        double read;
    } cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), 15},
        {std::numeric_limits<double>::infinity(), 600},
        {-std::numeric_limits<double>::infinity(), 1},
    };
    for (const auto& c : cases) {
        auto s = settings();
        s.askTimeoutSeconds = c.written;
        // The trip through text matters here. A Json value in memory can still hold an infinity,
        // so decoding it directly would not show what a reader of the text gets.
        const Json text = Json::parse(encode(s, JsonChannel::xpc).dump());
        EXPECT_EQ(decode<EnforcementSettings>(text, JsonChannel::xpc).askTimeoutSeconds, c.read);
    }
}

TEST(MonitoringExclusionJson, PathIsOptionalAndNormalised) {
    EXPECT_EQ(encode(exclusion("a", std::nullopt), JsonChannel::xpc), (Json{{"app", {{"bundleIdentifier", "a"}}}}));
    // Dot segments are resolved in the text alone, as none of these files exist: "/opt/x/../A.app"
    // is written as "/opt/A.app". Reading also drops doubled and trailing slashes, so different
    // spellings of one path compare equal.
    EXPECT_EQ(encode(exclusion("a", "T", "/opt/x/../A.app"), JsonChannel::xpc),
              (Json{{"app", {{"bundleIdentifier", "a"}, {"teamIdentifier", "T"}}}, {"path", "/opt/A.app"}}));
    EXPECT_EQ(decode<MonitoringExclusion>(Json{{"app", {{"bundleIdentifier", "a"}}}, {"path", nullptr}}, JsonChannel::xpc),
              exclusion("a", std::nullopt));
    EXPECT_EQ(decode<MonitoringExclusion>(Json{{"app", {{"bundleIdentifier", "a"}}}, {"path", "//opt/./A.app/"}}, JsonChannel::xpc),
              exclusion("a", std::nullopt, "/opt/A.app"));
    // Unlike the path, the app has no default: null there is a failure.
    EXPECT_TRUE(xpcDecodeFailure<MonitoringExclusion>(Json{{"app", nullptr}}).has_value());
}

// ---- ask timeout --------------------------------------------------------------------------------

TEST(EnforcementSettingsAskTimeout, DurationIsClampedAndStoredValuesOutsideTheRangeAreRefused) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    constexpr double inf = std::numeric_limits<double>::infinity();
    // One value, two questions. The duration always has an answer, clamped to 1 to 600 seconds,
    // while the stored value is given back only if it already lies in that range, both ends
    // included. So 600.5 waits 600 seconds but is refused for storing. NaN compares false with
    // both bounds and needs its own case, which gives 15. A value like 1e300 has to be clamped
    // before it becomes an integer duration, or the conversion would overflow.
    const struct {
        double value;
        Duration duration;
        std::optional<double> stored;
    } cases[] = {
        {15, seconds(15), 15},
        {1, seconds(1), 1},
        {600, seconds(600), 600},
        {2.5, milliseconds(2500), 2.5},
        {0.5, seconds(1), std::nullopt},
        {0, seconds(1), std::nullopt},
        {-3, seconds(1), std::nullopt},
        {600.5, seconds(600), std::nullopt},
        {1e300, seconds(600), std::nullopt},
        {inf, seconds(600), std::nullopt},
        {-inf, seconds(1), std::nullopt},
        {std::nan(""), seconds(15), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(EnforcementSettings::askTimeoutDuration(c.value), c.duration);
        EXPECT_EQ(EnforcementSettings::storedAskTimeout(c.value), c.stored);
    }
    auto s = settings();
    // The field itself takes any number; the bound is applied when the wait is asked for, so 0.25
    // becomes one second.
    s.askTimeoutSeconds = 0.25;
    EXPECT_EQ(s.askTimeout(), seconds(1));
}

// ---- matching -----------------------------------------------------------------------------------

TEST(MonitoringExclusionMatching, TeamFirstThenPathThenIdentifiers) {
    // The rules in order: a team named by the exclusion must equal that of the process, or nothing
    // else counts. Then a path that covers the executable is enough. Otherwise the bundle or the
    // signing identifier must equal the one excluded. The path thus widens a match and never
    // narrows it: with the right team, a process outside the path still matches by identifier.
    struct Case {
        const char* name;
        MonitoringExclusion exclusion;
        ProcessIdentity process;
        bool matches;
    };
    // Paths are compared by whole components, so "/opt/X.app" does not cover
    // "/opt/X.application/x". The root would cover every program, so it counts as no path and
    // leaves the decision to the identifiers. An empty identifier in the exclusion does not equal
    // one the process lacks. Letter case separates two names, but two Unicode spellings of the
    // same accented letter do not.
    const Case cases[] = {
        {"team required even inside the path", exclusion("com.x", "TEAM", "/opt/X.app"),
         process("/opt/X.app/bin/x", "com.x", "com.x", std::nullopt), false},
        {"other team inside the path", exclusion("com.x", "TEAM", "/opt/X.app"),
         process("/opt/X.app/bin/x", "com.x", "com.x", "OTHER"), false},
        {"team compared exactly", exclusion("com.x", "TEAM", "/opt/X.app"),
         process("/opt/X.app/bin/x", std::nullopt, std::nullopt, "team"), false},
        {"team and path", exclusion("com.x", "TEAM", "/opt/X.app"),
         process("/opt/X.app/bin/x", std::nullopt, std::nullopt, "TEAM"), true},
        {"team, outside path, bundle identifier", exclusion("com.x", "TEAM", "/opt/X.app"),
         process("/usr/bin/x", "com.x", std::nullopt, "TEAM"), true},
        {"no team, path covers executable", exclusion("com.x", std::nullopt, "/opt/X.app"),
         process("/opt/X.app/bin/x", std::nullopt, std::nullopt, "ANY"), true},
        {"path itself is the executable", exclusion("/usr/bin/tool", std::nullopt, "/usr/bin/tool"),
         process("/usr/bin/tool", std::nullopt, std::nullopt, std::nullopt), true},
        {"sibling with a common prefix is not inside", exclusion("com.x", std::nullopt, "/opt/X.app"),
         process("/opt/X.application/x", std::nullopt, std::nullopt, std::nullopt), false},
        // File names are case-sensitive: a trusted folder or program never covers another one that
        // differs only in case.
        {"path in other letter case", exclusion("com.x", std::nullopt, "/OPT/x.APP"),
         process("/opt/X.app/bin/x", std::nullopt, std::nullopt, std::nullopt), false},
        {"trusted program, another in other case", exclusion("/home/alice/bin/tool", std::nullopt, "/home/alice/bin/tool"),
         process("/home/alice/bin/TOOL", std::nullopt, std::nullopt, std::nullopt), false},
        {"trusted program, other case of its folder", exclusion("/home/alice/bin/tool", std::nullopt, "/home/alice/bin/tool"),
         process("/home/alice/BIN/Tool", std::nullopt, std::nullopt, std::nullopt), false},
        {"path in other Unicode composition", exclusion("com.x", std::nullopt, "/opt/Caf\x65\xCC\x81.app"),
         process("/opt/Caf\xC3\xA9.app/run", std::nullopt, std::nullopt, std::nullopt), true},
        {"root path matches only by identifier", exclusion("com.x", std::nullopt, "/"),
         process("/usr/bin/y", "com.y", "com.y", std::nullopt), false},
        {"root path, identifier matches", exclusion("com.x", std::nullopt, "/"),
         process("/usr/bin/y", "com.x", std::nullopt, std::nullopt), true},
        {"signing identifier equals the bundle identifier", exclusion("com.x", std::nullopt),
         process("/usr/bin/y", "com.other", "com.x", std::nullopt), true},
        {"identifiers compared exactly", exclusion("com.x", std::nullopt),
         process("/usr/bin/y", "COM.X", "com.x.helper", std::nullopt), false},
        {"absent identifiers never match", exclusion("", std::nullopt),
         process("/usr/bin/y", std::nullopt, std::nullopt, std::nullopt), false},
        {"executable-path identity by bundle identifier", exclusion("/usr/bin/y", std::nullopt),
         process("/usr/bin/y", "/usr/bin/y", std::nullopt, std::nullopt), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.exclusion.matches(c.process), c.matches);
    }
}

TEST(EnforcementSettingsExclusion, FirstMatchInListOrderWins) {
    // Both exclusions match the process below, one by path and one by identifier. A path match has
    // no precedence over an identifier match: reversing the list reverses the answer.
    const auto byPath = exclusion("com.first", std::nullopt, "/opt/X.app");
    const auto byIdentifier = exclusion("com.x", std::nullopt);
    const auto s = settings({exclusion("com.none", std::nullopt), byPath, byIdentifier});
    const auto* found = s.exclusion(process("/opt/X.app/x", "com.x", std::nullopt, std::nullopt));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, byPath);
    const auto reversed = settings({byIdentifier, byPath});
    EXPECT_EQ(*reversed.exclusion(process("/opt/X.app/x", "com.x", std::nullopt, std::nullopt)), byIdentifier);
    // No match is a null pointer, for a list in which nothing fits as for an empty one.
    EXPECT_EQ(s.exclusion(process("/usr/bin/z", "com.z", std::nullopt, std::nullopt)), nullptr);
    EXPECT_EQ(settings().exclusion(process("/usr/bin/z", "com.z", std::nullopt, std::nullopt)), nullptr);
}

// ---- own code -----------------------------------------------------------------------------------

class OwnCodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/harrowmet-owncode-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        std::filesystem::create_directories(folder_ / "real");
        std::ofstream(folder_ / "real" / "harrowmet").put('x');
        // The program can now be reached by two names, through "real" and through "link", and only
        // the file system can tell that they are one file.
        std::filesystem::create_symlink(folder_ / "real", folder_ / "link");
    }
    // Removing the tree deletes the link itself and does not follow it.
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::filesystem::path folder_;
};

TEST_F(OwnCodeTest, UnsignedBuildsExcludeNothing) {
    // An absent and an empty team are treated alike. An entry without a team would match any
    // program bearing the identifier, whoever signed it, so no entry is made at all.
    EXPECT_TRUE(MonitoringExclusion::ownCode("com.qemtor.harrowmet", "/usr/bin/harrowmet", std::nullopt).empty());
    EXPECT_TRUE(MonitoringExclusion::ownCode("com.qemtor.harrowmet", "/usr/bin/harrowmet", "").empty());
}

TEST_F(OwnCodeTest, OnlyTheCallersOwnEntryCarriesItsResolvedPath) {
    // Goes through the link and a dot segment. Tidying the text would remove only the dot;
    // reaching the expected path takes resolving the link as well.
    const std::string viaLink = (folder_ / "link" / "." / "harrowmet").string();
    const FilePath resolved((folder_ / "real" / "harrowmet").string());
    const std::string team = "TEAM";
    struct Case {
        std::string_view mainBundleIdentifier;
        std::vector<bool> withPath;
    };
    // The list has a fixed order: the caller, the filter extension, the endpoint extension. The
    // path given is the caller's, so it belongs only to entries with the caller's identifier. When
    // an extension calls, it appears twice, first as the caller and again in its own place, and
    // both entries carry the path: {true, true, false} for the filter extension.
    const Case cases[] = {
        {IPCConstants::mainAppBundleIdentifier, {true, false, false}},
        {IPCConstants::filterExtensionBundleIdentifier, {true, true, false}},
        {IPCConstants::endpointExtensionBundleIdentifier, {true, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mainBundleIdentifier);
        const auto own = MonitoringExclusion::ownCode(c.mainBundleIdentifier, viaLink, team);
        // The loop below indexes three entries, so a shorter list must stop the test here.
        ASSERT_EQ(own.size(), 3u);
        const std::string_view identifiers[] = {c.mainBundleIdentifier, IPCConstants::filterExtensionBundleIdentifier,
                                                IPCConstants::endpointExtensionBundleIdentifier};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(own[i].app, AppIdentity(std::string(identifiers[i]), team));
            EXPECT_EQ(own[i].path, c.withPath[i] ? std::optional<FilePath>(resolved) : std::nullopt);
        }
    }
}

TEST_F(OwnCodeTest, UnresolvablePathIsKeptAndNoPathGivesNone) {
    // This program does not exist, so there is nothing to resolve. The path is kept rather than
    // dropped, with only its dot segment removed.
    const auto missing = MonitoringExclusion::ownCode("com.qemtor.harrowmet", "/nonexistent/./bin/harrowmet", "TEAM");
    EXPECT_EQ(missing[0].path, FilePath("/nonexistent/bin/harrowmet"));
    const auto none = MonitoringExclusion::ownCode("com.qemtor.harrowmet", std::nullopt, "TEAM");
    ASSERT_EQ(none.size(), 3u);
    EXPECT_FALSE(none[0].path.has_value());
    // The exclusions cover the product's own processes.
    const auto s = settings(MonitoringExclusion::ownCode("com.qemtor.harrowmet", std::nullopt, "TEAM"));
    // No entry has a path here and identifiers are compared exactly, so the hit comes from an
    // extension's entry and not from the main identifier, which is merely a prefix of this one.
    // Without the team, the same process is not covered.
    EXPECT_NE(s.exclusion(process("/usr/lib/harrowmet/netfilterd", "com.qemtor.harrowmet.network", std::nullopt, "TEAM")), nullptr);
    EXPECT_EQ(s.exclusion(process("/usr/lib/harrowmet/netfilterd", "com.qemtor.harrowmet.network", std::nullopt, std::nullopt)), nullptr);
}

}  // namespace
}  // namespace harrowmet
