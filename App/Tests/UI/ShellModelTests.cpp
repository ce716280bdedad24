/*
 * Checks the plain models behind the footer, the status menu, the quit question and text
 * placeholders, without creating a window. The footer and menu tests feed ProtectionInputs through
 * protectionFooter() and statusMenu() and compare the result with tables of expected keys, colours
 * and visible lines. Texts are compared as localization keys and arguments, so no translation is
 * involved. The quit test walks one QuitConfirmation through a sequence in which each answer
 * depends on the requests before it.
 */
#include <gtest/gtest.h>

#include "UI/Localization/LocalizedText.h"
#include "UI/Navigation/ProtectionState.h"
#include "UI/Navigation/QuitConfirmation.h"
#include "UI/Navigation/StatusMenuModel.h"

namespace harrowmet {
namespace {

// Sets the two inputs that the tables vary most; the other fields keep their defaults until a test
// changes them.
ProtectionInputs inputs(ExtensionStatus filter, bool endpointOn = false) {
    ProtectionInputs in;
    in.filter = std::move(filter);
    in.endpointOn = endpointOn;
    return in;
}

// Either an active filter or a running endpoint is enough for the green text, so a filter that is
// not installed still counts as enabled when endpointOn is true.
TEST(ProtectionFooter, TextAndColourByState) {
    struct Case {
        ProtectionInputs in;
        const char* key;
        StatusColor color;
    };
    // The filter is active and the endpoint is on, which alone would give green. The orange row
    // therefore shows that belonging to another user outranks both.
    ProtectionInputs otherUser = inputs(ExtensionStatus::active(), true);
    otherUser.belongsToAnotherUser = true;
    const Case cases[] = {
        {inputs(ExtensionStatus::active()), "footer.enforcementEnabled", Palette::green},
        {inputs(ExtensionStatus::installed(), true), "footer.enforcementEnabled", Palette::green},
        {inputs(ExtensionStatus::notInstalled(), true), "footer.enforcementEnabled", Palette::green},
        {inputs(ExtensionStatus::unknown()), "footer.enforcementChecking", Palette::secondary},
        {inputs(ExtensionStatus::installing()), "footer.enforcementChecking", Palette::secondary},
        {inputs(ExtensionStatus::installed()), "footer.enforcementPaused", Palette::orange},
        {inputs(ExtensionStatus::needsUserApproval()), "footer.enforcementPaused", Palette::orange},
        {inputs(ExtensionStatus::requiresReboot()), "footer.enforcementPaused", Palette::orange},
        {inputs(ExtensionStatus::versionMismatch("1", "2")), "footer.enforcementPaused", Palette::orange},
        {inputs(ExtensionStatus::pendingCapability()), "footer.enforcementNotInstalled", Palette::secondary},
        {inputs(ExtensionStatus::notInstalled()), "footer.enforcementNotInstalled", Palette::secondary},
        {inputs(ExtensionStatus::failed("boom")), "footer.enforcementNotInstalled", Palette::secondary},
        {otherUser, "footer.otherUser", Palette::orange},
    };
    for (const Case& c : cases) {
        const ProtectionFooter footer = protectionFooter(c.in);
        // The label names the filter state only, so rows that differ in endpointOn or in the owner
        // print the same label on failure.
        EXPECT_EQ(footer.text, LocalizedText(c.key)) << c.in.filter.caseName();
        EXPECT_EQ(footer.color, c.color) << c.in.filter.caseName();
    }
}

// A fixed format keeps the expected texts free of time zone and locale: second 900 becomes "T900".
std::string formatTime(Date date) { return "T" + std::to_string(static_cast<long long>(date.secondsSince1970)); }

// The parts of a status menu that depend on the protection state, flattened so that a table row
// can be compared field by field.
struct Lines {
    std::string status;
    bool dimmed, pending, pause, resume, autoResume;
    std::string autoResumeText;
};

// Hidden lines remain in the menu with isVisible false, which is why find() is expected to return
// an item for each id here, shown or not.
Lines lines(const ProtectionInputs& in) {
    const StatusMenu menu = statusMenu(in, false, formatTime);
    const MenuItem* autoResume = menu.find("autoResume");
    std::string autoText;
    if (autoResume->isVisible) {
        autoText = autoResume->title.key();
        // The arguments must be strings, since std::get throws for another type. For a resume at
        // second 900 the result is "menu.resume.at %@ T900".
        for (const auto& a : autoResume->title.arguments()) autoText += " " + std::get<std::string>(a);
    }
    return {menu.find("status")->title.key(), menu.isIconDimmed,        menu.find("pending")->isVisible,
            menu.find("pause")->isVisible,    menu.find("resume")->isVisible, autoResume->isVisible, autoText};
}

// Pause and resume are never both visible in these rows, and some states show neither. With only
// the endpoint running, or while protection is being removed, the status is on but there is no
// pause line.
TEST(StatusMenu, LinesByProtectionState) {
    // A pauser together with a resume date gives both the resume line and the line with the time.
    ProtectionInputs timedPause = inputs(ExtensionStatus::installed());
    timedPause.hasPauser = true;
    timedPause.automaticResumeDate = Date::fromSecondsSince1970(900);
    // The same pause without a date: resume is still offered, but the line with the time is
    // hidden.
    ProtectionInputs indefinite = inputs(ExtensionStatus::installed());
    indefinite.hasPauser = true;
    // The filter is still active here, so the status stays on; only the offer to pause goes away.
    ProtectionInputs removing = inputs(ExtensionStatus::active());
    removing.isRemovingProtection = true;
    ProtectionInputs asks = inputs(ExtensionStatus::active());
    asks.pendingAsks = 2;
    // An active filter would normally give an undimmed icon and a pause line. The expected row has
    // neither, because the services answer someone else.
    ProtectionInputs otherUser = inputs(ExtensionStatus::active());
    otherUser.belongsToAnotherUser = true;

    struct Case {
        const char* name;
        ProtectionInputs in;
        std::string status;
        bool dimmed, pending, pause, resume, autoResume;
        std::string autoText;
    };
    const Case cases[] = {
        {"active", inputs(ExtensionStatus::active()), "menu.status.on", false, false, true, false, false, ""},
        {"timed pause", timedPause, "menu.status.off", true, false, false, true, true, "menu.resume.at %@ T900"},
        {"indefinite pause", indefinite, "menu.status.off", true, false, false, true, false, ""},
        {"endpoint only", inputs(ExtensionStatus::notInstalled(), true), "menu.status.on", false, false, false, false, false, ""},
        {"removing", removing, "menu.status.on", false, false, false, false, false, ""},
        {"failed", inputs(ExtensionStatus::failed("x")), "menu.status.off", true, false, false, false, false, ""},
        {"asks", asks, "menu.status.on", false, true, true, false, false, ""},
        {"another user", otherUser, "menu.status.otherUser", true, false, false, false, false, ""},
    };
    for (const Case& c : cases) {
        const Lines l = lines(c.in);
        EXPECT_EQ(l.status, c.status) << c.name;
        EXPECT_EQ(l.dimmed, c.dimmed) << c.name;
        EXPECT_EQ(l.pending, c.pending) << c.name;
        EXPECT_EQ(l.pause, c.pause) << c.name;
        EXPECT_EQ(l.resume, c.resume) << c.name;
        EXPECT_EQ(l.autoResume, c.autoResume) << c.name;
        EXPECT_EQ(l.autoResumeText, c.autoText) << c.name;
    }
    // Only the user the services answer may remove them.
    for (const Case& c : cases)
        EXPECT_EQ(statusMenu(c.in, false, formatTime).find("uninstall")->isVisible, !c.in.belongsToAnotherUser) << c.name;
    // The count is compared as a 64-bit integer argument next to its key, so it has not yet been
    // turned into text.
    EXPECT_EQ(statusMenu(asks, false, formatTime).find("pending")->title,
              LocalizedText("activity.pending %lld", {std::int64_t{2}}));
    EXPECT_EQ(statusMenu(asks, false, formatTime).find("pending")->action, MenuAction::showActivity);
}

TEST(StatusMenu, FixedItemsAndPauseChoices) {
    const StatusMenu plain = statusMenu(inputs(ExtensionStatus::active()), false, formatTime);
    // With the second argument false the update item is absent altogether, unlike pause and
    // resume, which stay in the menu hidden.
    EXPECT_EQ(plain.find("checkForUpdates"), nullptr);
    EXPECT_NE(statusMenu(inputs(ExtensionStatus::active()), true, formatTime).find("checkForUpdates"), nullptr);
    struct Fixed {
        const char* id;
        MenuAction action;
        const char* shortcut;
    };
    for (const Fixed& f : {Fixed{"applications", MenuAction::showApplications, "1"},
                           Fixed{"activity", MenuAction::showActivity, "2"},
                           Fixed{"globalControl", MenuAction::showGlobalControl, "3"},
                           Fixed{"settings", MenuAction::showSettings, ","}, Fixed{"uninstall", MenuAction::uninstall, ""},
                           Fixed{"quit", MenuAction::quit, "q"}}) {
        const MenuItem* item = plain.find(f.id);
        // The assertion stops the test before the pointer is used below, and names the id that was
        // not found.
        ASSERT_NE(item, nullptr) << f.id;
        EXPECT_EQ(item->action, f.action) << f.id;
        EXPECT_EQ(item->shortcut, f.shortcut) << f.id;
    }
    // Quit must stay the last item with uninstall directly before it; an item appended to the end
    // of the menu breaks these two checks.
    EXPECT_EQ(plain.items.back().id, "quit");
    EXPECT_EQ(plain.items[plain.items.size() - 2].id, "uninstall");
    EXPECT_EQ(plain.find("uninstall")->title, LocalizedText("menu.uninstall"));
    // Collects the choices in menu order and skips children that are not actions, so the
    // comparison with 5, 15, 60, 0 checks both the values and their order.
    std::vector<int> minutes;
    for (const MenuItem& item : plain.find("pause")->children)
        if (item.kind == MenuItem::Kind::action) minutes.push_back(item.minutes);
    EXPECT_EQ(minutes, (std::vector<int>{5, 15, 60, 0}));
    // The number in the id is the number of minutes, and the title carries the same 15 as an
    // argument.
    EXPECT_EQ(plain.find("pause.15")->title, LocalizedText("menu.pause.minutes %lld", {std::int64_t{15}}));
}

// One object goes through all the steps, so their order matters: each expectation relies on the
// state left by the requests and answers above it.
TEST(QuitConfirmation, Decisions) {
    using A = QuitConfirmation::Answer;
    QuitConfirmation quit;
    // A signal or the end of the session quits without a question and leaves none open, as the
    // user's request afterwards is still asked first.
    EXPECT_EQ(quit.request(QuitReason::signal), A::terminateNow);
    EXPECT_EQ(quit.request(QuitReason::sessionEnd), A::terminateNow);
    EXPECT_EQ(quit.request(QuitReason::user), A::askFirst);
    // A second request while the question is up is cancelled; the first question decides.
    EXPECT_EQ(quit.request(QuitReason::user), A::cancel);
    EXPECT_TRUE(quit.isConfirming());
    // Declining also closes the question. Otherwise the next request would be cancelled as a
    // second one and not asked.
    EXPECT_EQ(quit.confirmationEnded(false), A::cancel);
    EXPECT_EQ(quit.request(QuitReason::user), A::askFirst);
    EXPECT_EQ(quit.confirmationEnded(true), A::terminateNow);
    // A silent grant covers one quit only.
    quit.requestSilentTermination();
    EXPECT_EQ(quit.request(QuitReason::user), A::terminateNow);
    EXPECT_EQ(quit.request(QuitReason::user), A::askFirst);
}

TEST(LocalizedText, PlaceholdersAreFilledInOnePass) {
    // The "%2" inside the inserted "a%2b" must survive. Replacing one placeholder after the other
    // over the whole text would give "acb of c".
    EXPECT_EQ(substitutePlaceholders("%1 of %2", {"a%2b", "c"}), "a%2b of c");
    EXPECT_EQ(substitutePlaceholders("%2 before %1", {"x", "y"}), "y before x");
    // A doubled percent sign becomes a single one, and "%3" stays as written because there is no
    // third argument.
    EXPECT_EQ(substitutePlaceholders("100%% %1 %3", {"x"}), "100% x %3");
    // Each placeholder yields one letter in order, s for %@ and d for %lld, so two texts can be
    // compared by the arguments they take.
    EXPECT_EQ(placeholderKinds("applications.trust.confirm.title %@"), "s");
    EXPECT_EQ(placeholderKinds("duration.hoursMinutes %lld %lld"), "dd");
    EXPECT_EQ(placeholderKinds("menu.quit"), "");
}

}  // namespace
}  // namespace harrowmet
