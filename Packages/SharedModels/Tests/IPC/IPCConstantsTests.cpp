/*
 * Fixes the names both ends of the IPC connection must agree on, and the rules that turn a service
 * name into a socket path. A name read from the info dictionary or built from a build text passes
 * the validity check before it becomes a candidate, and a refused one leaves a warning in the log.
 * The tests capture those warnings with a sink installed for the scope. The last test checks the
 * XPC method tables and their lookup by exact selector.
 */
#include <gtest/gtest.h>

#include <memory>

#include "HarrowmetSupport/Logging/CapturingLogSink.h"
#include "SharedModels/IPC/IPCConstants.h"
#include "SharedModels/IPC/XPCProtocols.h"

namespace harrowmet {
namespace {

using namespace IPCConstants;
using Names = std::vector<std::string>;
// An owned string, so the tables below can append suffixes with +.
const std::string legacy(legacyFilterMachServiceName);

TEST(IPCConstants, FixedTexts) {
    EXPECT_EQ(appGroup, "group.com.qemtor.harrowmet");
    EXPECT_EQ(mainAppBundleIdentifier, "com.qemtor.harrowmet");
    EXPECT_EQ(filterExtensionBundleIdentifier, "com.qemtor.harrowmet.network");
    EXPECT_EQ(endpointExtensionBundleIdentifier, "com.qemtor.harrowmet.endpointsecurity");
    EXPECT_EQ(endpointMachServiceName, "group.com.qemtor.harrowmet.endpointsecurity");
    EXPECT_EQ(legacyFilterMachServiceName, "group.com.qemtor.harrowmet.network");
    EXPECT_EQ(filterMachServiceName("42"), legacy + ".42");
    // An empty build text still gets the dot; it is filterMachServiceCandidates that skips empty
    // texts.
    EXPECT_EQ(filterMachServiceName(""), legacy + ".");
}

TEST(IPCConstants, ServiceNamesAndSocketPaths) {
    // The longest accepted name and the same name plus one character test both sides of the limit.
    const std::string longest(maximumServiceNameLength(), 'a');
    // Letters, digits, dot, hyphen and underscore pass, but "." and ".." are refused as whole
    // names because they are folder references; "..." is an ordinary file name. The row with the
    // NUL passes its length of 8, since otherwise the string would end at "nul" and be valid.
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {std::string(endpointMachServiceName), true},
        {legacy + ".1.0-beta_2", true},
        {"-", true},
        {"...", true},
        {longest, true},
        {longest + "a", false},
        {"", false},
        {".", false},
        {"..", false},
        {"../etc/passwd", false},
        {"a/../../b", false},
        {"/run/evil", false},
        {"a/b", false},
        {"..\\x", false},
        {"name with space", false},
        {"tab\tname", false},
        {"line\nbreak", false},
        {std::string("nul\0name", 8), false},
        {"caf\xC3\xA9", false},
        {"\xFF", false},
        {"~user", false},
        {"a*", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isValidServiceName(c.name), c.valid);
        const auto path = socketPath(c.name);
        // The path function has to apply the same check itself, so a caller that skips
        // isValidServiceName still cannot leave the folder.
        EXPECT_EQ(path.has_value(), c.valid);
        if (path) {
            EXPECT_EQ(*path, "/run/harrowmet/" + c.name + ".sock");
        }
    }
    EXPECT_EQ(socketPath(endpointMachServiceName), "/run/harrowmet/group.com.qemtor.harrowmet.endpointsecurity.sock");
    EXPECT_EQ(socketPath("svc", "/tmp/t"), "/tmp/t/svc.sock");
    // The whole path must fit a socket address, whatever the folder.
    EXPECT_EQ(socketPath("svc", "/" + std::string(100, 'd')), std::nullopt);
    // A Linux socket address holds 108 bytes including the final NUL, so 107 remain.
    // "/run/harrowmet/" takes 15 and ".sock" 5, which leaves 87 for the name. The 101-character
    // folder above fails even with "svc": 101 + 1 + 3 + 5 = 110.
    EXPECT_EQ(socketPath(longest)->size(), 107u);
}

TEST(IPCConstants, DeclaredServiceName) {
    const struct {
        const char* name;
        std::optional<Json> info;
        std::optional<std::string> declared;
    } cases[] = {
        {"no dictionary", std::nullopt, std::nullopt},
        {"empty dictionary", Json::object(), std::nullopt},
        {"not a dictionary", Json::array({1}), std::nullopt},
        {"no NetworkExtension", Json{{"CFBundleIdentifier", "x"}}, std::nullopt},
        {"NetworkExtension as text", Json{{"NetworkExtension", "x"}}, std::nullopt},
        {"no NEMachServiceName", Json{{"NetworkExtension", {{"Other", "x"}}}}, std::nullopt},
        {"NEMachServiceName as number", Json{{"NetworkExtension", {{"NEMachServiceName", 3}}}}, std::nullopt},
        {"NEMachServiceName empty", Json{{"NetworkExtension", {{"NEMachServiceName", ""}}}}, std::nullopt},
        {"traversal refused", Json{{"NetworkExtension", {{"NEMachServiceName", "../../tmp/x"}}}}, std::nullopt},
        {"declared", Json{{"NetworkExtension", {{"NEMachServiceName", "group.x.net.7"}}}}, "group.x.net.7"},
    };
    // One sink serves the whole table, so the count below is a total over all rows.
    auto sink = std::make_shared<CapturingLogSink>();
    ScopedLogSink scoped(sink);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(declaredFilterMachServiceName(c.info), c.declared);
    }
    // Nine rows yield no name but only one warning is logged: a missing or empty entry is normal
    // and must stay quiet.
    ASSERT_EQ(sink->entries().size(), 1u);
    EXPECT_EQ(sink->entries()[0].level, LogLevel::warning);
    EXPECT_EQ(sink->entries()[0].category, LogCategory::ipc);
}

// The order is the declared name, then the build name, then the legacy name, which is always
// present as the last resort. A repeated name keeps its first place: declared legacy with build
// "42" gives legacy, legacy.42 and no second legacy. A refused name is dropped with one warning
// and does not stop the others.
TEST(IPCConstants, FilterServiceCandidates) {
    using Opt = std::optional<std::string>;
    const struct {
        const char* name;
        Opt declared;
        Opt build;
        Names candidates;
        std::size_t warnings;
    } cases[] = {
        {"nothing known", std::nullopt, std::nullopt, {legacy}, 0},
        {"empty texts skipped", "", "", {legacy}, 0},
        {"declared equals legacy", legacy, "42", {legacy, legacy + ".42"}, 0},
        {"all three", "group.custom", "42", {"group.custom", legacy + ".42", legacy}, 0},
        {"declared equals build name", legacy + ".42", "42", {legacy + ".42", legacy}, 0},
        {"traversal in build text", std::nullopt, "1/../../../tmp/evil", {legacy}, 1},
        {"line break in build text", std::nullopt, "1\n2", {legacy}, 1},
        {"bad declared name", "../x", "7", {legacy + ".7", legacy}, 1},
        {"declared dot-dot", "..", std::nullopt, {legacy}, 1},
        {"overlong build text", std::nullopt, std::string(200, '9'), {legacy}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sink for each row keeps the warnings of one row out of the next count.
        auto sink = std::make_shared<CapturingLogSink>();
        ScopedLogSink scoped(sink);
        EXPECT_EQ(filterMachServiceCandidates(c.declared, c.build), c.candidates);
        EXPECT_EQ(sink->entries().size(), c.warnings);
        for (const auto& e : sink->entries()) {
            EXPECT_EQ(e.level, LogLevel::warning);
            // The build text "1\n2" must not reach the log raw, or one entry would look like two
            // lines.
            EXPECT_EQ(e.message.find('\n'), std::string::npos);
        }
    }
}

TEST(XPCProtocols, MethodNamesAreTheSelectors) {
    using A = AppXPCProtocol::Method;
    using E = ExtensionXPCProtocol::Method;
    // In these five entries the flag is true exactly where the selector has a part besides the
    // reply.
    EXPECT_EQ(A::requestVerdict, (XPCMethod{"requestVerdict:reply:", true, XPCReplyKind::optionalData}));
    EXPECT_EQ(A::deliverActivityEvents, (XPCMethod{"deliverActivityEvents:", true, XPCReplyKind::none}));
    EXPECT_EQ(E::deliverSnapshot, (XPCMethod{"deliverSnapshot:reply:", true, XPCReplyKind::snapshotVersion}));
    EXPECT_EQ(E::currentSnapshotVersion,
              (XPCMethod{"currentSnapshotVersionWithReply:", false, XPCReplyKind::snapshotVersion}));
    EXPECT_EQ(E::reportHealth, (XPCMethod{"reportHealthWithReply:", false, XPCReplyKind::optionalData}));

    EXPECT_EQ(findXPCMethod(ExtensionXPCProtocol::methods, "reportHealthWithReply:"), E::reportHealth);
    // The two tables are separate, so a selector of the other side is unknown here.
    EXPECT_EQ(findXPCMethod(ExtensionXPCProtocol::methods, "requestVerdict:reply:"), std::nullopt);
    EXPECT_EQ(findXPCMethod(AppXPCProtocol::methods, "requestVerdict:reply:"), A::requestVerdict);
    // The match is on the full selector, colons included.
    EXPECT_EQ(findXPCMethod(AppXPCProtocol::methods, "requestVerdict"), std::nullopt);
    // Keeps the lookup and the table usable at compile time.
    static_assert(findXPCMethod(AppXPCProtocol::methods, "deliverActivityEvents:")->reply == XPCReplyKind::none);
}

}  // namespace
}  // namespace harrowmet
