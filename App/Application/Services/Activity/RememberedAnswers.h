#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "FirewallCore/Network/HostMatcher.h"
#include "FirewallCore/Network/NetworkEnumerations.h"
#include "FirewallCore/Network/NetworkRule.h"
#include "FirewallCore/Process/ChildProcessPolicy.h"
#include "Platform/Time/Date.h"
#include "SharedModels/Asks/AskRequest.h"

namespace harrowmet {

/// How long the user's answer to an ask lasts (AskCenter::RememberScope).
enum class RememberScope {
    /// This ask only; nothing is written.
    onlyThisTime,
    /// Network asks: a rule for the host that expires after an hour.
    forOneHour,
    /// Network asks: a rule for exactly the host.
    exactHost,
    /// Network asks with a domain: a rule for the domain and its subdomains.
    hostAndSubdomains,
    /// Launch and file asks: the application's own setting.
    thisApp,
};

inline constexpr std::array<RememberScope, 5> allRememberScopes = {
    RememberScope::onlyThisTime, RememberScope::forOneHour, RememberScope::exactHost, RememberScope::hostAndSubdomains,
    RememberScope::thisApp};

inline constexpr std::pair<RememberScope, std::string_view> rememberScopeNames[] = {
    {RememberScope::onlyThisTime, "onlyThisTime"},
    {RememberScope::forOneHour, "forOneHour"},
    {RememberScope::exactHost, "exactHost"},
    {RememberScope::hostAndSubdomains, "hostAndSubdomains"},
    {RememberScope::thisApp, "thisApp"},
};

std::string_view rawValue(RememberScope scope);

/// The pure part of turning an answer into a rule; AskCenter::remember does the writing.
namespace RememberedAnswers {

/// Lifetime of a `forOneHour` rule.
inline constexpr double oneHourSeconds = 3600;

/// The domain when it is a valid domain name (with its subdomains exactly for `hostAndSubdomains`),
/// else the address when it is a valid address (whatever the scope), else none.
std::optional<HostMatcher> rememberedHost(const AskRequest& request, RememberScope scope);

/// A new enabled rule for `host` on any port, transport and direction, without note; it expires an
/// hour after `now` for `forOneHour` and never otherwise.
NetworkRule networkRule(HostMatcher host, RememberScope scope, Date now);

/// The child-process policy a launch answer sets: block for block, follow the parent otherwise.
ChildProcessPolicy childProcessPolicy(NetworkVerdict verdict);

}  // namespace RememberedAnswers

}  // namespace harrowmet
