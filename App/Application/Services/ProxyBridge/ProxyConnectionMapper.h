#pragma once

// Turns proxied connections into activity events and decides which of them the rules block.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "Application/Services/ProxyBridge/ProxyBridgeModels.h"
#include "FirewallCore/Activity/ActivityEvent.h"
#include "FirewallCore/Network/IPAddress.h"
#include "Platform/Time/Date.h"

namespace harrowmet::ProxyConnectionMapper {

/// The application an executable is attributed to: identifier and team.
using Attribution = std::pair<std::string, std::optional<std::string>>;
using Attribute = std::function<std::optional<Attribution>(const std::string& executablePath)>;

/// None for the core's own connections (inbound type "Inner"). `attribution` is called at most once.
std::optional<ActivityEvent> event(const ProxyConnection& connection, Date date, const Attribute& attribution);

/// Whether the rules block the connection, so that the bridge severs it. Rules' expiry is judged at
/// `now()`, read afresh for each rule.
bool isBlocked(const ProxyConnection& connection, const ProxyEnforcementInput& input,
               const std::function<Date()>& now = [] { return Date::now(); });

/// ::ffff:a.b.c.d becomes a.b.c.d; every other address stays.
IPAddress unmappingIPv4(const IPAddress& address);

}  // namespace harrowmet::ProxyConnectionMapper
