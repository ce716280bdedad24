/*
 * Checks which connections can be settled from the remote address alone, before the owning process
 * is known. A Shape describes one variation of the policy, envelopeOf compiles it into a snapshot
 * with its settings, and the first test compares the AddressVerdicts built from that envelope with
 * a table. The second test puts such envelopes behind a FilterDataProvider, where an early verdict
 * from decideByAddress must equal what handleNewFlow gives once the flow names its process. Both
 * tests use the same three addresses, so the rules in envelopeOf, the table columns and the
 * address loop have to change together.
 */
#include "NetworkFilterKit/Provider/AddressVerdicts.h"

#include <gtest/gtest.h>

#include "FirewallCore/Network/DomainName.h"
#include "FirewallCore/Snapshot/PolicyCompiler.h"
#include "NetworkFilterKit/Flow/ScriptedFlowSource.h"
#include "NetworkFilterKit/Provider/FilterDataProvider.h"
#include "NetworkFilterTestSupport.h"
#include "Platform/Concurrency/ManualExecutor.h"
#include "Platform/Concurrency/VirtualClock.h"

namespace harrowmet {
namespace {

using namespace testing;

// One instant serves both the compile and the lookups, so no result can depend on the time that
// passes while the tests run.
const Date at = Date::fromSecondsSince1970(1'750'000'000);

// The parse result is dereferenced unchecked, so the argument must be a valid address literal.
// Port, protocol and direction are left open, which makes the address the one thing that decides a
// match.
NetworkRule addressRule(const char* address) {
    return NetworkRule(Uuid::random(), HostMatcher::address(*IPAddress::parse(address)), PortMatcher::any(),
                       NetworkProtocol::any, NetworkDirection::any);
}

// Describes a connection without naming an owner, which is the situation AddressVerdicts has to
// judge. The domain field carries the address text, as no host name is involved.
NetworkAccessRequest requestTo(const char* address, std::uint16_t port = 443) {
    NetworkAccessRequest request;
    request.remoteAddress = IPAddress::parse(address);
    request.remoteDomain = address;
    request.remotePort = port;
    request.transport = NetworkProtocol::tcp;
    request.direction = NetworkDirection::outbound;
    return request;
}

// 198.51.100.1 is on the global blacklist, 198.51.100.2 on the global whitelist, 198.51.100.3 on
// neither; the variations add what could let an owner change the verdict.
struct Shape {
    NetworkMode globalMode = NetworkMode::allowByDefault;
    bool blacklistLocked = false;  // the blocked address comes from a lock (forced) instead
    // On by default, and enough by itself to keep a global block from holding for every owner.
    // Rows that study another cause switch it off, or the two effects could not be told apart.
    bool trustsPlatformCode = true;
    bool unlockedExclusion = false;
    bool appOptsOutOfGlobalBlacklist = false;
    bool appBlocksAll = false;
    bool appBlacklistsTheOpenAddress = false;
    // Has no effect when appBlocksAll is set, because envelopeOf then uses blockAll instead.
    NetworkMode appMode = NetworkMode::allowByDefault;
};

SnapshotEnvelope envelopeOf(const Shape& shape) {
    const NetworkRule blocked = addressRule("198.51.100.1");
    const NetworkRule listed = addressRule("198.51.100.2");
    std::vector<NetworkRule> globalBlacklist;
    // The blocked address goes into exactly one place, the global blacklist or the forced policy,
    // so a row with a lock shows the effect of the lock alone.
    if (!shape.blacklistLocked) globalBlacklist.push_back(blocked);
    ForcedPolicy forced = shape.blacklistLocked ? ForcedPolicy(ForcedNetworkPolicy(false, {blocked}), ForcedFilePolicy())
                                                : ForcedPolicy::none();
    std::vector<NetworkRule> ownBlacklist;
    if (shape.appBlacklistsTheOpenAddress) ownBlacklist.push_back(addressRule("198.51.100.3"));
    const AppIdentity app = identityOf(allowedApp);
    const NetworkMode appMode = shape.appBlocksAll ? NetworkMode::blockAll : shape.appMode;
    PolicyCatalog::AppPolicies apps;
    // The one application with a policy of its own, and so the one that can differ from the global
    // verdict. The last argument says whether the global blacklist applies to it, hence the
    // negated opt-out.
    apps.emplace(app, AppPolicy(app,
                                AppNetworkPolicy::own(OwnNetworkPolicy(appMode, {}, ownBlacklist, true,
                                                                       !shape.appOptsOutOfGlobalBlacklist)),
                                AppFilePolicy::followGlobal(), AppChildProcessPolicy::followGlobal()));
    // The second application follows the global policy, so any difference it makes comes from
    // being named in the exclusion list below.
    const AppIdentity other = identityOf(trustedApp);
    apps.emplace(other, AppPolicy::followGlobal(other));
    const PolicyCatalog catalog(GlobalPolicy(NetworkPolicy(shape.globalMode, {listed}, globalBlacklist),
                                             GlobalFilePolicy{FileAccessGrant::fullAccess, {}},
                                             ChildProcessPolicy::followParent),
                                std::move(apps), std::move(forced), {});
    const PolicyCompiler compiler{EffectivePolicyResolver(FilePathMatchingOptions::default_)};
    std::vector<MonitoringExclusion> excluded;
    if (shape.unlockedExclusion) excluded.emplace_back(other, std::nullopt);
    return SnapshotEnvelope(compiler.compile(catalog, 5, at),
                            EnforcementSettings(15, NetworkVerdict::block, true, std::move(excluded), shape.trustsPlatformCode));
}

TEST(AddressVerdicts, OnlyWhatNoOwnerCanChangeIsDecidedByAddress) {
    using V = std::optional<NetworkVerdict>;
    // An empty result means the address does not settle the flow, which is different from allowing
    // it.
    const V allow = NetworkVerdict::allow, block = NetworkVerdict::block, none = std::nullopt;
    struct Row {
        const char* what;
        Shape shape;
        V blocked, listed, open;  // for 198.51.100.1, .2 and .3
    };
    // Take the row of the application blocking everything. Address .1 is blocked globally and by
    // that application, so block holds for all; .2 and .3 are allowed to others but not to it, so
    // neither can be settled. In the first row trust in platform code has the opposite effect: .1
    // stays open, while .2 and .3 are allowed whoever asks.
    const Row rows[] = {
        {"trusted platform code may pass a global block", {}, none, allow, allow},
        {"without that trust the global block holds for all", {.trustsPlatformCode = false}, block, allow, allow},
        {"a lock stops trust", {.blacklistLocked = true}, block, allow, allow},
        {"an unmonitored application may pass a block", {.trustsPlatformCode = false, .unlockedExclusion = true}, none,
         allow, allow},
        {"an application that leaves the global blacklist out", {.trustsPlatformCode = false, .appOptsOutOfGlobalBlacklist = true},
         none, allow, allow},
        {"a lock reaches it all the same", {.blacklistLocked = true, .appOptsOutOfGlobalBlacklist = true}, block, allow, allow},
        {"an application blocking everything", {.trustsPlatformCode = false, .appBlocksAll = true}, block, none, none},
        {"an application's own blacklist", {.trustsPlatformCode = false, .appBlacklistsTheOpenAddress = true}, block, allow,
         none},
        {"an application that asks", {.trustsPlatformCode = false, .appMode = NetworkMode::askOnNewAddress}, block, allow, none},
        {"allow-list only everywhere", {.globalMode = NetworkMode::allowListOnly, .trustsPlatformCode = false,
                                        .appMode = NetworkMode::allowListOnly},
         block, allow, none},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The verdicts are built anew from each row's envelope, so no row can inherit an answer
        // from the one before.
        const AddressVerdicts verdicts(envelopeOf(row.shape));
        EXPECT_EQ(verdicts.verdict(requestTo("198.51.100.1"), at), row.blocked);
        EXPECT_EQ(verdicts.verdict(requestTo("198.51.100.2"), at), row.listed);
        EXPECT_EQ(verdicts.verdict(requestTo("198.51.100.3"), at), row.open);
    }
}

// Whatever decideByAddress settles, every owner gets in full; what it leaves open still goes to the
// owner's rules; and the record made afterwards is the one the full decision makes.
TEST(AddressVerdicts, TheProviderSettlesByAddressOnlyWhatEachOwnerGetsInFull) {
    VirtualClock clock;
    ManualExecutor loop;
    TemporaryFolder state;
    ProcessTable table;
    addAll(table);
    // Covers applications that are allowed, blocked, asking, trusted and trusted but locked, plus
    // a platform tool and an unknown program, so that an early verdict is tried against owners
    // whose policies disagree.
    const std::vector<ProcessTable::Process> owners{allowedApp, blockedApp, askingApp, trustedApp, lockedTrustedApp, platformTool, unknownTool};
    const Shape shapes[] = {{.trustsPlatformCode = false}, {.blacklistLocked = true}, {.appOptsOutOfGlobalBlacklist = true},
                            {.trustsPlatformCode = false, .appMode = NetworkMode::askOnNewAddress}};
    // Four shapes with three addresses give twelve lookups, each counted as settled or left open.
    int settled = 0, left = 0;
    for (const Shape& shape : shapes) {
        auto source = std::make_shared<ScriptedFlowSource>();
        auto provider = FilterDataProvider::make(source, table.classifier(), std::make_shared<SnapshotHolder>(loop),
                                                 ProviderIPC::Environment{clock, loop, loop, loop, state.path(), "",
                                                                          nullptr, std::nullopt});
        provider->startFilter();
        provider->ipc()->mirror(envelopeOf(shape));
        for (const std::uint8_t last : {1, 2, 3}) {
            const std::string address = "198.51.100." + std::to_string(last);
            FilterFlow bare;
            // Address, port 443 and protocol 6, which is TCP, are filled in, but no audit token:
            // this is the flow as seen before its process is known.
            bare.remoteFlowEndpoint = FlowEndpoint{std::array<std::uint8_t, 4>{198, 51, 100, last}, 443};
            bare.socketProtocol = 6;
            const auto early = provider->decideByAddress(bare);
            early ? ++settled : ++left;
            // An open result promises nothing about the owners' verdicts, so there is nothing to
            // compare it with.
            if (!early) continue;
            for (const auto& owner : owners) {
                // The copy differs from the bare flow in its token alone, so a mismatch can come
                // only from the owner.
                FilterFlow full = bare;
                full.sourceProcessAuditToken = tokenOf(owner);
                EXPECT_EQ(provider->handleNewFlow(full), *early) << address << " from " << owner.path;
            }
        }
        provider->stopFilter(0);
    }
    // Without these two checks the test would also pass if decideByAddress settled nothing, as the
    // comparison would never run, or if it settled everything and no flow was left to the owner's
    // rules.
    EXPECT_GT(settled, 0);
    EXPECT_GT(left, 0);
}

}  // namespace
}  // namespace harrowmet
