#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "FirewallCore/File/FileOperation.h"
#include "FirewallCore/File/FilePermission.h"
#include "FirewallCore/Network/HostMatcher.h"
#include "FirewallCore/Network/NetworkEnumerations.h"
#include "FirewallCore/Network/NetworkRule.h"
#include "FirewallCore/Network/PortMatcher.h"
#include "FirewallCore/Presets/FileAccessTemplate.h"
#include "FirewallCore/Presets/ProtectionMode.h"
#include "FirewallCore/Presets/ProtectionPreset.h"
#include "FirewallCore/Process/ChildProcessPolicy.h"
#include "Platform/Time/Date.h"
#include "UI/DesignSystem/SemanticStatus.h"
#include "UI/Localization/LocalizedText.h"

// The display texts of policy values, defined once so that a value reads the same on every screen.
// Functions returning std::string_view give a localisation key; those returning LocalizedText give a
// ready text (verbatim where it is a name, an address or a path).

namespace harrowmet {

inline constexpr std::array<NetworkMode, 4> networkModeAllCases = {
    NetworkMode::allowByDefault, NetworkMode::askOnNewAddress, NetworkMode::allowListOnly, NetworkMode::blockAll};
inline constexpr std::array<NetworkProtocol, 3> networkProtocolAllCases = {NetworkProtocol::any, NetworkProtocol::tcp,
                                                                           NetworkProtocol::udp};
inline constexpr std::array<NetworkDirection, 3> networkDirectionAllCases = {
    NetworkDirection::any, NetworkDirection::outbound, NetworkDirection::inbound};
inline constexpr std::array<HostMatcher::Case, 6> hostMatcherCaseAllCases = {
    HostMatcher::Case::domain, HostMatcher::Case::address, HostMatcher::Case::range,
    HostMatcher::Case::keyword, HostMatcher::Case::any,   HostMatcher::Case::localNetwork};

std::string_view title(ProtectionMode mode);
SemanticStatus status(ProtectionMode mode);

/// A preset and the mode of the same name share one title.
std::string_view title(ProtectionPreset preset);
std::string_view hint(ProtectionPreset preset);
std::string_view confirmationMessage(ProtectionPreset preset);

std::string_view title(FilePermission permission);
/// writeOnly shows the hint of custom.
std::string_view defaultHint(FilePermission permission);
SemanticStatus status(FilePermission permission);

std::string_view title(FileOperation operation);

std::string_view kindTitle(HostMatcher::Case kind);
inline std::string_view kindTitle(const HostMatcher& host) { return kindTitle(host.kind()); }

std::string_view title(NetworkMode mode);
std::string_view hint(NetworkMode mode);
SemanticStatus status(NetworkMode mode);

std::string_view title(NetworkProtocol protocol);
std::string_view title(NetworkDirection direction);

std::string_view title(ChildProcessPolicy policy);
std::string_view hint(ChildProcessPolicy policy);
SemanticStatus status(ChildProcessPolicy policy);

std::string_view title(FileAccessTemplate fileTemplate);
std::string_view hint(FileAccessTemplate fileTemplate);
std::string_view confirmationMessage(FileAccessTemplate fileTemplate);
std::string_view chipText(FileAccessTemplate fileTemplate);
SemanticStatus status(FileAccessTemplate fileTemplate);

/// A domain in its Unicode form (kept in its ASCII form where decoding would mislead), "*." in front
/// of a wildcard parent; an address in its usual form (IPv6 compressed); a range as address "/"
/// prefix; a keyword between two "*"; "*" for any host; the local network by its localised name.
LocalizedText displayText(const HostMatcher& host);
/// The port, or the range joined by an en dash without spaces; none for any port.
std::optional<std::string> displayText(const PortMatcher& port);
/// The host's text, then ":" and the port's text when the rule names a port.
LocalizedText summary(const NetworkRule& rule);
/// None for a permanent rule; the expired text at or past the expiry; otherwise "network.rule.expires
/// %@" with the time left, at least one minute, in minutes below an hour and hours and minutes from
/// an hour on.
std::optional<LocalizedText> remainingText(const NetworkRule& rule, Date now);

/// A path as people read it: the user's home folder at its start shown as "~" (only where a whole
/// component matches, so the home "/home/al" leaves "/home/alice" as it is).
std::string displayPath(std::string_view path, std::string_view homeDirectory);

}  // namespace harrowmet
