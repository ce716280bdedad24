/*
 * Envelopes are built by the support header's helpers, encoded, changed as a JSON tree and decoded
 * again to fix what the text form keeps and which failures it reports. The trust tests leave the
 * text aside: they put one fixed snapshot and differing settings into a new envelope for each
 * table row and ask it about a process. Locks and known applications thus come from the snapshot,
 * exclusions and the Apple switch from the settings.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SnapshotTestSupport.h"

namespace harrowmet {
namespace {

using testing::lockedApp;
using testing::makeEnvelope;
using testing::makeSettings;
using testing::makeSnapshot;
using testing::ProcessSpec;
using testing::trustedApp;

TEST(SnapshotEnvelopeTests, EncodesSortedCompactTextWithReferenceDates) {
    const SnapshotEnvelope envelope = makeEnvelope(7);
    const std::string text = envelope.encoded();
    EXPECT_EQ(envelope.encoded(), text);  // the same bytes every time
    // An envelope built anew gives the same bytes too, so the text depends on the value and not on
    // the object that holds it.
    EXPECT_EQ(makeEnvelope(7).encoded(), text);
    // The JSON library writes objects with sorted keys: the text is already in that form at every level.
    const Json parsed = Json::parse(text);
    EXPECT_EQ(parsed.dump(), text);
    EXPECT_LT(text.find("\"settings\""), text.find("\"snapshot\""));
    // Dates are written as seconds since the reference date, so the offset from 1970 is
    // subtracted. The quarter second shows that fractions of a second are kept.
    EXPECT_EQ(parsed["snapshot"]["generatedAt"].get<double>(), 1'750'000'000.25 - Date::referenceDateOffset);
    EXPECT_EQ(parsed["snapshot"]["version"].get<std::uint64_t>(), 7u);
    EXPECT_EQ(parsed["settings"]["trustsAppleSystemServices"], true);

    const SnapshotEnvelope back = SnapshotEnvelope::decode(text);
    EXPECT_EQ(back, envelope);
    EXPECT_EQ(back.version(), 7u);
    // Equal envelopes must hash alike, or a hashed container would not find a decoded one under
    // its original.
    EXPECT_EQ(std::hash<SnapshotEnvelope>{}(back), std::hash<SnapshotEnvelope>{}(envelope));
}

TEST(SnapshotEnvelopeTests, FullVersionRangeAndExtraKeys) {
    // The version is 2^64 - 1. A reader that went through double, with its 53 bits of precision,
    // would round it to 2^64 and lose the value.
    const SnapshotEnvelope envelope(makeSnapshot(18'446'744'073'709'551'615ull), makeSettings());
    Json parsed = Json::parse(envelope.encoded());
    // The braces build {"nested":[1,2,{"snapshot":null}]}. A reader that matched member names at
    // any depth would take the inner null for the snapshot and fail.
    parsed["comment"] = {{"nested", {1, 2, {{"snapshot", nullptr}}}}};  // unknown members are skipped
    const SnapshotEnvelope back = SnapshotEnvelope::decode(parsed.dump());
    EXPECT_EQ(back.version(), 18'446'744'073'709'551'615ull);
    EXPECT_EQ(back, envelope);
}

// Each row is a damaged text that must end in a DecodeError of the given kind, never in an
// envelope filled in part.
TEST(SnapshotEnvelopeTests, DecodingFailsAsAWhole) {
    const Json good = Json::parse(makeEnvelope(3).encoded());
    // Both helpers change a copy, so one row's damage does not reach the next.
    const auto without = [&](const char* key) {
        Json j = good;
        j.erase(key);
        return j.dump();
    };
    const auto with = [&](const char* key, Json value) {
        Json j = good;
        j[key] = std::move(value);
        return j.dump();
    };
    // The damage lies inside the first entry, yet the path expected for it still begins with
    // "snapshot", the outermost member on the way down.
    Json badEntry = good["snapshot"];
    badEntry["entries"][0].erase("policy");
    struct Case {
        const char* name;
        std::string text;
        DecodeErrorKind kind;
        // A missing key is reported at the object that lacks it: without "settings" the path is
        // empty, while a timeout missing inside the settings gives "settings".
        std::string path;  // the first component of the coding path
    };
    const std::vector<Case> cases{
        {"no settings", without("settings"), DecodeErrorKind::keyNotFound, ""},
        {"no snapshot", without("snapshot"), DecodeErrorKind::keyNotFound, ""},
        {"null snapshot", with("snapshot", nullptr), DecodeErrorKind::valueNotFound, "snapshot"},
        {"null settings", with("settings", nullptr), DecodeErrorKind::valueNotFound, "settings"},
        {"settings without timeout", with("settings", {{"askFallbackVerdict", "block"}}), DecodeErrorKind::keyNotFound,
         "settings"},
        {"snapshot is a string", with("snapshot", "x"), DecodeErrorKind::typeMismatch, "snapshot"},
        {"entry without policy", with("snapshot", badEntry), DecodeErrorKind::keyNotFound, "snapshot"},
        {"an array", "[1,2]", DecodeErrorKind::typeMismatch, ""},
        {"not JSON", "{\"settings\":", DecodeErrorKind::dataCorrupted, ""},
        {"empty", "", DecodeErrorKind::dataCorrupted, ""},
    };
    for (const Case& c : cases) {
        try {
            (void)SnapshotEnvelope::decode(c.text);
            // This records the failure and goes on, so the remaining rows are still checked.
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.kind, c.kind) << c.name << ": " << e.what();
            // An error at the top level has an empty path, and front() on an empty vector is
            // undefined, hence the test first.
            EXPECT_EQ(e.codingPath.empty() ? "" : e.codingPath.front(), c.path) << c.name << ": " << e.what();
        }
    }
}

TEST(SnapshotEnvelopeTests, TrustNeedsAnExclusionAndNoLock) {
    const PolicySnapshot snapshot = makeSnapshot(1);
    struct Case {
        const char* name;
        std::vector<MonitoringExclusion> excluded;
        ProcessSpec process;
        bool trusted;
    };
    // The bundle identifier and team tie each process to its application in the snapshot; the
    // paths let a folder exclusion match as well.
    const ProcessSpec trustedProcess{"/opt/trusted/bin/app", trustedApp.bundleIdentifier(), "TEAM1"};
    const ProcessSpec lockedProcess{"/opt/locked/bin/app", lockedApp.bundleIdentifier(), "TEAM2"};
    const std::vector<Case> cases{
        {"no exclusion", {}, trustedProcess, false},
        {"excluded application", {MonitoringExclusion(trustedApp, std::nullopt)}, trustedProcess, true},
        {"excluded application with a lock",
         {MonitoringExclusion(lockedApp, std::nullopt)},
         lockedProcess,
         false},
        // Excluded by its folder, but the process's own application is locked: the lock wins.
        {"process's own application locked",
         {MonitoringExclusion(AppIdentity("org.example.tools"), FilePath("/opt/locked"))},
         lockedProcess,
         false},
        {"other process", {MonitoringExclusion(trustedApp, std::nullopt)}, ProcessSpec{"/usr/bin/other", std::nullopt, std::nullopt, false, 1}, false},
    };
    for (const Case& c : cases) {
        // The snapshot stays the same for every row, so only the exclusions and the process decide
        // the answer.
        const SnapshotEnvelope envelope(snapshot, makeSettings(c.excluded));
        EXPECT_EQ(envelope.isTrusted(c.process.make()), c.trusted) << c.name;
    }
}

// Trust is reached in two ways: a platform daemon started by process 1 with no origin, or a
// platform helper acting for a trusted origin. Most other rows take one of these and spoil a
// single condition.
TEST(SnapshotEnvelopeTests, TrustedAppleActivity) {
    const PolicySnapshot snapshot = makeSnapshot(1);
    const ProcessSpec daemon{"/usr/libexec/daemon", std::nullopt, std::nullopt, true, 1};
    // This path lies below the bundle path that origin() supplies, whereas the outsider's does
    // not; the outsider therefore depends on the mediated flag alone.
    const ProcessSpec helper{"/Applications/Safari.app/Contents/XPCServices/helper", std::nullopt, std::nullopt, true, 1};
    const ProcessSpec safari{"/Applications/Safari.app/Contents/MacOS/Safari", std::string("com.apple.Safari"),
                             std::nullopt, true, 1};
    const ProcessSpec outsider{"/usr/libexec/outsider", std::nullopt, std::nullopt, true, 1};
    using Origin = ProcessPolicyResolver::Origin;
    const auto origin = [](const ProcessSpec& process, bool mediated, bool main = true) {
        return Origin{process.make(50), FilePath("/Applications/Safari.app"), mediated, main};
    };

    struct Case {
        const char* name;
        bool setting;
        ProcessSpec process;
        std::optional<AppIdentity> governing;
        std::optional<Origin> origin;
        bool chainEmpty;
        bool trusted;
    };
    // Each variant copies a passing process and changes only what its row is about, so a refusal
    // can be traced to that change.
    ProcessSpec notPlatform = daemon;
    notPlatform.platform = false;
    ProcessSpec notFromLaunchd = daemon;
    notFromLaunchd.parent = 400;
    // Still platform code started by process 1, but now identified as the locked application: its
    // own policy outweighs both.
    ProcessSpec lockedPlatform = daemon;
    lockedPlatform.bundle = lockedApp.bundleIdentifier();
    lockedPlatform.team = "TEAM2";
    // The origin keeps its Safari path and platform flag but carries an identity the snapshot has
    // an entry for, which alone must end the trust.
    ProcessSpec knownOrigin = safari;
    knownOrigin.bundle = trustedApp.bundleIdentifier();
    knownOrigin.team = "TEAM1";
    const std::vector<Case> cases{
        {"platform daemon started by process 1", true, daemon, std::nullopt, std::nullopt, false, true},
        {"setting off", false, daemon, std::nullopt, std::nullopt, false, false},
        {"governed", true, daemon, trustedApp, std::nullopt, false, false},
        {"empty chain", true, daemon, std::nullopt, std::nullopt, true, false},
        {"not platform code", true, notPlatform, std::nullopt, std::nullopt, false, false},
        {"not started by process 1", true, notFromLaunchd, std::nullopt, std::nullopt, false, false},
        {"own policy locked", true, lockedPlatform, std::nullopt, std::nullopt, false, false},
        {"inside the origin's bundle", true, helper, std::nullopt, origin(safari, false), false, true},
        {"outside, not system-mediated", true, outsider, std::nullopt, origin(safari, false), false, false},
        {"outside, system-mediated", true, outsider, std::nullopt, origin(safari, true), false, true},
        {"origin not its main executable", true, helper, std::nullopt, origin(safari, false, false), false, false},
        {"origin not platform code", true, helper, std::nullopt, origin(notPlatform, false), false, false},
        {"origin known to the snapshot", true, helper, std::nullopt, origin(knownOrigin, false), false, false},
        {"origin a locked application", true, outsider, std::nullopt, origin(lockedPlatform, true),
         false, false},
    };
    for (const Case& c : cases) {
        // The exclusion list is left empty, so a trusted answer cannot stem from an exclusion.
        const SnapshotEnvelope envelope(snapshot, makeSettings({}, c.setting));
        const ProcessIdentity process = c.process.make();
        std::vector<ProcessIdentity> chain;
        // A chain normally holds the process itself; the empty one must be refused even though the
        // daemon would otherwise pass.
        if (!c.chainEmpty) chain.push_back(process);
        // The attribution is put together by hand instead of being resolved, so a row can set
        // governing application, origin and chain independently.
        const ProcessPolicyResolver::Attribution attribution(snapshot, snapshot.defaultPolicy(), c.governing, false,
                                                             c.origin, chain);
        EXPECT_EQ(envelope.isTrustedApple(process, attribution), c.trusted) << c.name;
    }
}

}  // namespace
}  // namespace harrowmet
