/*
 * Turns deep-link confirmations, outcomes and refusals into alert requests and checks them by
 * localization key and argument, not by translated text. The functions under test take plain
 * values, so no store or window is set up. The outcome and refusal tests also look their keys up
 * in deepLinkLocalizationKeys(), so an alert whose key is absent from that set fails here.
 */
#include <gtest/gtest.h>

#include "UI/DeepLinks/DeepLinkAlerts.h"
#include "UI/Localization/ShellKeys.h"

namespace harrowmet {
namespace {

TEST(DeepLinkAlertsTest, ConfirmationNamesTheChangeAppAndUnverifiedSenderWithCancelFirst) {
    const AlertRequest alert = protectConfirmationAlert(
        ProtectConfirmation{ProtectAction::isolate, "Editor", "org.example.Editor", std::string("sender")});
    EXPECT_EQ(alert.title, LocalizedText("deeplink.protect.confirm.isolate %@", {std::string("Editor")}));
    EXPECT_EQ(alert.message, LocalizedText("deeplink.protect.confirm.source %@ %@",
                                           {std::string("org.example.Editor"), std::string("sender")}));
    // Fatal check, because indexing a shorter vector below would be undefined behaviour.
    ASSERT_EQ(alert.buttons.size(), 2u);
    EXPECT_EQ(alert.buttons[0].title.key(), ShellKeys::actionCancel);
    EXPECT_TRUE(alert.buttons[0].isCancel);
    EXPECT_EQ(alert.buttons[protectConfirmationAgreeButton].title.key(), "deeplink.protect.confirm.apply");

    // Without a sender the message switches to a key with one argument slot instead of two. Trust
    // also has its own title and button keys, where isolate shares the protect ones.
    const AlertRequest trust =
        protectConfirmationAlert(ProtectConfirmation{ProtectAction::trust, "Editor", "org.example.Editor", {}});
    EXPECT_EQ(trust.title.key(), "deeplink.trust.confirm.title %@");
    EXPECT_EQ(trust.message.key(), "deeplink.protect.confirm.noSource %@");
    EXPECT_EQ(trust.buttons[protectConfirmationAgreeButton].title.key(), "deeplink.trust.confirm.trust");
}

TEST(DeepLinkAlertsTest, OutcomeMessagesByOutcome) {
    struct Case {
        ProtectAction action;
        ProtectOutcome outcome;
        // An absent key means the outcome must stay silent, with no alert at all, as for declined,
        // throttled and ownCode.
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {ProtectAction::fileGuard, ProtectOutcome::applied, "deeplink.protect.done.fileGuard %@"},
        {ProtectAction::disableNetwork, ProtectOutcome::applied, "deeplink.protect.done.disableNetwork %@"},
        {ProtectAction::trust, ProtectOutcome::appNotFound, "deeplink.protect.notFound %@"},
        {ProtectAction::trust, ProtectOutcome::refusedByLock, "deeplink.protect.locked %@"},
        {ProtectAction::networkGuard, ProtectOutcome::keptStricter, "deeplink.protect.kept %@"},
        {ProtectAction::isolate, ProtectOutcome::failed, "deeplink.protect.failed %@"},
        {ProtectAction::isolate, ProtectOutcome::declined, std::nullopt},
        {ProtectAction::isolate, ProtectOutcome::throttled, std::nullopt},
        {ProtectAction::isolate, ProtectOutcome::ownCode, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto alert = protectOutcomeAlert(c.action, c.outcome, "Editor");
        // Once both sides agree on presence, the early continue also guarantees that c.key holds a
        // value when it is dereferenced below.
        ASSERT_EQ(alert.has_value(), c.key.has_value());
        if (!alert) continue;
        EXPECT_EQ(alert->title, LocalizedText(*c.key, {std::string("Editor")}));
        EXPECT_TRUE(deepLinkLocalizationKeys().contains(*c.key));
    }
}

TEST(DeepLinkAlertsTest, ARefusedLinkSaysWhy) {
    struct Case {
        DeepLinkRefusal refusal;
        const char* key;
    };
    const Case cases[] = {
        {DeepLinkRefusal::unreadable, "deeplink.refused.unreadable"},
        {DeepLinkRefusal::unknownAction, "deeplink.refused.unknownAction"},
        {DeepLinkRefusal::missingApplication, "deeplink.refused.missingApplication"},
        {DeepLinkRefusal::invalidApplication, "deeplink.refused.invalidApplication"},
    };
    // The title is shared by every refusal and only the message tells the reason, so the title's
    // key needs a single lookup after the loop.
    for (const Case& c : cases) {
        const AlertRequest alert = deepLinkRefusalAlert(c.refusal);
        EXPECT_EQ(alert.title.key(), "deeplink.refused.title");
        EXPECT_EQ(alert.message.key(), c.key);
        ASSERT_EQ(alert.buttons.size(), 1u);
        EXPECT_EQ(alert.buttons[0].title.key(), ShellKeys::actionOK);
        EXPECT_TRUE(deepLinkLocalizationKeys().contains(c.key));
    }
    EXPECT_TRUE(deepLinkLocalizationKeys().contains("deeplink.refused.title"));
}

}  // namespace
}  // namespace harrowmet
