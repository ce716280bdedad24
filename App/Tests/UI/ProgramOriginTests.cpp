#include <gtest/gtest.h>

#include "Application/Services/ProgramOrigins.h"
#include "Features/Applications/ApplicationsServices.h"
#include "Features/Applications/ProgramOriginText.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Storage/Models/AppRecord.h"

namespace harrowmet {
namespace {

TEST(ProgramOriginText, SaysThePackageTheSandboxOrNone) {
    EXPECT_EQ(originText({ProgramOrigin::Kind::debianPackage, "curl"}),
              LocalizedText("appDetail.origin.package %@", {std::string("curl")}));
    EXPECT_EQ(originText({ProgramOrigin::Kind::flatpak, "org.gnome.Maps"}),
              LocalizedText("appDetail.origin.flatpak %@", {std::string("org.gnome.Maps")}));
    EXPECT_EQ(originText({ProgramOrigin::Kind::snap, "firefox"}), LocalizedText("appDetail.origin.snap %@", {std::string("firefox")}));
    EXPECT_EQ(originText({ProgramOrigin::Kind::notFromPackage, ""}), LocalizedText("appDetail.origin.none"));
}

/// The lookup off the main thread: the window asks, is told once the pass ended, and then knows.
class ProgramOriginsTest : public ::testing::Test {
protected:
    ManualExecutor main, background;
    std::vector<std::set<std::string>> passes;
    std::shared_ptr<ProgramOrigins> origins = std::make_shared<ProgramOrigins>(
        main, background, [this](const std::set<std::string>& paths) {
            passes.push_back(paths);
            std::map<std::string, std::string> owners;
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

TEST_F(ProgramOriginsTest, TheHookLooksUpTheRecordsLocationOrItsPathIdentity) {
    const ProgramOriginHook hook = programOriginHook(origins);
    const AppRecord byPath(1, AppIdentity("/usr/bin/curl"), std::string("curl"), std::nullopt,
                           Date::fromSecondsSince1970(0), Date::fromSecondsSince1970(0));
    const AppRecord byEntry(2, AppIdentity("org.example.Editor"), std::string("Editor"),
                            std::string("/usr/share/applications/org.example.Editor.desktop"),
                            Date::fromSecondsSince1970(0), Date::fromSecondsSince1970(0));
    const AppRecord nowhere(3, AppIdentity("org.example.Gone"), std::nullopt, std::nullopt,
                            Date::fromSecondsSince1970(0), Date::fromSecondsSince1970(0));
    EXPECT_EQ(hook.origin(byPath), std::nullopt);
    EXPECT_EQ(hook.origin(byEntry), std::nullopt);
    EXPECT_EQ(hook.origin(nowhere), std::nullopt);
    background.runUntilIdle();
    main.runUntilIdle();
    EXPECT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0], (std::set<std::string>{"/usr/bin/curl"}));
    background.runUntilIdle();
    main.runUntilIdle();
    EXPECT_EQ(hook.origin(byPath), (ProgramOrigin{ProgramOrigin::Kind::debianPackage, "curl"}));
    EXPECT_EQ(hook.origin(byEntry), (ProgramOrigin{ProgramOrigin::Kind::notFromPackage, ""}));
    EXPECT_FALSE(programOriginHook(nullptr).origin);
}

}  // namespace
}  // namespace harrowmet
