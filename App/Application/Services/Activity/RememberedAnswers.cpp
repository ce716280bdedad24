/*
 * Turns an answered ask into a lasting policy entry. The pure helpers choose a host matcher, build
 * a network rule and map a verdict to a child-process policy; `AskCenter::remember` settles which
 * identity the entry belongs to, then hands the result to the policy store by kind of ask. A
 * program without an authorized record also causes a registry reload at the end. Since the
 * coroutine may outlast its `AskCenter`, it tests a weak lifetime token after its waits, before it
 * uses members again.
 */
#include "Application/Services/Activity/RememberedAnswers.h"

#include <exception>
#include <utility>

#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Application/Services/Activity/AskCenter.h"
#include "Application/Services/Policy/PolicyStore.h"
#include "FirewallCore/Network/DomainName.h"
#include "FirewallCore/Network/IPAddress.h"
#include "FirewallCore/Support/JsonCoding.h"
#include "FirewallCore/Support/Uuid.h"

namespace harrowmet {

std::string_view rawValue(RememberScope scope) { return json::enumName(scope, rememberScopeNames); }

namespace RememberedAnswers {

std::optional<HostMatcher> rememberedHost(const AskRequest& request, RememberScope scope) {
    if (request.remoteDomain) {
        // A domain that does not parse is not final: control falls through to the address, so an
        // ask with a malformed domain and a valid address still yields a matcher.
        if (auto domain = DomainName::parse(*request.remoteDomain)) {
            return HostMatcher::domain(std::move(*domain), scope == RememberScope::hostAndSubdomains);
        }
    }
    if (request.remoteAddress) {
        if (auto address = IPAddress::parse(*request.remoteAddress)) return HostMatcher::address(*address);
    }
    return std::nullopt;
}

NetworkRule networkRule(HostMatcher host, RememberScope scope, Date now) {
    std::optional<Date> expiresAt;
    // An answer given at 12:00:00 expires at 13:00:00. Other scopes leave the date empty, which
    // makes the rule permanent.
    if (scope == RememberScope::forOneHour) expiresAt = now.addingTimeInterval(oneHourSeconds);
    return NetworkRule(Uuid::random(), std::move(host), PortMatcher::any(), NetworkProtocol::any, NetworkDirection::any,
                       std::nullopt, true, expiresAt);
}

ChildProcessPolicy childProcessPolicy(NetworkVerdict verdict) {
    return verdict == NetworkVerdict::block ? ChildProcessPolicy::block : ChildProcessPolicy::followParent;
}

}  // namespace RememberedAnswers

std::optional<HostMatcher> AskCenter::rememberedHost(const AskRequest& request, RememberScope scope) {
    return RememberedAnswers::rememberedHost(request, scope);
}

Task<void> AskCenter::remember(PendingAsk ask, NetworkVerdict verdict, RememberScope scope) {
    const AskRequest& request = ask.request;
    // Without a bundle identifier there is no identity to file the answer under, and `ask` is no
    // answer to keep.
    if (!request.bundleIdentifier || verdict == NetworkVerdict::ask) co_return;
    const std::weak_ptr<Lifetime> alive = lifetime_;
    const std::string bundle = *request.bundleIdentifier;
    const std::optional<std::string> team = request.teamIdentifier;
    const bool allow = verdict == NetworkVerdict::allow;
    ApplicationRegistry* const registry = registry_;

    // Read before the registration below, which could otherwise make the program look known and
    // suppress the final reload.
    const bool isNew = !registry || !registry->recordAuthorizedForBundle(bundle, team);
    AppIdentity identity(bundle, team, std::nullopt);
    try {
        if (registry) {
            // A program known only by its path gets a record first, so the rule is kept under the
            // identity the registry gives it from now on.
            if (isNew && !bundle.empty() && bundle.front() == '/') {
                Task<std::optional<AppRecord>> registering = registry->registerBundle(bundle);
                co_await std::move(registering);
                if (alive.expired()) co_return;
            }
            // Looked up after the registration so that a record just created is taken into
            // account. Without a registry the identity built from the raw bundle and team stands.
            identity = registry->identityForBundle(bundle, team);
        }

        switch (request.resolvedKind()) {
            case AskKind::processLaunch: {
                const ChildProcessPolicy child = RememberedAnswers::childProcessPolicy(verdict);
                Task<void> edit = policyStore_.updateAppPolicy(
                    identity, [child](AppPolicy& policy) { policy.childProcess = AppChildProcessPolicy::own(child); });
                co_await std::move(edit);
                break;
            }
            case AskKind::fileAccess: {
                // Leaves the switch, not the coroutine: nothing is stored, yet a new program still
                // gets its registry reload.
                if (!request.filePath || !request.fileOperations) break;
                // An ask that does not say whether it covers subpaths is stored as covering them.
                Task<void> edit = policyStore_.rememberFileAnswer(FilePath(*request.filePath),
                                                                  request.fileIncludesSubpaths.value_or(true),
                                                                  *request.fileOperations, allow, identity);
                co_await std::move(edit);
                break;
            }
            case AskKind::network: {
                std::optional<HostMatcher> host = rememberedHost(request, scope);
                if (!host) break;
                Task<void> edit = policyStore_.rememberNetworkRule(
                    RememberedAnswers::networkRule(std::move(*host), scope, clock_.currentDate()), allow, identity);
                co_await std::move(edit);
                break;
            }
        }
    } catch (const TaskCancelled&) {
        // Cancellation must reach the awaiting caller and not be logged as a failed write.
        throw;
    } catch (const std::exception& error) {
        // The answer has reached every caller already; a failed write is the store's to report.
        if (!alive.expired()) log_.error("Remembering an answer failed", error);
    }
    if (alive.expired()) co_return;

    // Spawned, not awaited, so remembering finishes without waiting for the reload.
    if (isNew && registry) scope_.spawn(mainExecutor_, registry->load());
}

}  // namespace harrowmet
