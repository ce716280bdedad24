/*
 * Defines the choices that network rules, requests and decisions are made of, with the list of
 * values and the JSON spelling of each. Every enumeration has an array of its values and a table
 * of names, and its codec uses that one table for both writing and reading. A new enumerator
 * therefore has to be added by hand to its enumeration, array and table, and a new mode also to
 * the switch in `defaultVerdict`.
 */
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// How an application's network access is governed.
enum class NetworkMode { allowByDefault, askOnNewAddress, allowListOnly, blockAll };
/// Transport of a rule or request; in a rule `any` matches every transport.
enum class NetworkProtocol { any, tcp, udp };
/// Direction of a rule or request; in a rule `any` matches both directions.
enum class NetworkDirection { any, outbound, inbound };
/// Outcome of a decision or an answer to an ask.
enum class NetworkVerdict { allow, ask, block };

// The size is written out, so an entry dropped without lowering it would be filled with the value
// zero, here a second `allowByDefault`.
inline constexpr std::array<NetworkMode, 4> allNetworkModes = {
    NetworkMode::allowByDefault, NetworkMode::askOnNewAddress, NetworkMode::allowListOnly, NetworkMode::blockAll};
inline constexpr std::array<NetworkProtocol, 3> allNetworkProtocols = {NetworkProtocol::any, NetworkProtocol::tcp,
                                                                       NetworkProtocol::udp};
inline constexpr std::array<NetworkDirection, 3> allNetworkDirections = {
    NetworkDirection::any, NetworkDirection::outbound, NetworkDirection::inbound};
inline constexpr std::array<NetworkVerdict, 3> allNetworkVerdicts = {NetworkVerdict::allow, NetworkVerdict::ask,
                                                                     NetworkVerdict::block};

/// The verdict a mode gives when no list rule decides.
constexpr NetworkVerdict defaultVerdict(NetworkMode mode) {
    // Without a default label, compilers can warn when a new mode is not handled.
    switch (mode) {
        case NetworkMode::allowByDefault: return NetworkVerdict::allow;
        case NetworkMode::askOnNewAddress: return NetworkVerdict::ask;
        case NetworkMode::allowListOnly: return NetworkVerdict::block;
        // Same result as `allowListOnly`; this function alone does not tell the two modes apart.
        case NetworkMode::blockAll: return NetworkVerdict::block;
    }
    // Reached only by a value outside the enumerators, for instance from a cast; it then blocks.
    return NetworkVerdict::block;
}

// These strings are the JSON form, so changing one makes data written with the old spelling
// unreadable. The order of enumerators can change freely, as no number is stored.
inline constexpr std::pair<NetworkMode, std::string_view> networkModeNames[] = {
    {NetworkMode::allowByDefault, "allowByDefault"},
    {NetworkMode::askOnNewAddress, "askOnNewAddress"},
    {NetworkMode::allowListOnly, "allowListOnly"},
    {NetworkMode::blockAll, "blockAll"},
};
inline constexpr std::pair<NetworkProtocol, std::string_view> networkProtocolNames[] = {
    {NetworkProtocol::any, "any"},
    {NetworkProtocol::tcp, "tcp"},
    {NetworkProtocol::udp, "udp"},
};
// "any" also stands in the protocol table; the table handed to the reader decides which type it
// becomes.
inline constexpr std::pair<NetworkDirection, std::string_view> networkDirectionNames[] = {
    {NetworkDirection::any, "any"},
    {NetworkDirection::outbound, "outbound"},
    {NetworkDirection::inbound, "inbound"},
};
inline constexpr std::pair<NetworkVerdict, std::string_view> networkVerdictNames[] = {
    {NetworkVerdict::allow, "allow"},
    {NetworkVerdict::ask, "ask"},
    {NetworkVerdict::block, "block"},
};

template <>
struct JsonCodec<NetworkMode> {
    // The name is copied into a std::string, so the JSON value is built from owned text and not
    // from a view.
    static Json encode(NetworkMode v, JsonChannel) { return std::string(json::enumName(v, networkModeNames)); }
    static NetworkMode decode(const Json& j, JsonChannel) { return json::readEnum(j, networkModeNames); }
};
template <>
struct JsonCodec<NetworkProtocol> {
    static Json encode(NetworkProtocol v, JsonChannel) { return std::string(json::enumName(v, networkProtocolNames)); }
    static NetworkProtocol decode(const Json& j, JsonChannel) { return json::readEnum(j, networkProtocolNames); }
};
template <>
struct JsonCodec<NetworkDirection> {
    static Json encode(NetworkDirection v, JsonChannel) {
        return std::string(json::enumName(v, networkDirectionNames));
    }
    static NetworkDirection decode(const Json& j, JsonChannel) { return json::readEnum(j, networkDirectionNames); }
};
template <>
struct JsonCodec<NetworkVerdict> {
    static Json encode(NetworkVerdict v, JsonChannel) { return std::string(json::enumName(v, networkVerdictNames)); }
    static NetworkVerdict decode(const Json& j, JsonChannel) { return json::readEnum(j, networkVerdictNames); }
};

}  // namespace harrowmet
