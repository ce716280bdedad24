#include "NetworkFilterKit/Flow/FlowClassifier.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <span>

#include "NetworkFilterKit/Flow/EndpointParser.h"
#include "NetworkFilterTestSupport.h"

namespace harrowmet {
namespace {

using testing::ProcessTable;
using testing::tcpFlow;
using testing::tokenOf;

// Builds a full token first and then cuts or zero-pads it, so the bytes that remain are those of a
// real token. A length of 0 gives an empty string, and 40 gives the token followed by zero bytes.
std::string tokenOfLength(std::size_t length, std::int32_t pid, std::uint32_t version) {
    std::string token = FilterFlow::auditToken(pid, version);
    token.resize(length, '\0');
    return token;
}

// Words are four bytes and counted from 0, so the pid in word 5 takes bytes 20 to 23 and the
// version in word 7 takes bytes 28 to 31. A field whose last byte is missing reads as 0, not as a
// partial number.
TEST(AuditTokenInspectorTest, WordsFiveAndSevenNeedTheirBytes) {
    struct Row {
        std::size_t length;
        std::int32_t pid;
        std::uint32_t version;
    };
    // The lengths lie on both sides of each limit: 23 is one byte short of the pid and 24 just
    // holds it; 31 is one byte short of the version and 32 just holds it. Length 40 shows that
    // surplus bytes do no harm.
    for (const Row& row : {Row{0, 0, 0}, Row{23, 0, 0}, Row{24, 77, 0}, Row{31, 77, 0}, Row{32, 77, 9}, Row{40, 77, 9}}) {
        const std::string token = tokenOfLength(row.length, 77, 9);
        EXPECT_EQ(AuditTokenInspector::pid(token), row.pid) << row.length;
        EXPECT_EQ(AuditTokenInspector::pidVersion(token), row.version) << row.length;
    }
}

class FlowClassifierTest : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture for each test, so processes added by one test and its look-up
    // counts do not reach the next.
    ProcessTable table;
    // The last number is the start time, which tokenOf puts into the token as its version. The
    // parent 200 is the shell below, whose own parent 1 is not in the table, so the chain of
    // ancestors ends there.
    const ProcessTable::Process tool{300, 200, "/opt/tool/bin/tool", "com.example.tool", "TEAM1", false, 12345};
    const ProcessTable::Process shell{200, 1, "/usr/bin/bash", std::nullopt, std::nullopt, true, 111};

    void SetUp() override {
        table.add(tool);
        table.add(shell);
    }
};

// With no token there is no pid to ask about, so the process table must not be touched at all, and
// the tree is still a valid, empty one that can be dereferenced. The request is filled from the
// flow alone.
TEST_F(FlowClassifierTest, FlowWithoutTokenHasNoProcessButARequest) {
    const auto classified = table.classifier().classify(tcpFlow(1, std::nullopt, "example.com"));
    EXPECT_FALSE(classified.process);
    EXPECT_EQ(classified.tree->count(), 0u);
    EXPECT_EQ(classified.request.remoteDomain, "example.com");
    EXPECT_EQ(classified.request.remotePort, 443);
    EXPECT_EQ(table.processLookups(), 0);
}

TEST_F(FlowClassifierTest, ProcessIdentityFromTheTokenWithItsAncestors) {
    const auto classified = table.classifier().classify(tcpFlow(1, tokenOf(tool)));
    ASSERT_TRUE(classified.process);
    // ProcessTable::identity leaves the responsible pid empty, so the 300 near the end must have
    // been put in by the classifier. The signing identifier appears twice because the table also
    // gives it as the bundle identifier.
    const ProcessIdentity expected(300, 200, FilePath("/opt/tool/bin/tool"), std::string("com.example.tool"),
                                   std::string("com.example.tool"), std::string("TEAM1"), false, CodeIdentity::unknown,
                                   std::nullopt, 300, false);
    EXPECT_EQ(*classified.process, expected);
    // The two are the tool itself and the shell; pid 1 is the shell's parent but has no entry in
    // the table.
    EXPECT_EQ(classified.tree->count(), 2u);
    EXPECT_TRUE(classified.tree->find(200));
}

// The shell has no signing identifier, so the platform marks have to come through without one and
// the bundle identifier stays empty instead of being made up from the path.
TEST_F(FlowClassifierTest, PlatformCodeCarriesThePlatformMarks) {
    const auto classified = table.classifier().classify(tcpFlow(1, tokenOf(shell)));
    ASSERT_TRUE(classified.process);
    EXPECT_TRUE(classified.process->isPlatformBinary());
    EXPECT_EQ(classified.process->code(), CodeIdentity(SignerType::platform, true));
    EXPECT_FALSE(classified.process->bundleIdentifier());
}

// A flow counts as the process's own when the app token is absent or names the same process as the
// process token. Both cases give the pid of the tool as the responsible one.
TEST_F(FlowClassifierTest, ResponsibleProcessOnlyWhenTheFlowIsItsOwn) {
    const auto classifier = table.classifier();
    FilterFlow own = tcpFlow(1, tokenOf(tool));
    EXPECT_EQ(classifier.classify(own).process->responsibleProcessID(), 300);
    own.sourceAppAuditToken = tokenOf(tool);
    EXPECT_EQ(classifier.classify(own).process->responsibleProcessID(), 300);

    // Opened by the shell on the tool's behalf: the tool's token decides, without a responsible pid.
    FilterFlow delegated = tcpFlow(2, tokenOf(shell));
    delegated.sourceAppAuditToken = tokenOf(tool);
    const auto classified = classifier.classify(delegated);
    EXPECT_EQ(classified.process->processID(), 300);
    EXPECT_FALSE(classified.process->responsibleProcessID());
}

// The key is the pid together with the version, so the differing flow identifiers 0, 1 and 2 do
// not matter: the first flow inspects and the next two are served from the cache. Look-ups made
// for the ancestor tree are not in this count, as ProcessTable does not count them.
TEST_F(FlowClassifierTest, FullTokensAreInspectedOncePerPidAndVersion) {
    const auto classifier = table.classifier();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(classifier.classify(tcpFlow(i, tokenOf(tool))).process);
    EXPECT_EQ(table.processLookups(), 1);
    EXPECT_EQ(classifier.inspectionCache().count(), 1u);
}

// These lengths hold the pid but not the whole version, which therefore reads as 0. The process is
// still found although its start time is 12345, so a missing version is not held against it.
TEST_F(FlowClassifierTest, ShortTokensAreInspectedEveryTimeWithVersionZero) {
    const auto classifier = table.classifier();
    for (std::size_t length : {24u, 28u, 31u}) {
        const auto classified = classifier.classify(tcpFlow(1, tokenOfLength(length, 300, 12345)));
        ASSERT_TRUE(classified.process) << length;
        EXPECT_EQ(classified.process->processID(), 300);
    }
    // Three flows make three look-ups and leave nothing stored: without a version a later process
    // with the same pid could not be told from this one, and a cached answer would outlive its
    // process.
    EXPECT_EQ(table.processLookups(), 3);
    EXPECT_EQ(classifier.inspectionCache().count(), 0u);
}

TEST_F(FlowClassifierTest, APidThatChangedHandsIsNotTheTokensProcess) {
    // The token's version is the start time of the process that sent the packet; another process now
    // holds the pid.
    const auto classified = table.classifier().classify(tcpFlow(1, FilterFlow::auditToken(300, 999)));
    // The table has pid 300 with start time 12345, which differs from the 999 in the token, so the
    // running process must not be blamed for the packet.
    EXPECT_FALSE(classified.process);
}

// Pid 999 is not in the table. The second flow has to ask again, because a stored failure would
// hide a process that can be identified later.
TEST_F(FlowClassifierTest, UnidentifiableProcessesGiveNoProcessAndAreNotCached) {
    const auto classifier = table.classifier();
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(classifier.classify(tcpFlow(i, FilterFlow::auditToken(999, 1))).process);
    EXPECT_EQ(table.processLookups(), 2);
    EXPECT_EQ(classifier.inspectionCache().count(), 0u);
}

// The empty path must not lose the identity: the process is still reported under its signing
// identifier, with the root path in place of the unknown one.
TEST_F(FlowClassifierTest, ASigningIdentifierWithoutPathGivesTheRootPath) {
    table.add({400, 1, "", "com.example.pathless", "TEAM9", false, 7});
    const auto classified = table.classifier().classify(tcpFlow(1, FilterFlow::auditToken(400, 7)));
    ASSERT_TRUE(classified.process);
    EXPECT_TRUE(classified.process->executablePath().isRoot());
    EXPECT_EQ(classified.process->bundleIdentifier(), "com.example.pathless");
    EXPECT_EQ(classified.process->signingIdentifier(), "com.example.pathless");
}

// Two helpers sit inside .app folders. The first has the team TEAMM, the same as its bundle, and
// is reported as com.example.mail; the second has TEAMX while its bundle has TEAMO, so it keeps
// its own name. Without the team check a program could borrow the name of any bundle it is placed
// in.
TEST_F(FlowClassifierTest, AHelperOfItsBundlesTeamSpeaksForTheBundleLookedUpOnce) {
    table.add({500, 1, "/opt/Mail.app/Contents/MacOS/helper", "com.example.helper", "TEAMM", false, 3});
    table.add({501, 1, "/opt/Other.app/bin/helper", "com.example.stranger", "TEAMX", false, 3});
    table.addFile("/opt/Mail.app", "com.example.mail", "TEAMM");
    table.addFile("/opt/Other.app", "com.example.other", "TEAMO");
    const auto classifier = table.classifier();

    for (int i = 0; i < 2; ++i) {
        const auto helper = classifier.classify(tcpFlow(i, FilterFlow::auditToken(500, 3)));
        EXPECT_EQ(helper.process->bundleIdentifier(), "com.example.mail");
        EXPECT_EQ(helper.process->teamIdentifier(), "TEAMM");
    }
    // Read before the stranger is classified, so that the number covers the two helper flows
    // alone: the second took the bundle's identity from the cache.
    EXPECT_EQ(table.fileLookups(), 1);
    const auto stranger = classifier.classify(tcpFlow(3, FilterFlow::auditToken(501, 3)));
    EXPECT_EQ(stranger.process->bundleIdentifier(), "com.example.stranger");
}

// The cache holds up to 4096 keys. It makes room by dropping everything, not the oldest entry, and
// then stores the newcomer, so the count goes from 4096 to 1 and not to 0.
TEST(InspectionCacheTest, The4097thKeyEmptiesTheCacheAndStays) {
    AuditTokenInspector inspector(
        [](std::int32_t pid) -> std::optional<ProcessInspector::Inspection> {
            // The start time 1 equals the version in the tokens below. With another value the
            // process would not match its token, and nothing would be stored to count.
            return ProcessInspector::Inspection{ProcessTable::identity({pid, 1, "/bin/p" + std::to_string(pid), std::nullopt, std::nullopt}), 1};
        },
        {});
    InspectionCache cache;
    for (std::int32_t pid = 1; pid <= 4096; ++pid) cache.inspection(FilterFlow::auditToken(pid, 1), inspector);
    EXPECT_EQ(cache.count(), 4096u);
    cache.inspection(FilterFlow::auditToken(4097, 1), inspector);
    EXPECT_EQ(cache.count(), 1u);
}

// Generation 0 is a real value and differs from no generation, so the token needs a mark of its
// own to say that one is present. The pid and the version must read the same with or without it.
TEST(AuditTokenInspectorTest, TheExecGenerationIsReadOnlyWhereTheTokenSaysItIsThere) {
    EXPECT_EQ(AuditTokenInspector::execGeneration(FilterFlow::auditToken(77, 9, 0u)), 0u);
    EXPECT_EQ(AuditTokenInspector::execGeneration(FilterFlow::auditToken(77, 9, 41u)), 41u);
    EXPECT_EQ(AuditTokenInspector::pid(FilterFlow::auditToken(77, 9, 41u)), 77);
    EXPECT_EQ(AuditTokenInspector::pidVersion(FilterFlow::auditToken(77, 9, 41u)), 9u);
    EXPECT_FALSE(AuditTokenInspector::execGeneration(FilterFlow::auditToken(77, 9)));
    std::string shortened = FilterFlow::auditToken(77, 9, 41u);
    // One byte short of a full token: the generation is then reported as absent even though bytes
    // of it may still be in the string.
    shortened.resize(31);
    EXPECT_FALSE(AuditTokenInspector::execGeneration(shortened));
}

/// One process (pid 10, start 1) whose program the test changes as an exec would: pid and start time
/// stay, the executable and the exec generation do not.
class ExecingProcess {
public:
    // The tests change these fields between flows to play an exec, and read the two counters to
    // see what the cache asked for. A new inode under the same path stands for a file that was
    // replaced.
    std::string path = "/usr/bin/shell";
    std::uint64_t inode = 1;
    int inspections = 0;
    int executableReads = 0;
    bool executableReadable = true;

    // The returned inspector calls back into this object through `this`, so the object must
    // outlive it and must not be moved meanwhile. The start time stays 1, to match the version in
    // the tokens the tests make.
    AuditTokenInspector inspector() {
        return AuditTokenInspector(
            [this](std::int32_t pid) -> std::optional<ProcessInspector::Inspection> {
                ++inspections;
                return ProcessInspector::Inspection{ProcessTable::identity({pid, 1, path, std::nullopt, std::nullopt}), 1};
            },
            {},
            [this](std::int32_t) -> std::optional<AuditTokenInspector::ExecutableFile> {
                ++executableReads;
                // Counted above before this return, so failed reads show in executableReads as
                // well.
                if (!executableReadable) return std::nullopt;
                FileKey key;
                key.inode = inode;
                return AuditTokenInspector::ExecutableFile{path, key};
            });
    }
};

// The same pid and version go through a series of programs. With a generation in the token, a
// change from 3 to 4 forces a new inspection. Without one, the path and file key of the running
// executable are compared with those stored, so either a new path or a new inode forces it.
TEST(InspectionCacheTest, AnExecIsSeenThroughTheExecGenerationOrTheRunningExecutable) {
    struct Step {
        const char* what;
        std::optional<std::uint32_t> generation;  // in the flow's token
        const char* runs;                          // the program the process runs now
        std::uint64_t inode;
        const char* judgedAs;                      // the executable the flow is judged by
        bool inspected;                            // looked up afresh rather than taken from the cache
    };
    const Step known[] = {
        {"first flow", 3u, "/usr/bin/shell", 1, "/usr/bin/shell", true},
        {"second flow of the same program", 3u, "/usr/bin/shell", 1, "/usr/bin/shell", false},
        {"the program exec'd another", 4u, "/usr/bin/tool", 2, "/usr/bin/tool", true},
        {"the new program's next flow", 4u, "/usr/bin/tool", 2, "/usr/bin/tool", false},
    };
    const Step unknown[] = {
        {"first flow", std::nullopt, "/usr/bin/shell", 1, "/usr/bin/shell", true},
        {"second flow of the same program", std::nullopt, "/usr/bin/shell", 1, "/usr/bin/shell", false},
        {"the program exec'd another", std::nullopt, "/usr/bin/tool", 2, "/usr/bin/tool", true},
        {"the new program's next flow", std::nullopt, "/usr/bin/tool", 2, "/usr/bin/tool", false},
        {"the file at the path was replaced and exec'd", std::nullopt, "/usr/bin/tool", 3, "/usr/bin/tool", true},
        {"the same file exec'd again", std::nullopt, "/usr/bin/tool", 3, "/usr/bin/tool", false},
    };
    for (const auto& [name, steps] : {std::pair{"known exec generation", std::span<const Step>(known)},
                                      std::pair{"unknown exec generation", std::span<const Step>(unknown)}}) {
        // Each run starts with a new process, inspector and cache, so that entries and counters of
        // the first run cannot make a step of the second look cached. The process is declared
        // before the inspector that points to it and is therefore destroyed after it.
        ExecingProcess process;
        const AuditTokenInspector inspector = process.inspector();
        InspectionCache cache;
        for (const Step& step : steps) {
            process.path = step.runs;
            process.inode = step.inode;
            // The counter is compared before and after the call, since the result alone cannot
            // tell a cached answer from a fresh one for the same program.
            const int before = process.inspections;
            const auto inspection = cache.inspection(FilterFlow::auditToken(10, 1, step.generation), inspector);
            EXPECT_EQ(inspection.executablePath ? inspection.executablePath->string() : "(none)", step.judgedAs) << name << ": " << step.what;
            EXPECT_EQ(process.inspections != before, step.inspected) << name << ": " << step.what;
        }
        // Where the token tells programs apart, a flow costs no read of the executable.
        if (steps.data() == known) {
            EXPECT_EQ(process.executableReads, 0);
        }
    }
}

// When the executable cannot be read there is nothing to compare a stored entry with, so the entry
// must not be trusted, even though it was stored while reading still worked.
TEST(InspectionCacheTest, WithoutExecGenerationAnUnreadableExecutableIsInspectedEveryTime) {
    ExecingProcess process;
    const AuditTokenInspector inspector = process.inspector();
    InspectionCache cache;
    cache.inspection(FilterFlow::auditToken(10, 1), inspector);
    process.executableReadable = false;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(cache.inspection(FilterFlow::auditToken(10, 1), inspector).executablePath, FilePath("/usr/bin/shell"));
    // One inspection fills the cache, and the two flows with an unreadable executable add one
    // each: 1 + 2 = 3.
    EXPECT_EQ(process.inspections, 3);
    // Nothing is stored while the executable cannot be read.
    InspectionCache unread;
    unread.inspection(FilterFlow::auditToken(10, 1), inspector);
    EXPECT_EQ(unread.count(), 0u);
}

// Entries are keyed by the executable's path, with the same limit and the same emptying as the
// inspection cache. An inspection without a path has no key, so its answer is returned but not
// kept.
TEST(AttributionCacheTest, The4097thKeyEmptiesTheCacheAndAPathlessInspectionIsNotCached) {
    const AuditTokenInspector inspector({}, {});
    AttributionCache cache;
    AuditTokenInspector::Inspection inspection;
    inspection.identity = CodeSigningIdentity{std::string("T"), std::string("s")};
    // Without a path there is no enclosing bundle to look for, and the process's own identity
    // governs.
    EXPECT_EQ(cache.governingIdentity(inspection, inspector), inspection.identity);
    EXPECT_EQ(cache.count(), 0u);
    for (int i = 0; i < 4096; ++i) {
        inspection.executablePath = FilePath("/bin/p" + std::to_string(i));
        cache.governingIdentity(inspection, inspector);
    }
    EXPECT_EQ(cache.count(), 4096u);
    inspection.executablePath = FilePath("/bin/last");
    cache.governingIdentity(inspection, inspector);
    EXPECT_EQ(cache.count(), 1u);
}

TEST(EndpointParserTest, HostsAndPorts) {
    using Bytes4 = std::array<std::uint8_t, 4>;
    using Bytes16 = std::array<std::uint8_t, 16>;
    struct Row {
        FlowEndpoint endpoint;
        std::optional<std::string> host;
        std::optional<std::string> address;
        std::optional<std::uint16_t> port;
    };
    const Bytes16 mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
    const Bytes16 v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const Row rows[] = {
        {{std::string("example.com"), 80}, "example.com", std::nullopt, 80},
        {{std::string("192.0.2.1"), 80}, std::nullopt, "192.0.2.1", 80},
        {{std::string(""), 80}, std::nullopt, std::nullopt, 80},
        {{Bytes4{192, 0, 2, 1}, 443}, std::nullopt, "192.0.2.1", 443},
        {{mapped, 443}, std::nullopt, "192.0.2.1", 443},
        {{v6, 443}, std::nullopt, "2001:db8::1", 443},
        {{Bytes4{192, 0, 2, 1}, 0}, std::nullopt, "192.0.2.1", std::nullopt},
    };
    for (const Row& row : rows) {
        const auto parsed = EndpointParser::parse(row.endpoint);
        EXPECT_EQ(parsed.host, row.host);
        EXPECT_EQ(parsed.address ? std::optional<std::string>(parsed.address->description()) : std::nullopt, row.address);
        EXPECT_EQ(parsed.port, row.port);
    }
    // The text could look right while the address still counted as IPv6, so its family is checked
    // too.
    EXPECT_TRUE(EndpointParser::parse({mapped, 1}).address->isIPv4());
}

// A non-empty hostname of the flow wins over the host in the endpoint: smtp.example.com replaces
// mail.example.com, while an empty hostname falls back to it. ICMP, being neither TCP nor UDP,
// becomes `any`. A flow without an endpoint still gives a request.
TEST(FlowRequestTest, DomainTransportDirectionAndNameResolution) {
    struct Row {
        std::optional<FlowEndpoint> endpoint;
        std::optional<std::string> hostname;
        int protocol;
        FlowDirection direction;
        std::optional<std::string> domain;
        NetworkProtocol transport;
        NetworkDirection expectedDirection;
        bool nameResolution;
    };
    using Bytes4 = std::array<std::uint8_t, 4>;
    // Used by two rows that differ only in the hostname: UDP to port 53 counts as name resolution
    // when the name is known, and not when it is missing.
    const FlowEndpoint dns{Bytes4{192, 0, 2, 53}, 53};
    const Row rows[] = {
        {FlowEndpoint{std::string("mail.example.com"), 25}, std::string(""), IPPROTO_TCP, FlowDirection::outbound,
         "mail.example.com", NetworkProtocol::tcp, NetworkDirection::outbound, false},
        {FlowEndpoint{std::string("mail.example.com"), 25}, std::string("smtp.example.com"), IPPROTO_TCP,
         FlowDirection::outbound, "smtp.example.com", NetworkProtocol::tcp, NetworkDirection::outbound, false},
        {dns, std::string("resolver.example"), IPPROTO_UDP, FlowDirection::outbound, "resolver.example",
         NetworkProtocol::udp, NetworkDirection::outbound, true},
        {dns, std::nullopt, IPPROTO_UDP, FlowDirection::outbound, std::nullopt, NetworkProtocol::udp,
         NetworkDirection::outbound, false},
        {FlowEndpoint{Bytes4{192, 0, 2, 9}, 22}, std::nullopt, IPPROTO_TCP, FlowDirection::inbound, std::nullopt,
         NetworkProtocol::tcp, NetworkDirection::inbound, false},
        {FlowEndpoint{Bytes4{192, 0, 2, 9}, 0}, std::nullopt, IPPROTO_ICMP, FlowDirection::outbound, std::nullopt,
         NetworkProtocol::any, NetworkDirection::outbound, false},
        {std::nullopt, std::nullopt, IPPROTO_TCP, FlowDirection::outbound, std::nullopt, NetworkProtocol::tcp,
         NetworkDirection::outbound, false},
    };
    ProcessTable table;
    const auto classifier = table.classifier();
    for (const Row& row : rows) {
        // No token is set, so no process is looked up and the empty table is enough; the request
        // must not depend on a process being found.
        FilterFlow flow;
        flow.remoteFlowEndpoint = row.endpoint;
        flow.remoteHostname = row.hostname;
        flow.socketProtocol = row.protocol;
        flow.direction = row.direction;
        const auto request = classifier.classify(flow).request;
        EXPECT_EQ(request.remoteDomain, row.domain);
        EXPECT_EQ(request.transport, row.transport);
        EXPECT_EQ(request.direction, row.expectedDirection);
        EXPECT_EQ(request.isNameResolution, row.nameResolution);
    }
}

}  // namespace
}  // namespace harrowmet
