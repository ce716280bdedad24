#pragma once

// The values the proxy bridge exchanges with a local mihomo core's controller and keeps for itself.
// Nothing here does input or output.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "FirewallCore/Network/NetworkRule.h"
#include "FirewallCore/Policy/ProxyRuleCompiler.h"
#include "FirewallCore/Support/JsonCoding.h"
#include "Storage/Models/SettingsKey.h"

namespace harrowmet {

/// The bridge's persisted settings.
struct ProxyBridgeSettings {
    bool isEnabled = false;
    bool isEnforcing = false;
    std::string endpoint = "127.0.0.1:9090";
    std::string providerFilePath;

    friend bool operator==(const ProxyBridgeSettings&, const ProxyBridgeSettings&) = default;
};

/// {"isEnabled", "isEnforcing", "endpoint", "providerFilePath"}: all four required, other keys ignored.
template <>
struct JsonCodec<ProxyBridgeSettings> {
    static Json encode(const ProxyBridgeSettings& v, JsonChannel channel);
    static ProxyBridgeSettings decode(const Json& j, JsonChannel channel);
};

namespace SettingsKeys {
inline SettingsKey<ProxyBridgeSettings> proxyBridgeSettings() {
    return SettingsKey<ProxyBridgeSettings>(std::string(SettingsKeyNames::proxyBridgeSettings));
}
}  // namespace SettingsKeys

/// A port the controller sends as a number or as text. Reading one never fails.
struct FlexiblePort {
    std::optional<std::uint16_t> value;

    static FlexiblePort fromJson(const Json& json);
    /// Decimal with an optional leading sign, nothing else, 0 to 65535 ("-0" is 0).
    static std::optional<std::uint16_t> parseText(std::string_view text);

    friend bool operator==(const FlexiblePort&, const FlexiblePort&) = default;
};

/// One proxied connection as the controller lists it.
struct ProxyConnection {
    struct Metadata {
        std::optional<std::string> network = std::nullopt;
        std::optional<std::string> type = std::nullopt;
        std::optional<std::string> host = std::nullopt;
        std::optional<std::string> sniffHost = std::nullopt;
        std::optional<std::string> destinationIP = std::nullopt;
        std::optional<FlexiblePort> destinationPort = std::nullopt;
        std::optional<std::string> processPath = std::nullopt;
        std::optional<std::string> process = std::nullopt;

        friend bool operator==(const Metadata&, const Metadata&) = default;
    };

    std::string id;
    Metadata metadata;
    std::optional<std::vector<std::string>> chains;
    std::optional<std::string> rule;
    std::optional<std::string> rulePayload;

    friend bool operator==(const ProxyConnection&, const ProxyConnection&) = default;
};

namespace ondemand {
class DocumentBuffers;
}

/// One frame of the controller's connection feed.
struct ProxyConnectionsSnapshot {
    /// Absent or null in the frame: none, which counts as an empty list.
    std::optional<std::vector<ProxyConnection>> connections;

    /// Throws DecodeError (any nlohmann failure included) for a frame that is not such an object.
    /// Every text taken from the controller is made valid UTF-8, stripped of control characters and
    /// capped (see ControllerText), so that it can be logged and shown as it is.
    static ProxyConnectionsSnapshot decode(const Json& json);
    /// The frame's text read with simdjson's On-Demand parser straight into the connections: the
    /// same snapshot as decodeByTree, or a DecodeError of the same kind with the same coding path
    /// (for text that is no JSON, dataCorrupted with the parser's own words). Unlike the tree
    /// reader, it refuses anything after the document, a NUL byte included.
    static ProxyConnectionsSnapshot decode(std::string_view frame);
    /// The earlier reader: the whole frame parsed into a tree, then decode(const Json&). Kept as the
    /// reference decode(std::string_view) is tested and measured against.
    static ProxyConnectionsSnapshot decodeByTree(std::string_view frame);

    friend bool operator==(const ProxyConnectionsSnapshot&, const ProxyConnectionsSnapshot&) = default;
};

/// Reads one feed's frames one after another as ProxyConnectionsSnapshot::decode(std::string_view)
/// reads each, keeping the parser and the frame's padded copy (they grow to the largest frame and
/// stay while the reader lives) and the last frame's count of connections, to size the next list
/// at once. One per feed; not for two threads at once.
class ProxyConnectionsReader {
public:
    ProxyConnectionsReader();
    ~ProxyConnectionsReader();
    ProxyConnectionsReader(const ProxyConnectionsReader&) = delete;
    ProxyConnectionsReader& operator=(const ProxyConnectionsReader&) = delete;

    ProxyConnectionsSnapshot read(std::string_view frame);

private:
    std::unique_ptr<ondemand::DocumentBuffers> buffers_;
    std::size_t lastCount_ = 0;
};

/// Texts that come from the controller: its version, the fields of its connections.
namespace ControllerText {
/// The longest text kept, in bytes (cut at a character boundary).
inline constexpr std::size_t maximumBytes = 1024;
/// The longest program path kept: the longest path the kernel names a program by (PATH_MAX). Cut
/// shorter, a blocked program's path would match no rule.
inline constexpr std::size_t maximumPathBytes = 4096;
/// Valid UTF-8 (stray bytes become U+FFFD), without C0/C1 controls, DEL, U+2028 and U+2029, at most
/// `limit` bytes.
std::string cleaned(std::string_view text, std::size_t limit = maximumBytes);
}  // namespace ControllerText

/// What proxied connections are judged against, and what the rule-provider payload is built from.
struct ProxyEnforcementInput {
    std::vector<NetworkRule> globalBlacklist;
    std::vector<ProxyRuleCompiler::App> apps;
    std::vector<std::string> optedOutBundlePaths;

    friend bool operator==(const ProxyEnforcementInput&, const ProxyEnforcementInput&) = default;
};

/// The identifiers of the previous frame, to tell new connections from those already seen.
struct ProxyConnectionDiff {
    std::unordered_set<std::string> seen;

    /// Every connection of the snapshot, in order, whose id was not seen in the previous one; `seen`
    /// becomes the ids of this snapshot.
    std::vector<ProxyConnection> newConnections(const ProxyConnectionsSnapshot& snapshot);
};

}  // namespace harrowmet
