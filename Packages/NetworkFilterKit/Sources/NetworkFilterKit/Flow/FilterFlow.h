#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace harrowmet {

/// The remote end of a flow as the packet gives it: an address (or, from a name-based source, a host
/// name) and a port, 0 when the protocol has none (ICMP).
struct FlowEndpoint {
    /// The host: a name, four IPv4 bytes or sixteen IPv6 bytes, each in network order.
    using Host = std::variant<std::string, std::array<std::uint8_t, 4>, std::array<std::uint8_t, 16>>;

    Host host;
    std::uint16_t port = 0;

    friend bool operator==(const FlowEndpoint&, const FlowEndpoint&) = default;
};

enum class FlowDirection { outbound, inbound };

/// One new flow as a flow source hands it to the filter: what the packet queue, the socket owner
/// look-up (sock_diag) and the table of DNS answers seen can tell about it.
struct FilterFlow {
    /// The source's own number for the flow; a paused flow is resumed by it.
    std::uint64_t identifier = 0;
    /// False for traffic no local socket owns (forwarded packets): the filter lets it pass unexamined.
    bool isSocketFlow = true;
    /// The owner's audit token: eight 32-bit words in host byte order, the pid at word 5 and the pid
    /// version (the low 32 bits of the process's start time in clock ticks since boot) at word 7. An
    /// exec keeps both, so where the owner's exec generation is known it is at word 6 and bit 0 of
    /// word 4 (`execGenerationKnown`) is set; the other words are zero.
    /// `sourceAppAuditToken` names the process the flow is made for when another process opened it
    /// on its behalf; both are absent when the owner could not be found.
    std::optional<std::string> sourceAppAuditToken;
    std::optional<std::string> sourceProcessAuditToken;
    std::optional<FlowEndpoint> remoteFlowEndpoint;
    /// The name a DNS answer gave for the remote address, when one was seen: the newest of those the
    /// owner's user asked for, else the newest the machine's resolver was answered.
    std::optional<std::string> remoteHostname;
    /// Every other name answers gave the address, still within its lifetime: a block rule matching any
    /// of them blocks the flow (an allow rule counts for remoteHostname only).
    std::vector<std::string> otherHostnames;
    /// The address may have had a name that was not kept (copies of DNS replies were lost, or a flood
    /// of answers pushed names out): without a name the flow then gets the fallback verdict.
    bool hostnameUncertain = false;
    /// IPPROTO_TCP, IPPROTO_UDP, IPPROTO_ICMP, ...
    int socketProtocol = 0;
    FlowDirection direction = FlowDirection::outbound;

    /// Bit of word 4: word 6 holds the exec generation.
    static constexpr std::uint32_t execGenerationKnown = 1;

    /// The 32-byte token of a process: `pid` at word 5 and `pidVersion` at word 7, with
    /// `execGeneration` (when known) at word 6 and the flag in word 4; the rest zero.
    static std::string auditToken(std::int32_t pid, std::uint32_t pidVersion,
                                  std::optional<std::uint32_t> execGeneration = std::nullopt);

    friend bool operator==(const FilterFlow&, const FilterFlow&) = default;
};

}  // namespace harrowmet
