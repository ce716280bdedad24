/*
 * Checks how a process is matched to an application, and the identity values this rests on. An
 * application is named by a bundle identifier or an executable path, with optional team and
 * signing identifiers; a process carries its path, identifiers, parents and code signer, and the
 * matcher compares the two. Identifiers are compared by canonical equivalence with case kept
 * apart, and paths are normalised as well. The bundle helpers work from path components to find
 * the outermost bundle and recognise its main executables. The JSON tests settle which fields may
 * be absent and how each kind of bad input is reported.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "File/CodingTestSupport.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Identity/ApplicationBundle.h"
#include "FirewallCore/Identity/CodeIdentity.h"
#include "FirewallCore/Identity/ProcessIdentity.h"
#include "FirewallCore/Identity/ProcessMatcher.h"

namespace harrowmet {
namespace {

using testing::decodeFailure;
using Opt = std::optional<std::string>;

// Builds a process from the facts the tests vary and fixes the rest, so that two calls with
// equivalent arguments give equal values. The default parent is 50 rather than 1, which keeps an
// ordinary test process from counting as started by launchd.
ProcessIdentity process(const std::string& path, Opt bundle, Opt signing, Opt team, std::int32_t parent = 50,
                        std::optional<std::int32_t> originalParent = std::nullopt) {
    return ProcessIdentity(100, parent, FilePath(path), std::move(bundle), std::move(signing), std::move(team), false,
                           CodeIdentity(SignerType::developerID, true), originalParent, std::nullopt, std::nullopt);
}

TEST(AppIdentity, ExecutablePathIdentityStartsWithSlash) {
    EXPECT_TRUE(AppIdentity("/usr/local/bin/tool").isExecutablePathIdentity());
    EXPECT_FALSE(AppIdentity("com.example.app").isExecutablePathIdentity());
    // An empty identifier has no first character to look at and must simply give false.
    EXPECT_FALSE(AppIdentity("").isExecutablePathIdentity());
}

TEST(AppIdentity, EqualityCoversAllFieldsWithCanonicalTexts) {
    const AppIdentity a("com.example.app", "TEAM", "com.example.app");
    EXPECT_EQ(a, AppIdentity("com.example.app", "TEAM", "com.example.app"));
    EXPECT_NE(a, AppIdentity("com.example.app", "TEAM"));
    // An absent signing identifier and an empty one are different values, so neither may stand in
    // for the other.
    EXPECT_NE(a, AppIdentity("com.example.app", "TEAM", ""));
    EXPECT_NE(a, AppIdentity("com.example.App", "TEAM", "com.example.app"));
    // The escape 65 is the letter e, here followed by U+0301; the next value spells the same
    // accented letter as the single character U+00E9.
    const AppIdentity combining("caf\x65\xCC\x81");
    const AppIdentity precomposed("caf\xC3\xA9");
    EXPECT_EQ(combining, precomposed);
    EXPECT_EQ(std::hash<AppIdentity>{}(combining), std::hash<AppIdentity>{}(precomposed));
    std::unordered_set<AppIdentity> set{a, combining, precomposed};
    // The two spellings are equal and hash alike, so three insertions leave two elements.
    EXPECT_EQ(set.size(), 2u);
}

TEST(AppIdentityJson, WritesOnlyPresentIdentifiers) {
    const Json onlyBundle{{"bundleIdentifier", "com.example.app"}};
    const auto a = decode<AppIdentity>(onlyBundle, JsonChannel::database);
    EXPECT_EQ(a, AppIdentity("com.example.app"));
    // Absent optional identifiers are left out rather than written as null, so the output matches
    // the input exactly.
    EXPECT_EQ(encode(a, JsonChannel::rulesDocument), onlyBundle);
    const AppIdentity full("com.example.app", "T", "S");
    EXPECT_EQ(encode(full, JsonChannel::xpc),
              (Json{{"bundleIdentifier", "com.example.app"}, {"teamIdentifier", "T"}, {"signingIdentifier", "S"}}));
    EXPECT_EQ(testing::roundTrip(full), full);
    // On reading, a null team identifier means the same as a missing one, and the unknown key z is
    // ignored.
    EXPECT_EQ(decode<AppIdentity>(Json{{"bundleIdentifier", "x"}, {"teamIdentifier", nullptr}, {"z", 1}}, JsonChannel::database),
              AppIdentity("x"));

    struct Bad {
        Json value;
        DecodeErrorKind kind;
    };
    // The bundle identifier is required, so missing and null are separate errors. An optional
    // identifier may be absent or null, but a value of the wrong type is still refused and not
    // treated as absent.
    const Bad bad[] = {
        {Json::object(), DecodeErrorKind::keyNotFound},
        {Json{{"bundleIdentifier", nullptr}}, DecodeErrorKind::valueNotFound},
        {Json{{"bundleIdentifier", 1}}, DecodeErrorKind::typeMismatch},
        {Json{{"bundleIdentifier", "x"}, {"teamIdentifier", false}}, DecodeErrorKind::typeMismatch},
        {Json("com.example.app"), DecodeErrorKind::typeMismatch},
    };
    for (const auto& c : bad) EXPECT_EQ(decodeFailure<AppIdentity>(c.value), c.kind) << c.value.dump();
}

TEST(CodeIdentity, UnknownAndJson) {
    EXPECT_EQ(CodeIdentity::unknown, CodeIdentity(SignerType::unknown, false));
    const CodeIdentity c(SignerType::unsigned_, false);
    EXPECT_EQ(encode(c, JsonChannel::database), (Json{{"signer", "unsigned"}, {"isValid", false}}));
    // Walking the name table covers each signer it lists, so a new entry gets its round trip
    // tested without a change to this loop.
    for (const auto& [signer, name] : signerTypeNames) {
        const CodeIdentity v(signer, true);
        EXPECT_EQ(testing::roundTrip(v), v) << name;
    }
    // Adding or removing a signer type has to be matched by this count.
    EXPECT_EQ(std::size(signerTypeNames), 12u);
    // Signer names are matched with their case, so a capital letter makes the value corrupt data,
    // not an unknown signer.
    EXPECT_EQ(decodeFailure<CodeIdentity>(Json{{"signer", "Platform"}, {"isValid", true}}), DecodeErrorKind::dataCorrupted);
    EXPECT_EQ(decodeFailure<CodeIdentity>(Json{{"signer", "platform"}}), DecodeErrorKind::keyNotFound);
    EXPECT_EQ(decodeFailure<CodeIdentity>(Json{{"signer", nullptr}, {"isValid", true}}), DecodeErrorKind::valueNotFound);
}

TEST(ProcessMatcher, DecidesWhetherAProcessBelongsToAnApplication) {
    struct Case {
        const char* what;
        AppIdentity app;
        ProcessIdentity process;
        bool belongs;
    };
    const Opt none;
    // An identity starting with a slash is decided by the whole path alone: the first case matches
    // although team and signing identifier both differ. Otherwise a signing identifier named by
    // the application decides, and the bundle identifier is consulted when none is named. A team
    // named by the application must then match too, and a process without one fails. A missing
    // identifier on the process never falls back to another: a process signed "com.a" but without
    // a bundle identifier does not match the application "com.a".
    const Case cases[] = {
        {"path identity, same path", AppIdentity("/usr/local/bin/tool", "T", "sig"),
         process("/usr/local/bin/tool", none, "other", "X"), true},
        // File names are case-sensitive: another case is another file, so another program.
        {"path identity, other case", AppIdentity("/usr/local/bin/tool"), process("/USR/local/bin/Tool", none, none, none), false},
        {"path identity, other case of the name only", AppIdentity("/home/alice/bin/tool"),
         process("/home/alice/bin/TOOL", none, none, none), false},
        {"path identity, other case of a folder only", AppIdentity("/home/alice/bin/tool"),
         process("/home/alice/BIN/tool", none, none, none), false},
        {"path identity, composed and decomposed name", AppIdentity("/home/alice/bin/caf\xC3\xA9"),
         process("/home/alice/bin/cafe\xCC\x81", none, none, none), true},
        {"path identity, normalised path", AppIdentity("/usr/local/bin/tool"),
         process("/usr/local/bin/./tool", "com.x", none, none), true},
        {"path identity, other path", AppIdentity("/usr/local/bin/tool"), process("/usr/local/bin/tool2", none, none, none), false},
        {"path identity, ancestor path", AppIdentity("/usr/local/bin"), process("/usr/local/bin/tool", none, none, none), false},
        {"signing id decides, bundle differs", AppIdentity("com.a", none, "sig"), process("/x", "com.b", "sig", none), true},
        {"signing id decides, bundle absent", AppIdentity("com.a", none, "sig"), process("/x", none, "sig", none), true},
        {"signing id differs", AppIdentity("com.a", none, "sig"), process("/x", "com.a", "sig2", none), false},
        {"signing id absent on process", AppIdentity("com.a", none, "sig"), process("/x", "com.a", none, none), false},
        {"bundle id matches", AppIdentity("com.a"), process("/x", "com.a", "whatever", "T"), true},
        {"bundle id absent, signing id equal to it", AppIdentity("com.a"), process("/x", none, "com.a", none), false},
        {"bundle ids differ in case", AppIdentity("com.A"), process("/x", "com.a", none, none), false},
        {"team required and present", AppIdentity("com.a", "T"), process("/x", "com.a", none, "T"), true},
        {"team required, process has none", AppIdentity("com.a", "T"), process("/x", "com.a", none, none), false},
        {"team required, process has another", AppIdentity("com.a", "T", "sig"), process("/x", none, "sig", "U"), false},
        {"no team named, any team", AppIdentity("com.a"), process("/x", "com.a", none, "U"), true},
        {"canonically equivalent ids", AppIdentity("caf\x65\xCC\x81"), process("/x", "caf\xC3\xA9", none, none), true},
    };
    for (const auto& c : cases) EXPECT_EQ(ProcessMatcher::process(c.process, c.app), c.belongs) << c.what;
}

TEST(ProcessIdentity, LaunchdAndBundleFacts) {
    // The original parent takes precedence over the current one when it is known: parent 77 with
    // original parent 1 counts as launchd's child, while parent 1 with original parent 77 does
    // not. This matters because a process whose parent exits is handed over to process 1. Without
    // an original parent, the current one decides.
    EXPECT_TRUE(process("/x", {}, {}, {}, 77, 1).wasSpawnedByLaunchd());
    EXPECT_FALSE(process("/x", {}, {}, {}, 1, 77).wasSpawnedByLaunchd());
    EXPECT_TRUE(process("/x", {}, {}, {}, 1).wasSpawnedByLaunchd());
    EXPECT_FALSE(process("/x", {}, {}, {}, 2).wasSpawnedByLaunchd());
    EXPECT_TRUE(process("/Applications/A.app/Contents/MacOS/A", {}, {}, {}).isInsideApplicationBundle());
    EXPECT_FALSE(process("/usr/bin/curl", {}, {}, {}).isInsideApplicationBundle());

    const auto a = process("/usr/bin/curl", "b", "s", "t");
    // The doubled slash disappears in normalisation, so both equality and the hash below see the
    // same path.
    EXPECT_EQ(a, process("//usr/bin/curl", "b", "s", "t"));
    EXPECT_NE(a, process("/usr/bin/Curl", "b", "s", "t"));
    // The parent takes part in equality: 51 here against the default of 50.
    EXPECT_NE(a, process("/usr/bin/curl", "b", "s", "t", 51));
    EXPECT_EQ(std::hash<ProcessIdentity>{}(a), std::hash<ProcessIdentity>{}(process("//usr/bin/curl", "b", "s", "t")));
}

TEST(ApplicationBundle, FindsTheOutermostBundle) {
    struct Case {
        const char* executable;
        std::optional<FilePath> bundle;
    };
    // The search takes the component nearest the root that ends in ".app", in that exact case and
    // with a name before it. In "/x/.app/a.app" the bare ".app" is passed over and a.app is found,
    // which also shows that the last component can itself be the bundle.
    const Case cases[] = {
        {"/Applications/Outer.app/Contents/Library/Inner.app/Contents/MacOS/inner", FilePath("/Applications/Outer.app")},
        {"/Applications/Editor.app/Contents/MacOS/Editor", FilePath("/Applications/Editor.app")},
        {"/usr/bin/curl", std::nullopt},
        {"/Applications/Tool.APP/Contents/MacOS/tool", std::nullopt},
        {"/x/.app/y", std::nullopt},
        {"/x/.app/a.app", FilePath("/x/.app/a.app")},
        {"/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ApplicationBundle::outermost(FilePath(c.executable)), c.bundle) << c.executable;
}

TEST(ApplicationBundle, NamesAndMainExecutables) {
    EXPECT_EQ(ApplicationBundle::name(FilePath("/Applications/Editor.app")), "Editor");
    // The suffix is removed in its exact lower-case form only, so "Tool.APP" keeps its whole name.
    EXPECT_EQ(ApplicationBundle::name(FilePath("/Applications/Tool.APP")), "Tool.APP");
    EXPECT_EQ(ApplicationBundle::name(FilePath("/")), "/");
    // Unlike the search for the outermost bundle, the name accepts a bare ".app" and gives an
    // empty string, so a caller cannot count on a name with text in it.
    EXPECT_EQ(ApplicationBundle::name(FilePath("/x/.app")), "");

    struct Case {
        const char* executable;
        bool isMain;
    };
    const FilePath bundle("/Applications/A.app");
    // A main executable lies exactly one component below Contents/MacOS of the given bundle. With
    // the bundle at two components, the executable must have five: the folder itself has four and
    // "Sub/A" makes six, so both fail. The file name is free and need not repeat the bundle's
    // name, but the case of every folder must agree.
    const Case cases[] = {
        {"/Applications/A.app/Contents/MacOS/A", true},
        {"/Applications/A.app/Contents/MacOS/anything", true},
        {"/Applications/A.app/Contents/MacOS/Sub/A", false},
        {"/Applications/A.app/Contents/Resources/A", false},
        {"/applications/A.app/Contents/MacOS/A", false},
        {"/Applications/A.app/contents/MacOS/A", false},
        {"/Applications/B.app/Contents/MacOS/A", false},
        {"/Applications/A.app/Contents/MacOS", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ApplicationBundle::isMainExecutable(FilePath(c.executable), bundle), c.isMain) << c.executable;
    // The root has no components of its own, so the rule still holds with Contents as the very
    // first component.
    EXPECT_TRUE(ApplicationBundle::isMainExecutable(FilePath("/Contents/MacOS/x"), FilePath("/")));
}

}  // namespace
}  // namespace harrowmet
