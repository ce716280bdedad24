#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// What a service answers to a health probe: the snapshot version it enforces and the state of its
/// event client.
struct ExtensionHealth {
    /// State of the service's event client; `failed` carries the failure's description.
    class Client {
    public:
        enum class Case { running, starting, notPermitted, notEntitled, failed };

        static Client running() { return Client(Case::running, {}); }
        static Client starting() { return Client(Case::starting, {}); }
        static Client notPermitted() { return Client(Case::notPermitted, {}); }
        static Client notEntitled() { return Client(Case::notEntitled, {}); }
        static Client failed(std::string description) { return Client(Case::failed, std::move(description)); }

        Case kind() const { return case_; }
        /// The failure's description; empty for every other case.
        const std::string& failureDescription() const { return description_; }

        friend bool operator==(const Client&, const Client&) = default;

    private:
        Client(Case c, std::string description) : case_(c), description_(std::move(description)) {}
        Case case_;
        std::string description_;
    };

    /// The version enforced; 0 when none.
    std::uint64_t snapshotVersion;
    Client client;

    ExtensionHealth(std::uint64_t snapshotVersion, Client client)
        : snapshotVersion(snapshotVersion), client(std::move(client)) {}

    /// Compact JSON: {"snapshotVersion": n, "client": {"<case>": {}}} with a failure's text under
    /// "_0". Never fails: the record is shown, not acted on, so bytes of a failure text that are not
    /// UTF-8 are written as U+FFFD rather than losing the whole answer.
    std::string encoded() const;
    /// Throws DecodeError for text that is not JSON, a missing key, a version that is not an
    /// unsigned 64-bit integer, or a client object without exactly one known case key
    /// ("Invalid number of keys found, expected one.").
    static ExtensionHealth decode(std::string_view data);

    friend bool operator==(const ExtensionHealth&, const ExtensionHealth&) = default;
};

std::string_view caseName(ExtensionHealth::Client::Case c);

template <>
struct JsonCodec<ExtensionHealth::Client> {
    static Json encode(const ExtensionHealth::Client& v, JsonChannel channel);
    static ExtensionHealth::Client decode(const Json& j, JsonChannel channel);
};

template <>
struct JsonCodec<ExtensionHealth> {
    static Json encode(const ExtensionHealth& v, JsonChannel channel);
    static ExtensionHealth decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::ExtensionHealth::Client> {
    std::size_t operator()(const harrowmet::ExtensionHealth::Client& c) const noexcept;
};
template <>
struct std::hash<harrowmet::ExtensionHealth> {
    std::size_t operator()(const harrowmet::ExtensionHealth& h) const noexcept;
};
