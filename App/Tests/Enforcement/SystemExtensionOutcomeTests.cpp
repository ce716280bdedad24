/*
 * Pins down, mostly with tables, the functions that turn build strings, result codes and error
 * codes into an order, a replacement decision or an ExtensionStatus. The functions are called
 * directly with plain values, so the tests need no service, clock or fixture and do not depend on
 * one another. Many rows cover the fallbacks: unreadable build parts, unknown codes and foreign
 * error domains.
 */
#include <gtest/gtest.h>

#include "Application/Enforcement/SystemExtensionOutcome.h"

namespace harrowmet {
namespace {

using namespace SystemExtensionOutcome;
using Kind = ExtensionKind;

TEST(SystemExtensionOutcome, CompareOrdersDottedBuilds) {
    struct Case {
        const char* a;
        const char* b;
        Order order;
    };
    // Parts compare as signed numbers, so 1.10 is above 1.9. Empty parts are dropped: "1..2"
    // equals "1.2", whereas reading the gap as 0 would give 1.0.2. Missing trailing parts count as
    // 0, and so does a part that is not wholly a number: "1.2a" equals "1.0", not "1.2".
    const Case cases[] = {
        {"1.2", "1.2.0", Order::same},       {"1.10", "1.9", Order::descending}, {"2", "10", Order::ascending},
        {"1..2", "1.2", Order::same},        {"abc", "0", Order::same},          {"", "", Order::same},
        {".1.", "1", Order::same},           {"-1", "0", Order::ascending},      {"+3", "3", Order::same},
        {"99999999999999999999", "0", Order::same},  // out of range counts 0
        {"12", "9", Order::descending},      {"1.2a", "1.0", Order::same},
    };
    for (const Case& c : cases) EXPECT_EQ(compare(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(SystemExtensionOutcome, ReplacementDecision) {
    // A first build newer than the second is a mismatch for every kind, running or not, so the
    // newer one is not replaced by an older one.
    for (Kind kind : allExtensionKinds)
        for (bool running : {false, true}) EXPECT_EQ(replacement("12", "9", kind, running), Replacement::versionMismatch);
    // With equal builds only the network filter that is already running is kept. The endpoint
    // extension is replaced even while running, and an older first build is replaced in any case.
    EXPECT_EQ(replacement("5", "5", Kind::networkFilter, true), Replacement::keep);
    EXPECT_EQ(replacement("5", "5", Kind::networkFilter, false), Replacement::replace);
    EXPECT_EQ(replacement("5", "5", Kind::endpointSecurity, true), Replacement::replace);
    EXPECT_EQ(replacement("4", "5", Kind::networkFilter, true), Replacement::replace);
}

TEST(SystemExtensionOutcome, ResultsAndErrorsBecomeStatuses) {
    EXPECT_EQ(statusForResult(0), ExtensionStatus::installed());
    EXPECT_EQ(statusForResult(1), ExtensionStatus::requiresReboot());
    // An unknown result code counts as installed, whereas an unknown error code, such as 99 below,
    // becomes the general install failure.
    EXPECT_EQ(statusForResult(7), ExtensionStatus::installed());

    const auto failed = [](const char* key) { return ExtensionStatus::failed(enforcementMessage(key)); };
    struct Case {
        std::int64_t code;
        ExtensionStatus status;
    };
    const Case cases[] = {
        {1, failed("enforcement.error.install")},
        {2, failed("enforcement.error.missingEntitlement")},
        {3, failed("enforcement.error.notInApplications")},
        {4, failed("enforcement.error.install")},
        {5, failed("enforcement.error.install")},
        {6, failed("enforcement.error.install")},
        {7, failed("enforcement.error.install")},
        {8, failed("enforcement.error.signature")},
        {9, failed("enforcement.error.invalidConfiguration")},
        {10, failed("enforcement.error.systemPolicy")},
        {11, ExtensionStatus::notInstalled()},
        {12, ExtensionStatus::notInstalled()},
        {13, ExtensionStatus::needsUserApproval()},
        {99, failed("enforcement.error.install")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(statusForError({SystemExtensionError::requestDomain, c.code, ""}), c.status) << c.code;
    // The domain is checked before the code: 11 means "not installed" in the request domain but is
    // a plain install failure here.
    EXPECT_EQ(statusForError({"posix", 11, "file system"}), failed("enforcement.error.install"));
    // The expectations above use the same lookup, so they would still match if it merely returned
    // the key. This line shows that a real text exists.
    EXPECT_NE(enforcementMessage("enforcement.error.install"), "enforcement.error.install");

    // The second argument is the status before the error. Code 11 keeps an earlier mismatch, so
    // its explanation is not lost, but it does not keep "installing". Code 12 overrides even the
    // mismatch.
    const ExtensionStatus mismatch = ExtensionStatus::versionMismatch("12", "9");
    EXPECT_EQ(statusForError({SystemExtensionError::requestDomain, 11, ""}, mismatch), mismatch);
    EXPECT_EQ(statusForError({SystemExtensionError::requestDomain, 12, ""}, mismatch), ExtensionStatus::notInstalled());
    EXPECT_EQ(statusForError({SystemExtensionError::requestDomain, 11, ""}, ExtensionStatus::installing()),
              ExtensionStatus::notInstalled());
}

TEST(SystemExtensionOutcome, ActivationOfTheBundledBuild) {
    EXPECT_TRUE(needsActivationForBundledBuild(std::nullopt, "5", true));
    EXPECT_FALSE(needsActivationForBundledBuild(std::string("5"), "5", true));
    // The builds are not judged by compare() here, which treats 1.0 and 1 as the same: a different
    // spelling is enough to need activation.
    EXPECT_TRUE(needsActivationForBundledBuild(std::string("1.0"), "1", true));
    // A false flag rules activation out whatever the builds are, and an empty bundled build does
    // so even when the flag is true.
    EXPECT_FALSE(needsActivationForBundledBuild(std::nullopt, "5", false));
    EXPECT_FALSE(needsActivationForBundledBuild(std::string("4"), "5", false));
    EXPECT_FALSE(needsActivationForBundledBuild(std::nullopt, "", true));
}

}  // namespace
}  // namespace harrowmet
