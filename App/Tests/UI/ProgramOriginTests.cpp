/*
 * Checks how a program's origin (a Debian package, a Flatpak, a Snap or none of these) becomes
 * text, and how it is looked up without reading anything on the main thread. Two hand-driven
 * executors stand for the main thread and the background, so a test decides when a pass runs and
 * when its result arrives; until then a question gets nullopt. The fixture's reader records the
 * paths of each pass, which lets the tests show that no path is read twice.
 */
#include <gtest/gtest.h>

#include "Application/Services/Discovery/ProgramOrigins.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Storage/Models/AppRecord.h"
#include "UI/PolicyPresentation/ProgramOriginText.h"

namespace harrowmet {
namespace {

TEST(ProgramOriginText, SaysThePackageTheSandboxOrNoneAndShowsANameFromAPathSafely) {
    struct Case {
        ProgramOrigin origin;
        LocalizedText text;
    };
    const std::vector<Case> cases = {
        {{ProgramOrigin::Kind::debianPackage, "curl"}, LocalizedText("origin.package %@", {std::string("curl")})},
        {{ProgramOrigin::Kind::flatpak, "org.gnome.Maps"}, LocalizedText("origin.flatpak %@", {std::string("org.gnome.Maps")})},
        {{ProgramOrigin::Kind::snap, "firefox"}, LocalizedText("origin.snap %@", {std::string("firefox")})},
        {{ProgramOrigin::Kind::notFromPackage, ""}, LocalizedText("origin.none")},
        // A Flatpak or Snap name is a component of the program's path: any bytes, shown on one line.
        {{ProgramOrigin::Kind::snap, "fire\nfox\xff\u202e"}, LocalizedText("origin.snap %@", {std::string("firefox\uFFFD")})},
    };
    // The last case traces the cleaning: the newline and U+202E vanish, while the byte 0xff, which
    // is not valid UTF-8, turns into one U+FFFD after "firefox".
    for (const Case& c : cases) EXPECT_EQ(originText(c.origin), c.text);
}

/// The lookup off the main thread: the window asks, is told once the pass ended, and then knows.
class ProgramOriginsTest : public ::testing::Test {
protected:
    // Work queued here waits for runUntilIdle. Both are declared before origins, which is built
    // from them and, as members go in reverse order, released before them.
    ManualExecutor main, background;
    std::vector<std::set<std::string>> passes;
    std::shared_ptr<ProgramOrigins> origins = std::make_shared<ProgramOrigins>(
        main, background, [this](const std::set<std::string>& paths) {
            passes.push_back(paths);
            std::map<std::string, std::string> owners;
            // Only curl has an owner. A path missing from the returned map ends up as
            // notFromPackage, not as a failure.
            if (paths.count("/usr/bin/curl")) owners["/usr/bin/curl"] = "curl";
            return owners;
        });
};

TEST_F(ProgramOriginsTest, LooksUpOffTheMainThreadOncePerPathAndTellsWhenDone) {
    int told = 0;
    const Subscription subscription = origins->observe([&told] { ++told; });
    EXPECT_EQ(origins->origin("/usr/bin/curl"), std::nullopt);
    EXPECT_EQ(origins->origin("/home/alice/bin/tool"), std::nullopt) << "joins the next pass";
    EXPECT_TRUE(passes.empty()) << "nothing is read on the main thread";

    // Two round trips: the background reads curl, main tells observers and starts the pass for the
    // path that was waiting, the background reads that one, main tells again. Hence told is 2.
    background.runUntilIdle();
    main.runUntilIdle();
    background.runUntilIdle();
    main.runUntilIdle();
    EXPECT_EQ(passes, (std::vector<std::set<std::string>>{{"/usr/bin/curl"}, {"/home/alice/bin/tool"}}));
    EXPECT_EQ(told, 2);
    EXPECT_EQ(origins->origin("/usr/bin/curl"), (ProgramOrigin{ProgramOrigin::Kind::debianPackage, "curl"}));
    EXPECT_EQ(origins->origin("/home/alice/bin/tool"), (ProgramOrigin{ProgramOrigin::Kind::notFromPackage, ""}));
    EXPECT_EQ(background.pendingCount(), 0u) << "a known path is not looked up again";

    // A sandboxed application is known from its path at once.
    EXPECT_EQ(origins->origin("/snap/firefox/4173/usr/lib/firefox/firefox"),
              (ProgramOrigin{ProgramOrigin::Kind::snap, "firefox"}));
    EXPECT_EQ(background.pendingCount(), 0u);
}

TEST_F(ProgramOriginsTest, APathAskedAgainWhileItsPassRunsIsReadOnce) {
    // Every redraw of a screen asks again; the pass already reading a path answers for it.
    EXPECT_EQ(origins->origin("/usr/bin/curl"), std::nullopt);
    EXPECT_EQ(origins->origin("/usr/bin/curl"), std::nullopt);
    background.runUntilIdle();
    EXPECT_EQ(origins->origin("/usr/bin/curl"), std::nullopt) << "read, not yet told on the main thread";
    main.runUntilIdle();
    // A second round on purpose: had the path been queued again, it would be read here and appear
    // as a second entry in passes.
    background.runUntilIdle();
    main.runUntilIdle();
    EXPECT_EQ(passes, (std::vector<std::set<std::string>>{{"/usr/bin/curl"}}));
    EXPECT_EQ(origins->origin("/usr/bin/curl"), (ProgramOrigin{ProgramOrigin::Kind::debianPackage, "curl"}));
}

// A record with a location is looked up by it, one without by its identity when that is an
// absolute path. The third record offers neither, so it is never asked for.
TEST_F(ProgramOriginsTest, TheLookupAsksForARecordsLocationOrItsPathIdentityAndOnlyForAbsolutePaths) {
    const ProgramOriginLookup lookup = programOriginLookup(origins);
    const AppRecord byPath(1, AppIdentity("/usr/bin/curl"), std::string("curl"), std::nullopt,
                           Date::fromSecondsSince1970(0), Date::fromSecondsSince1970(0));
    const AppRecord byEntry(2, AppIdentity("org.example.Editor"), std::string("Editor"),
                            std::string("/usr/share/applications/org.example.Editor.desktop"),
                            Date::fromSecondsSince1970(0), Date::fromSecondsSince1970(0));
    const AppRecord nowhere(3, AppIdentity("org.example.Gone"), std::nullopt, std::nullopt,
                            Date::fromSecondsSince1970(0), Date::fromSecondsSince1970(0));
    EXPECT_EQ(lookup.of(byPath), std::nullopt);
    EXPECT_EQ(lookup.of(byEntry), std::nullopt);
    EXPECT_EQ(lookup.of(nowhere), std::nullopt);
    EXPECT_EQ(lookup.of(std::string("bin/curl")), std::nullopt);
    EXPECT_EQ(lookup.of(std::optional<std::string>()), std::nullopt);
    int told = 0;
    // Subscribing after the questions is early enough, because no result is delivered before main
    // runs.
    const Subscription subscription = lookup.subscribe([&told] { ++told; });
    background.runUntilIdle();
    main.runUntilIdle();
    ASSERT_EQ(passes.size(), 1u);
    // The first path asked for travels alone; the .desktop path came too late for this pass and is
    // read in the next, which brings told to 2.
    EXPECT_EQ(passes[0], (std::set<std::string>{"/usr/bin/curl"})) << "a relative path or a bundle is never looked up";
    background.runUntilIdle();
    main.runUntilIdle();
    EXPECT_EQ(told, 2);
    EXPECT_EQ(lookup.of(byPath), (ProgramOrigin{ProgramOrigin::Kind::debianPackage, "curl"}));
    EXPECT_EQ(lookup.of(byEntry), (ProgramOrigin{ProgramOrigin::Kind::notFromPackage, ""}));

    // Without an origins object the lookup still works: it answers nullopt and accepts a
    // subscriber.
    const ProgramOriginLookup none = programOriginLookup(nullptr);
    EXPECT_EQ(none.of(byPath), std::nullopt);
    Subscription nothing = none.subscribe([] {});
}

}  // namespace
}  // namespace harrowmet
