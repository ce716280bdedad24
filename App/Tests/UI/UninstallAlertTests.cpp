/*
 * Checks the alerts about uninstalling and about system help by the keys and words they are
 * composed of. shown() flattens a nested LocalizedText into a list, so a whole message can be
 * compared with one expected sequence. The outcome cases start from the report of a complete
 * removal and change only what differs. Each key found in an outcome message must also be in the
 * set of uninstall keys, which ties the composed messages to that set.
 */
#include <gtest/gtest.h>

#include "UI/Navigation/SystemHelpAlert.h"
#include "UI/Navigation/UninstallAlerts.h"

namespace harrowmet {
namespace {

using Report = UninstallReport;

/// The keys a composed text shows, in order (nested keys and the verbatim arguments as written).
std::vector<std::string> shown(const LocalizedText& text) {
    // The text's own key comes before those of its arguments, so the list follows the order of
    // composition. A verbatim text adds no key of its own, and arguments that are neither texts
    // nor strings are left out.
    std::vector<std::string> out;
    if (!text.isVerbatim()) out.push_back(text.key());
    for (const LocalizedText::Argument& argument : text.arguments()) {
        if (const auto* inner = std::get_if<std::shared_ptr<const LocalizedText>>(&argument)) {
            for (std::string& key : shown(**inner)) out.push_back(std::move(key));
        } else if (const auto* written = std::get_if<std::string>(&argument)) {
            out.push_back(*written);
        }
    }
    return out;
}

// The report of a removal in which everything went; the outcome test derives its partial cases
// from it.
Report complete() {
    Report r;
    r.endedPause = true;
    r.filter = Report::Filter::off;
    r.networkService = r.endpointService = Report::Service::removed;
    r.loginItem = Report::LoginItem::removed;
    return r;
}

TEST(UninstallAlerts, TheQuestionHasADestructiveButtonAndCancel) {
    const AlertRequest request = uninstallConfirmationAlert();
    EXPECT_EQ(request.title, LocalizedText("uninstall.confirm.title"));
    EXPECT_EQ(request.message, LocalizedText("uninstall.confirm.message"));
    // Asserted before the buttons are indexed, since a shorter list would be read past its end.
    ASSERT_EQ(request.buttons.size(), 2u);
    EXPECT_EQ(request.buttons[uninstallConfirmButton].title, LocalizedText("uninstall.confirm.confirm"));
    EXPECT_TRUE(request.buttons[uninstallConfirmButton].isDestructive);
    EXPECT_TRUE(request.buttons[1].isCancel);
}

// A partial message has a heading with the removed items, a heading with the remaining ones, and a
// hint. A heading without items is left out, as the row with nothing removed shows.
TEST(UninstallAlerts, TheOutcomeSaysWhatWasRemovedAndWhatIsStillInPlace) {
    struct Case {
        const char* name;
        Report report;
        const char* title;
        std::vector<std::string> message;
    };
    // Each call changes a fresh copy of the complete report, so a row states only its differences
    // and cannot affect another row.
    const auto with = [](auto change) {
        Report r = complete();
        change(r);
        return r;
    };
    const std::vector<Case> cases = {
        {"everything gone", complete(), "uninstall.done.title", {"uninstall.done.message"}},
        {"never a login item: still complete",
         with([](Report& r) { r.loginItem = Report::LoginItem::wasNotRegistered; }), "uninstall.done.title",
         {"uninstall.done.message"}},
        {"the network service refused",
         with([](Report& r) { r.networkService = Report::Service::failed; }),
         "uninstall.partial.title",
         {"uninstall.partial.removed", "uninstall.item.filter", "uninstall.item.endpointService", "uninstall.item.loginItem",
          "uninstall.partial.remaining", "uninstall.item.networkService", "uninstall.partial.hint"}},
        {"unreachable service, rules removed; no answer for the endpoint",
         with([](Report& r) {
             // Rules removed by the helper count as removed but are listed as filterRules, not as
             // filter.
             r.filter = Report::Filter::rulesRemovedByHelper;
             // A service that gave no answer is listed as remaining. Its name is nested in the
             // noAnswer text, so shown() yields two entries for it, the wrapper first.
             r.endpointService = Report::Service::noAnswer;
             // A login item that was never registered appears under neither heading, as there was
             // nothing to remove.
             r.loginItem = Report::LoginItem::wasNotRegistered;
         }),
         "uninstall.partial.title",
         {"uninstall.partial.removed", "uninstall.item.filterRules", "uninstall.item.networkService",
          "uninstall.partial.remaining", "uninstall.item.noAnswer %@", "uninstall.item.endpointService",
          "uninstall.partial.hint"}},
        {"nothing removed",
         with([](Report& r) {
             // The same filterRules item appears here under the remaining heading: the heading,
             // not the item's key, tells what happened to it.
             r.filter = Report::Filter::rulesLeft;
             r.networkService = r.endpointService = Report::Service::failed;
             r.loginItem = Report::LoginItem::failed;
         }),
         "uninstall.partial.title",
         {"uninstall.partial.remaining", "uninstall.item.filterRules", "uninstall.item.networkService",
          "uninstall.item.endpointService", "uninstall.item.loginItem", "uninstall.partial.hint"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AlertRequest alert = uninstallOutcomeAlert(c.report);
        EXPECT_EQ(alert.title, LocalizedText(c.title));
        EXPECT_EQ(shown(alert.message), c.message);
        ASSERT_EQ(alert.buttons.size(), 1u);
        // Verbatim arguments are checked here too, so a message with literal text outside the key
        // set fails.
        for (const std::string& key : shown(alert.message)) EXPECT_TRUE(uninstallLocalizationKeys().count(key)) << key;
    }
}

// Checks that a help alert shows its explanation first and then the commands of its SystemHelp, in
// the same order.
TEST(SystemHelp, EachLinkIsTheStepOnThisSystem) {
    struct Case {
        SystemHelp help;
        const char* title;
        const char* command;
    };
    const std::vector<Case> cases = {
        {SystemSettingsLinks::loginItemsAndExtensions(), "systemHelp.services.title",
         "systemctl status harrowmet-netfilterd.service harrowmet-endpointd.service"},
        {SystemSettingsLinks::fullDiskAccess(), "systemHelp.fileAccess.title", "systemctl status harrowmet-endpointd.service"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const AlertRequest alert = systemHelpAlert(c.help);
        EXPECT_EQ(alert.title, LocalizedText(c.title));
        // The message is verbatim and adds no key of its own, so entry 0 is the nested explanation
        // and the commands start at entry 1.
        const std::vector<std::string> message = shown(alert.message);
        // At least the explanation and one command must be there before entries 0 and 1 are read.
        ASSERT_GE(message.size(), 2u);
        EXPECT_EQ(message[0], c.help.messageKey);
        EXPECT_EQ(message[1], c.command);
        // Compares the whole rest of the message, so an extra, missing or reordered command fails
        // even when the first one matches.
        EXPECT_EQ(std::vector<std::string>(message.begin() + 1, message.end()), c.help.commands);
        EXPECT_TRUE(systemHelpLocalizationKeys().count(c.help.titleKey));
        EXPECT_TRUE(systemHelpLocalizationKeys().count(c.help.messageKey));
        // The commands are shown as written, never looked up or scanned for placeholders.
        EXPECT_TRUE(alert.message.isVerbatim());
    }
}

}  // namespace
}  // namespace harrowmet
